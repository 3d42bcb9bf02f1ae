// What the Windows file twins (files_win32.cpp, file_names_win32.cpp,
// file_security_win32.cpp, map_guard_win32.cpp) give each other and the
// other Windows twins (platform-internal).
#pragma once

#include <windows.h>

#include <string>

#include "platform/errors_internal.h"
#include "platform/files.h"

namespace kestrel::platform {

// Every file Kestrel opens lets others read, write and delete it while it is
// open, as a POSIX file descriptor does:
// - The destination may be an input, still open for reading when the
//   destination is probed with an open for reading and writing; without
//   FILE_SHARE_WRITE on the input that probe would fail, and a file could
//   never be sorted in place.
// - Every end of the process removes the run's files while they may still
//   be open (removeRegisteredFiles); without FILE_SHARE_DELETE on its own
//   handles that removal would fail.
// - A change of an input by another program is what FileStamp and the
//   identity checks already look for; a mapped input cannot be cut at all
//   (Windows refuses with ERROR_USER_MAPPED_FILE).
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE handleOf(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The failure of `operation` with the calling thread's last error.
inline IoResult lastFailure(Operation operation) {
  return systemFailure(GetLastError(), operation);
}

// --- Names (file_names_win32.cpp) ----------------------------------------

// The identity of an open handle, by volume and file index, never by name:
// two names of one file (hard links, "C:\x" and "\\?\C:\x", a short 8.3
// name) are one file. `regular` is a disk file that is no directory. (ReFS
// has 128-bit file ids, of which this index holds the low half.) With
// `attributes`, the file's attributes too.
File::Identity identityOfHandle(HANDLE file, DWORD* attributes = nullptr);

// The absolute form of `name` (GetFullPathNameW, which looks at no file);
// `lastPart` gets the offset of its last component, or the length when the
// name ends in a separator. Empty when the name has none.
std::wstring fullName(const std::string& name, size_t* lastPart = nullptr);

// Opens `name` only to look at it: its attributes (and, with readControl,
// its owner), a directory too. With follow false a link is opened itself.
HANDLE openToLookAt(const std::wstring& name, bool follow, bool readControl = false);

// A symbolic link or a junction (a name surrogate), opened itself. Other
// reparse points (deduplicated or cloud files) are files like any other.
bool isLink(HANDLE file);

// --- Handles (files_win32.cpp) ---------------------------------------------

// The file open as `file` has `name`'s last part as its own name (without
// regard to case). Under Wine a Unix symbolic link is opened as its target,
// with no reparse point to show: the target's own name then differs. True
// when the system gives no name for the handle.
bool carriesName(HANDLE file, const std::string& name);

// --- Security (file_security_win32.cpp) ------------------------------------

// The security descriptor of a file made by createNew: a DACL that grants
// the user all access and no one else anything, protected, so that no ACE
// the directory passes on joins it. Null when the user's SID could not be
// read: no file is then made.
SECURITY_DESCRIPTOR* privateSecurity();

// The file is owned by the user (or the token's default owner).
bool ownedByUser(HANDLE file);

}  // namespace kestrel::platform
