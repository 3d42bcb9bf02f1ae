// The system's part of the directory lock on Linux: a write lock (fcntl
// F_OFD_SETLK with F_WRLCK) on the lock file, which needs a descriptor open
// for writing, so only a process that may write the file can take it. The
// protocol is directory_lock.cpp's.
//
// The lock file is made with mode 0600: no other user may open it, so a
// reader of the directory cannot take a read lock on it either, which would
// keep every writer waiting. Another user who may write the directory waits
// while a process holds that file (/proc/locks names it), and makes a file
// of its own once the holder has removed it.
//
// The lock is a lock of the open file (an OFD lock) on the file's first
// byte: it belongs to the descriptor, so a close of some other descriptor of
// the file in the process cannot drop it, and two locks of one process
// exclude each other as two processes do. The kernel names no process for
// such a lock, so the holder also takes a lock of the process on the second
// byte, which only tells who holds the first.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "platform/directory_lock.h"
#include "platform/directory_lock_internal.h"
#include "platform/stat_posix.h"

namespace kestrel::platform {

namespace {

// O_NONBLOCK so that a FIFO planted under the name never blocks the open.
constexpr int kLockFileFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int openRetrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

LockOutcome outcomeOf(int result, int error) {
  if (result == 0) return {LockOutcome::Kind::taken};
  if (error == EAGAIN || error == EACCES) return {LockOutcome::Kind::busy};
  return {LockOutcome::Kind::failed, uint32_t(error)};
}

// The byte at `offset`, which need not exist.
struct flock byteAt(short type, off_t offset) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = offset;
  range.l_len = 1;
  return range;
}

constexpr off_t kLockByte = 0;
constexpr off_t kHolderByte = 1;

// The lock of the holder's process on the second byte (see the top).
void nameHolder(int fd) {
  struct flock range = byteAt(F_WRLCK, kHolderByte);
  fcntl(fd, F_SETLK, &range);
}

// The holder of a lock on the file `file`, from the kernel's list of locks:
// "1: POSIX  ADVISORY  WRITE 1234 fe:00:5678 0 EOF". 0 when none is listed,
// -1 when the list cannot be read. The file is matched by its inode alone:
// the list gives the device of the file system, which on some (btrfs) is not
// the one that stat gives; a lock on a namesake elsewhere only makes the run
// wait while the name is there.
int64_t holderFromList(const File::Identity& file) {
  FILE* list = std::fopen("/proc/locks", "re");
  if (!list) return -1;
  char line[256];
  int64_t holder = 0;
  while (holder <= 0 && std::fgets(line, sizeof line, list)) {
    char kind[16];
    int64_t pid = 0;
    uint64_t inode = 0;
    // A waiter's line has "->" before the kind, and matches no pattern here.
    // The lock of the file gives no process (-1); that of the process does.
    if (std::sscanf(line, "%*d: %15s %*s %*s %" SCNd64 " %*x:%*x:%" SCNu64, kind, &pid, &inode) ==
            3 &&
        inode == file.inode) {
      holder = pid > 0 ? pid : -1;
    }
  }
  std::fclose(list);
  return holder;
}

}  // namespace

bool mayWriteCurrentDirectory() {
  if (faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0) return true;
  // Anything else (a vanished directory, no memory) fails where the run
  // next uses the directory, with its own error.
  return errno != EACCES && errno != EPERM && errno != EROFS;
}

// The descriptor keeps its place in line while another run holds the lock,
// and F_OFD_SETLKW waits on it.
extern const bool kKeepsLockFileWhileWaiting = true;

LockOutcome tryLock(intptr_t handle) {
  const int fd = static_cast<int>(handle);
  struct flock range = byteAt(F_WRLCK, kLockByte);
  int result;
  do {
    result = fcntl(fd, F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  const LockOutcome outcome = outcomeOf(result, errno);
  if (outcome.kind == LockOutcome::Kind::taken) nameHolder(fd);
  return outcome;
}

int64_t lockHolder(intptr_t handle, const File::Identity& file) {
  if (handle == -1) return holderFromList(file);
  struct flock range = byteAt(F_WRLCK, kHolderByte);
  if (fcntl(static_cast<int>(handle), F_GETLK, &range) != 0) return -1;
  // 0 for a holder in another PID namespace.
  return range.l_type != F_UNLCK && range.l_pid > 0 ? range.l_pid : -1;
}

LockFileOpen openLockFileOnce(const NameInfo& info) {
  LockFileOpen opened;
  int fd = -1;
  if (info.kind == NameInfo::Kind::absent) {
    fd = openRetrying(kLockFileName, kLockFileFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
      opened.again = true;  // another run made it meanwhile
      opened.error = EEXIST;
      return opened;
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      opened.unwritable = true;
      opened.error = uint32_t(errno);
      return opened;
    }
    if (fd >= 0) {
      opened.created = true;
      // 0600 whatever the umask: the owner's later runs must be able to open
      // a file left behind for writing.
      fchmod(fd, 0600);
    }
  } else {
    fd = openRetrying(kLockFileName, kLockFileFlags);
    if (fd < 0 && errno == ENOENT) {
      opened.again = true;  // its holder removed it meanwhile
      opened.error = ENOENT;
      return opened;
    }
    if (fd < 0 && (errno == EACCES || errno == EPERM) && !info.ownedByUser) {
      opened.othersFile = true;
      opened.error = uint32_t(errno);
      return opened;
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
  const int fd = static_cast<int>(handle);
  struct flock range = byteAt(F_WRLCK, kLockByte);
  const int result = fcntl(fd, F_OFD_SETLKW, &range);
  const int error = errno;
  if (result != 0 && error == EINTR) return {LockOutcome::Kind::busy};
  const LockOutcome outcome = outcomeOf(result, error);
  if (outcome.kind == LockOutcome::Kind::taken) nameHolder(fd);
  return outcome;
}

// The interrupt handler normally restarts an interrupted call (SA_RESTART),
// which would keep a blocked F_OFD_SETLKW waiting through every Ctrl-C. For the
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

// Any empty file: a killed run of another user left it, and whoever may open
// it for writing may remove it.
bool isRemovableLockFile(intptr_t handle, bool) {
  struct stat st;
  return fstat(static_cast<int>(handle), &st) == 0 && st.st_size == 0;
}

void removeLockFile(intptr_t) {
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
