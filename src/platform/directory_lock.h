// An advisory lock on the current directory.
//
// Kestrel's temporary files ("$Sorted.Out", "$SortKey.N") have fixed names in
// the current directory, so two runs there would write each other's files.
// A run holds this lock while it has temporary files; a second run waits.
#pragma once

namespace kestrel::platform {

// The lock file of a current directory that cannot be opened for reading
// (and so cannot be locked itself).
inline constexpr char kLockFileName[] = "$Kestrel.Lck";

class DirectoryLock {
 public:
  enum class State {
    held,         // this process holds the lock
    busy,         // another process holds it
    unavailable,  // the directory cannot be opened or locked (no read access,
                  // a file system without locks): the run goes on without it
  };

  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on the current directory when no other process holds it.
  State tryAcquire();
  // REQUIRES: tryAcquire said busy. Waits until the other process lets go,
  // and takes the lock. False when a Ctrl-C ended the wait: the break is
  // then pending (breakPending). A lock that fails in any other way lets
  // the run go on without it, as `unavailable` does.
  bool wait();
  bool held() const { return held_; }
  // Lets go of the lock; safe when it is not held.
  void release();

 private:
  int handle_ = -1;  // the open directory; the lock belongs to it
  bool held_ = false;
};

}  // namespace kestrel::platform
