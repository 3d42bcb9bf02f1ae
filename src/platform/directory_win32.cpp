// Wildcard search over one directory with FindFirstFileExW, matched by
// Kestrel's own DOS rules (dos_wildcards): the system's matching differs
// between Windows and Wine, and would match 8.3 aliases too.

#include <windows.h>

#include <algorithm>

#include "platform/directory.h"
#include "platform/dos_wildcards.h"
#include "platform/errors_win32.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

IoResult findFiles(const std::string& pattern, std::vector<std::string>& names) {
  names.clear();
  // The directory prefix ends at the last '\', '/' or ':' ("C:*.TXT").
  const size_t cut = pattern.find_last_of("\\/:");
  const std::string prefix = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  const std::string namePattern = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(wideName(prefix + "*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An existing directory without an entry.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return IoResult{0, 0, ""};
    return IoResult{0, errorNumberFor(error, Operation::other), "searching"};
  }
  // Files only: no directory, and neither hidden nor system files, which
  // a listing in cmd.exe does not show either.
  constexpr DWORD kSkipped =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  DWORD error = 0;
  for (;;) {
    if ((found.dwFileAttributes & kSkipped) == 0) {
      std::string name = utf8Name(found.cFileName);
      if (dosNameMatches(namePattern, name)) names.push_back(std::move(name));
    }
    if (!FindNextFileW(search, &found)) {
      error = GetLastError();
      break;
    }
  }
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    names.clear();
    return IoResult{0, errorNumberFor(error, Operation::other), "searching"};
  }
  // Byte order of the UTF-8 names, as on Linux, so that the file numbers of
  // a run are reproducible.
  std::sort(names.begin(), names.end());
  return IoResult{names.size(), 0, ""};
}

}  // namespace kestrel::platform
