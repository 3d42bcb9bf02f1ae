// What a platform call was doing when it failed, and how a system's error
// number becomes one of Kestrel's (platform-internal). The operations and
// their names are the same on every system; only errorNumberFor is a twin's
// (errors_posix.cpp, errors_win32.cpp).
#pragma once

#include <cstdint>

#include "platform/errors.h"

namespace kestrel::platform {

// The operation of a failed call; its name is the IoResult's `operation`, as
// the run-time stop shows it ("disk full while writing $SortKey.3").
// Reading, writing, syncing and closing are of a file's data (their
// failures are read and write faults); the names of the others tell what
// they were doing.
enum class Operation : uint8_t {
  reading,
  writing,
  syncing,
  closing,
  opening,
  creating,
  seeking,  // "seeking in"
  deleting,
  renaming,
  locking,
  searching,  // a directory, for the names a wildcard matches
  readingSize,
  readingPermissions,
  settingOwner,
  settingPermissions,
};

// "reading", "writing", ..., "seeking in", "reading the size of", ...
const char* operationName(Operation operation);

// Kestrel's number for a system error that has none of its own: a read
// fault while reading, a write fault while writing, syncing or closing, a
// general failure otherwise.
int unmappedError(Operation operation);

// True for the operations whose failure is one of writing a file's data.
inline bool writesData(Operation operation) {
  return operation == Operation::writing || operation == Operation::syncing ||
         operation == Operation::closing;
}

// The system's error number (errno; GetLastError on Windows) as Kestrel's.
int errorNumberFor(uint32_t systemError, Operation operation);

inline IoResult success(uint64_t value = 0) {
  return IoResult{value, 0, ""};
}

// The failure of `operation` with Kestrel's error number `error` (a fault
// of the test seam, kDiskFull, kNoReader, kNotSupported, ...); `value` is
// what was done before it (the bytes written).
inline IoResult failure(int error, Operation operation, uint64_t value = 0) {
  return IoResult{value, error, operationName(operation)};
}

// The failure of `operation` with the system's error `systemError`.
inline IoResult systemFailure(uint32_t systemError, Operation operation, uint64_t value = 0) {
  return failure(errorNumberFor(systemError, operation), operation, value);
}

}  // namespace kestrel::platform
