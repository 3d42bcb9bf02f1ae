// What a stat says, in the platform's own terms (platform-internal).
#pragma once

#include <sys/stat.h>

#include "platform/files.h"

namespace kestrel::platform {

inline File::Identity identityFrom(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), S_ISREG(st.st_mode)};
}

inline NameInfo::Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return NameInfo::Kind::regularFile;
  if (S_ISLNK(mode)) return NameInfo::Kind::symbolicLink;
  if (S_ISDIR(mode)) return NameInfo::Kind::directory;
  return NameInfo::Kind::other;
}

}  // namespace kestrel::platform
