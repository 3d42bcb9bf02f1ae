// Wildcard search over one directory with FindFirstFileExW, matched by
// Kestrel's own DOS rules (wildcards.h), letters as the system compares
// names: the system's matching differs between Windows and Wine, and would
// match 8.3 aliases too.

#include <windows.h>

#include <algorithm>

#include "platform/directory.h"
#include "platform/errors_internal.h"
#include "platform/wide_names_win32.h"
#include "platform/wildcards.h"

namespace kestrel::platform {

namespace {

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

IoResult findFiles(const std::string& pattern, std::vector<std::string>& names) {
  names.clear();
  const size_t cut = directoryPartLength(pattern);
  const std::string prefix = pattern.substr(0, cut);
  const std::string namePattern = pattern.substr(cut);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(wideName(prefix + "*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An existing directory without an entry.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return IoResult{0, 0, ""};
    return systemFailure(error, Operation::searching);
  }
  // Files only: no directory, and neither hidden nor system files, which
  // a listing in cmd.exe does not show either.
  constexpr DWORD kSkipped =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD error = 0;
  for (;;) {
    if ((found.dwFileAttributes & kSkipped) == 0) {
      std::string name = utf8Name(found.cFileName);
      if (dosNameMatches(namePattern, name, sameNameCharacter)) names.push_back(std::move(name));
    }
    if (!FindNextFileW(search, &found)) {
      error = GetLastError();
      break;
    }
  }
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    names.clear();
    return systemFailure(error, Operation::searching);
  }
  // Byte order of the UTF-8 names, as on Linux, so that the file numbers of
  // a run are reproducible.
  std::sort(names.begin(), names.end());
  return IoResult{names.size(), 0, ""};
}

size_t directoryPartLength(std::string_view name) {
  // The directory part ends at the last '\', '/' or ':' ("C:*.TXT").
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string_view::npos ? 0 : cut + 1;
}

bool sameBaseName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace kestrel::platform
