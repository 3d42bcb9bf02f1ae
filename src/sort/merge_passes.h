// Pass 2 and the end of the run.
#pragma once

#include "cmdline/destination.h"
#include "cmdline/input_set.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// Merges the buffers, or the run files in queue order, into the output;
// each run file is deleted as soon as the merge that read it is done.
void runPass2(SortState& sort, RecordOutput& output);

// Carries over input file 1's end-of-file byte, closes every file and ends
// the pass-2 status row. (Each run file went once it was merged.) "Kestrel Complete." follows
// once the sorted file is in place (the driver writes it).
void finishRun(SortState& sort, InputSet& inputs, const RecordFormat& format,
               DestinationState& destination);

// Writes a byte 26 to `output` when input file 1 ends with one and the
// format takes a final 26 for the end-of-file mark.
void appendEndOfFileMark(InputSet& inputs, const RecordFormat& format, platform::File& output);

}  // namespace kestrel
