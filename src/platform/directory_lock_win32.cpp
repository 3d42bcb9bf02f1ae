// The system's part of the directory lock on Windows: LockFileEx on the lock
// file "$Kestrel.Lck" in the current directory, open for writing, so only a
// process that may write the file takes it. The protocol is
// directory_lock.cpp's.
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
#include "platform/directory_lock_internal.h"
#include "platform/files_win32.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

// A refused open is tried again after this pause: a file pending deletion
// goes as soon as the run that tries its lock closes it, within
// microseconds.
constexpr DWORD kOpenRetryMilliseconds = 20;

const std::wstring& lockFileName() {
  static const std::wstring name = wideName(kLockFileName);
  return name;
}

// Never through a reparse point (a symbolic link, a junction): that is
// opened itself, and then refused for what it is. For writing, which the
// lock asks of whoever takes it, for the owner, which decides whether a
// leftover may go, and for deletion, which goes through this handle.
HANDLE openName(DWORD disposition) {
  return CreateFileW(lockFileName().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL,
                     kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The lock covers the file's first byte, which need not exist.
LockOutcome lockWith(intptr_t handle, DWORD flags) {
  OVERLAPPED start{};
  if (LockFileEx(handleOf(handle), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &start)) {
    return {LockOutcome::Kind::taken};
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    return {LockOutcome::Kind::busy};
  }
  return {LockOutcome::Kind::failed, error};
}

bool isAbsentName(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// See the top of this file.
extern const bool kKeepsLockFileWhileWaiting = false;

// The directory grants this process the making of files in it. Asked of the
// system with the right itself (FILE_ADD_FILE), as an open of the directory:
// a read-only attribute of a directory forbids nothing.
bool mayWriteCurrentDirectory() {
  HANDLE directory = CreateFileW(L".", FILE_ADD_FILE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != ERROR_ACCESS_DENIED && error != ERROR_WRITE_PROTECT;
  }
  CloseHandle(directory);
  return true;
}

// Windows names no holder of a lock.
int64_t lockHolder(intptr_t, const File::Identity&) {
  return -1;
}

LockFileOpen openLockFileOnce(const NameInfo& info) {
  LockFileOpen opened;
  HANDLE file = openName(info.kind == NameInfo::Kind::absent ? CREATE_NEW : OPEN_EXISTING);
  opened.created = file != INVALID_HANDLE_VALUE && info.kind == NameInfo::Kind::absent;
  if (file == INVALID_HANDLE_VALUE) {
    opened.error = GetLastError();
    // A new file refused where no file stands (a file pending deletion, the
    // other cause of the refusal, still has its name): the directory may
    // not be written. Wine grants FILE_ADD_FILE on any directory it may
    // open, and says so only here.
    if (opened.error == ERROR_ACCESS_DENIED && info.kind == NameInfo::Kind::absent &&
        GetFileAttributesW(lockFileName().c_str()) == INVALID_FILE_ATTRIBUTES &&
        isAbsentName(GetLastError())) {
      opened.unwritable = true;
      return opened;
    }
    // Made, or removed, by another run meanwhile; or pending deletion.
    opened.again = opened.error == ERROR_FILE_EXISTS || opened.error == ERROR_ALREADY_EXISTS ||
                   opened.error == ERROR_FILE_NOT_FOUND || opened.error == ERROR_ACCESS_DENIED ||
                   opened.error == ERROR_DELETE_PENDING;
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION st;
  if (!GetFileInformationByHandle(file, &st)) {
    opened.error = GetLastError();
    CloseHandle(file);
    return opened;
  }
  // A Unix symbolic link under Wine shows no reparse point, only its
  // target's own name.
  const bool link = (st.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                    !carriesName(file, kLockFileName);
  const bool directory = (st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (link || directory || GetFileType(file) != FILE_TYPE_DISK) {
    // It was replaced after it was looked at, or it is a link that Wine
    // showed as its target.
    CloseHandle(file);
    opened.foreignKind = link        ? NameInfo::Kind::symbolicLink
                         : directory ? NameInfo::Kind::directory
                                     : NameInfo::Kind::other;
    opened.error = ERROR_ACCESS_DENIED;
    return opened;
  }
  opened.handle = reinterpret_cast<intptr_t>(file);
  return opened;
}

void pauseBeforeAnotherOpen() {
  Sleep(kOpenRetryMilliseconds);
}

LockOutcome tryLock(intptr_t handle) {
  return lockWith(handle, LOCKFILE_FAIL_IMMEDIATELY);
}

// Not used while no lock file is kept open for a wait; no Ctrl-C could end
// it.
LockOutcome waitForLock(intptr_t handle) {
  return lockWith(handle, 0);
}

void beginLockWait() {}
void endLockWait() {}

// A file pending deletion has a name that no longer opens: it is not named.
bool leadsToLockFile(intptr_t handle) {
  HANDLE named =
      CreateFileW(lockFileName().c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = identityOfHandle(named).sameFileAs(identityOfHandle(handleOf(handle)));
  CloseHandle(named);
  return same;
}

// Empty, and the user's own or this run's: a file with data, or another
// user's, is not one a run left, and stays.
bool isRemovableLockFile(intptr_t handle, bool created) {
  LARGE_INTEGER size;
  return GetFileSizeEx(handleOf(handle), &size) && size.QuadPart == 0 &&
         (created || ownedByUser(handleOf(handle)));
}

// Through the handle that was locked and looked at, never by name.
void removeLockFile(intptr_t handle) {
  FILE_DISPOSITION_INFO gone{TRUE};
  SetFileInformationByHandle(handleOf(handle), FileDispositionInfo, &gone, sizeof gone);
}

File::Identity identityOfLock(intptr_t handle) {
  return identityOfHandle(handleOf(handle));
}

// Windows lets go of a lock left at close only when it gets round to it.
void closeLock(intptr_t handle, bool held) {
  if (held) {
    OVERLAPPED start{};
    UnlockFileEx(handleOf(handle), 0, 1, 0, &start);
  }
  CloseHandle(handleOf(handle));
}

}  // namespace kestrel::platform
