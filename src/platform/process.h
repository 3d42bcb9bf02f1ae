// Process services: the interrupts and their one record, the cleanup list
// and the end of the process.
#pragma once

#include <atomic>

namespace kestrel::platform {

// Called first by main: console, signal dispositions (SIGXFSZ ignored so a
// file-size limit shows as a short write), the console's handling of Ctrl-C.
// An interrupt (Ctrl-C, a request to end) that the process was started with
// ignored (`nohup`, a background job of a script; on Windows a Ctrl-C
// ignored by the process that started it) stays ignored: no handling set
// later takes its place.
void initProcess();

// The command that shows the usage page, as a user types it here: file names
// are case-sensitive on Linux, so the program's name is lower case.
const char* helpCommand();

// The value of environment variable `name`; nullptr when it is not set.
const char* environmentVariable(const char* name);

// --- Interrupts ----------------------------------------------------------
//
// Two kinds: Ctrl-C (the break; on Windows Ctrl-Break too, while the
// console handles it), and the requests to end the process that come from
// outside: on Linux SIGTERM (kill), SIGHUP (the terminal went away), SIGQUIT
// (Ctrl-\), SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF (timers) and
// SIGXCPU (a CPU time limit), every signal whose default ends the process and
// that is neither ignored by Kestrel nor a fault; on Windows the console
// window closed, the user logged off or the system shuts down.
//
// The handlers only record: one record for the process, written from a
// signal on Linux and from a thread of the system's on Windows. On Windows
// the system ends the process a few seconds after its console closed: till
// then the closed console's handler is held, so that the main thread can end
// the process at its next safe point.
enum class InterruptKind { breakKey, endRequest };
enum class InterruptHandling {
  system,   // the system's default: the process ends at once
  console,  // the break only: recorded as a break, which takes effect at the
            // next console write or the end of the process ("^C", 255)
  run,      // recorded for the run, which tests the record at its safe
            // points (runInterrupt); on Windows Ctrl-Break is then absorbed
  held,     // the break only, once the run's last record is written: the
            // first break is held (breakHeld) and the run goes on to its
            // end; a second one is recorded for the run, as with `run`
  ignored,  // nothing recorded (on Linux a break or Ctrl-\ typed at a
            // terminal is still noted for the console: takeEchoedInterrupt)
};
// Each kind starts with the system's handling; initProcess gives the break
// the console's.
InterruptHandling interruptHandling(InterruptKind kind);
void setInterruptHandling(InterruptKind kind, InterruptHandling handling);

// The exit status of a run that an interrupt ends: 2 for a break, and for a
// request to end 128 + the signal's number on Linux (signalExitStatus), 2 on
// Windows (that of a Ctrl-C).
inline constexpr int kBreakExitStatus = 2;
inline constexpr int signalExitStatus(int signal) {
  return 128 + signal;
}

namespace interrupt_detail {
// The one record of the interrupts: the exit status of the first interrupt
// recorded for the run in the low byte, kConsoleBreak for a break that the
// console acts on, kHeldBreak for a break held, and kEchoed for an
// interrupt typed at a terminal that may have echoed it ("^C") since the
// console's last row. Lock-free, so a signal handler may update it.
inline constexpr unsigned kStatusMask = 0xFF;
inline constexpr unsigned kConsoleBreak = 0x100;
inline constexpr unsigned kHeldBreak = 0x200;
inline constexpr unsigned kEchoed = 0x400;
extern std::atomic<unsigned> record;
}  // namespace interrupt_detail

// The exit status of the interrupt recorded for the run; 0 when none has
// been. The first one decides: one that follows cannot change it. Costs one
// load.
inline int runInterrupt() {
  return int(interrupt_detail::record.load(std::memory_order_relaxed) &
             interrupt_detail::kStatusMask);
}
// Forgets the interrupt recorded for the run, if any, and a held break.
void dropRunInterrupt();
// True when a break came while the break's handling was `held`.
bool breakHeld();
// True, once, when an interrupt typed at a terminal (Ctrl-C, Ctrl-\) was
// recorded or ignored by Kestrel's handler since the last call: the terminal
// may have echoed it ("^C") where the console's cursor stands. Never on
// Windows, whose console echoes nothing.
bool takeEchoedInterrupt();
// What a request to end that ended a run with `exitStatus` was, for a
// person at a terminal ("SIGTERM (a request to end)"); nullptr for the
// break's status, or where the status does not tell (on Windows, where a
// closed console ends a run as a Ctrl-C does).
const char* endRequestName(int exitStatus);
// True when the console has a break recorded and not yet acted on.
bool breakPending();
// Acts on a recorded break: writes "^C" and a line end, exits with 255.
[[noreturn]] void takePendingBreak();
// Waits about `milliseconds`. False, at once or as soon as it comes, when a
// break is recorded (also one recorded just before the call): a wait never
// outlasts a Ctrl-C. Any other interrupt that is recorded ends the wait
// early too (with true).
[[nodiscard]] bool sleepUnlessBreak(int milliseconds);

// --- The end of the process -------------------------------------------------

// A step of the cleanup list; one that ends the process itself (through
// exitProcess) skips the steps after it, but not steps 4 to 6 below.
using CleanupStep = void (*)();
// Adds `step` to the cleanup list; up to four steps (the tests' reports: no
// step of a run needs one). False when the list is full.
[[nodiscard]] bool addCleanupStep(CleanupStep step);

// Ends the process, with interrupts held back from the start, so that the
// end is never cut short and its code never changed by one. In order, once:
//   1. the steps added to the cleanup list, in the order they were added;
//   2. a break still recorded: "^C" and a line end, and the code 255;
//   3. the files registered for removal (last registered, first removed);
// and then, also when a step above ended the process again:
//   4. every open file's written-behind data, flushed;
//   5. the console's last rows;
//   6. the system's end of the process, with `code`.
[[noreturn]] void exitProcess(int code);

}  // namespace kestrel::platform
