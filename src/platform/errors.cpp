// The texts of Kestrel's error numbers, the same on every system.

#include "platform/errors.h"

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

}  // namespace kestrel::platform
