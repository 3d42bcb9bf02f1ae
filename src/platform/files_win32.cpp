// Buffered files over Windows file handles. Every name goes through the
// wide API (wideName), so that any name Kestrel is given in UTF-8 reaches the
// file system whole.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <atomic>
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

// ReadFile and WriteFile take a 32-bit count.
constexpr size_t kLargestTransfer = size_t{1} << 30;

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
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The identity's `device` is the volume serial number with this bit set, so
// that a file on a volume whose serial number is 0 still exists(); a device
// (NUL, CON, a named pipe) has the next bit and a number of its name instead
// of a file index.
constexpr uint64_t kFileVolume = uint64_t{1} << 32;
constexpr uint64_t kDeviceVolume = uint64_t{2} << 32;

HANDLE handleOf(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

IoResult lastFailure(Operation operation) {
  return systemFailure(GetLastError(), operation);
}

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

namespace {

// --- Names ------------------------------------------------------------------

// The absolute form of `name` (GetFullPathNameW, which looks at no file);
// `lastPart` gets the offset of its last component, or the length when the
// name ends in a separator. Empty when the name has none.
std::wstring fullName(const std::string& name, size_t* lastPart = nullptr) {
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

// Opens `name` only to look at it: its attributes (and, with readControl,
// its owner), a directory too. With follow false a link is opened itself.
HANDLE openToLookAt(const std::wstring& name, bool follow, bool readControl = false) {
  return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES | (readControl ? READ_CONTROL : 0),
                     kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

// A name that leads nowhere, rather than a name that could not be looked at.
bool isAbsence(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH || error == ERROR_INVALID_DRIVE;
}

}  // namespace

File::Identity identityOfHandle(HANDLE file, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return {};
  if (attributes) *attributes = info.dwFileAttributes;
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {kFileVolume | info.dwVolumeSerialNumber,
          (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
          !directory && GetFileType(file) == FILE_TYPE_DISK};
}

namespace {

// A symbolic link or a junction (a name surrogate), opened itself. Other
// reparse points (deduplicated or cloud files) are files like any other.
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

// --- Security ---------------------------------------------------------------

// The SIDs a file of this process's making is owned by: the user's, or the
// token's default owner, which is the Administrators group for an elevated
// administrator.
struct ProcessSids {
  std::vector<uint8_t> user;   // TOKEN_USER
  std::vector<uint8_t> owner;  // TOKEN_OWNER
  PSID userSid() const {
    return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  }
  PSID ownerSid() const {
    return owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner;
  }
};

std::vector<uint8_t> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<uint8_t> data(size);
  if (size == 0 || !GetTokenInformation(token, kind, data.data(), size, &size)) return {};
  return data;
}

const ProcessSids& processSids() {
  static const ProcessSids sids = [] {
    ProcessSids read;
    HANDLE token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      read.user = tokenInformation(token, TokenUser);
      read.owner = tokenInformation(token, TokenOwner);
      CloseHandle(token);
    }
    return read;
  }();
  return sids;
}

bool ownedByUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const ProcessSids& sids = processSids();
  const bool owned = owner && ((sids.userSid() && EqualSid(owner, sids.userSid())) ||
                               (sids.ownerSid() && EqualSid(owner, sids.ownerSid())));
  LocalFree(descriptor);
  return owned;
}

// The security descriptor of a file made by createNew: a DACL that grants
// the user all access and no one else anything, protected, so that no ACE
// the directory passes on joins it. It is the file's from its creation on.
// (Wine keeps such a descriptor with the file, but grants access by the Unix
// mode bits it derives from it: 0750 under Wine 8, nothing for others.)
class PrivateSecurity {
 public:
  PrivateSecurity() {
    const PSID user = processSids().userSid();
    if (!user) return;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    ready_ = InitializeAcl(acl, DWORD(acl_.size()), ACL_REVISION) &&
             AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
             SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  // Null when the user's SID could not be read: no file is then made.
  SECURITY_DESCRIPTOR* descriptor() { return ready_ ? &descriptor_ : nullptr; }

 private:
  std::vector<uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  bool ready_ = false;
};

// A second handle of an open file (no name is looked up again, so no link
// put in its place meanwhile is touched) with the rights to change its
// security, with `owner` its owner too, and to read and write it. It takes
// the first handle's place: the rights of a handle are those it was opened
// with, so the file stays writable, and File::sync can flush it, whatever
// the DACL that it is then given allows.
// A second handle of an open file that may set its security; it replaces
// the first. DELETE, which the file's own DACL may no longer grant once the
// new one is set, keeps a staged file renamable by its handle.
HANDLE securityHandle(HANDLE file, bool owner) {
  return ReOpenFile(
      file,
      GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE | (owner ? WRITE_OWNER : 0),
      kShareAll, 0);
}

}  // namespace

// --- Maps -------------------------------------------------------------------
//
// A copy from a map reads memory that the file backs. Windows refuses to cut
// a file while a view of it is mapped (ERROR_USER_MAPPED_FILE), but the bytes
// can still fail to arrive: a network file whose server went away, a medium
// that was removed or has a bad sector. The access then raises
// EXCEPTION_IN_PAGE_ERROR, which ends the process unless handled. MinGW's
// GCC has no __try, and no C++ handler sees a structured exception; so the
// copy is one `rep movsb`, and a vectored exception handler, seeing an
// in-page error of a read from the source of the copy that the faulting
// thread has under way, at that very instruction, resumes the thread just
// after it. The instruction is restartable: RCX holds the bytes it has not
// copied yet, so the copy finds that it stopped short and reports failure,
// with every register as if it had ended there. (Processors with fast string
// moves, since Ivy Bridge, run it as a memcpy of their own.) An access violation there is
// taken the same way: it is how bytes of the map that went away arrive when
// a file system below Windows' own checks cuts the file (Wine does so for a
// file cut on the Linux side). Any other exception goes on to the handlers
// after this one.
#if defined(__x86_64__)
namespace {

struct ActiveCopy {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
};
thread_local ActiveCopy activeCopy;

LONG CALLBACK onUnreadableMap(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  // ExceptionInformation: 0 for a read, then the address.
  const bool unreadable = record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
                          record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
  if (!unreadable || record.NumberParameters < 2 || record.ExceptionInformation[0] != 0) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  ActiveCopy& copy = activeCopy;
  const auto* address = reinterpret_cast<const uint8_t*>(record.ExceptionInformation[1]);
  if (address < copy.start || address >= copy.end) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT& context = *exception->ContextRecord;
  const auto* instruction = reinterpret_cast<const uint8_t*>(context.Rip);
  if (instruction[0] != 0xF3 || instruction[1] != 0xA4) return EXCEPTION_CONTINUE_SEARCH;
  copy = ActiveCopy{};
  context.Rip += 2;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool mapGuardReady() {
  static const bool added = AddVectoredExceptionHandler(1, onUnreadableMap) != nullptr;
  return added;
}

// Copies n bytes from a map; false when the source could not be read.
bool guardedCopy(void* destination, const uint8_t* source, size_t n) {
  ActiveCopy& copy = activeCopy;
  copy = ActiveCopy{source, source + n};
  std::atomic_signal_fence(std::memory_order_seq_cst);
  void* to = destination;
  const void* from = source;
  size_t left = n;
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(left) : : "memory");
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy = ActiveCopy{};
  return left == 0;
}
#else
// Elsewhere no copy can be resumed safely: files are read, not mapped.
bool mapGuardReady() {
  return false;
}

bool guardedCopy(void* destination, const uint8_t* source, size_t n) {
  std::memcpy(destination, source, n);
  return true;
}
#endif

const uint8_t* mapRegion(intptr_t handle, size_t length) {
  // A read-only mapping cannot be longer than the file: one cut since its
  // size was taken is not mapped, and read instead.
  const uint64_t size = length;
  HANDLE mapping = CreateFileMappingW(handleOf(handle), nullptr, PAGE_READONLY, DWORD(size >> 32),
                                      DWORD(size), nullptr);
  if (mapping == nullptr) return nullptr;
  void* start = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
  CloseHandle(mapping);  // the view holds the mapping until it is unmapped
  return static_cast<const uint8_t*>(start);
}

void unmapRegion(const uint8_t* data, size_t) {
  UnmapViewOfFile(data);
}

IoResult File::openWith(const std::string& name, uint32_t access, uint32_t disposition,
                        uint32_t flags, bool regularOnly) {
  if (isOpen()) closeFile();
  const Operation operation =
      disposition == OPEN_EXISTING ? Operation::opening : Operation::creating;
  const bool madeNew = disposition == CREATE_NEW;
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
  if (madeNew) {
    static PrivateSecurity privateSecurity;
    security.lpSecurityDescriptor = privateSecurity.descriptor();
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

IoResult File::grantNewFilePermissions(const DirectoryHandle& directoryHandle) {
  // What a file made in the directory would get: the ACEs that the
  // directory passes on to files, or, when it passes on none, the token's
  // default DACL. The system works it out (CreatePrivateObjectSecurityEx,
  // as for a new file), and the DACL is set as it comes, its ACEs marked as
  // inherited: a later change of the directory's inheritable ACEs reaches
  // the file as it would reach any other there. Set through the kernel's own
  // call (SetKernelObjectSecurity): SetSecurityInfo would work the inherited
  // ACEs out again from the directory the file lies in now, the current
  // directory, not the destination's. The file keeps the owner and group it
  // was made with, the user's, as a file made there would have. (Wine has
  // no inheritance of ACEs: it keeps the DACL and derives the Unix mode bits
  // from it. Untried on Windows.)
  const std::wstring directory = wideName(directoryHandle.path());
  PSECURITY_DESCRIPTOR parent = nullptr;
  DWORD error = directory.empty() ? ERROR_PATH_NOT_FOUND
                                  : GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT,
                                                          DACL_SECURITY_INFORMATION, nullptr,
                                                          nullptr, nullptr, nullptr, &parent);
  if (error != ERROR_SUCCESS) return systemFailure(error, Operation::readingPermissions);
  HANDLE token = nullptr;
  PSECURITY_DESCRIPTOR made = nullptr;
  GENERIC_MAPPING fileRights{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  const bool worked = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                      CreatePrivateObjectSecurityEx(
                          parent, nullptr, &made, nullptr, FALSE,
                          SEF_DACL_AUTO_INHERIT | SEF_AVOID_OWNER_CHECK | SEF_AVOID_PRIVILEGE_CHECK,
                          token, &fileRights);
  error = worked ? ERROR_SUCCESS : GetLastError();
  if (token) CloseHandle(token);
  LocalFree(parent);
  if (!worked) return systemFailure(error, Operation::readingPermissions);
  HANDLE file = securityHandle(handleOf(handle_), false);
  const bool set = file != INVALID_HANDLE_VALUE &&
                   SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, made);
  error = set ? ERROR_SUCCESS : GetLastError();
  DestroyPrivateObjectSecurity(&made);
  if (file == INVALID_HANDLE_VALUE) return systemFailure(error, Operation::settingPermissions);
  CloseHandle(handleOf(handle_));
  handle_ = reinterpret_cast<intptr_t>(file);
  if (!set) return systemFailure(error, Operation::settingPermissions);
  return success();
}

IoResult DirectoryHandle::permissionsOf(const std::string& entry,
                                        FilePermissions& permissions) const {
  // The DACL as it is, inherited ACEs and protection included (the file it
  // goes to takes this one's name, in this directory, so what it inherits
  // holds there too), and the owner and group.
  const std::string model = pathOf(entry);
  if (inspectName(model).kind != NameInfo::Kind::regularFile) {
    return systemFailure(ERROR_ACCESS_DENIED, Operation::readingPermissions);
  }
  const std::wstring wide = wideName(model);
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  GetFileSecurityW(wide.c_str(), kWhat, nullptr, 0, &size);
  permissions.descriptor.assign(size, 0);
  if (size == 0 ||
      !GetFileSecurityW(wide.c_str(), kWhat, permissions.descriptor.data(), size, &size)) {
    return lastFailure(Operation::readingPermissions);
  }
  return success();
}

IoResult File::givePermissions(const FilePermissions& permissions) {
  // The owner and group where the user may give them: an owner other than
  // the user or a group of the user's takes SeRestorePrivilege, and without
  // it the file keeps the user's, as fchown's EPERM leaves it on POSIX.
  // Through a second handle of the open file, never by name. (Under Wine
  // only the DACL's effect on the Unix mode bits shows.)
  auto* descriptor = const_cast<uint8_t*>(permissions.descriptor.data());
  bool mayGiveOwner = true;
  HANDLE file = securityHandle(handleOf(handle_), true);
  if (file == INVALID_HANDLE_VALUE) {
    mayGiveOwner = false;
    file = securityHandle(handleOf(handle_), false);
  }
  if (file == INVALID_HANDLE_VALUE) return lastFailure(Operation::settingOwner);
  CloseHandle(handleOf(handle_));
  handle_ = reinterpret_cast<intptr_t>(file);
  if (mayGiveOwner &&
      !SetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                               descriptor)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_OWNER && error != ERROR_INVALID_PRIMARY_GROUP &&
        error != ERROR_ACCESS_DENIED && error != ERROR_PRIVILEGE_NOT_HELD) {
      return systemFailure(error, Operation::settingOwner);
    }
  }
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor)) {
    return lastFailure(Operation::settingPermissions);
  }
  return success();
}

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

// --- Directories held open, and files staged in them ------------------------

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
  // "dir\" names a directory, which no file can be.
  if (lastPart >= full.size()) return systemFailure(ERROR_ACCESS_DENIED, Operation::opening);
  if (isDeviceName(full)) {
    // "\\.\NUL", "\\.\pipe\name": looked at, and opened, by name alone.
    const size_t cut = full.find_last_of(L'\\');
    path_ = utf8Name(full.substr(0, cut).c_str());
    entry = utf8Name(full.substr(cut + 1).c_str());
    handle_ = 0;
    return success();
  }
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

IoResult File::makePrivate() {
  static PrivateSecurity privateSecurity;
  SECURITY_DESCRIPTOR* descriptor = privateSecurity.descriptor();
  if (!descriptor) return systemFailure(ERROR_ACCESS_DENIED, Operation::settingPermissions);
  HANDLE file = securityHandle(handleOf(handle_), false);
  if (file == INVALID_HANDLE_VALUE) return lastFailure(Operation::settingPermissions);
  CloseHandle(handleOf(handle_));
  handle_ = reinterpret_cast<intptr_t>(file);
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor)) {
    return lastFailure(Operation::settingPermissions);
  }
  return success();
}

// Windows makes no file without a name: the staged file is named from the
// start, private to the user.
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

IoResult File::renameIn(const DirectoryHandle& directory, const std::string&, const std::string& to,
                        Replace replace) {
  if (int e = fileFault(FileOperation::rename)) return failure(e, Operation::renaming);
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

void refuseUnnamedFilesForTesting(bool) {}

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
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD length = 0;
  for (;;) {
    length = GetFinalPathNameByHandleW(file, resolved.data(), DWORD(resolved.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length < resolved.size()) break;
    resolved.resize(length);
  }
  CloseHandle(file);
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

}  // namespace kestrel::platform
