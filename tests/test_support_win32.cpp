// The test helpers over the Windows system services. Names are UTF-8 here
// as in Kestrel, and every file call goes through the wide-character API
// with their UTF-16 form.

#include "test_support.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "test_support_os.h"

namespace kestrel::test {

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring result(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), n);
  return result;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), n, nullptr,
                      nullptr);
  return result;
}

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
const std::wstring kKestrelBinary = absolute(wide(KESTREL_BINARY));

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

// Starts `commandLine` in `cwd` with standard input from NUL and standard
// output and error on two pipes, which are read to their ends while it runs
// (so that a large output never blocks it); waits for its end.
RunResult runProcess(const std::wstring& application, std::wstring commandLine,
                     const std::string& cwd) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0) ||
      !CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    throw std::runtime_error(systemError("CreatePipe"));
  }
  // The reading ends stay with this process.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  const std::wstring directory = wide(cwd);
  const BOOL started =
      CreateProcessW(application.empty() ? nullptr : application.c_str(), commandLine.data(),
                     nullptr, nullptr, TRUE, 0, nullptr, directory.c_str(), &startup, &process);
  const DWORD startError = GetLastError();
  // Only the child holds the writing ends now: the reads end with it.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  RunResult result;
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    result.exitCode = 127;
    result.err = "cannot start " + utf8(commandLine) + ": error " + std::to_string(startError);
    return result;
  }
  std::thread errReader([&] { result.err = readAll(errRead); });
  result.out = readAll(outRead);
  errReader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exitCode = int(code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  CloseHandle(outRead);
  CloseHandle(errRead);
  return result;
}

}  // namespace

ScratchDir::ScratchDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error(systemError("GetTempPathW"));
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = std::wstring(base) + L"kestrel-test-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount());
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      path_ = utf8(name);
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error(systemError("CreateDirectoryW"));
}

ScratchDir::~ScratchDir() {
  removeTree(wide(path_));
}

std::vector<std::string> ScratchDir::list() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  const HANDLE search = FindFirstFileW((wide(path_) + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name != L"." && name != L"..") names.push_back(utf8(name));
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
  previous_ = utf8(previous);
  if (!SetCurrentDirectoryW(wide(path).c_str())) {
    throw std::runtime_error(systemError("SetCurrentDirectoryW " + path));
  }
}

CurrentDirectory::~CurrentDirectory() {
  if (!SetCurrentDirectoryW(wide(previous_).c_str())) std::abort();
}

void writeFile(const std::string& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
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
  const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error(systemError("reading " + path));
  std::string data = readAll(file);
  CloseHandle(file);
  return data;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

RunResult runKestrel(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::wstring> argv{kKestrelBinary};
  for (const std::string& a : args) argv.push_back(wide(a));
  return runProcess(kKestrelBinary, commandLineOf(argv), cwd);
}

// cmd.exe /s /c takes everything between the first and the last quote as the
// command, as typed.
RunResult runShell(const std::string& command, const std::string& cwd) {
  return runProcess({}, L"cmd.exe /d /s /c \"" + wide(command) + L"\"", cwd);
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
  return SearchPathW(nullptr, wide(command).c_str(), L".exe", MAX_PATH + 1, found, nullptr) > 0;
}

bool setEnvironmentVariable(const char* name, const char* value) {
  // _wputenv_s sets the C runtime's copy, which getenv reads, and the
  // process's, which a child inherits.
  return _wputenv_s(wide(name).c_str(), wide(value).c_str()) == 0;
}

}  // namespace kestrel::test
