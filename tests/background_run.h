// A kestrel process in the background, and the end of a child process, for
// the tests that signal or wait for a run (POSIX only).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrel::test {

// A kestrel process started in the background with `args` in directory
// `cwd`, its standard output and error in one file; as the user nobody
// (through setpriv) when `asNobody`. Every signal that interrupts a run
// (interrupt_test_support.h) has its default disposition, whatever this
// program was started with, but for the `ignoredSignals` (as `nohup` starts
// a program). A run still going at the
// end is killed.
struct BackgroundRun {
  pid_t pid = -1;
  int console = -1;

  BackgroundRun(const std::vector<std::string>& args, const std::string& cwd, bool asNobody = false,
                const std::vector<int>& ignoredSignals = {});
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Waits for the end of the run; its exit code (128 + the signal that ended it).
  int finish();
  // What the run has written so far.
  std::string output() const;
};

// Waits for the end of the child process `pid`; its exit code (128 + the
// signal that ended it).
int exitStatusOf(pid_t pid);

// The other side of a new pseudo-terminal of `columns` by `rows`, the
// terminal's own name in `terminalName`; -1 when none can be had.
int openPseudoTerminal(int columns, int rows, std::string& terminalName);

// What a writer writes into the FIFO `path` from the next time one opens it
// until it closes it. Gives up after 30 seconds without a byte, also when no
// writer comes at all: the open does not wait for one.
std::string readFifo(const std::string& path);

}  // namespace kestrel::test
