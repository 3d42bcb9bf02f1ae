// Names on Windows: what a name is and leads to, the identity of a file,
// directories held open, renames, and the removal of a name.

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/errors_internal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/files_win32.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

// The identity's `device` is the volume serial number with this bit set, so
// that a file on a volume whose serial number is 0 still exists(); a device
// (NUL, CON, a named pipe) has the next bit and a number of its name instead
// of a file index.
constexpr uint64_t kFileVolume = uint64_t{1} << 32;
constexpr uint64_t kDeviceVolume = uint64_t{2} << 32;

// A name of the device namespace: a DOS device ("NUL", "CON", "COM1",
// which GetFullPathNameW turns into "\\.\NUL"), "\\.\PhysicalDrive0", or a
// named pipe ("\\.\pipe\name"). Such names are never opened to be looked
// at: opening a pipe takes one of its instances from whoever waits there.
// ("\\.\C:\dir\file" is a file.)
bool isDeviceName(const std::wstring& full) {
  if (full.size() < 5 || full.compare(0, 4, L"\\\\.\\") != 0) return false;
  const std::wstring rest = full.substr(4);
  return rest.find(L'\\') == std::wstring::npos || _wcsnicmp(rest.c_str(), L"pipe\\", 5) == 0;
}

// A device's identity: its own number, from its name without regard to
// case (FNV-1a), so that two names of one device are the same file.
File::Identity deviceIdentity(const std::wstring& full) {
  uint64_t hash = 14695981039346656037u;
  for (wchar_t c : full) {
    if (c >= L'a' && c <= L'z') c = wchar_t(c - L'a' + L'A');
    hash = (hash ^ uint64_t(c)) * 1099511628211u;
  }
  return {kDeviceVolume, hash | 1, false};
}

// A name that leads nowhere, rather than a name that could not be looked at.
bool isAbsence(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH || error == ERROR_INVALID_DRIVE;
}

}  // namespace

std::wstring fullName(const std::string& name, size_t* lastPart) {
  const std::wstring wide = wideName(name);
  if (wide.empty()) return {};
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    wchar_t* part = nullptr;
    const DWORD length = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), &part);
    if (length == 0) return {};
    if (length < full.size()) {
      if (lastPart) *lastPart = part ? size_t(part - full.data()) : length;
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

HANDLE openToLookAt(const std::wstring& name, bool follow, bool readControl) {
  return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | (readControl ? READ_CONTROL : 0),
                     kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

File::Identity identityOfHandle(HANDLE file, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return {};
  if (attributes) *attributes = info.dwFileAttributes;
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {kFileVolume | info.dwVolumeSerialNumber,
          (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
          !directory && GetFileType(file) == FILE_TYPE_DISK};
}

bool isLink(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  }
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

File::Identity identityOf(const std::string& name) {
  const std::wstring full = fullName(name);
  if (full.empty()) return {};
  if (isDeviceName(full)) return deviceIdentity(full);
  HANDLE file = openToLookAt(full, true);
  if (file == INVALID_HANDLE_VALUE) return {};
  const File::Identity identity = identityOfHandle(file);
  CloseHandle(file);
  return identity;
}

File::Identity standardOutputIdentity() {
  // Only a disk file has an identity that a name could share: a console,
  // NUL or a pipe on standard output is written through its own handle,
  // and a destination naming a device is written as a device.
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return {};
  if (GetFileType(output) != FILE_TYPE_DISK) return {};
  return identityOfHandle(output);
}

NameInfo inspectName(const std::string& name) {
  NameInfo info;
  const std::wstring full = fullName(name);
  if (full.empty()) return info;
  if (isDeviceName(full)) {
    info.kind = NameInfo::Kind::other;
    info.identity = deviceIdentity(full);
    return info;
  }
  // READ_CONTROL for the owner, which a file of another user may withhold:
  // it is then no file of the user's.
  bool withOwner = true;
  HANDLE file = openToLookAt(full, false, true);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    withOwner = false;
    file = openToLookAt(full, false);
  }
  if (file == INVALID_HANDLE_VALUE) {
    if (isAbsence(GetLastError())) return info;
    // There, but not to be opened even for its attributes (a file the
    // system holds, such as pagefile.sys): known by its attributes alone.
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return info;
    info.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? NameInfo::Kind::symbolicLink
                : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? NameInfo::Kind::directory
                                                            : NameInfo::Kind::regularFile;
    return info;
  }
  DWORD attributes = 0;
  info.identity = identityOfHandle(file, &attributes);
  if (isLink(file)) {
    info.kind = NameInfo::Kind::symbolicLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = NameInfo::Kind::directory;
  } else if (info.identity.regular) {
    info.kind = NameInfo::Kind::regularFile;
  } else {
    info.kind = NameInfo::Kind::other;
  }
  info.ownedByUser = withOwner && ownedByUser(file);
  CloseHandle(file);
  return info;
}

SystemName systemName(const std::string& name) {
  return wideName(name);
}

// A file that is still open (every handle of Kestrel's shares deleting)
// loses its name now, or, before Windows 10's POSIX deletion on NTFS, when
// the process ends and its handles close.
void removeIfItLeadsTo(const SystemName& name, const File::Identity& identity) {
  HANDLE found = openToLookAt(name, false);
  if (found == INVALID_HANDLE_VALUE) return;
  const bool ours = identityOfHandle(found).sameFileAs(identity);
  CloseHandle(found);
  if (ours) DeleteFileW(name.c_str());
}

IoResult deleteFile(const std::string& name) {
  if (int e = fileFault(FileOperation::remove)) return failure(e, Operation::deleting);
  if (!DeleteFileW(wideName(name).c_str())) return lastFailure(Operation::deleting);
  return success();
}

namespace {

// The path the system has now for the open file or directory, every link
// resolved; empty where it gives none.
std::string finalPathOf(HANDLE file) {
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD length = 0;
  for (;;) {
    length = GetFinalPathNameByHandleW(file, resolved.data(), DWORD(resolved.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length < resolved.size()) break;
    resolved.resize(length);
  }
  if (length == 0) return {};
  resolved.resize(length);
  // "\\?\C:\dir" is "C:\dir", "\\?\UNC\server\share" "\\server\share".
  if (resolved.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    resolved = L"\\\\" + resolved.substr(8);
  } else if (resolved.compare(0, 4, L"\\\\?\\") == 0) {
    resolved = resolved.substr(4);
  }
  return utf8Name(resolved.c_str());
}

}  // namespace

// --- Directories held open, and renames in them -----------------------------

DirectoryHandle::~DirectoryHandle() {
  close();
}

void DirectoryHandle::close() {
  // 0 stands for the device namespace, which has no handle.
  if (handle_ != -1 && handle_ != 0) CloseHandle(handleOf(handle_));
  handle_ = -1;
}

std::string DirectoryHandle::pathOf(const std::string& entry) const {
  const char last = path_.empty() ? '\\' : path_.back();
  return last == '\\' || last == '/' ? path_ + entry : path_ + "\\" + entry;
}

IoResult DirectoryHandle::openParentOf(const std::string& name, std::string& entry,
                                       bool& followedLink) {
  close();
  followedLink = false;
  size_t lastPart = 0;
  std::wstring full = fullName(name, &lastPart);
  if (full.empty()) return systemFailure(ERROR_INVALID_NAME, Operation::opening);
  // A device first: the system's full form of "NUL", "con" or "PRN:" is
  // "\\.\NUL", which has no file part.
  if (isDeviceName(full)) {
    // "\\.\NUL", "\\.\pipe\name": looked at, and opened, by name alone.
    const size_t cut = full.find_last_of(L'\\');
    path_ = utf8Name(full.substr(0, cut).c_str());
    entry = utf8Name(full.substr(cut + 1).c_str());
    handle_ = 0;
    return success();
  }
  // "dir\" names a directory, which no file can be.
  if (lastPart >= full.size()) return systemFailure(ERROR_ACCESS_DENIED, Operation::opening);
  // A link is followed to the file it leads to; one that leads nowhere is
  // kept, and the caller finds a link there. (No directory of Windows is
  // shared the way a sticky one is.)
  HANDLE self = openToLookAt(full, false);
  if (self != INVALID_HANDLE_VALUE) {
    followedLink = isLink(self);
    CloseHandle(self);
    const std::string resolved = followedLink ? resolvedPath(name) : std::string();
    if (!resolved.empty()) full = fullName(resolved, &lastPart);
    if (full.empty() || lastPart >= full.size()) {
      return systemFailure(ERROR_ACCESS_DENIED, Operation::opening);
    }
  }
  std::wstring directory = full.substr(0, lastPart);
  // "C:\dir\" becomes "C:\dir"; "C:\" stays a root.
  if (directory.size() > 3 && directory.back() == L'\\') directory.pop_back();
  HANDLE opened = openToLookAt(directory, true);
  if (opened == INVALID_HANDLE_VALUE) return lastFailure(Operation::opening);
  DWORD attributes = 0;
  identityOfHandle(opened, &attributes);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(opened);
    return systemFailure(ERROR_PATH_NOT_FOUND, Operation::opening);
  }
  handle_ = reinterpret_cast<intptr_t>(opened);
  path_ = utf8Name(directory.c_str());
  entry = utf8Name(full.substr(lastPart).c_str());
  return success();
}

NameInfo DirectoryHandle::inspect(const std::string& entry) const {
  return inspectName(pathOf(entry));
}

File::Identity DirectoryHandle::identity() const {
  // The device namespace (handle 0) has none; its names are devices.
  if (handle_ == -1 || handle_ == 0) return {};
  return identityOfHandle(handleOf(handle_));
}

bool DirectoryHandle::holdsPlantedFile(const std::string&) const {
  // No directory of Windows is shared the way a sticky one is: who may
  // replace a file there is the DACLs' to say.
  return false;
}

IoResult DirectoryHandle::removeEntry(const std::string& entry) const {
  return deleteFile(pathOf(entry));
}

void DirectoryHandle::followMove() {
  // The directory is held open sharing deletion (openToLookAt), so it may
  // have been moved meanwhile.
  if (handle_ == -1 || handle_ == 0) return;
  const std::string now = finalPathOf(handleOf(handle_));
  if (!now.empty()) path_ = now;
}

IoResult File::renameIn(const DirectoryHandle& directory, const std::string&, const std::string& to,
                        Replace replace) {
  if (int e = fileFault(FileOperation::rename)) return failure(e, Operation::renaming);
  // Windows trades no two names' files in one step.
  if (replace == Replace::exchange) return failure(kNotSupported, Operation::renaming);
  // Through the open file's handle: only this file can move, whatever has
  // its old name now. Without ReplaceIfExists the file system refuses a
  // taken name, whatever has it (a file, a directory, a link, a dangling
  // one), in the same step: ERROR_ALREADY_EXISTS, kFileExists. A
  // destination that another program holds open without FILE_SHARE_DELETE
  // cannot be replaced (kAccessDenied).
  const std::wstring target = fullName(directory.pathOf(to));
  if (target.empty()) return systemFailure(ERROR_INVALID_NAME, Operation::renaming);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace == Replace::yes;
  info->RootDirectory = nullptr;
  info->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  if (!SetFileInformationByHandle(handleOf(handle_), FileRenameInfo, info, DWORD(buffer.size()))) {
    return lastFailure(Operation::renaming);
  }
  return success();
}

bool isDirectory(const std::string& name) {
  const std::wstring full = fullName(name);
  if (full.empty() || isDeviceName(full)) return false;
  HANDLE file = openToLookAt(full, true);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD attributes = 0;
  const bool directory =
      identityOfHandle(file, &attributes).exists() && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(file);
  return directory;
}

std::string resolvedPath(const std::string& name) {
  const std::wstring full = fullName(name);
  if (full.empty()) return {};
  if (isDeviceName(full)) return utf8Name(full.c_str());
  HANDLE file = openToLookAt(full, true);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string resolved = finalPathOf(file);
  CloseHandle(file);
  return resolved;
}

}  // namespace kestrel::platform
