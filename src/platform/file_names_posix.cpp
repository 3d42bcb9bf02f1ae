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
#include <vector>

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
  if (replace == Replace::exchange) {
    if (renameat2(at, from.c_str(), at, to.c_str(), RENAME_EXCHANGE) == 0) return success();
    if (unsupported(errno)) return failure(kNotSupported, Operation::renaming);
    return systemFailure(errno, Operation::renaming);
  }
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

namespace {

// The parts of `path` between its slashes, the last first: the walk takes
// them from the back. Empty parts ("a//b", a trailing "/") are kept, so
// that a name ending in "/" is seen to name a directory.
void pushParts(const std::string& path, std::vector<std::string>& parts) {
  std::vector<std::string> forward;
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    const size_t slash = path.find('/', start);
    forward.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  parts.insert(parts.end(), forward.rbegin(), forward.rend());
}

}  // namespace

IoResult DirectoryHandle::openParentOf(const std::string& name, std::string& entry,
                                       bool& followedLink) {
  close();
  followedLink = false;
  // "dir/", "." and ".." name directories, which no file can be; nor can "".
  const std::string lastPart = name.substr(name.find_last_of('/') + 1);
  if (lastPart.empty() || lastPart == "." || lastPart == "..") {
    return systemFailure(EISDIR, Operation::creating);
  }
  // The walk goes one part at a time from a directory held open: each
  // directory is opened in the one before with O_NOFOLLOW, and each link met,
  // at any part, is read and followed here, under the rule above, so that the
  // system follows none. `path` is the way taken, every link replaced by
  // where it leads.
  std::vector<std::string> parts;
  pushParts(name, parts);
  std::string path = name[0] == '/' ? "/" : "";
  int at = open(name[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return systemFailure(errno, Operation::opening);
  auto fail = [&at](int error) {
    ::close(at);
    return systemFailure(error, Operation::opening);
  };
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    const bool last = parts.empty();
    // A link's target that names a directory so.
    if (last && (part.empty() || part == "." || part == "..")) {
      ::close(at);
      return systemFailure(EISDIR, Operation::creating);
    }
    if (part.empty() || part == ".") continue;
    struct stat named;
    const bool exists = fstatat(at, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && (errno != ENOENT || !last)) return fail(errno);
    if (exists && S_ISLNK(named.st_mode)) {
      struct stat parent;
      if (++links > kMaxLinks) return fail(ELOOP);
      if (fstat(at, &parent) != 0) return fail(errno);
      if (!mayFollow(named, parent)) return fail(EACCES);
      char target[4096];
      const ssize_t length = readlinkat(at, part.c_str(), target, sizeof target);
      if (length < 0) return fail(errno);
      if (length == 0) return fail(ENOENT);
      if (length == sizeof target) return fail(ENAMETOOLONG);
      if (last) followedLink = true;
      const std::string next(target, size_t(length));
      // A relative target goes on from the link's own directory.
      if (next[0] == '/') {
        const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return fail(errno);
        ::close(at);
        at = root;
        path = "/";
      }
      pushParts(next, parts);
      continue;
    }
    if (last) {
      handle_ = at;
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      path_ = path.empty() ? "." : path;
      entry = part;
      return success();
    }
    if (part != ".." && !S_ISDIR(named.st_mode)) return fail(ENOTDIR);
    // A link put in the directory's place since the look is not followed.
    const int inner = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return fail(errno);
    ::close(at);
    at = inner;
    path += part + "/";
  }
  return fail(ENOENT);  // not reached: the last part ends the walk
}

File::Identity DirectoryHandle::identity() const {
  struct stat st;
  if (handle_ == -1 || fstat(static_cast<int>(handle_), &st) != 0) return {};
  return identityFrom(st);
}

bool DirectoryHandle::holdsPlantedFile(const std::string& entry) const {
  struct stat directory;
  struct stat file;
  if (fstat(static_cast<int>(handle_), &directory) != 0 ||
      fstatat(static_cast<int>(handle_), entry.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  const bool shared =
      (directory.st_mode & S_ISVTX) && (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool planted = S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode);
  return shared && planted && file.st_uid != geteuid() && file.st_uid != directory.st_uid;
}

IoResult DirectoryHandle::removeEntry(const std::string& entry) const {
  if (unlinkat(static_cast<int>(handle_), entry.c_str(), 0) != 0) {
    return systemFailure(errno, Operation::deleting);
  }
  return success();
}

void DirectoryHandle::followMove() {
  // The kernel keeps the path of an open directory up to date; a removed one
  // reads " (deleted)".
  char now[4096];
  const ssize_t length =
      readlink(procPathOf(static_cast<int>(handle_)).c_str(), now, sizeof now - 1);
  if (length <= 0 || now[0] != '/') return;
  const std::string path(now, size_t(length));
  if (path.ends_with(" (deleted)")) return;
  path_ = path;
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
