// Helpers shared by the fuzz targets: a scratch directory, files, and a way
// to run code that ends the process (an abort or a run-time stop) without
// ending the fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/work_buffers.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"

namespace kestrel::fuzz {

// Each target defines this: runs one input and checks what the code under
// test makes of it. Code under test that ends the fuzzer's own process (an
// abort or a run-time stop that was not expected) fails the input.
void testInput(const uint8_t* data, size_t size);

// The fuzzer's own directory under $TMPDIR (or /tmp), made on first use and
// removed when the fuzzer exits normally.
const std::string& scratchDirectory();
// A name in the scratch directory.
std::string scratchFile(std::string_view name);

void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Removes every file of `directory` (not the directory itself).
void emptyDirectory(const std::string& directory);
// Names in `directory` that begin with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& directory, std::string_view prefix);

// Work buffers of exactly their size, allocated once: the sanitizers see
// every byte read or written past their end.
const WorkBuffers& workBuffers();

// Runs `body` in a child process, in `directory` when one is given, with its
// standard output (the console) going to /dev/null, and returns the child's
// exit code, or kReturned when `body` returned instead of ending the process.
// A child killed by a signal or stopped by a sanitizer fails the input.
//
// The child is forked from a small process started before fuzzing begins
// (forking the fuzzer itself costs milliseconds), which runs testInput again
// on the same input up to this call. Its coverage is merged into the
// fuzzer's, so that inputs that end the process still guide the fuzzer.
// REQUIRES: at most one call per input, and testInput deterministic up to it.
inline constexpr int kReturned = -1;
int runInChild(const std::function<void()>& body, const std::string& directory = {});

// Runs `call` as the model expects it to end. With an expected exit code
// (not 0) it runs in a child, which must end with that code, and the result
// is false; otherwise it runs here and the result is true, so that the caller
// then compares what it did with the model's.
bool runAsExpected(int expectedCode, const std::function<void()>& call);

// Reports a broken property of the input being run and crashes, so that the
// fuzzer keeps the input. Never returns.
[[noreturn]] void failInput(const std::string& what);

// What the input being run is, in a line that a failure report shows.
void describeInput(std::string text);

// Checks a property; fails the input with `what` when it does not hold.
inline void check(bool condition, const std::string& what) {
  if (!condition) failInput(what);
}

// One line with every field, for comparing results and reporting them.
std::string describe(const RecordFormat& format);
// Slots 1 to segmentCount and all eight numeric flags.
std::string describe(const KeySegmentTable& keys);

// Bytes as printable text with \xNN escapes, for failure reports.
std::string printable(std::string_view bytes, size_t limit = 200);

}  // namespace kestrel::fuzz
