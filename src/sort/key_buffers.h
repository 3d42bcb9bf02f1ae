// Key buffers in pass 1, and the run files they spill into.
#pragma once

#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// How much memory the key buffers take, of the largest free block and at
// most the budget: eight buffers of an eighth of it each where that is more
// than kKeyBufferSize, else as many buffers of kKeyBufferSize bytes as fit
// (2 to 8), always leaving room for the file buffers of a merge of run files.
// `count` is 0 when fewer than two buffers fit.
struct KeyBufferPlan {
  int count = 0;
  size_t bufferBytes = 0;
};
KeyBufferPlan planKeyBuffers(size_t largestBlock, size_t budget);

// The most memory the key buffers take: the size KESTREL_MEMORY gives
// (parseMemorySize), else an eighth of the machine's memory, at most
// kKeyMemoryCap.
inline constexpr size_t kKeyMemoryCap = size_t{48} << 20;
size_t keyMemoryBudget();

// A size as KESTREL_MEMORY gives it: a whole number of bytes, or of KiB,
// MiB or GiB with the suffix K, M or G (either case), from 1 to 8 GiB;
// 0 for anything else.
size_t parseMemorySize(const char* text);

// Sizes and allocates the key buffers from the free memory and the budget
// (planKeyBuffers; aborts with 10 when fewer than two fit), prepares the output batch (its entry length and
// trailer layout), notes the identities of the input and output files that run
// files must never overwrite, and reports the start of pass 1 to `progress`,
// which takes every later report of the sort.
// REQUIRES: sort.entryLength and sort.trailer are set; output.format points
// at the format.
void setupKeyBuffers(SortState& sort, RecordOutput& output, Progress& progress);

// Counts the entry just built at nextEntry(); then sorts a full buffer, moves
// to the next one, and spills all buffers into a run file when the last one
// is full.
void afterEntryAdded(SortState& sort);

// After the last record: sorts the last buffer, and writes the buffers as
// one more run file when run files exist.
void finishPass1(SortState& sort);

}  // namespace kestrel
