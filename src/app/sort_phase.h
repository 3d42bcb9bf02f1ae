// The sort phase: the two passes over the inputs, from the dBASE header to
// the closed output.
#pragma once

#include "app/run_state.h"
#include "base/progress.h"

namespace kestrel {

// Sorts the inputs into the destination's output file under the break hook,
// reporting its steps to `progress`; afterwards only the replacement of an
// existing destination is left. The sort's own records live in this call.
void runSort(RunState& state, Progress& progress);

}  // namespace kestrel
