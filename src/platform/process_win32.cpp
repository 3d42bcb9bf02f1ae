// Process services on Windows: the console's control events (Ctrl-C,
// Ctrl-Break, a closed console, logoff, shutdown), the wait that a Ctrl-C
// ends, and the end of the process.
//
// Windows calls the control handler on a thread of its own, while the main
// thread goes on. The handler therefore only records (recordInterrupt), and
// sets an event that ends a sleepUnlessBreak; the main thread acts on the
// record at its next console write or safe point, as it does on Linux. A
// closed console (also logoff and shutdown) is the one event that cannot be
// put off: Windows ends the process as soon as the handler returns, or a few
// seconds after the event in any case. So the handler of such an event never
// returns: the main thread ends the process from its next safe point, the
// run's files removed, and Windows ends it at its deadline should that not
// come in time.

#include <windows.h>

#include <deque>
#include <string>

#include "platform/console.h"
#include "platform/console_win32.h"
#include "platform/process.h"
#include "platform/process_internal.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

// Set by the control handler for every event it records; auto-reset.
HANDLE interruptEvent = nullptr;

void recordEvent(InterruptKind kind) {
  // A closed console, a logoff or a shutdown ends a run with the status of a
  // Ctrl-C during the sort.
  recordInterrupt(kind, kBreakExitStatus);
  if (interruptEvent != nullptr) SetEvent(interruptEvent);
}

BOOL WINAPI onControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      // Held back once the process ends: the end is never cut short.
      if (exitStarted()) return TRUE;
      const InterruptHandling handling = interruptHandling(InterruptKind::breakKey);
      if (handling == InterruptHandling::system) return FALSE;  // the process ends
      if (handling == InterruptHandling::ignored) return TRUE;
      // Within the run's break window (also once the break is held) Ctrl-Break
      // is absorbed.
      if (event == CTRL_BREAK_EVENT && handling != InterruptHandling::console) return TRUE;
      recordEvent(InterruptKind::breakKey);
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      if (!exitStarted()) {
        const InterruptHandling handling = interruptHandling(InterruptKind::endRequest);
        if (handling == InterruptHandling::system) return FALSE;  // the process ends at once
        if (handling != InterruptHandling::ignored) recordEvent(InterruptKind::endRequest);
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
  setInterruptHandling(InterruptKind::breakKey, InterruptHandling::console);
  initConsole();
}

// The control handler is always set, and asks for the handling itself.
void applyInterruptHandling(InterruptKind, InterruptHandling) {}

// A closed console, a logoff or a shutdown ends a run with the status of a
// Ctrl-C, and leaves no console to tell.
const char* endRequestName(int) {
  return nullptr;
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

// Control events from now on are held back by the control handler itself
// (exitStarted).
void holdInterrupts() {}

void endProcess(int code) {
  restoreConsoleModes();
  ExitProcess(UINT(code));
}

// The handler records the break before it sets the event: a break that
// comes after the test below ends the wait at once.
bool sleepUnlessBreak(int milliseconds) {
  if (breakPending()) return false;
  if (interruptEvent != nullptr) {
    WaitForSingleObject(interruptEvent, DWORD(milliseconds));
  } else {
    Sleep(DWORD(milliseconds));
  }
  return !breakPending();
}

}  // namespace kestrel::platform
