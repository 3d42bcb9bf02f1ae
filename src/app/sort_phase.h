// The sort phase: the two passes over the inputs, from the dBASE header to
// the closed output.
#pragma once

#include "app/run_state.h"
#include "base/progress.h"

namespace kestrel {

// Sorts the inputs into the destination's output file, reporting its steps
// to `progress`; afterwards, for a regular-file destination, only putting
// the staged file, flushed and still open, in its place is left. Installs
// the break hook and leaves it in place: an interrupt ends the run at the
// next safe point until the driver has the sorted output in place. The
// sort's own records live in this call.
void runSort(RunState& state, Progress& progress);

}  // namespace kestrel
