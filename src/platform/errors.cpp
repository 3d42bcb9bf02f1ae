// The texts of Kestrel's error numbers and of the failing operations, the
// same on every system.

#include "platform/errors.h"

#include "platform/errors_internal.h"

namespace kestrel::platform {

// Kestrel's own error numbers and operations become fixed texts here, and a system error without a
// mapping gets a number by the kind of operation that failed. The texts are string literals, so
// callers may keep the pointers and never free them.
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
    // Takes kGeneralFailure, and also numbers without a text of their own, such as kNoReader and
    // kNotSupported.
    default:
      return "general failure";
  }
}

// failure() stores this pointer in IoResult::operation without copying the text, so each result
// must outlive the call.
const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::reading:
      return "reading";
    case Operation::writing:
      return "writing";
    case Operation::syncing:
      return "syncing";
    case Operation::closing:
      return "closing";
    case Operation::opening:
      return "opening";
    case Operation::creating:
      return "creating";
    case Operation::seeking:
      return "seeking in";
    case Operation::deleting:
      return "deleting";
    case Operation::renaming:
      return "renaming";
    case Operation::locking:
      return "locking";
    case Operation::searching:
      return "searching";
    case Operation::readingSize:
      return "reading the size of";
    case Operation::readingPermissions:
      return "reading the permissions of";
    case Operation::settingOwner:
      return "setting the owner of";
    case Operation::settingPermissions:
      return "setting the permissions of";
  }
  // Reached only by a value that is no enumerator; the switch has no default.
  return "";
}

// On Linux EIO has no case in errorNumberFor, so it becomes 29 from closing, 30 from reading and
// 31 from opening.
int unmappedError(Operation operation) {
  if (writesData(operation)) return kWriteFault;
  if (operation == Operation::reading) return kReadFault;
  return kGeneralFailure;
}

}  // namespace kestrel::platform
