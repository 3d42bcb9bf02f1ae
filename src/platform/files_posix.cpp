// Buffered files over POSIX file descriptors.

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/errors_internal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/stat_posix.h"

namespace kestrel::platform {

namespace {

// The name under which /proc shows the process's descriptor `fd`.
std::string procPathOf(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The file system cannot do what the call asks (a flag, an operation).
bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

// Reads until n bytes or the end of the file; retries on EINTR.
IoResult readFully(intptr_t handle, bool seekable, uint64_t offset, uint8_t* destination,
                   size_t n) {
  const int fd = static_cast<int>(handle);
  size_t done = 0;
  while (done < n) {
    ssize_t got = seekable
                      ? pread(fd, destination + done, n - done, static_cast<off_t>(offset + done))
                      : read(fd, destination + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemFailure(errno, Operation::reading);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return success(done);
}

// Writes all n bytes; a write that stores nothing counts as a full disk.
IoResult writeFully(intptr_t handle, bool seekable, uint64_t offset, const uint8_t* source,
                    size_t n) {
  const int fd = static_cast<int>(handle);
  size_t done = 0;
  while (done < n) {
    ssize_t put = seekable ? pwrite(fd, source + done, n - done, static_cast<off_t>(offset + done))
                           : write(fd, source + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return systemFailure(errno, Operation::writing);
    }
    if (put == 0) return failure(kDiskFull, Operation::writing, done);
    done += static_cast<size_t>(put);
  }
  return success(done);
}

namespace {

// --- Maps -------------------------------------------------------------------
//
// A copy from a map reads memory that the file backs. Where another program
// has cut the file since it was mapped, touching a page past its new end
// raises SIGBUS, whose default ends the process on the spot; a check of the
// file's size before the copy cannot close that race. So every copy marks
// where it starts (sigsetjmp), and the SIGBUS handler, while a copy runs,
// jumps back there: the copy reports failure and the caller stops the run with
// its own message, its files removed. A SIGBUS outside a copy gets the default
// action, as it would without the handler. The mark leaves the signal mask out
// (saving it would cost a system call per copy, the very call the map saves);
// the handler runs with SA_NODEFER and an empty mask instead, so the mask is
// the copy's own when the jump lands. One mark per thread: SIGBUS goes to the
// thread whose access raised it, and several threads may copy at once.
thread_local sigjmp_buf* volatile activeCopy = nullptr;
bool busHandlerSet = false;
bool refuseUnnamedFiles = false;  // the test seam

void onBusError(int) {
  if (sigjmp_buf* copy = activeCopy) {
    activeCopy = nullptr;
    siglongjmp(*copy, 1);
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

}  // namespace

bool mapGuardReady() {
  if (busHandlerSet) return true;
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER;
  busHandlerSet = sigaction(SIGBUS, &action, nullptr) == 0;
  return busHandlerSet;
}

// Copies n bytes from a map; false when the source is gone (SIGBUS).
bool guardedCopy(void* destination, const uint8_t* source, size_t n) {
  sigjmp_buf start;
  if (sigsetjmp(start, 0) != 0) return false;
  activeCopy = &start;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, source, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  activeCopy = nullptr;
  return true;
}

const uint8_t* mapRegion(intptr_t handle, size_t length) {
  void* start = mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(handle), 0);
  if (start == MAP_FAILED) return nullptr;
  // The final merge fetches every record once, so all of the file is
  // needed: WILLNEED brings back what left the page cache since pass 1 in
  // large reads. With the file cached (the usual case after pass 1) the
  // advice hardly matters: 1M records took 0.70 s with WILLNEED, NORMAL or
  // RANDOM alike for 100-byte lines, and 0.45 s with WILLNEED against 0.48 s
  // and 0.50 s for fixed-length records, where RANDOM's lack of read-around
  // also costs most should the file have to be read again. Only advice: a
  // failure changes nothing.
  madvise(start, length, MADV_WILLNEED);
  return static_cast<const uint8_t*>(start);
}

void unmapRegion(const uint8_t* data, size_t length) {
  munmap(const_cast<uint8_t*>(data), length);
}

void refuseUnnamedFilesForTesting(bool refuse) {
  refuseUnnamedFiles = refuse;
}

IoResult File::openWith(const std::string& name, int flags, bool regularOnly, unsigned mode,
                        int directory, const std::string& shownAs) {
  if (isOpen()) closeFile();
  const int at = directory == -1 ? AT_FDCWD : directory;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer (or, with
  // openForWriting, a reader); it is cleared again once the file is known to
  // be usable.
  if (regularOnly) flags |= O_NONBLOCK;
  int fd;
  do {
    fd = openat(at, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  const Operation operation = (flags & O_CREAT) ? Operation::creating : Operation::opening;
  if (fd < 0) {
    const int error = errno;
    // ENXIO for a FIFO: nobody reads it yet (for a device: there is none).
    struct stat named;
    if (error == ENXIO && fstatat(at, name.c_str(), &named, 0) == 0 && S_ISFIFO(named.st_mode)) {
      return failure(kNoReader, operation);
    }
    return systemFailure(error, operation);
  }
  // A file this open made new goes again when the open fails after all.
  auto abandon = [&](IoResult result) {
    ::close(fd);
    if (flags & O_EXCL) unlinkat(at, name.c_str(), 0);
    return result;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return abandon(systemFailure(errno, operation));
  if (regularOnly && !S_ISREG(st.st_mode)) {
    return abandon(systemFailure(EACCES, operation));
  }
  if (flags & O_NONBLOCK) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!adopt(fd, S_ISREG(st.st_mode), shownAs.empty() ? name : shownAs)) {
    return abandon(failure(kOutOfMemory, operation));
  }
  return success();
}

IoResult File::openExisting(const std::string& name, Access access, Links links) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  const int flags =
      (access == Access::readOnly ? O_RDONLY : O_RDWR) | (links == Links::refuse ? O_NOFOLLOW : 0);
  return openWith(name, flags, true);
}

IoResult File::create(const std::string& name) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  return openWith(name, O_RDWR | O_CREAT | O_TRUNC, false);
}

IoResult File::createNew(const std::string& name) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  // O_EXCL fails for every existing name, a symbolic link included, so the
  // file made is always a new one; the mode makes it private from the start.
  return openWith(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false, 0600);
}

IoResult File::openForWriting(const std::string& name) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  return openWith(name, O_WRONLY | O_NONBLOCK, false);
}

IoResult sizeOfHandle(intptr_t handle, bool) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) {
    return systemFailure(errno, Operation::readingSize);
  }
  return success(static_cast<uint64_t>(st.st_size));
}

bool File::skipAccessTimeUpdates() {
  if (!isOpen() || !seekable_) return false;
  const int flags = fcntl(handle_, F_GETFL);
  return flags >= 0 && fcntl(handle_, F_SETFL, flags | O_NOATIME) == 0;
}

namespace {

int64_t nanosecondsOf(const timespec& time) {
  return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

}  // namespace

IoResult stampOfHandle(intptr_t handle, FileStamp& stamp) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) {
    return systemFailure(errno, Operation::readingSize);
  }
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified = nanosecondsOf(st.st_mtim);
  // Set by the system at every change of the data or of the inode (mode,
  // owner, links, extended attributes, a utime too); no call sets it back.
  // Reading, O_NOATIME and the access times that reads update leave it.
  stamp.changed = nanosecondsOf(st.st_ctim);
  return success();
}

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

IoResult File::createUnnamedIn(const DirectoryHandle& directory, const std::string& shownAs) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  if (isOpen()) closeFile();
  if (refuseUnnamedFiles) return failure(kNotSupported, Operation::creating);
  int fd;
  do {
    fd = openat(static_cast<int>(directory.handle_), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // EISDIR from a kernel that knows no O_TMPFILE (it reads as O_DIRECTORY),
    // EOPNOTSUPP from a file system that has none (NFS, CIFS, FUSE).
    if (errno == EISDIR || unsupported(errno)) return failure(kNotSupported, Operation::creating);
    return systemFailure(errno, Operation::creating);
  }
  // linkInto names the file through /proc/self/fd: where that does not lead
  // to it (no /proc), the caller makes a named file instead, before anything
  // is written.
  struct stat viaProc;
  struct stat opened;
  if (stat(procPathOf(fd).c_str(), &viaProc) != 0 || fstat(fd, &opened) != 0 ||
      viaProc.st_ino != opened.st_ino || viaProc.st_dev != opened.st_dev) {
    ::close(fd);
    return failure(kNotSupported, Operation::creating);
  }
  if (!adopt(fd, true, shownAs)) {
    ::close(fd);
    return failure(kOutOfMemory, Operation::creating);
  }
  return success();
}

IoResult File::createNewIn(const DirectoryHandle& directory, const std::string& name) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  return openWith(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false, 0600,
                  static_cast<int>(directory.handle_), directory.pathOf(name));
}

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

IoResult File::linkCount() {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    return systemFailure(errno, Operation::readingSize);
  }
  return success(static_cast<uint64_t>(st.st_nlink));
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

IoResult syncHandle(intptr_t handle, bool seekable) {
  if (seekable && fsync(static_cast<int>(handle)) != 0) {
    return systemFailure(errno, Operation::syncing);
  }
  return success();
}

IoResult closeHandle(intptr_t handle) {
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) {
    return systemFailure(errno, Operation::closing);
  }
  return success();
}

File::Identity File::identity() const {
  struct stat st;
  if (!isOpen() || fstat(handle_, &st) != 0) return {};
  return identityFrom(st);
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
    const std::string next(target, static_cast<size_t>(length));
    path =
        next.front() == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
  }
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
