// An advisory lock on the current directory.
//
// Kestrel's run files ("$SortKey.N") have fixed names in
// the current directory, so two runs there would write each other's files.
// A run holds this lock while it has temporary files; a second run waits.
// A directory that cannot be locked itself (it may not be read, or its file
// system has no directory locks) is locked through a lock file in it; a run
// that can do neither must not run at all. Windows locks no directory, so
// there the lock is always the lock file.
#pragma once

#include <cstdint>

#include "platform/errors.h"
#include "platform/files.h"

namespace kestrel::platform {

// The lock file of a current directory that cannot be locked itself. It is
// empty, exists only while a run holds it, and is shared by every user's runs.
inline constexpr char kLockFileName[] = "$Kestrel.Lck";

class DirectoryLock {
 public:
  enum class State {
    held,         // this process holds the lock
    busy,         // another process holds it
    unavailable,  // neither the directory nor the lock file can be locked:
                  // failure() says why
  };

  // Why the lock could not be had.
  struct Failure {
    IoResult error;  // the error number, with the operation "locking"
    // What the lock file is when it exists as anything but a regular file
    // (a symbolic link, a FIFO, a directory): it is then left alone. Absent
    // otherwise.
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
  const Failure& failure() const { return failure_; }
  // Lets go of the lock, removing the lock file it was held through; safe
  // when it is not held.
  void release();

 private:
  State tryLockFile();
  intptr_t openLockFile(bool& created);
  void holdLockFile();

  // The open directory or lock file, a descriptor or a Windows HANDLE; the
  // lock belongs to it.
  intptr_t handle_ = -1;
  bool held_ = false;
  bool lockFile_ = false;  // handle_ is the lock file
  Failure failure_;
};

}  // namespace kestrel::platform
