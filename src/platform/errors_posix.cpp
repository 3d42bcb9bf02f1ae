#include "platform/errors_posix.h"
#include "platform/errors.h"

#include <cerrno>

namespace kestrel::platform {

const char* describeError(int error) {
  switch (error) {
    case kFileNotFound:
      return "file not found";
    case kPathNotFound:
      return "path not found";
    case kTooManyOpenFiles:
      return "too many open files";
    case kAccessDenied:
      return "file access denied";
    case kNotSameDevice:
      return "not the same device";
    case kFileExists:
      return "file exists";
    case kWriteFault:
      return "write fault";
    case kReadFault:
      return "read fault";
    case kDiskFull:
      return "disk full";
    case kOutOfMemory:
      return "out of memory";
    default:
      return "general failure";
  }
}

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
