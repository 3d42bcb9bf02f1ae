#include "base/break_hook.h"

#include "base/abort.h"

namespace kestrel {

namespace {

using platform::InterruptHandling;
using platform::InterruptKind;

// Hands `kind` back to `handling` where the run records (or holds) it now.
void handBack(InterruptKind kind, InterruptHandling handling) {
  const InterruptHandling now = platform::interruptHandling(kind);
  if (now == InterruptHandling::run || now == InterruptHandling::held) {
    platform::setInterruptHandling(kind, handling);
  }
}

}  // namespace

void installEndRequestHook() {
  platform::setInterruptHandling(InterruptKind::endRequest, InterruptHandling::run);
}

void installBreakHook() {
  installEndRequestHook();
  platform::setInterruptHandling(InterruptKind::breakKey, InterruptHandling::run);
}

void holdBreak() {
  if (platform::interruptHandling(InterruptKind::breakKey) == InterruptHandling::run) {
    platform::setInterruptHandling(InterruptKind::breakKey, InterruptHandling::held);
  }
}

void removeBreakHook() {
  handBack(InterruptKind::breakKey, InterruptHandling::console);
  handBack(InterruptKind::endRequest, InterruptHandling::system);
}

// Also where a run ends on an interrupt: no second one cuts the abort block
// or the removal of the run's files short, nor turns the end into "^C".
void closeInterruptWindow() {
  platform::setInterruptHandling(InterruptKind::breakKey, InterruptHandling::ignored);
  platform::setInterruptHandling(InterruptKind::endRequest, InterruptHandling::ignored);
  platform::dropRunInterrupt();
}

void stopInterrupted() {
  const int status = platform::runInterrupt();
  closeInterruptWindow();
  abortInterrupted(status);
}

}  // namespace kestrel
