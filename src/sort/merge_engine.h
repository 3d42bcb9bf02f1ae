// The merges of sorted key buffers: into a run file, and into the output.
#pragma once

#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// The three merges of sorted key buffers, buffers 0 to mergeWidth - 1 each;
// they share one selection loop. Every kProgressInterval entries each looks
// for an interrupt, and the last two report how far they have got.

// Pass 1's full buffers into a new run file, number runFileCount + 1. It
// reports nothing: pass 1 counts the input bytes read. Stops the run before
// creating a run file over an input or the output file.
void mergeBuffersToRunFile(SortState& sort);

// Run files into a new run file, as mergeBuffersToRunFile does: an
// exhausted buffer is reloaded from its run file in runInputs. Reports the
// entries merged of those its run files hold.
// REQUIRES: runInputs[b] is run file nextRun - mergeWidth + b.
void mergeRunFilesToRunFile(SortState& sort);

// The final merge: every entry, in key order, to the record output, whose
// last partial batch or chunks it writes at the end. `fromRunFiles`: the
// buffers are reloaded from their run files, as mergeRunFilesToRunFile
// does; else they hold everything pass 1 made. Reports the records written
// of entryTotal.
void mergeToRecordOutput(SortState& sort, RecordOutput& output, bool fromRunFiles);

// Loads buffer b with the next block of its run file, runInputs[b], after
// checking every entry of it (checkRunBlock); an empty block at the end.
void loadRunBlock(SortState& sort, int b);

}  // namespace kestrel
