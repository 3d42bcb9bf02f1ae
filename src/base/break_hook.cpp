#include "base/break_hook.h"

#include "platform/process.h"

namespace kestrel {

namespace {
// Process-wide by nature: the signal disposition and the exit chain are the
// process's own.
bool hookInstalled = false;
platform::BreakHandler savedBreakVector = nullptr;
platform::ExitProcedure previousExitProcedure = nullptr;
}  // namespace

void installBreakHook() {
  if (hookInstalled) return;
  hookInstalled = true;
  savedBreakVector = platform::breakVector();
  platform::setBreakVector(onBreak);
}

void removeBreakHook() {
  if (!hookInstalled) return;
  hookInstalled = false;
  platform::setBreakVector(savedBreakVector);
}

void onBreak(int) {}

void installExitStep() {
  previousExitProcedure = platform::exitProcedure();
  platform::setExitProcedure(exitStep);
}

void exitStep() {
  platform::setExitProcedure(previousExitProcedure);
  removeBreakHook();
}

}  // namespace kestrel
