// The directory lock on Windows: LockFileEx on the lock file "$Kestrel.Lck"
// in the current directory. Windows locks no directory handle, so the lock
// file is the lock here, for every run.
//
// The lock file is removed by the run that holds it, as on Linux, and that
// opens the same race (see directory_lock_posix.cpp): a run whose lock
// succeeds on a file that no longer has the name, while another run holds a
// new file under it. So a run that has taken the lock checks that the name
// still leads to the file it locked (volume and file index of both), and
// starts over when it does not.
//
// Windows adds one turn of its own. A file removed while another process
// still has it open (a run that has just opened it to try its lock) may stay
// behind, pending deletion, until that process closes it; in that moment
// every open of the name is refused with "access denied". A run therefore
// never keeps the file open while it waits: it tries the lock, and closes
// the file again when another run holds it; and a refused open is tried
// again for a short while before it counts as a failure. Every open shares
// reading, writing and deletion, so that the holder can always remove it.

#include <windows.h>

#include <string>

#include "platform/directory_lock.h"
#include "platform/errors_internal.h"
#include "platform/files_win32.h"
#include "platform/process.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How often a waiting run tries the lock; a Ctrl-C ends the wait at once.
constexpr int kWaitMilliseconds = 100;
// How long a refused open is tried again: a file pending deletion goes as
// soon as the run that tries its lock closes it, within microseconds.
constexpr int kOpenAttempts = 50;
constexpr DWORD kOpenRetryMilliseconds = 20;

HANDLE asHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

const std::wstring& lockFileName() {
  static const std::wstring name = wideName(kLockFileName);
  return name;
}

IoResult lockingFailure(DWORD windowsError) {
  return systemFailure(windowsError, Operation::locking);
}

// 0 once the lock is taken, else the error (busy() tells another holds it).
// The lock covers the file's first byte, which need not exist.
DWORD lockNow(HANDLE file) {
  OVERLAPPED start{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) {
    return 0;
  }
  return GetLastError();
}

bool busy(DWORD error) {
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
}

void unlock(HANDLE file) {
  OVERLAPPED start{};
  UnlockFileEx(file, 0, 1, 0, &start);
}

// Never through a reparse point (a symbolic link, a junction): that is
// opened itself, and then refused for what it is.
HANDLE openName(DWORD access, DWORD disposition) {
  return CreateFileW(lockFileName().c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The lock file's name leads to the open file `file`. A file pending
// deletion has a name that no longer opens: it is not named.
bool isNamed(HANDLE file) {
  HANDLE named =
      CreateFileW(lockFileName().c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = identityOfHandle(named).sameFileAs(identityOfHandle(file));
  CloseHandle(named);
  return same;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  release();
}

DirectoryLock::State DirectoryLock::tryAcquire() {
  release();
  failure_ = Failure{};
  return tryLockFile();
}

DirectoryLock::State DirectoryLock::tryLockFile() {
  for (;;) {
    bool created = false;
    const intptr_t opened = openLockFile(created);
    if (opened == -1) return State::unavailable;
    HANDLE file = asHandle(opened);
    const DWORD error = lockNow(file);
    if (busy(error)) {
      // Not kept open while another run holds it: see the top of this file.
      CloseHandle(file);
      return State::busy;
    }
    if (error != 0) {
      // No run can hold the file this run made on a file system without
      // locks, so it goes again.
      if (created && isNamed(file)) DeleteFileW(lockFileName().c_str());
      CloseHandle(file);
      failure_.error = lockingFailure(error);
      return State::unavailable;
    }
    if (isNamed(file)) {
      handle_ = opened;
      holdLockFile();
      return State::held;
    }
    // The run that held this file removed it: start over.
    unlock(file);
    CloseHandle(file);
  }
}

// Opens the lock file, or creates it when there is none. -1 when neither can
// be done, or the name is not a regular file (failure_ says which).
intptr_t DirectoryLock::openLockFile(bool& created) {
  DWORD error = ERROR_ACCESS_DENIED;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) Sleep(kOpenRetryMilliseconds);
    created = false;
    // Anything but a regular file under the name is left alone.
    const NameInfo info = inspectName(kLockFileName);
    if (info.kind != NameInfo::Kind::absent && info.kind != NameInfo::Kind::regularFile) {
      failure_.foreignLockFile = info;
      failure_.error = lockingFailure(ERROR_ACCESS_DENIED);
      return -1;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    if (info.kind == NameInfo::Kind::absent) {
      file = openName(GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
      created = file != INVALID_HANDLE_VALUE;
    } else {
      // Read access is all a lock needs: another user's file may allow no
      // more.
      file = openName(GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
      if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        file = openName(GENERIC_READ, OPEN_EXISTING);
      }
    }
    if (file == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      // Made, or removed, by another run meanwhile; or pending deletion.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
          error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
          error == ERROR_DELETE_PENDING) {
        continue;
      }
      break;
    }
    BY_HANDLE_FILE_INFORMATION st;
    if (!GetFileInformationByHandle(file, &st)) {
      error = GetLastError();
      CloseHandle(file);
      break;
    }
    const bool link = (st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const bool directory = (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (link || directory || GetFileType(file) != FILE_TYPE_DISK) {
      // It was replaced after it was looked at.
      CloseHandle(file);
      failure_.foreignLockFile.kind = link        ? NameInfo::Kind::symbolicLink
                                      : directory ? NameInfo::Kind::directory
                                                  : NameInfo::Kind::other;
      failure_.error = lockingFailure(ERROR_ACCESS_DENIED);
      return -1;
    }
    return reinterpret_cast<intptr_t>(file);
  }
  failure_.error = lockingFailure(error);
  return -1;
}

// The lock file is held: every end of the process removes it from now on.
// Not before: a file that another run holds must never be removed. The name
// leads to this run's file (isNamed said so, and only a holder changes it),
// so the identity of the file held is the one the removal at the end will
// find.
void DirectoryLock::holdLockFile() {
  held_ = true;
  lockFile_ = true;
  registerForRemoval(kLockFileName, identityOfHandle(asHandle(handle_)));
}

bool DirectoryLock::wait() {
  // No blocking lock, which no Ctrl-C could end: the lock is tried again
  // after every pause, and a break ends the pause.
  while (sleepUnlessBreak(kWaitMilliseconds)) {
    if (tryLockFile() != State::busy) break;
  }
  if (held_) return true;
  release();
  return false;
}

void DirectoryLock::release() {
  if (handle_ == -1) return;
  HANDLE file = asHandle(handle_);
  if (held_ && lockFile_) {
    // Removed while still locked, and only when it is still this run's file.
    if (isNamed(file)) DeleteFileW(lockFileName().c_str());
    unregisterForRemoval(kLockFileName);
  }
  // Windows lets go of a lock left at close only when it gets round to it.
  if (held_) unlock(file);
  CloseHandle(file);
  handle_ = -1;
  held_ = false;
  lockFile_ = false;
}

}  // namespace kestrel::platform
