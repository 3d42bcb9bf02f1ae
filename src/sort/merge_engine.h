// The one merge of sorted key buffers.
#pragma once

#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// Merges buffers 1..currentBuffer: into a new run file when `output` is
// null, else into the record output. With `refill`, an exhausted buffer is
// reloaded from its run file in runInputs.
void mergeBuffers(SortState& sort, RecordOutput* output, bool refill);

}  // namespace kestrel
