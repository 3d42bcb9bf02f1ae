// Wildcard search over one directory with opendir, matched by the rules of
// fnmatch(3) character by character (wildcards.h).

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/directory.h"
#include "platform/errors_internal.h"
#include "platform/wildcards.h"

namespace kestrel::platform {

IoResult findFiles(const std::string& pattern, std::vector<std::string>& names) {
  names.clear();
  const size_t cut = directoryPartLength(pattern);
  const std::string prefix = pattern.substr(0, cut);
  const std::string namePattern = pattern.substr(cut);
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (!dir) return systemFailure(errno, Operation::searching);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // Names beginning with '.' are the hidden files of POSIX.
    if (name[0] == '.') continue;
    if (!posixNameMatches(namePattern, name)) continue;
    struct stat st;  // stat, not lstat: a symbolic link counts as its target
    if (stat((prefix + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.emplace_back(name);
  }
  closedir(dir);
  // Byte order, so that the file numbers of a run are reproducible.
  std::sort(names.begin(), names.end());
  return IoResult{names.size(), 0, ""};
}

size_t directoryPartLength(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

bool sameBaseName(std::string_view a, std::string_view b) {
  return a == b;
}

}  // namespace kestrel::platform
