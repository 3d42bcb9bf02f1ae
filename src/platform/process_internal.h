// What the shared process services (process.cpp) and each system's twin
// (process_posix.cpp, process_win32.cpp) give each other; platform-internal.
#pragma once

#include "platform/process.h"

namespace kestrel::platform {

// Shared: records an interrupt of `kind` that ends a run with `exitStatus`,
// as the kind's handling says (nothing for the system's handling, nor when
// ignored). `typed`: it came from a key typed at a terminal, which may have
// echoed it; noted for the console unless the console's handling takes it.
// Safe in a signal handler and on any thread.
void recordInterrupt(InterruptKind kind, int exitStatus, bool typed = false);
// Shared: true once exitProcess has begun.
bool exitStarted();

// The twin: gives the system's interrupts of `kind` the dispositions that
// `handling` needs (the twin's handler, the default, or ignored).
void applyInterruptHandling(InterruptKind kind, InterruptHandling handling);
// The twin: holds every interrupt back from now until the process is gone.
void holdInterrupts();
// The twin: the system's end of the process, with `code`.
[[noreturn]] void endProcess(int code);

}  // namespace kestrel::platform
