// Process services: signal dispositions, the exit chain and Ctrl-C.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kestrel::platform {

namespace {

ExitProcedure currentExitProcedure = nullptr;
volatile sig_atomic_t breakRecorded = 0;
bool exiting = false;

// The console's own handling of Ctrl-C: the break is recorded and acted on
// at the next console write or at the end of the process.
void recordBreak(int) {
  breakRecorded = 1;
}

}  // namespace

void initProcess() {
  // A file-size limit then shows up as a short write, and a closed pipe as a
  // failed console write, instead of ending the process on the spot.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  setBreakVector(recordBreak);
  initConsole();
}

ExitProcedure exitProcedure() {
  return currentExitProcedure;
}
void setExitProcedure(ExitProcedure procedure) {
  currentExitProcedure = procedure;
}

const char* helpCommand() {
  return "kestrel /?";
}

void exitProcess(int code) {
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
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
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
