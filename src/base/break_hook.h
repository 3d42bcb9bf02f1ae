// The interrupts of a run: Ctrl-C (the break) and the requests to end the
// process (SIGTERM, SIGHUP, SIGQUIT and the other signals that end a process
// on Linux: platform/process.h; a closed console on Windows), and the
// program's exit step. A leaf header.
//
// While the run has files of its own that are not finished, an interrupt is
// only recorded by the hook's handlers; the run tests the record at safe
// points (stopIfInterrupted), a few thousand records apart at most, and ends
// there as an abort does: its files are removed, the inputs and an existing
// destination stay as they were. The requests to end are recorded from the
// lock of the current directory on, the break from the start of the sort;
// before that, the break keeps the console's own handling. Once the sorted
// output is in place, an interrupt changes nothing.
#pragma once

#include <atomic>

namespace kestrel {

namespace interrupt_detail {
// 0, or the exit status of the recorded interrupt: 2 for a break, the one the
// platform gives for a request to end (128 + the signal's number on Linux).
// Written by the handlers, which run in a signal on Linux and on a thread of
// the system's on Windows: an atomic is safe in both, and lock-free.
extern std::atomic<int> recorded;
}  // namespace interrupt_detail

// Records the requests to end the process from now on; idempotent.
void installEndRequestHook();
// Records the break too, in place of the console's handling; idempotent.
void installBreakHook();
// Puts the saved handlers back; safe when the hooks are not installed.
void removeBreakHook();
// The sorted output is in place, or the run ends on an interrupt: every
// interrupt from now until the end of the process is ignored, one recorded
// is dropped, and the hooks are never removed.
void closeInterruptWindow();

// The handlers: they record the interrupt and change nothing else.
void onBreak(int);
void onEndRequest(int exitStatus);

// A safe point: when an interrupt has been recorded, ends the run with the
// abort block of code 2 ("User interupted.  Ctrl-Break was pressed.") and
// the interrupt's exit status (2, or 128 + the signal's number for a request
// to end on Linux: 143 for SIGTERM, 129 for SIGHUP).
// Costs one load when none has been.
[[noreturn]] void stopInterrupted();
inline void stopIfInterrupted() {
  if (interrupt_detail::recorded.load(std::memory_order_relaxed) != 0) stopInterrupted();
}

// Installs exitStep at the head of the process's exit chain.
void installExitStep();
// Runs at every end of the process: restores the exit chain and removes the
// break hook.
void exitStep();

}  // namespace kestrel
