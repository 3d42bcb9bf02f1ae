// An advisory lock on the current directory, shared by those who may write
// it.
//
// Kestrel's run files ("$SortKey.N") have fixed names in the current
// directory, so two runs there would write each other's files. A run that
// may make files there holds this lock while it has temporary files; a
// second one waits. The lock is a write lock on the lock file, which only a
// process that may write the directory can make, and only its owner can open
// for writing: a user who may only read the directory can neither hold it
// nor be kept waiting by it. A run that may not write the current directory
// makes no run file there, so it takes no lock; a run that can take none
// where it may write must not run at all.
#pragma once

#include <cstdint>

#include "platform/errors.h"
#include "platform/files.h"

namespace kestrel::platform {

// The lock file. It is empty, private to the user whose run made it, and
// exists only while a run holds it.
inline constexpr char kLockFileName[] = "$Kestrel.Lck";

class DirectoryLock {
 public:
  enum class State {
    held,         // this process holds the lock
    busy,         // another process holds it
    unavailable,  // the lock file cannot be locked: failure() says why
    notNeeded,    // this process may not write the current directory, so it
                  // makes no file there, and takes no lock
  };

  // Why the lock could not be had.
  struct Failure {
    IoResult error;  // the error number, with the operation "locking"
    // What the lock file is when it exists as anything but a regular file
    // (a symbolic link, a FIFO, a directory), or as another user's file that
    // no process holds: it is then left alone. Absent otherwise.
    NameInfo foreignLockFile;
  };

  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on the current directory when no other process holds it.
  [[nodiscard]] State tryAcquire();
  // REQUIRES: tryAcquire said busy. Waits until the other process lets go,
  // and takes the lock. False when a Ctrl-C ended the wait (the break is
  // then pending: breakPending) or the lock failed (failure() says why).
  [[nodiscard]] bool wait();
  bool held() const { return held_; }
  // After busy: the process that holds the lock, 0 where the system does not
  // tell.
  int64_t holder() const { return holder_; }
  const Failure& failure() const { return failure_; }
  // Lets go of the lock, removing the lock file it was held through; safe
  // when it is not held.
  void release();

 private:
  State tryLockFile();
  intptr_t openLockFile(bool& created, bool& elsewhere, bool& unwritable);
  void holdLockFile();

  // The open lock file, a descriptor or a Windows HANDLE; the lock belongs
  // to it.
  intptr_t handle_ = -1;
  bool held_ = false;
  bool created_ = false;    // this run made the lock file it has open
  bool removable_ = false;  // held, and to be removed at the end
  int64_t holder_ = 0;
  Failure failure_;
};

}  // namespace kestrel::platform
