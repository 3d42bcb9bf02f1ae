// What the POSIX file twins (files_posix.cpp, file_names_posix.cpp) share
// (platform-internal).
#pragma once

#include <cerrno>
#include <string>

namespace kestrel::platform {

// The name under which /proc shows the process's descriptor `fd`.
inline std::string procPathOf(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The file system cannot do what the call asks (a flag, an operation).
inline bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace kestrel::platform
