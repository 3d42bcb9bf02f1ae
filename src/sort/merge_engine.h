// The one merge of sorted key buffers.
#pragma once

#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// Merges buffers 0 to mergeWidth - 1: into a new run file (number
// runFileCount + 1) when `output` is null, else into the record output, whose
// last partial batch it flushes. With `refill`, an exhausted buffer is
// reloaded from its run file in runInputs. Stops the run before creating a
// run file over an input or the output file. Every kProgressInterval entries
// it reports how far it has got: the final merge in records written of
// entryTotal, a merge of run files into a run file in entries merged of
// those its run files hold; a merge of pass 1's buffers reports nothing.
// REQUIRES with `refill`: runInputs[b] is run file nextRun - mergeWidth + b.
void mergeBuffers(SortState& sort, RecordOutput* output, bool refill);

// Loads buffer b with the next block of its run file, runInputs[b], after
// checking every entry of it (checkRunBlock); an empty block at the end.
void loadRunBlock(SortState& sort, int b);

}  // namespace kestrel
