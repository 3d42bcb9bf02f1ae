// File permissions on POSIX systems: the mode, owner and group one file
// passes on to another, and those of a file private to its owner.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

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

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// The extended attributes that pass from a file to the one that takes its
// place: its ACL, its security labels, the user's own attributes. (Not the
// default ACL, which only a directory has, nor trusted.*.)
bool passesOn(std::string_view name) {
  return name == kAccessAcl || name.starts_with("security.") || name.starts_with("user.");
}

// The system has no such attribute, or the file system none at all, or the
// user may not read or set it: it is left as it is.
bool notForUs(int error) {
  return error == ENODATA || error == ENOTSUP || error == EPERM || error == EACCES ||
         error == EINVAL;
}

// The value of the attribute `name` of `fd`; false where it cannot be read.
bool readAttribute(int fd, const char* name, std::vector<uint8_t>& value) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(size_t(size));
    const ssize_t got = fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(size_t(got));
      return true;
    }
    if (errno != ERANGE) return false;  // it grew meanwhile: again
  }
  return false;
}

}  // namespace

IoResult File::readPermissions(FilePermissions& permissions) {
  const int fd = static_cast<int>(handle_);
  struct stat st;
  if (fstat(fd, &st) != 0) return systemFailure(errno, Operation::readingPermissions);
  permissions.mode = st.st_mode & 07777;
  permissions.owner = st.st_uid;
  permissions.group = st.st_gid;
  permissions.attributes.clear();
  std::vector<char> names;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size <= 0) return success();  // none, or none the file system keeps
    names.resize(size_t(size));
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(size_t(got));
      break;
    }
    if (errno != ERANGE) return success();
    names.clear();
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    FilePermissions::Attribute attribute{name, {}};
    if (passesOn(name) && readAttribute(fd, name.c_str(), attribute.value)) {
      permissions.attributes.push_back(std::move(attribute));
    }
  }
  return success();
}

IoResult File::givePermissions(const FilePermissions& permissions) {
  // Through the open file, never by name. Owner and group first: fchown may
  // clear the set-id bits that fchmod then sets.
  const int fd = static_cast<int>(handle_);
  if (fchown(fd, permissions.owner, permissions.group) != 0 && errno != EPERM) {
    return systemFailure(errno, Operation::settingOwner);
  }
  // An ACL the file got from its directory's default ACL is not the
  // destination's.
  bool hasAccessAcl = false;
  for (const FilePermissions::Attribute& attribute : permissions.attributes) {
    hasAccessAcl = hasAccessAcl || attribute.name == kAccessAcl;
    if (fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) !=
            0 &&
        !notForUs(errno)) {
      return systemFailure(errno, Operation::settingPermissions);
    }
  }
  if (!hasAccessAcl && fremovexattr(fd, kAccessAcl) != 0 && !notForUs(errno)) {
    return systemFailure(errno, Operation::settingPermissions);
  }
  // Last: with an ACL, the group bits set its mask, which the ACL's own
  // group bits then match.
  if (fchmod(fd, permissions.mode & 07777) != 0) {
    return systemFailure(errno, Operation::settingPermissions);
  }
  return success();
}

IoResult File::makePrivate() {
  // The user's own again, where another owner or an ACL was given to it
  // (givePermissions): an owner may change any mode, and an ACL grant.
  const int fd = static_cast<int>(handle_);
  if (fchown(fd, geteuid(), getegid()) != 0 && errno != EPERM) {
    return systemFailure(errno, Operation::settingOwner);
  }
  if (fremovexattr(fd, kAccessAcl) != 0 && !notForUs(errno)) {
    return systemFailure(errno, Operation::settingPermissions);
  }
  if (fchmod(fd, 0600) != 0) return systemFailure(errno, Operation::settingPermissions);
  return success();
}

}  // namespace kestrel::platform
