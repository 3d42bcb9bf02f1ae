// Linux errno values to Kestrel's error numbers.

#include <cerrno>

#include "platform/errors_internal.h"

namespace kestrel::platform {

int errorNumberFor(uint32_t systemError, Operation operation) {
  switch (int(systemError)) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case ELOOP:  // a symbolic link where none may be followed
      return kAccessDenied;
    case EXDEV:
      return kNotSameDevice;
    case EEXIST:
      return kFileExists;
    // No room for a new file (no block, no inode, the quota reached) is as
    // full a disk as a write that stores nothing.
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    case EFBIG:
      return writesData(operation) ? kDiskFull : kGeneralFailure;
    case ENOMEM:
      return kOutOfMemory;
    default:
      return unmappedError(operation);
  }
}

}  // namespace kestrel::platform
