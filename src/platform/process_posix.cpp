// Process services: signal dispositions, the exit chain, Ctrl-C and the
// requests to end the process.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <span>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kestrel::platform {

namespace {

ExitProcedure currentExitProcedure = nullptr;
volatile sig_atomic_t breakRecorded = 0;
bool exiting = false;
// Read by the signal handler below, so set before the handler is.
volatile BreakHandler endRequestHandler = SIG_DFL;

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
constexpr std::span<const int> kEndRequests(kInterrupts + 1, std::size(kInterrupts) - 1);
// The interrupts the process was started with ignored: a user who starts a
// run with `nohup`, or a script that starts it in the background, means
// them to pass it by, and no handler takes their place.
sigset_t keptIgnored;

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kInterrupts) sigaddset(&set, signal);
  return set;
}

// With SA_RESTART, so that no system call fails with EINTR.
void setHandler(int signal, BreakHandler handler) {
  if (sigismember(&keptIgnored, signal) == 1) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// The console's own handling of Ctrl-C: the break is recorded and acted on
// at the next console write or at the end of the process.
void recordBreak(int) {
  breakRecorded = 1;
}

// The handler of the requests to end while the program has one of its own:
// the program's is given the exit status, not the signal.
void passEndRequest(int signal) {
  const BreakHandler handler = endRequestHandler;
  if (handler != SIG_DFL && handler != SIG_IGN) handler(signalExitStatus(signal));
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
  setBreakVector(recordBreak);
  initConsole();
}

ExitProcedure exitProcedure() {
  return currentExitProcedure;
}
void setExitProcedure(ExitProcedure procedure) {
  currentExitProcedure = procedure;
}

const char* environmentVariable(const char* name) {
  return std::getenv(name);
}

const char* helpCommand() {
  return "kestrel /?";
}

void exitProcess(int code) {
  // Held back, never acted on: the process ends with the code it was given,
  // and a default SIGTERM cannot cut the removal of the run's files short.
  const sigset_t interrupts = interruptSet();
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  if (!exiting) {
    exiting = true;
    // Each exit procedure may put back the one it replaced.
    while (ExitProcedure procedure = currentExitProcedure) {
      procedure();
      if (currentExitProcedure == procedure) currentExitProcedure = nullptr;
    }
    if (breakRecorded) {
      breakRecorded = 0;
      consoleWriteLine("^C");
      code = 255;
    }
    // Whatever the run left unfinished goes before the process does.
    removeRegisteredFiles();
  }
  File::flushAll();
  consoleFinish();
  _exit(code);
}

BreakHandler breakVector() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

void setBreakVector(BreakHandler handler) {
  setHandler(SIGINT, handler);
}

BreakHandler endRequestVector() {
  return endRequestHandler;
}

// A handler of the program's is stored before passEndRequest can run, and
// stays stored until it no longer can.
void setEndRequestVector(BreakHandler handler) {
  const bool own = handler != SIG_DFL && handler != SIG_IGN;
  if (own) endRequestHandler = handler;
  for (int signal : kEndRequests) setHandler(signal, own ? passEndRequest : handler);
  endRequestHandler = handler;
}

void ignoreInterrupts() {
  for (int signal : kInterrupts) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  endRequestHandler = SIG_IGN;
}

bool breakPending() {
  return breakRecorded != 0;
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
  if (!breakRecorded) {
    sigset_t whileSleeping = previous;
    sigdelset(&whileSleeping, SIGINT);
    const timespec duration{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    ppoll(nullptr, 0, &duration, &whileSleeping);
  }
  const bool broken = breakRecorded != 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return !broken;
}

void takePendingBreak() {
  breakRecorded = 0;
  consoleWriteLine("^C");
  exitProcess(255);
}

}  // namespace kestrel::platform
