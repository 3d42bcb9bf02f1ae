// File permissions on POSIX systems: the mode, owner and group one file
// passes on to another, and those of a file private to its owner.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors_internal.h"
#include "platform/files.h"

namespace kestrel::platform {

IoResult File::grantNewFilePermissions(const DirectoryHandle& directory) {
  // Group first: fchown may clear set-id bits that fchmod then sets.
  struct stat parent;
  if (fstat(static_cast<int>(directory.handle_), &parent) != 0) {
    return systemFailure(errno, Operation::readingPermissions);
  }
  const gid_t group = (parent.st_mode & S_ISGID) ? parent.st_gid : getegid();
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    return systemFailure(errno, Operation::readingPermissions);
  }
  // Not allowed when the user is no member of the directory's group: the
  // file keeps the user's.
  if (st.st_gid != group && fchown(static_cast<int>(handle_), uid_t(-1), group) != 0 &&
      errno != EPERM) {
    return systemFailure(errno, Operation::settingOwner);
  }
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(static_cast<int>(handle_), 0666 & ~mask) != 0) {
    return systemFailure(errno, Operation::settingPermissions);
  }
  return success();
}

IoResult File::givePermissions(const FilePermissions& permissions) {
  // Through the open file, never by name. Owner and group first: fchown may
  // clear the set-id bits that fchmod then sets.
  if (fchown(static_cast<int>(handle_), permissions.owner, permissions.group) != 0 &&
      errno != EPERM) {
    return systemFailure(errno, Operation::settingOwner);
  }
  if (fchmod(static_cast<int>(handle_), permissions.mode & 07777) != 0) {
    return systemFailure(errno, Operation::settingPermissions);
  }
  return success();
}

IoResult File::makePrivate() {
  if (fchmod(static_cast<int>(handle_), 0600) != 0) {
    return systemFailure(errno, Operation::settingPermissions);
  }
  return success();
}

IoResult DirectoryHandle::permissionsOf(const std::string& entry,
                                        FilePermissions& permissions) const {
  struct stat st;
  if (fstatat(static_cast<int>(handle_), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemFailure(errno, Operation::readingPermissions);
  }
  if (!S_ISREG(st.st_mode)) return systemFailure(EACCES, Operation::readingPermissions);
  permissions.mode = st.st_mode & 07777;
  permissions.owner = st.st_uid;
  permissions.group = st.st_gid;
  return success();
}

}  // namespace kestrel::platform
