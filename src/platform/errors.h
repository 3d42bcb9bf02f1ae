// Error numbers reported by the platform layer. They are the numbers of the
// DOS file services, so that batch jobs testing exit codes keep working.
#pragma once

#include <cstdint>

namespace kestrel::platform {

inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kNotSameDevice = 17;
inline constexpr int kFileExists = 80;
inline constexpr int kWriteFault = 29;
inline constexpr int kReadFault = 30;
inline constexpr int kGeneralFailure = 31;
inline constexpr int kDiskFull = 101;  // a write stored fewer bytes than asked
inline constexpr int kOutOfMemory = 203;
// Not a number of the DOS file services, and never an exit code: a FIFO opened
// for writing that no process reads yet. The open may be tried again.
inline constexpr int kNoReader = 1000;
// Not a number of the DOS file services, and never an exit code: the system or
// the file system cannot do what was asked; the caller takes another road.
inline constexpr int kNotSupported = 1001;

// The result of a platform operation: a value (a byte count, a size) or an
// error number with the operation that failed ("reading", "creating", ...).
struct [[nodiscard]] IoResult {
  uint64_t value = 0;
  int error = 0;
  const char* operation = "";

  bool ok() const { return error == 0; }
};

// Short text for an error number, as shown in the run-time error line.
const char* describeError(int error);

}  // namespace kestrel::platform
