// Key buffers in pass 1, and the run files they spill into.
#pragma once

#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// Sizes and allocates the key buffers from the free memory (aborts with 10
// when fewer than two fit), prepares the output batch (its entry length and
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
