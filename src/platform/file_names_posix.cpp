// Names on POSIX systems: what a name is and leads to, the identity of a
// file, directories held open, links and renames, and the removal of a
// name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors_internal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/files_posix.h"
#include "platform/stat_posix.h"

namespace kestrel::platform {

IoResult File::linkInto(const DirectoryHandle& directory, const std::string& name) {
  if (int e = fileFault(FileOperation::rename)) return failure(e, Operation::renaming);
  // Through /proc/self/fd, which any user may (AT_EMPTY_PATH would need
  // CAP_DAC_READ_SEARCH); createUnnamedIn made sure that it leads here.
  if (linkat(AT_FDCWD, procPathOf(static_cast<int>(handle_)).c_str(),
             static_cast<int>(directory.handle_), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return systemFailure(errno, Operation::renaming);
  }
  return success();
}

IoResult File::renameIn(const DirectoryHandle& directory, const std::string& from,
                        const std::string& to, Replace replace) {
  if (int e = fileFault(FileOperation::rename)) return failure(e, Operation::renaming);
  const int at = static_cast<int>(directory.handle_);
  if (replace == Replace::yes) {
    if (renameat(at, from.c_str(), at, to.c_str()) != 0) {
      return systemFailure(errno, Operation::renaming);
    }
    return success();
  }
  if (renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return success();
  if (!unsupported(errno)) return systemFailure(errno, Operation::renaming);
  // NFS and many FUSE file systems: a second link fails for a taken name
  // just as the rename would have, in one step.
  if (linkat(at, from.c_str(), at, to.c_str(), 0) == 0) {
    // In place under `to`; a name `from` left behind is only a second link.
    unlinkat(at, from.c_str(), 0);
    return success();
  }
  if (!unsupported(errno) && errno != EPERM) return systemFailure(errno, Operation::renaming);
  // No links either (EPERM: "does not support the creation of hard links"):
  // only a name taken in the instant between the look and the rename is
  // replaced.
  struct stat st;
  if (fstatat(at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return systemFailure(EEXIST, Operation::renaming);
  }
  if (errno != ENOENT) return systemFailure(errno, Operation::renaming);
  if (renameat(at, from.c_str(), at, to.c_str()) != 0) {
    return systemFailure(errno, Operation::renaming);
  }
  return success();
}

File::Identity identityOf(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return {};
  return identityFrom(st);
}

File::Identity standardOutputIdentity() {
  struct stat st;
  if (fstat(1, &st) != 0) return {};
  return identityFrom(st);
}

namespace {

// What `name` in the directory `at` is, looked at without following a link.
NameInfo inspectAt(int at, const std::string& name) {
  struct stat st;
  NameInfo info;
  if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return info;
  info.identity = identityFrom(st);
  info.ownedByUser = st.st_uid == geteuid();
  info.kind = kindOf(st.st_mode);
  return info;
}

}  // namespace

NameInfo inspectName(const std::string& name) {
  return inspectAt(AT_FDCWD, name);
}

SystemName systemName(const std::string& name) {
  return name;
}

void removeIfItLeadsTo(const SystemName& name, const File::Identity& identity) {
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && identityFrom(st).sameFileAs(identity)) unlink(name.c_str());
}

IoResult deleteFile(const std::string& name) {
  if (int e = fileFault(FileOperation::remove)) return failure(e, Operation::deleting);
  if (unlink(name.c_str()) != 0) return systemFailure(errno, Operation::deleting);
  return success();
}

// --- Directories held open ------------------------------------------------

namespace {

// Whether a link may be followed: in a directory that is sticky and that
// everyone may write, only a link of the user's or of the directory's owner.
// The kernel applies the same rule when fs.protected_symlinks is set; it is
// applied here whatever the setting, since a link another user may plant
// there can point anywhere.
bool mayFollow(const struct stat& link, const struct stat& directory) {
  const bool shared = (directory.st_mode & S_ISVTX) && (directory.st_mode & S_IWOTH);
  return !shared || link.st_uid == geteuid() || link.st_uid == directory.st_uid;
}

// The links a name may lead through, as the kernel's own limit.
constexpr int kMaxLinks = 40;

}  // namespace

DirectoryHandle::~DirectoryHandle() {
  close();
}

void DirectoryHandle::close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::string DirectoryHandle::pathOf(const std::string& entry) const {
  if (path_ == ".") return entry;
  return path_.back() == '/' ? path_ + entry : path_ + "/" + entry;
}

IoResult DirectoryHandle::openParentOf(const std::string& name, std::string& entry,
                                       bool& followedLink) {
  close();
  followedLink = false;
  std::string path = name;
  for (int links = 0;; ++links) {
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // "dir/", "." and ".." name directories, which no file can be.
    if (last.empty() || last == "." || last == "..") {
      return systemFailure(EISDIR, Operation::creating);
    }
    const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return systemFailure(errno, Operation::opening);
    struct stat named;
    const bool exists = fstatat(fd, last.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
      const int error = errno;
      ::close(fd);
      return systemFailure(error, Operation::opening);
    }
    if (!exists || !S_ISLNK(named.st_mode)) {
      handle_ = fd;
      path_ = directory;
      entry = last;
      return success();
    }
    struct stat parent;
    char target[4096];
    ssize_t length = -1;
    int error = ELOOP;
    if (links < kMaxLinks) {
      error = EACCES;
      if (fstat(fd, &parent) == 0 && mayFollow(named, parent)) {
        length = readlinkat(fd, last.c_str(), target, sizeof target);
        error = length < 0                ? errno
                : length == 0             ? ENOENT
                : length == sizeof target ? ENAMETOOLONG
                                          : 0;
      }
    }
    ::close(fd);
    if (error != 0) return systemFailure(error, Operation::opening);
    followedLink = true;
    // A relative target goes on from the link's own directory.
    const std::string_view next(target, static_cast<size_t>(length));
    if (next.front() == '/' || slash == std::string::npos) {
      path = next;
    } else {
      path.resize(slash + 1);
      path += next;
    }
  }
}

NameInfo DirectoryHandle::inspect(const std::string& entry) const {
  return inspectAt(static_cast<int>(handle_), entry);
}

bool isDirectory(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string resolvedPath(const std::string& name) {
  char* resolved = realpath(name.c_str(), nullptr);
  if (!resolved) return {};
  std::string result = resolved;
  std::free(resolved);
  return result;
}

}  // namespace kestrel::platform
