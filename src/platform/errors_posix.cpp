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
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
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
