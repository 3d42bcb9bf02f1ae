// Buffered files over POSIX file descriptors: the opens, reads, writes and
// what a descriptor tells of its file. The names and renames are in
// file_names_posix.cpp, the permissions in file_security_posix.cpp, the
// map's guard in map_guard_posix.cpp.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors_internal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/files_posix.h"
#include "platform/stat_posix.h"

namespace kestrel::platform {

namespace {

bool refuseUnnamedFiles = false;  // the test seam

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

void refuseUnnamedFilesForTesting(bool refuse) {
  refuseUnnamedFiles = refuse;
}

IoResult File::openWith(const std::string& name, int flags, bool regularOnly, unsigned mode,
                        int directory, const std::string& shownAs) {
  if (IoResult closed = closeIfOpen(); !closed.ok()) return closed;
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

IoResult File::openForWritingIn(const DirectoryHandle& directory, const std::string& entry,
                                const std::string& shownAs) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  // Write-only, so that a pipe's reader alone holds its read end: once it
  // goes, the next write fails (EPIPE) and the run ends.
  IoResult opened = openWith(entry, O_WRONLY | O_NONBLOCK | O_NOFOLLOW, false, 0666,
                             static_cast<int>(directory.handle_), shownAs);
  if (opened.ok() && seekable_) {
    static_cast<void>(closeFile());
    return systemFailure(EACCES, Operation::opening);
  }
  return opened;
}

IoResult File::openExistingIn(const DirectoryHandle& directory, const std::string& entry,
                              const std::string& shownAs) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  return openWith(entry, O_RDWR | O_NOFOLLOW, true, 0666, static_cast<int>(directory.handle_),
                  shownAs);
}

IoResult File::openStandardStream(int stream, const std::string& shownAs) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  if (IoResult closed = closeIfOpen(); !closed.ok()) return closed;
  // A second descriptor of the one open file: its offset and O_APPEND are
  // the stream's. Output is written in order (write, never pwrite); input
  // that is a regular file at its start is read at positions.
  const int fd = fcntl(stream, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return systemFailure(errno, Operation::opening);
  struct stat st;
  const bool atStart =
      stream == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
  if (!adopt(fd, atStart, shownAs)) {
    ::close(fd);
    return failure(kOutOfMemory, Operation::opening);
  }
  return success();
}

IoResult File::readWhenReady(void* destination, size_t n, int milliseconds, bool& ready) {
  if (int e = fileFault(FileOperation::read)) return failure(e, Operation::reading);
  const int fd = static_cast<int>(handle_);
  pollfd wanted{fd, POLLIN, 0};
  const int polled = poll(&wanted, 1, milliseconds);
  ready = polled > 0;
  if (polled < 0 && errno != EINTR) return systemFailure(errno, Operation::reading);
  if (!ready) return success(0);
  for (;;) {
    const ssize_t got = ::read(fd, destination, n);
    if (got >= 0) {
      position_ += uint64_t(got);
      return success(uint64_t(got));
    }
    if (errno != EINTR) return systemFailure(errno, Operation::reading);
  }
}

bool File::isTerminal(bool controlling) const {
  if (!isOpen() || isatty(static_cast<int>(handle_)) != 1) return false;
  return !controlling || tcgetsid(static_cast<int>(handle_)) == getsid(0);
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
  const int flags = fcntl(static_cast<int>(handle_), F_GETFL);
  return flags >= 0 && fcntl(static_cast<int>(handle_), F_SETFL, flags | O_NOATIME) == 0;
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

IoResult File::createUnnamedIn(const DirectoryHandle& directory, const std::string& shownAs) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  if (IoResult closed = closeIfOpen(); !closed.ok()) return closed;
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

IoResult File::linkCount() {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    return systemFailure(errno, Operation::readingSize);
  }
  return success(static_cast<uint64_t>(st.st_nlink));
}

IoResult syncHandle(intptr_t handle, bool seekable) {
  if (seekable && fsync(static_cast<int>(handle)) != 0) {
    return systemFailure(errno, Operation::syncing);
  }
  return success();
}

void startWritebackOf(intptr_t handle, uint64_t offset, uint64_t n) {
  // Linux only; a failure here shows again in the sync, or nowhere.
#ifdef SYNC_FILE_RANGE_WRITE
  (void)sync_file_range(static_cast<int>(handle), off_t(offset), off_t(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)handle;
  (void)offset;
  (void)n;
#endif
}

IoResult closeHandle(intptr_t handle) {
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) {
    return systemFailure(errno, Operation::closing);
  }
  return success();
}

File::Identity File::identity() const {
  struct stat st;
  if (!isOpen() || fstat(static_cast<int>(handle_), &st) != 0) return {};
  return identityFrom(st);
}

IoResult removeLeftover(const std::string& name, NameInfo& info, bool& leftAlone) {
  leftAlone = false;
  if (int e = fileFault(FileOperation::remove)) return failure(e, Operation::deleting);
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return systemFailure(errno, Operation::deleting);
  if (!identityFrom(st).sameFileAs(info.identity) || !S_ISREG(st.st_mode) ||
      st.st_uid != geteuid()) {
    // Replaced since it was looked at.
    info.kind = kindOf(st.st_mode);
    info.ownedByUser = st.st_uid == geteuid();
    info.identity = identityFrom(st);
    leftAlone = true;
    return failure(kAccessDenied, Operation::deleting);
  }
  if (unlink(name.c_str()) != 0) return systemFailure(errno, Operation::deleting);
  return success();
}

}  // namespace kestrel::platform
