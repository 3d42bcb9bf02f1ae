// The protocol of the directory lock, the same on every system: a write lock
// on the lock file "$Kestrel.Lck", taken by a run that may write the current
// directory. The system calls are the lock twin's (directory_lock_internal.h).
//
// The lock file is removed by the run that holds it, so that no file stays
// behind. That opens the classic race of lock files that are removed: run B
// opens the file and waits for its lock; run A, the holder, removes it and
// lets go; B's lock succeeds, but on a file that no longer has a name, while
// run C has meanwhile created a new file under the name and locked that one.
// B and C would both run. So a run that has taken the lock checks that the
// name still leads to the file it locked (the identity of the name against
// that of the open file), and starts over with whatever the name leads to now
// when it does not. The check closes the race because the name changes only
// under the lock: a run removes the file only while it holds it, and only
// when the name still leads to it. Once a run holds the file its name leads
// to, no other run can remove or replace it until it is released.

#include "platform/directory_lock.h"

#include <algorithm>

#include "platform/directory_lock_internal.h"
#include "platform/errors_internal.h"
#include "platform/process.h"

namespace kestrel::platform {

namespace {

// How often a refused open of the lock file is tried (see
// pauseBeforeAnotherOpen).
constexpr int kOpenAttempts = 50;
// How often a run that keeps no handle while it waits tries the lock; a
// Ctrl-C ends the wait at once.
constexpr int kWaitMilliseconds = 100;
// How often another user's lock file is found held by no process before it
// counts as left behind: a run locks the file it makes at once, so a few
// looks, a pause apart, tell a new one from a leftover.
constexpr int kUnheldLooks = 5;

IoResult lockingFailure(uint32_t systemError) {
  return systemFailure(systemError, Operation::locking);
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  release();
}

DirectoryLock::State DirectoryLock::tryAcquire() {
  release();
  failure_ = Failure{};
  holder_ = 0;
  if (!mayWriteCurrentDirectory()) return State::notNeeded;
  return tryLockFile();
}

DirectoryLock::State DirectoryLock::tryLockFile() {
  for (;;) {
    bool created = false;
    bool elsewhere = false;
    bool unwritable = false;
    const intptr_t handle = openLockFile(created, elsewhere, unwritable);
    if (unwritable) return State::notNeeded;
    if (elsewhere) return State::busy;
    if (handle == -1) return State::unavailable;
    const LockOutcome outcome = tryLock(handle);
    if (outcome.kind == LockOutcome::Kind::busy) {
      holder_ = std::max<int64_t>(lockHolder(handle, {}), 0);
      if (kKeepsLockFileWhileWaiting) {
        handle_ = handle;
        created_ = created;
      } else {
        closeLock(handle, false);
      }
      return State::busy;
    }
    if (outcome.kind == LockOutcome::Kind::failed) {
      // On a file system without locks no run can hold the file this run
      // made, so it goes again.
      if (created && leadsToLockFile(handle)) removeLockFile(handle);
      closeLock(handle, false);
      failure_.error = lockingFailure(outcome.error);
      return State::unavailable;
    }
    if (leadsToLockFile(handle)) {
      handle_ = handle;
      created_ = created;
      holdLockFile();
      return State::held;
    }
    // The run that held this file removed it: start over.
    closeLock(handle, true);
  }
}

// Opens the lock file for writing, or creates it when there is none. -1
// when neither can be done, or the name is not a regular file (failure_ says
// which), or it is another user's file that another process holds
// (`elsewhere`, holder_ says which), or the directory refuses a new file
// (`unwritable`).
intptr_t DirectoryLock::openLockFile(bool& created, bool& elsewhere, bool& unwritable) {
  uint32_t error = 0;
  int unheld = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) pauseBeforeAnotherOpen();
    created = false;
    // Anything but a regular file under the name is never opened: a device
    // may act on an open.
    const NameInfo info = inspectName(kLockFileName);
    if (info.kind != NameInfo::Kind::absent && info.kind != NameInfo::Kind::regularFile) {
      failure_.foreignLockFile = info;
      failure_.error = platform::failure(kAccessDenied, Operation::locking);
      return -1;
    }
    const LockFileOpen opened = openLockFileOnce(info);
    error = opened.error;
    if (opened.othersFile) {
      // Another user's run holds its own lock file, which this process may
      // not lock: it waits until that one is gone. One that no process holds
      // for a while was left by a run that was killed, and stays its owner's.
      const int64_t holder = lockHolder(-1, info.identity);
      if (holder != 0) {
        holder_ = std::max<int64_t>(holder, 0);
        elsewhere = true;
        return -1;
      }
      // A Ctrl-C ends the looks; the caller takes the break.
      if (++unheld < kUnheldLooks && sleepUnlessBreak(kWaitMilliseconds)) continue;
      failure_.foreignLockFile = info;
      failure_.error = platform::failure(kAccessDenied, Operation::locking);
      return -1;
    }
    if (opened.unwritable) {
      unwritable = true;
      return -1;
    }
    if (opened.again) continue;
    if (opened.handle == -1) {
      // The name became something else after it was looked at.
      failure_.foreignLockFile.kind = opened.foreignKind;
      failure_.error = lockingFailure(opened.error);
      return -1;
    }
    created = opened.created;
    return opened.handle;
  }
  failure_.error = lockingFailure(error);
  return -1;
}

// The lock file is held: every end of the process removes it from now on,
// when it is one a run could have left. Not before: a file that another run
// holds must never be removed. The name leads to this run's file
// (leadsToLockFile said so, and only a holder changes it), so the identity of
// the file held is the one the removal at the end will find.
void DirectoryLock::holdLockFile() {
  held_ = true;
  removable_ = isRemovableLockFile(handle_, created_);
  if (removable_) registerForRemoval(kLockFileName, identityOfLock(handle_));
}

bool DirectoryLock::wait() {
  beginLockWait();
  while (!breakPending()) {
    if (handle_ == -1) {
      // No handle is kept while another run holds the lock: it is tried
      // again after every pause, and a break ends the pause.
      if (!sleepUnlessBreak(kWaitMilliseconds)) break;
      if (tryLockFile() != State::busy) break;
      continue;
    }
    const LockOutcome turn = waitForLock(handle_);
    if (turn.kind == LockOutcome::Kind::busy) continue;  // an interrupt ended the wait
    if (turn.kind == LockOutcome::Kind::failed) {
      failure_.error = lockingFailure(turn.error);
      break;
    }
    if (leadsToLockFile(handle_)) {
      holdLockFile();
      break;
    }
    // The run before removed the file it held (see the top of this file):
    // wait for whatever the name leads to now.
    closeLock(handle_, true);
    handle_ = -1;
    created_ = false;
    if (tryLockFile() != State::busy) break;
  }
  endLockWait();
  if (held_) return true;
  release();
  return false;
}

void DirectoryLock::release() {
  if (handle_ == -1) return;
  if (removable_) {
    // Removed while still locked, and only when it is still this run's file.
    if (leadsToLockFile(handle_)) removeLockFile(handle_);
    unregisterForRemoval(kLockFileName);
  }
  closeLock(handle_, held_);
  handle_ = -1;
  held_ = false;
  created_ = false;
  removable_ = false;
}

}  // namespace kestrel::platform
