// Runs the program's own driver in a forked child, as `kestrel args...` in a
// directory, with file faults or actions armed at chosen file operations:
// the way to make a failure or an interrupt come at exactly one moment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_faults.h"

namespace kestrel::test {

struct Fault {
  platform::FileOperation operation;
  uint64_t occurrence;
  int error;
  void (*action)() = nullptr;  // run before the call, in place of a failure
};

using Counts = std::array<uint64_t, platform::kFileOperationKinds>;

struct ChildRun {
  int exitCode = -1;
  std::string console;  // standard output and error together
  Counts counts{};      // the file operations of each kind, at the end
};

// The child has two key buffers, the default dispositions of SIGINT, SIGTERM
// and SIGHUP whatever the test program was started with, and `faults` armed.
// With `mapsRefused` no input is mapped: the final merge reads and writes
// its records one by one instead of copying them in chunks.
ChildRun runInChild(const std::string& directory, const std::vector<std::string>& args,
                    const std::vector<Fault>& faults, bool mapsRefused = false);

// The same run with a pseudo-terminal of 80 by 25 as the child's console
// and controlling terminal, TERM=xterm: `run.console` is what the terminal
// received (every "\n" as "\r\n", and the echo of the keys typed). False
// when there is no pseudo-terminal to be had.
bool runOnTerminalInChild(const std::string& directory, const std::vector<std::string>& args,
                          const std::vector<Fault>& faults, ChildRun& run);
// In an action of a run on a terminal: types `key` at the terminal (\x03 is
// Ctrl-C, which the terminal echoes as "^C" and signals) and waits for the
// signal it makes, at most ten seconds (a loaded machine may pass the key
// on late; the wait ends as soon as the signal is in).
void typeAtTerminal(char key);

}  // namespace kestrel::test
