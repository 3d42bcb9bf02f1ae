// Process services on Windows: the exit chain, the console's control events
// (Ctrl-C, Ctrl-Break, a closed console, logoff, shutdown) and the end of
// the process.
//
// Windows calls the control handler on a thread of its own, while the main
// thread goes on. The handler therefore only records, through the handlers
// the program sets (breakVector, endRequestVector), and sets an event that
// ends a sleepUnlessBreak; the main thread acts on the record at its next
// console write or safe point, as it does on Linux. A closed console (also
// logoff and shutdown) is the one event that cannot be put off: Windows ends
// the process as soon as the handler returns, or a few seconds after the
// event in any case. So the handler of such an event never returns: the main
// thread ends the process from its next safe point, the run's files removed,
// and Windows ends it at its deadline should that not come in time.

#include <windows.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console_win32.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

// The exit status of a run that a closed console, a logoff or a shutdown
// ends: that of a Ctrl-C during the sort.
constexpr int kEndRequestExitStatus = 2;

ExitProcedure currentExitProcedure = nullptr;
std::atomic<int> breakRecorded{0};
std::atomic<bool> exiting{false};
std::atomic<BreakHandler> breakHandler{SIG_DFL};
std::atomic<BreakHandler> endRequestHandler{SIG_DFL};
// Set by the control handler for every event it passes on; auto-reset.
HANDLE interruptEvent = nullptr;

// The console's own handling of a break: recorded, and acted on at the next
// console write or at the end of the process.
void recordBreak(int) {
  breakRecorded = 1;
}

BOOL WINAPI onControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      // Held back once the process ends: the end is never cut short.
      if (exiting) return TRUE;
      const BreakHandler handler = breakHandler;
      if (handler == SIG_DFL) return FALSE;  // the system's: the process ends
      if (handler == SIG_IGN) return TRUE;
      // Within the program's break window Ctrl-Break is absorbed.
      if (event == CTRL_BREAK_EVENT && handler != recordBreak) return TRUE;
      handler(SIGINT);
      if (interruptEvent != nullptr) SetEvent(interruptEvent);
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (!exiting) {
        const BreakHandler handler = endRequestHandler;
        if (handler == SIG_DFL) return FALSE;  // the process ends at once
        if (handler != SIG_IGN) {
          handler(kEndRequestExitStatus);
          if (interruptEvent != nullptr) SetEvent(interruptEvent);
        }
      }
      // The main thread ends the process: at its next safe point, or, when
      // the request is ignored or the process already ends, once it has done
      // what it is doing.
      Sleep(INFINITE);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void initProcess() {
  // A drive without a medium is then a failed file call, not a dialog box
  // that waits for a user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  interruptEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // A Ctrl-C that the process was started with ignored (a process group of
  // its own, or ignored by its parent) is never passed to a handler: it stays
  // ignored, since nothing here asks for it back.
  SetConsoleCtrlHandler(onControlEvent, TRUE);
  setBreakVector(recordBreak);
  initConsole();
}

ExitProcedure exitProcedure() {
  return currentExitProcedure;
}
void setExitProcedure(ExitProcedure procedure) {
  currentExitProcedure = procedure;
}

// As UTF-8, like every other text of Kestrel's (getenv would give the
// ANSI code page's bytes). Each value is kept for the rest of the process,
// so that a pointer handed out stays valid.
const char* environmentVariable(const char* name) {
  static std::deque<std::string> values;
  const std::wstring wide = wideName(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), DWORD(value.size()));
    if (length == 0) {
      // Set to the empty text, or not set at all.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
      value.clear();
      break;
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the size needed, its terminating null included
  }
  values.push_back(utf8Name(value.c_str()));
  return values.back().c_str();
}

// Names are not case-sensitive on Windows, and its commands are written in
// capitals in the documentation of every program.
const char* helpCommand() {
  return "KESTREL /?";
}

void exitProcess(int code) {
  // Control events from now on are held back: the process ends with the
  // code it was given, and the removal of the run's files is never cut
  // short.
  if (!exiting.exchange(true)) {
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
  restoreConsoleModes();
  ExitProcess(UINT(code));
}

BreakHandler breakVector() {
  return breakHandler;
}

void setBreakVector(BreakHandler handler) {
  breakHandler = handler;
}

BreakHandler endRequestVector() {
  return endRequestHandler;
}

void setEndRequestVector(BreakHandler handler) {
  endRequestHandler = handler;
}

void ignoreInterrupts() {
  breakHandler = SIG_IGN;
  endRequestHandler = SIG_IGN;
}

bool breakPending() {
  return breakRecorded != 0;
}

// The handler records the break before it sets the event: a break that
// comes after the test below ends the wait at once.
bool sleepUnlessBreak(int milliseconds) {
  if (breakRecorded) return false;
  if (interruptEvent != nullptr) {
    WaitForSingleObject(interruptEvent, DWORD(milliseconds));
  } else {
    Sleep(DWORD(milliseconds));
  }
  return breakRecorded == 0;
}

void takePendingBreak() {
  breakRecorded = 0;
  consoleWriteLine("^C");
  exitProcess(255);
}

}  // namespace kestrel::platform
