// Process services on Linux: the signal dispositions of the interrupts, the
// wait that a Ctrl-C ends, and the end of the process.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <span>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/process_internal.h"

namespace kestrel::platform {

namespace {

// The interrupts: Ctrl-C, then the requests to end the process: kill's
// default (SIGTERM), a terminal gone (SIGHUP), Ctrl-\ (SIGQUIT), and every
// other signal whose default ends a process while Kestrel has no use of its
// own for it: the two of the user, the three of the interval timers and that
// of a CPU time limit. Each request ends a run as SIGTERM does, its files
// removed, where the default would leave them behind. Not among them:
// SIGPIPE and SIGXFSZ, ignored so that a failed write is reported as one;
// the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP),
// which a bug or the map guard raises and which end the process where it
// stands.
constexpr int kInterrupts[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                               SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr std::span<const int> kBreaks(kInterrupts, 1);
constexpr std::span<const int> kEndRequests(kInterrupts + 1, std::size(kInterrupts) - 1);
// The interrupts the process was started with ignored: a user who starts a
// run with `nohup`, or a script that starts it in the background, means
// them to pass it by, and no handler takes their place.
sigset_t keptIgnored;

// The one handler of every interrupt: it records, and changes nothing else.
// Ctrl-C and Ctrl-\ typed at a terminal come from the terminal driver
// (SI_KERNEL), which echoes them as "^C" and "^\" where ECHOCTL is set;
// kill(1) sends SI_USER, and no echo.
void onInterrupt(int signal, siginfo_t* info, void*) {
  const bool typed =
      info != nullptr && info->si_code == SI_KERNEL && (signal == SIGINT || signal == SIGQUIT);
  if (signal == SIGINT) {
    recordInterrupt(InterruptKind::breakKey, kBreakExitStatus, typed);
  } else {
    recordInterrupt(InterruptKind::endRequest, signalExitStatus(signal), typed);
  }
}

}  // namespace

void initProcess() {
  // A file-size limit then shows up as a short write, and a closed pipe as a
  // failed console write, instead of ending the process on the spot.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&keptIgnored);
  for (int signal : kInterrupts) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      sigaddset(&keptIgnored, signal);
    }
  }
  setInterruptHandling(InterruptKind::breakKey, InterruptHandling::console);
  countStoppedTime();
  initConsole();
}

// With SA_RESTART, so that no system call fails with EINTR. Ignored
// interrupts keep the handler too, which records nothing for them but a key
// typed at the terminal (the console's next row then starts afresh below
// its echo); one the process was started with ignored stays ignored.
void applyInterruptHandling(InterruptKind kind, InterruptHandling handling) {
  struct sigaction action {};
  if (handling == InterruptHandling::system) {
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_RESTART;
  } else {
    action.sa_sigaction = onInterrupt;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
  }
  sigemptyset(&action.sa_mask);
  for (int signal : kind == InterruptKind::breakKey ? kBreaks : kEndRequests) {
    if (sigismember(&keptIgnored, signal) == 1) continue;
    sigaction(signal, &action, nullptr);
  }
}

const char* endRequestName(int exitStatus) {
  switch (exitStatus - 128) {
    case SIGTERM:
      return "SIGTERM (a request to end)";
    case SIGHUP:
      return "SIGHUP (the terminal was closed)";
    case SIGQUIT:
      return "SIGQUIT (Ctrl-\\)";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM (a timer)";
    case SIGVTALRM:
      return "SIGVTALRM (a timer)";
    case SIGPROF:
      return "SIGPROF (a timer)";
    case SIGXCPU:
      return "SIGXCPU (the CPU time limit)";
    default:
      return nullptr;
  }
}

const char* environmentVariable(const char* name) {
  return std::getenv(name);
}

const char* helpCommand() {
  return "kestrel /?";
}

// Held back, never acted on: the process ends with the code it was given,
// and a default SIGTERM cannot cut the removal of the run's files short.
void holdInterrupts() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int signal : kInterrupts) sigaddset(&interrupts, signal);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
}

void endProcess(int code) {
  _exit(code);
}

bool sleepUnlessBreak(int milliseconds) {
  // Ctrl-C is held back while the break is tested, and ppoll lets it in only
  // while it sleeps, in one step: a break that comes between the test and the
  // sleep ends the sleep at once instead of being slept through.
  sigset_t breakOnly;
  sigemptyset(&breakOnly);
  sigaddset(&breakOnly, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &breakOnly, &previous);
  if (!breakPending()) {
    sigset_t whileSleeping = previous;
    sigdelset(&whileSleeping, SIGINT);
    const timespec duration{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    ppoll(nullptr, 0, &duration, &whileSleeping);
  }
  const bool broken = breakPending();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return !broken;
}

}  // namespace kestrel::platform
