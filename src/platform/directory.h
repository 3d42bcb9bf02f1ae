// Directory search for wildcard patterns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kestrel::platform {

// The names (without directory) of the regular files that match the last
// component of `pattern` (wildcards.h: POSIX's rules on Linux, DOS's on
// Windows) in the directory before its last '/', in ascending byte order.
// Names beginning with '.' are never matched. A missing or unreadable
// directory is an error.
IoResult findFiles(const std::string& pattern, std::vector<std::string>& names);

// The length of the directory part of `name`: up to and with its last
// separator ('/' on Linux; '\\', '/' or the drive's ':' on Windows), 0 for
// a bare name.
size_t directoryPartLength(std::string_view name);
// Whether two bare names name one entry of a directory: byte for byte on
// Linux; on Windows, where names are case-insensitive, A to Z as a to z.
bool sameBaseName(std::string_view a, std::string_view b);

}  // namespace kestrel::platform
