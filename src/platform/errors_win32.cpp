// Windows error codes to Kestrel's error numbers. Most of them are the DOS
// numbers already (2, 3, 4, 5, 17, 29, 30, 31, 80), and pass as they are;
// the codes only Windows has go to the DOS number nearest in meaning.

#include <windows.h>

#include "platform/errors_internal.h"

namespace kestrel::platform {

int errorNumberFor(uint32_t systemError, Operation operation) {
  switch (systemError) {
    case ERROR_FILE_NOT_FOUND:
      return kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
      return kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANT_ACCESS_FILE:
      return kAccessDenied;
    case ERROR_NOT_SAME_DEVICE:
      return kNotSameDevice;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kFileExists;
    // No room for a new file is as full a disk as a write that stores
    // nothing.
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return kDiskFull;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kOutOfMemory;
    case ERROR_WRITE_FAULT:
      return kWriteFault;
    case ERROR_READ_FAULT:
      return kReadFault;
    default:
      return unmappedError(operation);
  }
}

}  // namespace kestrel::platform
