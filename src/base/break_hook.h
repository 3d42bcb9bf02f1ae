// The interrupts of a run: Ctrl-C (the break) and the requests to end the
// process (SIGTERM, SIGHUP, SIGQUIT and the other signals that end a process
// on Linux; a closed console on Windows: platform/process.h). A leaf header.
//
// While the run has files of its own that are not finished, an interrupt is
// only recorded (the platform's record, for the run); the run tests the
// record at safe points (stopIfInterrupted), a few thousand records apart at
// most, and ends there as an abort does: its files are removed, the inputs
// and an existing destination stay as they were. The requests to end are
// recorded from the lock of the current directory on, the break from the
// start of the sort; before that, the break keeps the console's handling.
// Once the last record is written, the first break is held (holdBreak): the
// sorted output is put in place all the same. Once it is in place, an
// interrupt changes nothing.
#pragma once

#include "platform/process.h"

namespace kestrel {

// Records the requests to end the process for the run from now on.
void installEndRequestHook();
// Records the break for the run too, in place of the console's handling.
void installBreakHook();
// The last record is written: from now on the first break is held, and the
// run goes on to put the sorted output in place and complete; a second
// break, or a request to end, is recorded for the run as before.
void holdBreak();
// Gives an interrupt that the run records (or holds) back its handling from before:
// the console's for the break, the system's for the requests to end. Leaves
// any other handling (the window closed) as it is.
void removeBreakHook();
// The sorted output is in place, or the run ends on an interrupt: every
// interrupt from now until the end of the process is ignored, and one
// recorded for the run is dropped.
void closeInterruptWindow();

// A safe point: when an interrupt has been recorded, ends the run with the
// abort block of code 2 ("User interupted.  Ctrl-Break was pressed.", a
// request to end named instead on a terminal: abortInterrupted) and the
// interrupt's exit status (2, or 128 + the signal's number for a request to
// end on Linux: 143 for SIGTERM, 129 for SIGHUP).
// Costs one load when none has been.
[[noreturn]] void stopInterrupted();
inline void stopIfInterrupted() {
  if (platform::runInterrupt() != 0) stopInterrupted();
}

}  // namespace kestrel
