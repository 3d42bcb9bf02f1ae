// The two roads out of a failed run: the numbered abort and the run-time stop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"

namespace kestrel {

using ErrorCode = uint8_t;

namespace error {
inline constexpr ErrorCode kUserInterrupted = 2;
inline constexpr ErrorCode kInsufficientMemory = 10;
inline constexpr ErrorCode kInsufficientFiles = 11;
inline constexpr ErrorCode kFileNotFound = 20;
inline constexpr ErrorCode kNoFilesForFilespec = 21;
inline constexpr ErrorCode kNoInputFiles = 22;
inline constexpr ErrorCode kTooManyInputFiles = 23;
inline constexpr ErrorCode kIllegalDbaseFile = 24;
// Kestrel's own: with a header row, an input's first record is not input
// file 1's.
inline constexpr ErrorCode kHeaderDiffers = 25;
inline constexpr ErrorCode kInvalidOutputFile = 30;
inline constexpr ErrorCode kInvalidFormat = 40;
inline constexpr ErrorCode kRecordTooLong = 41;
inline constexpr ErrorCode kInvalidKeyPosition = 51;
inline constexpr ErrorCode kInvalidKeyLength = 52;
inline constexpr ErrorCode kKeyBeyondRecord = 53;
}  // namespace error

// The message line of an abort; for codes 20 and 30 `name` is joined to the
// message's prefix. The joined line is cut to 255 characters.
std::string abortMessage(ErrorCode code, std::string_view name = {});

// Writes the abort block (a blank line, "Kestrel aborting...", the message,
// the help hint) and ends the process with exit code `code`.
[[noreturn]] void abortRun(ErrorCode code, std::string_view name = {});
// The abort block with a message line of Kestrel's own in place of the
// code's, ending the process with exit code `code`.
[[noreturn]] void abortRunSaying(ErrorCode code, std::string_view message);
// The abort block of an interrupt (code 2), ending the process with the
// interrupt's `exitStatus` (2, or 128 + the signal's number for a request to
// end). On a terminal a request to end is named in place of the break's
// message ("Interrupted by SIGTERM (a request to end)."); a pipe or a file
// gets the block of code 2 whatever the interrupt. With `keptFile`, a row
// after the message says that the sorted records are in it.
[[noreturn]] void abortInterrupted(int exitStatus, std::string_view keptFile = {});

// Writes "Runtime error N: <description>" and ends the process with exit code
// N, e.g. "Runtime error 101: disk full while writing $SortKey.3". Where the
// console cannot take the line, it goes to standard error.
[[noreturn]] void runtimeStop(int code, std::string_view description);

// The run-time stop 203 of memory that cannot be allocated, on whichever
// thread it could not: "Runtime error 203: out of memory".
[[noreturn]] void stopOutOfMemory();

// The end of every run but a run-time stop: the console's last rows are
// written out, and the process ends with `code`; a console that cannot take
// them makes it the run-time stop 29, however short the run.
[[noreturn]] void endRun(int code);

// What a failed file operation on `fileName` was: the error's short text,
// the operation and the name ("disk full while writing $SortKey.3").
std::string describeFileFailure(const platform::IoResult& result, std::string_view fileName);

// The run-time stop for a failed file operation on `fileName`, so described.
[[noreturn]] void fileStop(const platform::IoResult& result, std::string_view fileName);

// The value of a file operation, or the run-time stop when it failed.
inline uint64_t orStop(const platform::IoResult& result, std::string_view fileName) {
  if (!result.ok()) fileStop(result, fileName);
  return result.value;
}
inline uint64_t orStop(const platform::IoResult& result, const platform::File& file) {
  if (!result.ok()) fileStop(result, file.name());
  return result.value;
}

// The result of a creation, open or search that the caller reports as its
// own failure (code 20 or 30, say), after the run-time stop where it failed
// for want of memory (203, for the file's buffer), of file handles (4) or of
// room on the disk (101): that is no fault of the name.
inline const platform::IoResult& stopIfOutOfResources(const platform::IoResult& result,
                                                      std::string_view fileName) {
  if (result.error == platform::kOutOfMemory || result.error == platform::kTooManyOpenFiles ||
      result.error == platform::kDiskFull) {
    fileStop(result, fileName);
  }
  return result;
}

// Writes exactly n bytes or stops with 101 (a short write, a full disk).
void writeOrStop(platform::File& file, const void* data, size_t n);

}  // namespace kestrel
