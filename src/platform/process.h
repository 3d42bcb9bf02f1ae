// Process services: the exit chain, the end of the process, Ctrl-C and the
// requests to end the process.
#pragma once

namespace kestrel::platform {

using ExitProcedure = void (*)();
using BreakHandler = void (*)(int);

// Called first by main: console, signal dispositions (SIGXFSZ ignored so a
// file-size limit shows as a short write), the console's break handling.
// An interrupt (Ctrl-C, a request to end) that the process was started with
// ignored (`nohup`, a background job of a script; on Windows a Ctrl-C
// ignored by the process that started it) stays ignored: no handler set
// later takes its place.
void initProcess();

// The command that shows the usage page, as a user types it here: file names
// are case-sensitive on Linux, so the program's name is lower case.
const char* helpCommand();

// The value of environment variable `name`; nullptr when it is not set.
const char* environmentVariable(const char* name);

// The current exit procedure; exitProcess calls it, and it may call the one
// it replaced.
ExitProcedure exitProcedure();
void setExitProcedure(ExitProcedure procedure);

// Ends the process: runs the exit procedure, writes a break still pending,
// removes the files registered for removal, flushes every open file and the
// console, and exits with `code` (255 when a break was pending). Interrupts
// that come meanwhile are held back until the process is gone: the end is
// never cut short.
[[noreturn]] void exitProcess(int code);

// The handler of Ctrl-C (SIGINT). The console's own handler records the
// break, which takes effect at the next console write or the end of the
// process. On Windows Ctrl-Break is a break too while the console's own
// handler is set; while the program's own is, Ctrl-Break is absorbed and
// only Ctrl-C reaches the handler.
BreakHandler breakVector();
void setBreakVector(BreakHandler handler);
// True when a break has been recorded and not yet acted on.
bool breakPending();
// Acts on a recorded break: writes "^C" and a line end, exits with 255.
void takePendingBreak();
// Waits about `milliseconds`. False, at once or as soon as it comes, when a
// break is recorded (also one recorded just before the call): a wait never
// outlasts a Ctrl-C. Any other interrupt that a handler takes ends the wait
// early too (with true).
bool sleepUnlessBreak(int milliseconds);

// The handler of the requests to end the process that come from outside:
// on Linux SIGTERM (kill), SIGHUP (the terminal went away), SIGQUIT
// (Ctrl-\), SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF (timers) and
// SIGXCPU (a CPU time limit), every signal whose default ends the process and
// that is neither ignored by Kestrel nor a fault; on Windows the console
// window closed, the user logged off or the system shuts down.
// The handler is given the exit status of a run that the request ends: 128 +
// the signal's number on Linux (signalExitStatus), 2 on Windows (that of a
// Ctrl-C). By default, and with the handler SIG_DFL, such a request ends the
// process at once.
//
// On Windows every handler runs on a thread of the system's while the main
// thread goes on. Windows ends the process a few seconds after its console
// closed: till then the closed console's handler is held, so that the main
// thread can end the process at its next safe point.
BreakHandler endRequestVector();
void setEndRequestVector(BreakHandler handler);
// The exit status of a process ended by signal `signal`, as a shell reports
// it: 128 + the signal's number (143 for SIGTERM, 129 for SIGHUP).
inline constexpr int signalExitStatus(int signal) {
  return 128 + signal;
}
// From now until the end of the process, Ctrl-C and the requests to end the
// process are ignored.
void ignoreInterrupts();

}  // namespace kestrel::platform
