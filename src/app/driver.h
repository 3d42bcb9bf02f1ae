// The program: defaults, the order of the phases, and every end of a run.
#pragma once

#include "app/run_state.h"

namespace kestrel {

// The defaults of every record, and the two work buffers (a run-time stop
// with 203 when they cannot be had).
void setProgramDefaults(RunState& state);

// The parameter phases, the sort, the replacement of the destination and
// the completion line, under the lock of the current directory.
void runPhases(RunState& state);

// Runs the program; never returns (every end goes through exitProcess).
[[noreturn]] int runProgram(int argc, char** argv);

// Runs the program with the command line that main is given, as the system
// passes it (platform/arguments.h). The out-of-memory stop is in place
// before the first allocation: a memory limit too tight for the arguments
// ends the run with 203, not with an uncaught exception.
[[noreturn]] int runFromMain(int argc, char** argv);

}  // namespace kestrel
