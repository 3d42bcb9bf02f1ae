// The directory lock: flock on an open descriptor of ".", or on the lock file
// "$Kestrel.Lck" when the directory itself cannot be locked.
//
// The lock file is removed by the run that holds it, so that no file stays
// behind. That opens the classic race of lock files that are removed: run B
// opens the file and waits for its lock; run A, the holder, removes it and
// lets go; B's flock succeeds, but on a file that no longer has a name, while
// run C has meanwhile created a new file under the name and locked that one.
// B and C would both run. So a run that has taken the flock checks that the
// name still leads to the file it locked (lstat of the name against fstat of
// the descriptor, device and inode), and starts over with whatever the name
// leads to now when it does not. The check closes the race because the name
// changes only under the lock: a run removes the file only while it holds
// it, and only when the name still leads to it. Once a run holds the file its
// name leads to, no other run can remove or replace it until it is released.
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
#include "platform/errors_internal.h"
#include "platform/process.h"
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

// 0 once the lock is taken, else the error (EWOULDBLOCK: another holds it).
int lockNow(int fd) {
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

IoResult lockingFailure(int posixError) {
  return systemFailure(posixError, Operation::locking);
}

// The lock file's name leads to the open file `fd`.
bool isNamed(int fd) {
  struct stat named;
  struct stat open;
  return lstat(kLockFileName, &named) == 0 && fstat(fd, &open) == 0 &&
         identityFrom(named).sameFileAs(identityFrom(open));
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  release();
}

DirectoryLock::State DirectoryLock::tryAcquire() {
  release();
  failure_ = Failure{};
  const int directory = openRetrying(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    const int error = lockNow(directory);
    if (error == 0 || error == EWOULDBLOCK) {
      handle_ = directory;
      held_ = error == 0;
      return held_ ? State::held : State::busy;
    }
    // A file system without directory locks (NFS has none on a descriptor
    // open for reading only): the lock file may still be locked there.
    ::close(directory);
  }
  return tryLockFile();
}

DirectoryLock::State DirectoryLock::tryLockFile() {
  for (;;) {
    bool created = false;
    const int fd = static_cast<int>(openLockFile(created));
    if (fd < 0) return State::unavailable;
    const int error = lockNow(fd);
    if (error == EWOULDBLOCK) {
      handle_ = fd;
      lockFile_ = true;
      return State::busy;
    }
    if (error != 0) {
      // On a file system without locks no run can hold the file this run
      // made, so it goes again.
      if (created && isNamed(fd)) unlink(kLockFileName);
      ::close(fd);
      failure_.error = lockingFailure(error);
      return State::unavailable;
    }
    if (isNamed(fd)) {
      handle_ = fd;
      holdLockFile();
      return State::held;
    }
    // The run that held this file removed it: start over.
    ::close(fd);
  }
}

// Opens the lock file, or creates it when there is none. -1 when neither can
// be done, or the name is not a regular file (failure_ says which).
intptr_t DirectoryLock::openLockFile(bool& created) {
  for (;;) {
    created = false;
    // Anything but a regular file under the name is never opened: a device
    // may act on an open.
    const NameInfo info = inspectName(kLockFileName);
    if (info.kind != NameInfo::Kind::absent && info.kind != NameInfo::Kind::regularFile) {
      failure_.foreignLockFile = info;
      failure_.error = lockingFailure(EACCES);
      return -1;
    }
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
      if (fd < 0 && errno == EEXIST) continue;  // another run made it meanwhile
      if (fd >= 0) {
        created = true;
        // Mode 0644 whatever the umask: other users' runs in this directory
        // must be able to open the file to lock it too. It stays empty, so
        // nothing is disclosed.
        fchmod(fd, 0644);
      }
    }
    if (fd < 0) {
      const int error = errno;
      // ELOOP: the name became a symbolic link after it was looked at.
      if (error == ELOOP) failure_.foreignLockFile.kind = NameInfo::Kind::symbolicLink;
      failure_.error = lockingFailure(error);
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      failure_.error = lockingFailure(error);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      // It was replaced after it was looked at.
      ::close(fd);
      failure_.foreignLockFile.kind = kindOf(st.st_mode);
      failure_.error = lockingFailure(EACCES);
      return -1;
    }
    return fd;
  }
}

// The lock file is held: every end of the process removes it from now on.
// Not before: a file that another run holds must never be removed.
void DirectoryLock::holdLockFile() {
  held_ = true;
  lockFile_ = true;
  struct stat st;
  if (fstat(handle_, &st) == 0) registerForRemoval(kLockFileName, identityFrom(st));
}

bool DirectoryLock::wait() {
  // The break handler normally restarts an interrupted call (SA_RESTART),
  // which would keep a blocked flock waiting through every Ctrl-C. For the
  // wait the same handler runs without it, so a break ends the wait.
  struct sigaction normal {};
  sigaction(SIGINT, nullptr, &normal);
  struct sigaction interrupting = normal;
  interrupting.sa_flags &= ~SA_RESTART;
  sigaction(SIGINT, &interrupting, nullptr);
  while (!breakPending()) {
    if (flock(handle_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      failure_.error = lockingFailure(errno);
      break;
    }
    if (!lockFile_) {
      held_ = true;
      break;
    }
    if (isNamed(handle_)) {
      holdLockFile();
      break;
    }
    // The run before removed the file it held (see the top of this file):
    // wait for whatever the name leads to now.
    ::close(handle_);
    handle_ = -1;
    lockFile_ = false;
    if (tryLockFile() != State::busy) break;
  }
  sigaction(SIGINT, &normal, nullptr);
  if (held_) return true;
  release();
  return false;
}

void DirectoryLock::release() {
  if (handle_ < 0) return;
  if (held_ && lockFile_) {
    // Removed while still locked, and only when it is still this run's file.
    if (isNamed(handle_)) unlink(kLockFileName);
    unregisterForRemoval(kLockFileName);
  }
  // Closing the descriptor lets go of the lock.
  ::close(handle_);
  handle_ = -1;
  held_ = false;
  lockFile_ = false;
}

}  // namespace kestrel::platform
