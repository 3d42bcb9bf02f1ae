// The process services every system shares: the record of the interrupts,
// their handling, the cleanup list and the order of the end of the process.
// The system calls are the process twin's (process_internal.h).

#include <iterator>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_internal.h"

namespace kestrel::platform {

namespace interrupt_detail {
std::atomic<unsigned> record{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "a signal handler updates it");
}  // namespace interrupt_detail

namespace {

using interrupt_detail::kConsoleBreak;
using interrupt_detail::kEchoed;
using interrupt_detail::kHeldBreak;
using interrupt_detail::kStatusMask;
using interrupt_detail::record;

// Process-wide by nature, and read by the handlers: the handling of each
// kind of interrupt.
std::atomic<InterruptHandling> handlings[2] = {InterruptHandling::system,
                                               InterruptHandling::system};
static_assert(std::atomic<InterruptHandling>::is_always_lock_free, "a signal handler reads it");
// Set once the end of the process has begun; read by Windows' control
// handler, on a thread of the system's.
std::atomic<bool> exiting{false};

// The cleanup list: a fixed array, so that adding to it allocates nothing.
CleanupStep cleanupSteps[4] = {};
int cleanupStepCount = 0;

std::atomic<InterruptHandling>& handlingOf(InterruptKind kind) {
  return handlings[kind == InterruptKind::breakKey ? 0 : 1];
}

// Takes a recorded break off the record; true when there was one.
bool takeBreak() {
  return (record.fetch_and(~kConsoleBreak) & kConsoleBreak) != 0;
}

}  // namespace

InterruptHandling interruptHandling(InterruptKind kind) {
  return handlingOf(kind);
}

// A handling that records is stored before the system's handler can run,
// and stays stored until it no longer can.
void setInterruptHandling(InterruptKind kind, InterruptHandling handling) {
  if (handling != InterruptHandling::system) handlingOf(kind) = handling;
  applyInterruptHandling(kind, handling);
  handlingOf(kind) = handling;
}

void recordInterrupt(InterruptKind kind, int exitStatus, bool typed) {
  const InterruptHandling handling = handlingOf(kind).load();
  if (handling == InterruptHandling::system) return;
  if (handling == InterruptHandling::console) {
    // The console writes the "^C" of the break itself.
    record.fetch_or(kConsoleBreak);
    return;
  }
  if (typed) record.fetch_or(kEchoed);
  if (handling == InterruptHandling::ignored) return;
  // Held: the first break only marks the record, and the run goes on.
  if (handling == InterruptHandling::held && (record.fetch_or(kHeldBreak) & kHeldBreak) == 0) {
    return;
  }
  // The first interrupt decides: one that follows while the run ends cannot
  // change its exit status.
  unsigned seen = record.load();
  while ((seen & kStatusMask) == 0 &&
         !record.compare_exchange_weak(seen, seen | (unsigned(exitStatus) & kStatusMask))) {
  }
}

void dropRunInterrupt() {
  record.fetch_and(~(kStatusMask | kHeldBreak));
}

bool breakHeld() {
  return (record.load() & kHeldBreak) != 0;
}

bool takeEchoedInterrupt() {
  return (record.fetch_and(~kEchoed) & kEchoed) != 0;
}

bool breakPending() {
  return (record.load() & kConsoleBreak) != 0;
}

// The break's exit code stands whether or not the console takes its line:
// nothing is left to report a failed one with.
void takePendingBreak() {
  takeBreak();
  static_cast<void>(consoleWriteBreak());
  exitProcess(255);
}

bool exitStarted() {
  return exiting;
}

bool addCleanupStep(CleanupStep step) {
  if (cleanupStepCount == int(std::size(cleanupSteps))) return false;
  cleanupSteps[cleanupStepCount++] = step;
  return true;
}

void exitProcess(int code) {
  holdInterrupts();
  if (!exiting.exchange(true)) {
    for (int k = 0; k < cleanupStepCount; ++k) cleanupSteps[k]();
    if (takeBreak()) {
      static_cast<void>(consoleWriteBreak());
      code = 255;
    }
    // Whatever the run left unfinished goes before the process does.
    removeRegisteredFiles();
  }
  // The ends that report a console that fails have done so before
  // (endRun, runtimeStop): here no one is left to tell.
  File::flushAll();
  static_cast<void>(consoleFinish());
  endProcess(code);
}

}  // namespace kestrel::platform
