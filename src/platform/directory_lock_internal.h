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

// False when this process may not make files in the current directory (no
// write permission, a read-only file system): it then takes no lock.
bool mayWriteCurrentDirectory();

// One open of the lock file for writing, whose name is now what `info` says
// (absent, or a regular file): made new, private, when absent. `again` when
// the name changed meanwhile (made or removed by another run), and the open
// is to be tried once more; `othersFile` when it is a file of another user's
// that this process may not open for writing; `unwritable` when the
// directory refuses the new file (as mayWriteCurrentDirectory would have
// said, where the system's answer to it is not to be trusted); else the
// handle, or -1 with
// the error and, when the name proved to be something other than a regular
// file, what it is.
struct LockFileOpen {
  intptr_t handle = -1;
  bool created = false;
  bool again = false;
  bool othersFile = false;
  bool unwritable = false;
  uint32_t error = 0;
  NameInfo::Kind foreignKind = NameInfo::Kind::absent;
};
LockFileOpen openLockFileOnce(const NameInfo& info);
// Before another try of openLockFileOnce.
void pauseBeforeAnotherOpen();

// The process that holds a lock on the lock file, open as `handle` or, with
// -1, the file of identity `file`: its id, 0 when none does, -1 when the
// system does not tell.
int64_t lockHolder(intptr_t handle, const File::Identity& file);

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
// Whether the lock file open as `handle`, held, is one a run could have
// left: empty, and on Windows the user's own or made by this run
// (`created`). Only such a file is removed; any other is left where it is.
bool isRemovableLockFile(intptr_t handle, bool created);
// Removes the lock file open as `handle`, which its name leads to.
void removeLockFile(intptr_t handle);
File::Identity identityOfLock(intptr_t handle);
// Closes `handle`, letting go of its lock when `held`.
void closeLock(intptr_t handle, bool held);

}  // namespace kestrel::platform
