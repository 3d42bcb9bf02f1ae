// The test helpers over the Windows system services. Names are UTF-8 here
// as in Kestrel, and every file call goes through the wide-character API
// with their UTF-16 form.

#include "test_support.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/wide_names_win32.h"
#include "test_support_os.h"
#include "test_support_win32.h"

namespace kestrel::test {

namespace {

using platform::utf8Name;
using platform::wideName;

std::string systemError(const std::string& what) {
  return what + " failed with error " + std::to_string(GetLastError());
}

// The absolute form of `name`, taken from the current directory now.
std::wstring absolute(const std::wstring& name) {
  const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring result(n, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), n, result.data(), nullptr);
  result.resize(length);
  return result;
}

// The program under test. Its name comes from the build as a Unix path
// ("/..."); under Wine that is a name on the drive of the build's root, the
// drive the test program starts on. Made absolute before any test moves to
// a directory on another drive.
const std::wstring kKestrelBinary = absolute(wideName(KESTREL_BINARY));

void removeTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// One argument as the C runtime's command-line parser reads it back: in
// quotes when it is empty or holds a blank or a quote; a quote inside is
// escaped with a backslash, and the backslashes in front of a quote (also the
// closing one) are doubled.
std::wstring quotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring commandLineOf(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (const std::wstring& argument : argv) {
    if (!line.empty()) line += L' ';
    line += quotedArgument(argument);
  }
  return line;
}

std::string readAll(HANDLE pipe) {
  std::string data;
  char chunk[65536];
  DWORD n = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) data.append(chunk, n);
  return data;
}

// A child process with standard input from NUL and standard output and
// error on pipes of their own, whose reading ends stay with this process.
struct Child {
  bool started = false;
  PROCESS_INFORMATION process{};
  HANDLE outRead = nullptr;
  HANDLE errRead = nullptr;
  std::string startFailure;  // why it did not start
};

// Starts `commandLine` in `cwd` (`application` empty: the system finds the
// program); standard output's pipe holds `outBuffer` bytes (0: the system's
// size). Only the child holds the writing ends afterwards, so that the reads
// end with it. Where it does not start, no handle is left open.
Child startChild(const std::wstring& application, std::wstring commandLine, const std::string& cwd,
                 DWORD outBuffer, DWORD creationFlags) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Child child;
  HANDLE outWrite = nullptr, errWrite = nullptr;
  if (!CreatePipe(&child.outRead, &outWrite, &inheritable, outBuffer) ||
      !CreatePipe(&child.errRead, &errWrite, &inheritable, 0)) {
    throw std::runtime_error(systemError("CreatePipe"));
  }
  SetHandleInformation(child.outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(child.errRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  const std::wstring directory = wideName(cwd);
  child.started = CreateProcessW(application.empty() ? nullptr : application.c_str(),
                                 commandLine.data(), nullptr, nullptr, TRUE, creationFlags, nullptr,
                                 directory.c_str(), &startup, &child.process) != 0;
  const DWORD startError = GetLastError();
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  if (!child.started) {
    CloseHandle(child.outRead);
    CloseHandle(child.errRead);
    child.outRead = child.errRead = nullptr;
    child.startFailure =
        "cannot start " + utf8Name(commandLine.c_str()) + ": error " + std::to_string(startError);
  }
  return child;
}

// Runs `commandLine` in `cwd` to its end; both pipes are read to their ends
// while it runs, so that a large output never blocks it.
RunResult runProcess(const std::wstring& application, const std::wstring& commandLine,
                     const std::string& cwd) {
  Child child = startChild(application, commandLine, cwd, 0, 0);
  RunResult result;
  if (!child.started) {
    result.exitCode = 127;
    result.err = child.startFailure;
    return result;
  }
  std::thread errReader([&] { result.err = readAll(child.errRead); });
  result.out = readAll(child.outRead);
  errReader.join();
  WaitForSingleObject(child.process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.process.hProcess, &code);
  result.exitCode = int(code);
  CloseHandle(child.process.hProcess);
  CloseHandle(child.process.hThread);
  CloseHandle(child.outRead);
  CloseHandle(child.errRead);
  return result;
}

std::string temporaryDirectory() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error(systemError("GetTempPathW"));
  return utf8Name(base);
}

}  // namespace

ScratchDir::ScratchDir() : ScratchDir(temporaryDirectory()) {}

ScratchDir::ScratchDir(const std::string& base) {
  std::wstring prefix = wideName(base);
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = prefix + L"kestrel-test-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++counter) + L"-" +
                              std::to_wstring(GetTickCount());
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      path_ = utf8Name(name.c_str());
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error(systemError("CreateDirectoryW"));
}

ScratchDir::~ScratchDir() {
  removeTree(wideName(path_));
}

std::vector<std::string> ScratchDir::list(const std::string& sub) const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((wideName(file(sub)) + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(utf8Name(name.c_str()));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  std::sort(names.begin(), names.end());
  return names;
}

CurrentDirectory::CurrentDirectory(const std::string& path) {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring previous(n, L'\0');
  previous.resize(GetCurrentDirectoryW(n, previous.data()));
  previous_ = utf8Name(previous.c_str());
  if (!SetCurrentDirectoryW(wideName(path).c_str())) {
    throw std::runtime_error(systemError("SetCurrentDirectoryW " + path));
  }
}

CurrentDirectory::~CurrentDirectory() {
  if (!SetCurrentDirectoryW(wideName(previous_).c_str())) std::abort();
}

void writeFile(const std::string& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(wideName(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error(systemError("writing " + path));
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &n, nullptr) || n == 0) {
      CloseHandle(file);
      throw std::runtime_error(systemError("writing " + path));
    }
    done += n;
  }
  if (!CloseHandle(file)) throw std::runtime_error(systemError("closing " + path));
}

std::string readFile(const std::string& path) {
  const HANDLE file = CreateFileW(wideName(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error(systemError("reading " + path));
  std::string data = readAll(file);
  CloseHandle(file);
  return data;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(wideName(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

RunResult runKestrel(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::wstring> argv{kKestrelBinary};
  for (const std::string& a : args) argv.push_back(wideName(a));
  return runProcess(kKestrelBinary, commandLineOf(argv), cwd);
}

// cmd.exe /s /c takes everything between the first and the last quote as the
// command, as typed.
RunResult runShell(const std::string& command, const std::string& cwd) {
  return runProcess({}, L"cmd.exe /d /s /c \"" + wideName(command) + L"\"", cwd);
}

std::string consoleRows(const std::string& rows) {
  std::string text;
  for (const char c : rows) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

bool haveCommand(const std::string& command) {
  wchar_t found[MAX_PATH + 1];
  return SearchPathW(nullptr, wideName(command).c_str(), L".exe", MAX_PATH + 1, found, nullptr) > 0;
}

bool setEnvironmentVariable(const char* name, const char* value) {
  // _wputenv_s sets the C runtime's copy, which getenv reads, and the
  // process's, which a child inherits.
  return _wputenv_s(wideName(name).c_str(), wideName(value).c_str()) == 0;
}

// ---- Windows only (test_support_win32.h) ----

struct BackgroundKestrel::State {
  PROCESS_INFORMATION process{};
  bool started = false;
  HANDLE outRead = nullptr;
  HANDLE errRead = nullptr;
  std::thread outReader;
  std::thread errReader;
  std::string holdAfter;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool outEnded = false;
  bool resumed = false;

  // Standard output, a chunk at a time; before each read, the hold.
  void readOutput() {
    char chunk[65536];
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] {
          return resumed || holdAfter.empty() || out.find(holdAfter) == std::string::npos;
        });
      }
      DWORD n = 0;
      if (!ReadFile(outRead, chunk, sizeof chunk, &n, nullptr) || n == 0) break;
      std::lock_guard<std::mutex> lock(mutex);
      out.append(chunk, n);
      changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    outEnded = true;
    changed.notify_all();
  }

  void resume() {
    std::lock_guard<std::mutex> lock(mutex);
    resumed = true;
    changed.notify_all();
  }
};

BackgroundKestrel::BackgroundKestrel(const std::vector<std::string>& args, const std::string& cwd,
                                     const Options& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.holdAfter = options.holdAfter;
  std::vector<std::wstring> argv{kKestrelBinary};
  for (const std::string& a : args) argv.push_back(wideName(a));
  // A buffer of one byte: every write to standard output waits until it is
  // read, which is what holds the run.
  Child child = startChild(kKestrelBinary, commandLineOf(argv), cwd, 1,
                           options.newProcessGroup ? CREATE_NEW_PROCESS_GROUP : 0);
  s.started = child.started;
  s.process = child.process;
  s.outRead = child.outRead;
  s.errRead = child.errRead;
  if (!s.started) {
    s.err = child.startFailure;
    s.outEnded = true;
    return;
  }
  s.outReader = std::thread([&s] { s.readOutput(); });
  s.errReader = std::thread([&s] {
    const std::string text = readAll(s.errRead);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.err = text;
  });
}

BackgroundKestrel::~BackgroundKestrel() {
  State& s = *state_;
  if (s.started) {
    if (WaitForSingleObject(s.process.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(s.process.hProcess, 1);
    }
    s.resume();
    if (s.outReader.joinable()) s.outReader.join();
    if (s.errReader.joinable()) s.errReader.join();
    CloseHandle(s.process.hProcess);
    CloseHandle(s.process.hThread);
  }
  if (s.outRead) CloseHandle(s.outRead);
  if (s.errRead) CloseHandle(s.errRead);
}

bool BackgroundKestrel::started() const {
  return state_->started;
}

unsigned long BackgroundKestrel::id() const {
  return state_->process.dwProcessId;
}

bool BackgroundKestrel::waitForOutput(const std::string& text) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::seconds(60), [&] {
    return s.out.find(text) != std::string::npos || s.outEnded;
  }) && s.out.find(text) != std::string::npos;
}

void BackgroundKestrel::resumeOutput() {
  state_->resume();
}

int BackgroundKestrel::finish() {
  State& s = *state_;
  if (!s.started) return 127;
  s.resume();
  if (WaitForSingleObject(s.process.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(s.process.hProcess, 1);
    WaitForSingleObject(s.process.hProcess, INFINITE);
  }
  if (s.outReader.joinable()) s.outReader.join();
  if (s.errReader.joinable()) s.errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(s.process.hProcess, &code);
  return int(code);
}

std::string BackgroundKestrel::out() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->out;
}

std::string BackgroundKestrel::err() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->err;
}

namespace {

// Set when this process receives Ctrl-C or Ctrl-Break, which it then
// ignores. A handler, not SetConsoleCtrlHandler(nullptr, TRUE): that would
// be inherited by every program this process starts.
HANDLE controlEventSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI noteControlEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(controlEventSeen);
  return TRUE;
}

}  // namespace

std::string attachConsole() {
  static const std::string reason = []() -> std::string {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) {
      // None, or one shared with other programs (ctest's), which an event
      // for every process of the console would reach too. Wine gives a
      // process started without a terminal the handle of a console that is
      // none, which AllocConsole refuses to replace (error 5): it goes
      // first.
      FreeConsole();
      if (!AllocConsole()) return systemError("AllocConsole");
    }
    if (!SetConsoleCtrlHandler(noteControlEvent, TRUE)) return systemError("SetConsoleCtrlHandler");
    return {};
  }();
  return reason;
}

std::string sendControlEvent(unsigned long event, unsigned long group) {
  ResetEvent(controlEventSeen);
  if (!GenerateConsoleCtrlEvent(event, group)) return systemError("GenerateConsoleCtrlEvent");
  if (group == 0 && WaitForSingleObject(controlEventSeen, 30000) != WAIT_OBJECT_0) {
    return "the event did not come within 30 seconds";
  }
  return {};
}

bool anyFileMatches(const std::string& pattern) {
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW(wideName(pattern).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

}  // namespace kestrel::test
