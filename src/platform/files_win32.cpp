// Buffered files over Windows file handles: the opens, reads, writes and
// what a handle tells of its file. Every name goes through the wide API
// (wideName), so that any name Kestrel is given in UTF-8 reaches the file
// system whole. The names and renames are in file_names_win32.cpp, the
// DACLs in file_security_win32.cpp, the map's guard in map_guard_win32.cpp.

#include <windows.h>

#include <algorithm>

#include "platform/errors_internal.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/files_win32.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

// ReadFile and WriteFile take a 32-bit count.
constexpr size_t kLargestTransfer = size_t{1} << 30;

OVERLAPPED placeAt(uint64_t offset) {
  OVERLAPPED place{};
  place.Offset = DWORD(offset);
  place.OffsetHigh = DWORD(offset >> 32);
  return place;
}

}  // namespace

// Reads until n bytes or the end of the file. A regular file is read at
// `offset` (a 64-bit position in the OVERLAPPED of a synchronous handle),
// a pipe or a device in order.
IoResult readFully(intptr_t handle, bool seekable, uint64_t offset, uint8_t* destination,
                   size_t n) {
  const HANDLE file = handleOf(handle);
  size_t done = 0;
  while (done < n) {
    const auto ask = DWORD(std::min(n - done, kLargestTransfer));
    DWORD got = 0;
    OVERLAPPED place = placeAt(offset + done);
    if (!ReadFile(file, destination + done, ask, &got, seekable ? &place : nullptr)) {
      const DWORD error = GetLastError();
      // A read that starts at or past the end, and a pipe whose writer has
      // gone: the end of the file.
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      return systemFailure(error, Operation::reading);
    }
    if (got == 0) break;
    done += got;
  }
  return success(done);
}

// Writes all n bytes; a write that stores nothing counts as a full disk.
IoResult writeFully(intptr_t handle, bool seekable, uint64_t offset, const uint8_t* source,
                    size_t n) {
  const HANDLE file = handleOf(handle);
  size_t done = 0;
  while (done < n) {
    const auto ask = DWORD(std::min(n - done, kLargestTransfer));
    DWORD put = 0;
    OVERLAPPED place = placeAt(offset + done);
    if (!WriteFile(file, source + done, ask, &put, seekable ? &place : nullptr)) {
      return systemFailure(GetLastError(), Operation::writing, done);
    }
    if (put == 0) return failure(kDiskFull, Operation::writing, done);
    done += put;
  }
  return success(done);
}

IoResult File::openWith(const std::string& name, uint32_t access, uint32_t disposition,
                        uint32_t flags, bool regularOnly) {
  if (IoResult closed = closeIfOpen(); !closed.ok()) return closed;
  const Operation operation =
      disposition == OPEN_EXISTING ? Operation::opening : Operation::creating;
  const bool madeNew = disposition == CREATE_NEW;
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
  if (madeNew) {
    security.lpSecurityDescriptor = privateSecurity();
    if (!security.lpSecurityDescriptor) return systemFailure(ERROR_ACCESS_DENIED, operation);
  }
  const std::wstring wide = wideName(name);
  HANDLE file = CreateFileW(wide.c_str(), access, kShareAll, madeNew ? &security : nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Every instance of a named pipe is taken (see openForWriting).
    if (error == ERROR_PIPE_BUSY) return failure(kNoReader, operation);
    return systemFailure(error, operation);
  }
  // A file this open made new goes again when the open fails after all:
  // through its handle, so that only the file made here goes.
  auto abandon = [&](IoResult result) {
    if (madeNew) {
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
    }
    CloseHandle(file);
    return result;
  };
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
      return abandon(lastFailure(operation));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link where none may be followed, as ELOOP is on POSIX.
      if (isLink(file)) return abandon(systemFailure(ERROR_ACCESS_DENIED, operation));
      // Any other reparse point is opened again as the system serves it:
      // the file held open meanwhile is the only one the name may lead to.
      HANDLE served = CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (served == INVALID_HANDLE_VALUE) return abandon(lastFailure(operation));
      if (!identityOfHandle(served).sameFileAs(identityOfHandle(file))) {
        CloseHandle(served);
        return abandon(systemFailure(ERROR_ACCESS_DENIED, operation));
      }
      CloseHandle(file);
      file = served;
    }
  }
  const bool regular = identityOfHandle(file).regular;
  if (regularOnly && !regular) return abandon(systemFailure(ERROR_ACCESS_DENIED, operation));
  if (!adopt(reinterpret_cast<intptr_t>(file), regular, name)) {
    return abandon(failure(kOutOfMemory, operation));
  }
  return success();
}

IoResult File::openExisting(const std::string& name, Access access, Links links) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  // A directory is no file for CreateFileW without FILE_FLAG_BACKUP_SEMANTICS:
  // ERROR_ACCESS_DENIED, as the header promises.
  const DWORD rights = GENERIC_READ | (access == Access::readWrite ? GENERIC_WRITE : 0);
  return openWith(name, rights, OPEN_EXISTING,
                  links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0, true);
}

IoResult File::create(const std::string& name) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  return openWith(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0, false);
}

IoResult File::createNew(const std::string& name) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  // CREATE_NEW fails for every existing name, a link (a dangling one too)
  // included, so the file made is always a new one; FILE_FLAG_OPEN_REPARSE_POINT
  // keeps even the system from following one. DELETE lets a failed open
  // remove the file by its handle.
  return openWith(name, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW,
                  FILE_FLAG_OPEN_REPARSE_POINT, false);
}

IoResult File::openForWriting(const std::string& name) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  // A device (NUL, CON, COM1) or a named pipe ("\\.\pipe\name"). No open on
  // Windows waits for a reader: a pipe with no server fails with
  // ERROR_FILE_NOT_FOUND, and a pipe whose every instance is taken with
  // ERROR_PIPE_BUSY, which is reported as kNoReader: the caller tries again
  // until an instance is free, and Ctrl-C ends the wait, which
  // WaitNamedPipe would not let it do.
  return openWith(name, GENERIC_WRITE, OPEN_EXISTING, 0, false);
}

IoResult File::openForWritingIn(const DirectoryHandle& directory, const std::string& entry,
                                const std::string& shownAs) {
  IoResult opened = openForWriting(directory.pathOf(entry));
  if (opened.ok() && seekable_) {
    static_cast<void>(closeFile());
    return systemFailure(ERROR_ACCESS_DENIED, Operation::opening);
  }
  // Messages name the file as the user did ("con", not "\\.\con").
  if (opened.ok()) name_ = shownAs;
  return opened;
}

IoResult File::openExistingIn(const DirectoryHandle& directory, const std::string& entry,
                              const std::string& shownAs) {
  IoResult opened = openExisting(directory.pathOf(entry), Access::readWrite, Links::refuse);
  if (opened.ok()) name_ = shownAs;
  return opened;
}

IoResult File::openStandardStream(int stream, const std::string& shownAs) {
  if (int e = fileFault(FileOperation::open)) return failure(e, Operation::opening);
  if (IoResult closed = closeIfOpen(); !closed.ok()) return closed;
  // A second handle of the one open file: output is written at its file
  // pointer; input that is a file at its start is read at positions.
  HANDLE process = GetCurrentProcess();
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(process, GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE),
                       process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return lastFailure(Operation::opening);
  }
  LARGE_INTEGER here{};
  const bool atStart = stream == 0 && GetFileType(copy) == FILE_TYPE_DISK &&
                       SetFilePointerEx(copy, LARGE_INTEGER{}, &here, FILE_CURRENT) &&
                       here.QuadPart == 0;
  if (!adopt(reinterpret_cast<intptr_t>(copy), atStart, shownAs)) {
    CloseHandle(copy);
    return failure(kOutOfMemory, Operation::opening);
  }
  return success();
}

IoResult File::readWhenReady(void* destination, size_t n, int, bool& ready) {
  if (int e = fileFault(FileOperation::read)) return failure(e, Operation::reading);
  ready = true;
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), destination, DWORD(std::min(n, kLargestTransfer)), &got,
                nullptr)) {
    const DWORD error = GetLastError();
    // A pipe whose writer has gone: the end.
    if (error != ERROR_HANDLE_EOF && error != ERROR_BROKEN_PIPE) {
      return systemFailure(error, Operation::reading);
    }
  }
  position_ += got;
  return success(got);
}

bool File::isTerminal(bool) const {
  DWORD mode = 0;
  return isOpen() && GetConsoleMode(handleOf(handle_), &mode) != 0;
}

IoResult sizeOfHandle(intptr_t handle, bool seekable) {
  // A device or a pipe has no size: 0, as its fstat says on POSIX.
  if (!seekable) return success(0);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handleOf(handle), &size)) {
    return lastFailure(Operation::readingSize);
  }
  return success(uint64_t(size.QuadPart));
}

bool File::skipAccessTimeUpdates() {
  if (!isOpen() || !seekable_) return false;
  // A last access time of 0xFFFFFFFF:0xFFFFFFFF stops the updates by later
  // reads through this handle; it takes FILE_WRITE_ATTRIBUTES, which only a
  // handle open for writing has. A file open for reading gets a second handle
  // of the same open file with that right too (ReOpenFile: no name looked up
  // again), which takes the first one's place; the reads give their offset,
  // so no file pointer is lost. Fails for a file whose attributes the user
  // may not write. (NTFS has not updated access times by default since
  // Windows Vista; under Wine the call is accepted, and Linux keeps the
  // mount's own rules.)
  FILETIME keep{0xFFFFFFFF, 0xFFFFFFFF};
  HANDLE file = handleOf(handle_);
  if (SetFileTime(file, nullptr, &keep, nullptr)) return true;
  HANDLE reopened = ReOpenFile(file, GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShareAll, 0);
  if (reopened == INVALID_HANDLE_VALUE) return false;
  if (!SetFileTime(reopened, nullptr, &keep, nullptr)) {
    CloseHandle(reopened);
    return false;
  }
  CloseHandle(file);
  handle_ = reinterpret_cast<intptr_t>(reopened);
  return true;
}

namespace {

// A time of the file system (100 ns steps since 1601-01-01, 11644473600 s
// before 1970) in nanoseconds since the epoch.
int64_t nanosecondsOf(const LARGE_INTEGER& time) {
  return (time.QuadPart - 116444736000000000) * 100;
}

}  // namespace

IoResult stampOfHandle(intptr_t handle, FileStamp& stamp) {
  LARGE_INTEGER size;
  FILE_BASIC_INFO times;
  if (!GetFileSizeEx(handleOf(handle), &size) ||
      !GetFileInformationByHandleEx(handleOf(handle), FileBasicInfo, &times, sizeof times)) {
    return lastFailure(Operation::readingSize);
  }
  stamp.size = uint64_t(size.QuadPart);
  stamp.modified = nanosecondsOf(times.LastWriteTime);
  // ChangeTime is set by the file system at every change of the data or of
  // the file's metadata (attributes, security, links), and no call of the
  // Win32 API sets it back. A file system that keeps none (FAT) gives 0 or
  // the last write time, which tells no more than `modified` does.
  stamp.changed = times.ChangeTime.QuadPart == 0 ? 0 : nanosecondsOf(times.ChangeTime);
  return success();
}

// Windows starts no write of a part of a file on its own: FlushFileBuffers,
// the sync, writes all of it.
void startWritebackOf(intptr_t, uint64_t, uint64_t) {}

IoResult syncHandle(intptr_t handle, bool seekable) {
  // Not for a pipe, where FlushFileBuffers waits for the reader.
  if (!seekable || FlushFileBuffers(handleOf(handle))) return success();
  DWORD error = GetLastError();
  // FlushFileBuffers takes a handle open for writing, and flushes the file,
  // not the handle: a file open for reading is flushed through a second
  // handle of it.
  if (error == ERROR_ACCESS_DENIED) {
    HANDLE writable = ReOpenFile(handleOf(handle), GENERIC_WRITE, kShareAll, 0);
    if (writable != INVALID_HANDLE_VALUE) {
      const bool flushed = FlushFileBuffers(writable);
      error = flushed ? ERROR_SUCCESS : GetLastError();
      CloseHandle(writable);
      if (flushed) return success();
    } else {
      error = GetLastError();
    }
  }
  return systemFailure(error, Operation::syncing);
}

IoResult closeHandle(intptr_t handle) {
  if (!CloseHandle(handleOf(handle))) return lastFailure(Operation::closing);
  return success();
}

File::Identity File::identity() const {
  if (!isOpen()) return {};
  return identityOfHandle(handleOf(handle_));
}

IoResult File::createUnnamedIn(const DirectoryHandle&, const std::string&) {
  if (int e = fileFault(FileOperation::create)) return failure(e, Operation::creating);
  return failure(kNotSupported, Operation::creating);
}

IoResult File::createNewIn(const DirectoryHandle& directory, const std::string& name) {
  return createNew(directory.pathOf(name));
}

IoResult File::linkInto(const DirectoryHandle&, const std::string&) {
  if (int e = fileFault(FileOperation::rename)) return failure(e, Operation::renaming);
  return failure(kNotSupported, Operation::renaming);
}

IoResult File::linkCount() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(handle_), &info)) {
    return lastFailure(Operation::readingSize);
  }
  return success(info.nNumberOfLinks);
}

void refuseUnnamedFilesForTesting(bool) {}

namespace {

// The last part of a name with either separator.
std::wstring lastPartOf(const std::wstring& name) {
  const size_t cut = name.find_last_of(L"\\/:");
  return cut == std::wstring::npos ? name : name.substr(cut + 1);
}

}  // namespace

bool carriesName(HANDLE file, const std::string& name) {
  std::wstring own(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file, own.data(), DWORD(own.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (length == 0) return true;
    if (length < own.size()) {
      own.resize(length);
      break;
    }
    own.resize(length);
  }
  const std::wstring mine = lastPartOf(own);
  const std::wstring given = lastPartOf(wideName(name));
  return CompareStringOrdinal(mine.c_str(), int(mine.size()), given.c_str(), int(given.size()),
                              TRUE) == CSTR_EQUAL;
}

// Looked at and removed through one handle that follows no reparse point.
IoResult removeLeftover(const std::string& name, NameInfo& info, bool& leftAlone) {
  leftAlone = false;
  if (int e = fileFault(FileOperation::remove)) return failure(e, Operation::deleting);
  HANDLE file = CreateFileW(wideName(name).c_str(), DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                            kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastFailure(Operation::deleting);
  DWORD attributes = 0;
  const File::Identity identity = identityOfHandle(file, &attributes);
  NameInfo found = info;
  found.identity = identity;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !carriesName(file, name)) {
    found.kind = NameInfo::Kind::symbolicLink;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    found.kind = NameInfo::Kind::directory;
  } else if (!identity.regular) {
    found.kind = NameInfo::Kind::other;
  } else {
    found.kind = NameInfo::Kind::regularFile;
    found.ownedByUser = ownedByUser(file);
  }
  if (found.kind != NameInfo::Kind::regularFile || !found.ownedByUser ||
      !identity.sameFileAs(info.identity)) {
    CloseHandle(file);
    info = found;
    leftAlone = true;
    return failure(kAccessDenied, Operation::deleting);
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  const bool removed = SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
  const IoResult result = removed ? success() : lastFailure(Operation::deleting);
  CloseHandle(file);
  return result;
}

}  // namespace kestrel::platform
