// The system's part of the directory lock on Linux: flock on an open
// descriptor of ".", or on the lock file when the directory itself cannot be
// locked. The protocol is directory_lock.cpp's.
//
// A run that can read the directory locks the directory, one that cannot
// locks the file. Runs of two users that differ in that do not exclude each
// other; their temporary files are then kept apart only by the ownership
// checks made when those are created.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory_lock.h"
#include "platform/directory_lock_internal.h"
#include "platform/stat_posix.h"

namespace kestrel::platform {

namespace {

// O_NONBLOCK so that a FIFO planted under the name never blocks the open.
constexpr int kLockFileFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int openRetrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

LockOutcome outcomeOf(int result, int error) {
  if (result == 0) return {LockOutcome::Kind::taken};
  if (error == EWOULDBLOCK) return {LockOutcome::Kind::busy};
  return {LockOutcome::Kind::failed, uint32_t(error)};
}

}  // namespace

// The descriptor keeps its lock while another run holds it, and flock waits
// on it.
extern const bool kKeepsLockFileWhileWaiting = true;

LockOutcome tryLock(intptr_t handle) {
  int result;
  do {
    result = flock(static_cast<int>(handle), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return outcomeOf(result, errno);
}

intptr_t lockDirectoryItself(LockOutcome& outcome) {
  const int directory = openRetrying(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  outcome = tryLock(directory);
  if (outcome.kind != LockOutcome::Kind::failed) return directory;
  // A file system without directory locks (NFS has none on a descriptor
  // open for reading only): the lock file may still be locked there.
  ::close(directory);
  return -1;
}

LockFileOpen openLockFileOnce(const NameInfo& info) {
  LockFileOpen opened;
  // Open for writing where the user may: NFS emulates flock with byte-range
  // locks, and an exclusive one needs a descriptor open for writing. Read
  // access is enough elsewhere, and all that is asked of another user's
  // file, which is never opened for writing.
  const int access = info.ownedByUser ? O_RDWR : O_RDONLY;
  int fd = openRetrying(kLockFileName, access | kLockFileFlags);
  if (fd < 0 && access == O_RDWR && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd = openRetrying(kLockFileName, O_RDONLY | kLockFileFlags);
  }
  if (fd < 0 && errno == ENOENT) {
    fd = openRetrying(kLockFileName, O_RDWR | O_CREAT | O_EXCL | kLockFileFlags, 0644);
    if (fd < 0 && errno == EEXIST) {
      opened.again = true;  // another run made it meanwhile
      opened.error = EEXIST;
      return opened;
    }
    if (fd >= 0) {
      opened.created = true;
      // Mode 0644 whatever the umask: other users' runs in this directory
      // must be able to open the file to lock it too. It stays empty, so
      // nothing is disclosed.
      fchmod(fd, 0644);
    }
  }
  if (fd < 0) {
    opened.error = uint32_t(errno);
    // ELOOP: the name became a symbolic link after it was looked at.
    if (errno == ELOOP) opened.foreignKind = NameInfo::Kind::symbolicLink;
    return opened;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    opened.error = uint32_t(errno);
    ::close(fd);
    return opened;
  }
  if (!S_ISREG(st.st_mode)) {
    // It was replaced after it was looked at.
    ::close(fd);
    opened.foreignKind = kindOf(st.st_mode);
    opened.error = EACCES;
    return opened;
  }
  opened.handle = fd;
  return opened;
}

// An open that another run's creation got in the way of is tried again at
// once.
void pauseBeforeAnotherOpen() {}

LockOutcome waitForLock(intptr_t handle) {
  const int result = flock(static_cast<int>(handle), LOCK_EX);
  const int error = errno;
  if (result != 0 && error == EINTR) return {LockOutcome::Kind::busy};
  return outcomeOf(result, error);
}

// The interrupt handler normally restarts an interrupted call (SA_RESTART),
// which would keep a blocked flock waiting through every Ctrl-C. For the
// wait the same handler runs without it, so a break ends the wait.
void beginLockWait() {
  struct sigaction action {};
  sigaction(SIGINT, nullptr, &action);
  action.sa_flags &= ~SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

void endLockWait() {
  struct sigaction action {};
  sigaction(SIGINT, nullptr, &action);
  if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) return;
  action.sa_flags |= SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool leadsToLockFile(intptr_t handle) {
  struct stat named;
  struct stat open;
  return lstat(kLockFileName, &named) == 0 && fstat(static_cast<int>(handle), &open) == 0 &&
         identityFrom(named).sameFileAs(identityFrom(open));
}

void removeLockFileName() {
  unlink(kLockFileName);
}

File::Identity identityOfLock(intptr_t handle) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) != 0) return {};
  return identityFrom(st);
}

// Closing the descriptor lets go of the lock.
void closeLock(intptr_t handle, bool) {
  ::close(static_cast<int>(handle));
}

}  // namespace kestrel::platform
