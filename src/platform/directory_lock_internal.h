// What the shared protocol of the directory lock (directory_lock.cpp) asks of
// each system's twin (directory_lock_posix.cpp, directory_lock_win32.cpp);
// platform-internal. A handle is a file descriptor or a Windows HANDLE, -1
// for none; an error is the system's own number.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace kestrel::platform {

// A try of a lock, or a wait for one.
struct LockOutcome {
  enum class Kind { taken, busy, failed };
  Kind kind = Kind::failed;
  uint32_t error = 0;  // with failed
};

// Locks the current directory itself, where the system can: its handle, held
// (taken) or held by another process (busy); -1 where it cannot be locked,
// and the lock file is the lock.
intptr_t lockDirectoryItself(LockOutcome& outcome);

// One open of the lock file, whose name is now what `info` says (absent, or
// a regular file): made new when absent. `again` when the name changed
// meanwhile (made or removed by another run), and the open is to be tried
// once more; else the handle, or -1 with the error and, when the name proved
// to be something other than a regular file, what it is.
struct LockFileOpen {
  intptr_t handle = -1;
  bool created = false;
  bool again = false;
  uint32_t error = 0;
  NameInfo::Kind foreignKind = NameInfo::Kind::absent;
};
LockFileOpen openLockFileOnce(const NameInfo& info);
// Before another try of openLockFileOnce.
void pauseBeforeAnotherOpen();

// Takes the lock of `handle` if no other process holds it.
LockOutcome tryLock(intptr_t handle);
// Waits until the lock of `handle` is taken (taken), an interrupt ends the
// wait (busy), or the lock fails. A break ends it between beginLockWait and
// endLockWait.
LockOutcome waitForLock(intptr_t handle);
void beginLockWait();
void endLockWait();
// Whether a run keeps the lock file open while another run holds it, and
// waits on it (waitForLock), or closes it and tries again after a pause.
extern const bool kKeepsLockFileWhileWaiting;

// The lock file's name leads to the open file `handle`.
bool leadsToLockFile(intptr_t handle);
void removeLockFileName();
File::Identity identityOfLock(intptr_t handle);
// Closes `handle`, letting go of its lock when `held`.
void closeLock(intptr_t handle, bool held);

}  // namespace kestrel::platform
