#include "base/break_hook.h"

#include "base/abort.h"
#include "platform/process.h"

namespace kestrel {

namespace interrupt_detail {
std::atomic<int> recorded{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may store it");
}  // namespace interrupt_detail

namespace {
// Process-wide by nature: the signal dispositions and the exit chain are the
// process's own.
bool breakHookInstalled = false;
bool endRequestHookInstalled = false;
platform::BreakHandler savedBreakVector = nullptr;
platform::BreakHandler savedEndRequestVector = nullptr;
platform::ExitProcedure previousExitProcedure = nullptr;

// The first interrupt decides: one that follows while the run ends cannot
// change its exit status.
void record(int exitStatus) {
  int none = 0;
  interrupt_detail::recorded.compare_exchange_strong(none, exitStatus);
}
}  // namespace

void installEndRequestHook() {
  if (endRequestHookInstalled) return;
  endRequestHookInstalled = true;
  savedEndRequestVector = platform::endRequestVector();
  platform::setEndRequestVector(onEndRequest);
}

void installBreakHook() {
  installEndRequestHook();
  if (breakHookInstalled) return;
  breakHookInstalled = true;
  savedBreakVector = platform::breakVector();
  platform::setBreakVector(onBreak);
}

void removeBreakHook() {
  if (breakHookInstalled) {
    breakHookInstalled = false;
    platform::setBreakVector(savedBreakVector);
  }
  if (endRequestHookInstalled) {
    endRequestHookInstalled = false;
    platform::setEndRequestVector(savedEndRequestVector);
  }
}

// Also where a run ends on an interrupt: no second one cuts the abort block
// or the removal of the run's files short, nor turns the end into "^C".
void closeInterruptWindow() {
  platform::ignoreInterrupts();
  breakHookInstalled = endRequestHookInstalled = false;
  interrupt_detail::recorded = 0;
}

void onBreak(int) {
  record(error::kUserInterrupted);
}

void onEndRequest(int exitStatus) {
  record(exitStatus);
}

void stopInterrupted() {
  const int status = interrupt_detail::recorded;
  closeInterruptWindow();
  abortRunWithStatus(error::kUserInterrupted, status);
}

void installExitStep() {
  previousExitProcedure = platform::exitProcedure();
  platform::setExitProcedure(exitStep);
}

void exitStep() {
  platform::setExitProcedure(previousExitProcedure);
  removeBreakHook();
}

}  // namespace kestrel
