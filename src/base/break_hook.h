// The Ctrl-C (break) hook around the sort, and the program's exit step.
// A leaf header.
#pragma once

namespace kestrel {

// Puts the program's handler in place of the console's break handling;
// idempotent. While it is installed a break is absorbed.
void installBreakHook();
// Puts the saved handler back; safe when the hook is not installed.
void removeBreakHook();
// The handler: absorbs the break and changes nothing.
void onBreak(int);
// Installs exitStep at the head of the process's exit chain.
void installExitStep();
// Runs at every end of the process: restores the exit chain and removes the
// break hook.
void exitStep();

}  // namespace kestrel
