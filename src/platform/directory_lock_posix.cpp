// The directory lock: flock on an open descriptor of ".".

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/directory_lock.h"
#include "platform/process.h"

namespace kestrel::platform {

DirectoryLock::~DirectoryLock() {
  release();
}

DirectoryLock::State DirectoryLock::tryAcquire() {
  release();
  do {
    handle_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (handle_ < 0 && errno == EINTR);
  if (handle_ < 0) return State::unavailable;
  int result;
  do {
    result = flock(handle_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  held_ = result == 0;
  if (held_) return State::held;
  const bool busy = errno == EWOULDBLOCK;
  if (!busy) release();
  return busy ? State::busy : State::unavailable;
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
    if (flock(handle_, LOCK_EX) == 0) {
      held_ = true;
      break;
    }
    if (errno != EINTR) break;
  }
  sigaction(SIGINT, &normal, nullptr);
  if (held_) return true;
  release();
  return !breakPending();
}

void DirectoryLock::release() {
  if (handle_ < 0) return;
  // Closing the descriptor lets go of the lock.
  ::close(handle_);
  handle_ = -1;
  held_ = false;
}

}  // namespace kestrel::platform
