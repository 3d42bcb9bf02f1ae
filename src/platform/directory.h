// Directory search for wildcard patterns.
#pragma once

#include <string>
#include <vector>

#include "platform/errors.h"

namespace kestrel::platform {

// The names (without directory) of the regular files that match the last
// component of `pattern` ('*' and '?', case-sensitive) in the directory
// before its last '/', in ascending byte order. Names beginning with '.' are
// never matched. A missing or unreadable directory is an error.
IoResult findFiles(const std::string& pattern, std::vector<std::string>& names);

}  // namespace kestrel::platform
