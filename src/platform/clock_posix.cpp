// The monotonic clock: CLOCK_MONOTONIC, which the C library reads without a
// system call on Linux. The time stopped by SIGTSTP is measured in its
// handler, which stops the process itself and sees when it goes on.

#include <errno.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "platform/clock.h"

namespace kestrel::platform {

namespace {

std::atomic<uint64_t> stopped{0};

void onTerminalStop(int);

void installStopHandler() {
  struct sigaction action {};
  action.sa_handler = onTerminalStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTSTP, &action, nullptr);
}

// Stops the process as the default action would (the shell sees a job
// stopped by SIGTSTP) and counts the time until SIGCONT. Only calls that are
// safe in a signal handler: clock_gettime, sigaction, sigprocmask, raise.
void onTerminalStop(int) {
  const int savedErrno = errno;
  const uint64_t before = monotonicMilliseconds();
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  raise(SIGTSTP);  // pending while the handler runs: delivered at the unblock
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // Going on after SIGCONT.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  installStopHandler();
  stopped.fetch_add(monotonicMilliseconds() - before, std::memory_order_relaxed);
  errno = savedErrno;
}

}  // namespace

uint64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

uint64_t stoppedMilliseconds() {
  return stopped.load(std::memory_order_relaxed);
}

void countStoppedTime() {
  struct sigaction current {};
  if (sigaction(SIGTSTP, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  installStopHandler();
}

}  // namespace kestrel::platform
