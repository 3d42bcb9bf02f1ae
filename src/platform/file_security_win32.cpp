// The security of files on Windows: who owns a file, the private DACL of a
// file made new, and the permissions one file passes on to another.

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <vector>

#include "platform/errors_internal.h"
#include "platform/files.h"
#include "platform/files_win32.h"
#include "platform/wide_names_win32.h"

namespace kestrel::platform {

namespace {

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

// The private security descriptor (privateSecurity). It is the file's from
// its creation on. (Wine keeps such a descriptor with the file, but grants
// access by the Unix mode bits it derives from it: 0750 under Wine 8,
// nothing for others.)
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
// the DACL that it is then given allows. DELETE, which the file's own DACL
// may no longer grant once the new one is set, keeps a staged file
// renamable by its handle.
HANDLE securityHandle(HANDLE file, bool owner) {
  return ReOpenFile(
      file,
      GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE | (owner ? WRITE_OWNER : 0),
      kShareAll, 0);
}

}  // namespace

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

SECURITY_DESCRIPTOR* privateSecurity() {
  static PrivateSecurity security;
  return security.descriptor();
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

IoResult File::readPermissions(FilePermissions& permissions) {
  // The DACL as it is, inherited ACEs and protection included (the file it
  // goes to takes this one's name, in this directory, so what it inherits
  // holds there too), and the owner and group, through the open handle
  // (GENERIC_READ includes READ_CONTROL).
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  GetKernelObjectSecurity(handleOf(handle_), kWhat, nullptr, 0, &size);
  permissions.descriptor.assign(size, 0);
  if (size == 0 || !GetKernelObjectSecurity(handleOf(handle_), kWhat, permissions.descriptor.data(),
                                            size, &size)) {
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

IoResult File::makePrivate() {
  SECURITY_DESCRIPTOR* descriptor = privateSecurity();
  if (!descriptor) return systemFailure(ERROR_ACCESS_DENIED, Operation::settingPermissions);
  // The user's own again, where an owner was given to it: an owner may
  // change any DACL.
  bool mayGiveOwner = true;
  HANDLE file = securityHandle(handleOf(handle_), true);
  if (file == INVALID_HANDLE_VALUE) {
    mayGiveOwner = false;
    file = securityHandle(handleOf(handle_), false);
  }
  if (file == INVALID_HANDLE_VALUE) return lastFailure(Operation::settingPermissions);
  CloseHandle(handleOf(handle_));
  handle_ = reinterpret_cast<intptr_t>(file);
  SECURITY_DESCRIPTOR mine{};
  if (mayGiveOwner && InitializeSecurityDescriptor(&mine, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorOwner(&mine, processSids().userSid(), FALSE)) {
    SetKernelObjectSecurity(file, OWNER_SECURITY_INFORMATION, &mine);
  }
  if (!SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor)) {
    return lastFailure(Operation::settingPermissions);
  }
  return success();
}

// Windows makes no file without a name: the staged file is named from the
// start, private to the user.

}  // namespace kestrel::platform
