// Linux errno values to Kestrel's error numbers.

#include "platform/errors_posix.h"

#include <cerrno>

#include "platform/errors.h"

namespace kestrel::platform {

int errorNumberFor(int posixError, Operation operation) {
  switch (posixError) {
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
      return operation == Operation::write ? kDiskFull : kGeneralFailure;
    case ENOMEM:
      return kOutOfMemory;
    default:
      if (operation == Operation::write) return kWriteFault;
      if (operation == Operation::read) return kReadFault;
      return kGeneralFailure;
  }
}

}  // namespace kestrel::platform
