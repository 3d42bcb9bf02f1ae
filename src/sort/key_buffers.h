// Key buffers in pass 1, and the run files they spill into.
#pragma once

#include "platform/threads.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// Memory a run needs beside its key buffers: the buffers of the files a
// merge of run files holds open (the eight it reads, the one it writes),
// twice over, since the run's small allocations and the heap's own overhead
// take from the same room (once over, ulimit -v of 8 to 10 MB still ended in
// 203 as the ninth file opened); and where other threads work, their stacks
// and the final merge's output chunks, pass 1's scans of byte ranges (a
// window and a numeric field's value buffer per thread), and the two blocks
// of the run-file writes on another thread.
inline constexpr size_t kRunFileRoom = size_t{2} * (kMaxKeyBuffers + 1) * 65536;
inline constexpr size_t kConcurrencyRoom =
    Workers::kMostThreads * (platform::kThreadStackSize + 16384 + 2 * kWorkBufferSize) +
    2 * kSpillBlockSize +
    ChunkedOutput::kChunks *
        (ChunkedOutput::kChunkBytes + ChunkedOutput::kChunkRecords * sizeof(RecordLocator));

// How much memory the key buffers take, of the largest free block and at
// most the budget: eight buffers of an eighth of it each where that is more
// than kKeyBufferSize, else as many buffers of kKeyBufferSize bytes as fit
// (2 to 8), always leaving kRunFileRoom, and kConcurrencyRoom where that
// fits too (`concurrent`: else the run keeps to one thread). `count` is 0
// when fewer than two buffers fit.
struct KeyBufferPlan {
  int count = 0;
  size_t bufferBytes = 0;
  bool concurrent = false;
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

// Decides what an entry stores of its key, before the key buffers are
// sized: a key too long for a compact entry (kCompactEntryLength) keeps only
// its prefix where every input can stay mapped for the whole run (mapped
// here, with room left beside the maps), and the ties of prefixes are
// rebuilt from the maps; else, and for keys that fit, the whole key.
// REQUIRES: sort.entryLength and sort.trailer are set for whole keys, and
// the inputs surveyed; `keys` outlives the sort.
void chooseEntryShape(SortState& sort, RecordOutput& output, const KeySegmentTable& keys);

// Sizes and allocates the key buffers from the free memory and the budget
// (planKeyBuffers; aborts with 10 when fewer than two fit), prepares the output batch (its entry
// length and trailer layout), notes the identities of the input and output files that run files
// must never overwrite, and reports the start of pass 1 to `progress`, which takes every later
// report of the sort. REQUIRES: sort.entryLength and sort.trailer are set; output.format points at
// the format.
void setupKeyBuffers(SortState& sort, RecordOutput& output, Progress& progress);

// Counts the entry just built at nextEntry(); then sorts a full buffer, moves
// to the next one, and spills all buffers into a run file when the last one
// is full.
void afterEntryAdded(SortState& sort);

// All buffers are full and sorted: waits for their sorts, writes them as the
// next run file, and starts filling again at buffer 0.
void spillFullBuffers(SortState& sort);

// Reports a buffer just filled and sorted as afterEntryAdded does: the
// sorting step, then, unless every buffer is full (a spill comes next),
// the creating step again.
void reportBufferSorted(SortState& sort);

// After buffers were filled in any order (pass 1 by byte ranges: every full
// buffer sorted, the others not), makes them what afterEntryAdded expects:
// the full buffers first (sorts started for those that fill now), then the
// one being filled, then empty ones; spills them when all are full. Reports
// the steps as afterEntryAdded does.
// REQUIRES: no job fills a buffer.
void settleBuffers(SortState& sort);

// After the last record: sorts the last buffer, and writes the buffers as
// one more run file when run files exist.
void finishPass1(SortState& sort);

}  // namespace kestrel
