// Process services: the exit chain, the end of the process, Ctrl-C.
#pragma once

namespace kestrel::platform {

using ExitProcedure = void (*)();
using BreakHandler = void (*)(int);

// Called first by main: console, signal dispositions (SIGXFSZ ignored so a
// file-size limit shows as a short write), the console's break handling.
void initProcess();

// The command that shows the usage page, as a user types it here: file names
// are case-sensitive on Linux, so the program's name is lower case.
const char* helpCommand();

// The current exit procedure; exitProcess calls it, and it may call the one
// it replaced.
ExitProcedure exitProcedure();
void setExitProcedure(ExitProcedure procedure);

// Ends the process: runs the exit procedure, writes a break still pending,
// flushes every open file and the console, and exits with `code` (255 when a
// break was pending).
[[noreturn]] void exitProcess(int code);

// The handler of Ctrl-C (SIGINT). The console's own handler records the
// break, which takes effect at the next console write or the end of the
// process.
BreakHandler breakVector();
void setBreakVector(BreakHandler handler);
// True when a break has been recorded and not yet acted on.
bool breakPending();
// Acts on a recorded break: writes "^C" and a line end, exits with 255.
void takePendingBreak();
// Waits about `milliseconds`. False, at once or as soon as it comes, when a
// break is recorded (also one recorded just before the call): a wait never
// outlasts a Ctrl-C.
bool sleepUnlessBreak(int milliseconds);

}  // namespace kestrel::platform
