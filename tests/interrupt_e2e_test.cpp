// Interrupts of a whole run: Ctrl-C (SIGINT), SIGTERM and SIGHUP at chosen
// moments of the sort, made exact by the file services' fault seam (the
// signal is raised as a chosen file operation starts), and sent for real to
// the built binary while it sorts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "abort_test_support.h"
#include "background_run.h"
#include "console_capture.h"
#include "driver_child.h"
#include "interrupt_test_support.h"
#include "platform/errors.h"
#include "test_support.h"

namespace kestrel {
namespace {

using platform::FileOperation;
using test::Fault;
using test::Interrupt;
using test::kInterruptedBlock;
using test::kInterrupts;
using test::readFile;
using test::ScratchDir;
using test::writeFile;
using Names = std::vector<std::string>;

const std::string kOldDestination = "old\r\n";

// The signal the seam's action raises in the child.
int signalToRaise = 0;
// Set by the child once raiseSignal has run there.
std::atomic<bool> signalRaised{false};
// To the process, not the thread: an action may run on a thread of the
// sort's, which leaves the requests to end to the main thread.
void raiseSignal() {
  kill(getpid(), signalToRaise);
  signalRaised = true;
}
// On the main thread, once it has handed files over to another thread:
// waits (up to ten seconds) until that thread has raised the signal, so that
// the interrupt comes while the sort still goes on however late a loaded
// machine runs the other thread.
void awaitSignal() {
  for (int waited = 0; waited < 10000 && !signalRaised; ++waited) usleep(1000);
}

// The signals an action raises in the child, one after the other.
std::vector<int> signalsToRaise;
void raiseSignals() {
  for (int signal : signalsToRaise) std::raise(signal);
}

// Whether the file system of `directory` makes files with no name, as the
// sorted file is made before it gets one beside the destination.
bool makesUnnamedFiles(const std::string& directory) {
  const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A run in a fresh directory: in.txt sorted into out.txt, which exists (and
// holds kOldDestination) or not.
class InterruptedRunTest : public ::testing::Test {
 protected:
  // About 1 MB: with two key buffers, six run files and a merge through
  // intermediate run files.
  static constexpr int kLines = 25000;

  void prepare(const std::string& input, bool destinationExists) {
    for (const auto& name : dir.list()) unlink(dir.file(name).c_str());
    writeFile(dir.file("in.txt"), input);
    if (destinationExists) writeFile(dir.file("out.txt"), kOldDestination);
  }

  test::ChildRun run(const std::string& input, bool destinationExists,
                     const std::vector<Fault>& faults) {
    prepare(input, destinationExists);
    return test::runInChild(dir.path(), {"in.txt", "out.txt", "CRLF", "1(20)"}, faults);
  }

  // Everything an interrupted run must leave: its documented end, and only
  // the input and the old destination, both as they were.
  void expectInterrupted(const test::ChildRun& r, const Interrupt& i, const std::string& input,
                         bool destinationExists) {
    EXPECT_EQ(r.exitCode, i.exitCode) << r.console;
    const std::string end = i.exitCode == 255 ? "^C\n" : kInterruptedBlock;
    ASSERT_GE(r.console.size(), end.size()) << r.console;
    EXPECT_EQ(r.console.substr(r.console.size() - end.size()), end) << r.console;
    EXPECT_EQ(r.console.find("Kestrel Complete."), std::string::npos) << r.console;
    EXPECT_EQ(dir.list(), destinationExists ? (Names{"in.txt", "out.txt"}) : Names{"in.txt"});
    EXPECT_TRUE(readFile(dir.file("in.txt")) == input) << "the input changed";
    if (destinationExists) {
      EXPECT_EQ(readFile(dir.file("out.txt")), kOldDestination);
    }
  }

  ScratchDir dir;
};

// The moments of a run at which an interrupt comes, each as a file operation
// starts; every interrupt ends the run there, cleanly, and soon.
TEST_F(InterruptedRunTest, EndsCleanlyAtEveryMomentOfTheSort) {
  const std::string input = test::shuffledLines(kLines, test::testSeed());
  for (const bool exists : {true, false}) {
    // Opens: the input, the destination's existence test when it exists,
    // then the run files in pass 2.
    const test::ChildRun clean = run(input, exists, {});
    ASSERT_EQ(clean.exitCode, 0) << clean.console;
    const uint64_t firstRunFileOpen = exists ? 3 : 2;
    struct Moment {
      const char* name;
      Fault at;
      // The run got no further: the counts of its operations at the end
      // (0 for no limit).
      FileOperation limited;
      uint64_t limit;
      const char* shown;  // in the console, or null
      // Where the main thread waits for the signal raised on another thread.
      std::optional<Fault> wait = std::nullopt;
    } moments[] = {
        // The next 64 KiB of input is never read.
        {"pass 1, reading the input", {FileOperation::read, 2, 0}, FileOperation::read, 2, nullptr},
        // No other block is written, no other run file made.
        {"the first write of a run file",
         {FileOperation::write, 1, 0},
         FileOperation::write,
         1,
         nullptr},
        {"pass 2, opening the first run file",
         {FileOperation::open, firstRunFileOpen, 0},
         FileOperation::rename,
         0,
         "First pass complete."},
        // On the thread that deletes the merged run files, while the main
        // thread merges on: the files it has not deleted yet go all the same.
        {"pass 2, deleting the first merged run file",
         {FileOperation::remove, 1, 0},
         FileOperation::rename,
         0,
         "First pass complete.",
         // The next merge's first run file, after the first merge's two.
         Fault{FileOperation::open, firstRunFileOpen + 2, 0, awaitSignal}},
    };
    for (const Moment& m : moments) {
      for (const Interrupt& i : kInterrupts) {
        SCOPED_TRACE(std::string(i.name) + " at " + m.name +
                     (exists ? ", existing destination" : ", new destination"));
        signalToRaise = i.signal;
        signalRaised = false;
        Fault fault = m.at;
        fault.action = raiseSignal;
        std::vector<Fault> faults{fault};
        if (m.wait) faults.push_back(*m.wait);
        const test::ChildRun r = run(input, exists, faults);
        expectInterrupted(r, i, input, exists);
        EXPECT_LE(r.counts[size_t(m.limited)], m.limit);
        if (m.shown) {
          EXPECT_NE(r.console.find(m.shown), std::string::npos) << r.console;
        }
      }
    }
  }
}

// In memory, the final merge looks for an interrupt every 4,096 records it
// merges, and before each write of its output: raised at the first write
// (of one record, or of a chunk of them), the interrupt ends the run before
// 4,096 more.
TEST_F(InterruptedRunTest, TheFinalMergeStopsWithinAFewThousandRecords) {
  const std::string input = test::shuffledLines(4800, test::testSeed());
  for (const Interrupt& i : kInterrupts) {
    SCOPED_TRACE(i.name);
    signalToRaise = i.signal;
    const test::ChildRun r = run(input, true, {{FileOperation::write, 1, 0, raiseSignal}});
    expectInterrupted(r, i, input, true);
    EXPECT_LE(r.counts[size_t(FileOperation::write)], 4096u);
  }
}

// Before the sort, while the destination is opened, a request to end is
// recorded and acted on as the sort starts; Ctrl-C keeps the console's
// handling there, and ends the run with "^C" at the next console line. Both
// take the staged output file with them.
TEST_F(InterruptedRunTest, BeforeTheSortAsTheOutputFileIsCreated) {
  const std::string input = test::shuffledLines(100, test::testSeed());
  for (Interrupt i : kInterrupts) {
    if (i.signal == SIGINT) i.exitCode = 255;
    SCOPED_TRACE(i.name);
    signalToRaise = i.signal;
    const test::ChildRun r = run(input, true, {{FileOperation::create, 1, 0, raiseSignal}});
    expectInterrupted(r, i, input, true);
    EXPECT_EQ(r.console.find("Pass 1"), std::string::npos) << r.console;
  }
}

// An interrupt that comes as the sorted file takes the destination's name
// is too late to undo anything: the run completes.
TEST_F(InterruptedRunTest, AsTheSortedFileTakesItsNameChangesNothing) {
  const std::string input = test::shuffledLines(kLines, test::testSeed());
  for (const bool exists : {true, false}) {
    for (const Interrupt& i : kInterrupts) {
      SCOPED_TRACE(std::string(i.name) + (exists ? ", existing destination" : ", new destination"));
      signalToRaise = i.signal;
      const test::ChildRun r = run(input, exists, {{FileOperation::rename, 2, 0, raiseSignal}});
      EXPECT_EQ(r.exitCode, 0) << r.console;
      const std::string end = "Second pass complete.\nKestrel Complete.\n";
      ASSERT_GE(r.console.size(), end.size()) << r.console;
      EXPECT_EQ(r.console.substr(r.console.size() - end.size()), end);
      EXPECT_TRUE(readFile(dir.file("out.txt")) == test::sortedLines(input));
      EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt"}));
    }
  }
}

// Once the last record is written, a Ctrl-C is held: the run saves the
// destination all the same and completes. A second Ctrl-C, or a request to
// end, ends it at its next step with its usual code: the destination as it
// was, the sorted records kept, private, under the name the block gives.
// The interrupts come as the sorted file, which has no name yet, gets one
// beside the destination, right after the last record.
TEST_F(InterruptedRunTest, AfterTheLastRecordACtrlCIsHeldAndASecondOneKeepsTheSortedFile) {
  if (!makesUnnamedFiles(dir.path())) GTEST_SKIP() << "no files with no name here";
  const std::string input = test::shuffledLines(kLines, test::testSeed());
  const std::string sorted = test::sortedLines(input);
  const test::Fault afterTheLastRecord{FileOperation::rename, 1, 0, raiseSignals};
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing destination" : "new destination");
    signalsToRaise = {SIGINT};
    test::ChildRun r = run(input, exists, {afterTheLastRecord});
    EXPECT_EQ(r.exitCode, 0) << r.console;
    const std::string end = "Second pass complete.\nKestrel Complete.\n";
    ASSERT_GE(r.console.size(), end.size()) << r.console;
    EXPECT_EQ(r.console.substr(r.console.size() - end.size()), end);
    EXPECT_TRUE(readFile(dir.file("out.txt")) == sorted);
    EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt"}));

    const struct {
      const char* name;
      std::vector<int> signals;
      int exitCode;
    } stops[] = {
        {"Ctrl-C twice", {SIGINT, SIGINT}, 2},
        {"SIGTERM", {SIGTERM}, 143},
        {"SIGHUP", {SIGHUP}, 129},
        {"SIGQUIT", {SIGQUIT}, 131},
        {"Ctrl-C, then SIGTERM", {SIGINT, SIGTERM}, 143},
    };
    for (const auto& stop : stops) {
      SCOPED_TRACE(stop.name);
      signalsToRaise = stop.signals;
      r = run(input, exists, {afterTheLastRecord});
      EXPECT_EQ(r.exitCode, stop.exitCode) << r.console;
      std::smatch block;
      ASSERT_TRUE(std::regex_search(
          r.console, block,
          std::regex("Second pass complete\\.\n\nKestrel aborting\\.\\.\\.\nUser interupted\\.  "
                     "Ctrl-Break was pressed\\.\nThe sorted records are in "
                     "(out\\.txt\\.kestrel-[0-9a-f]{8})\nFor help, enter:  kestrel /\\?\n$")))
          << r.console;
      const std::string kept = block[1];
      EXPECT_TRUE(readFile(dir.file(kept)) == sorted);
      struct stat st {};
      ASSERT_EQ(stat(dir.file(kept).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      if (exists) {
        EXPECT_EQ(readFile(dir.file("out.txt")), kOldDestination);
        EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt", kept}));
      } else {
        EXPECT_EQ(dir.list(), (Names{"in.txt", kept}));
      }
    }
  }
}

// ---- On a terminal ----

// The rows a terminal shows of what it received.
std::vector<std::string> screenOf(const test::ChildRun& r) {
  return test::terminalScreen(r.console, 80);
}

// On a terminal a request to end is named in the abort block; a pipe gets
// the block of code 2 for every interrupt, as batch jobs expect.
TEST_F(InterruptedRunTest, OnATerminalTheBlockNamesTheRequestToEnd) {
  const std::string input = test::shuffledLines(kLines, test::testSeed());
  const struct {
    int signal;
    int exitCode;
    const char* row;
  } cases[] = {
      {SIGINT, 2, "User interupted.  Ctrl-Break was pressed."},
      {SIGTERM, 143, "Interrupted by SIGTERM (a request to end)."},
      {SIGHUP, 129, "Interrupted by SIGHUP (the terminal was closed)."},
      {SIGXCPU, 152, "Interrupted by SIGXCPU (the CPU time limit)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    signalToRaise = c.signal;
    const std::vector<Fault> atTheFirstRunFileWrite{{FileOperation::write, 1, 0, raiseSignal}};
    prepare(input, true);
    test::ChildRun r;
    if (!test::runOnTerminalInChild(dir.path(), {"in.txt", "out.txt", "CRLF", "1(20)"},
                                    atTheFirstRunFileWrite, r)) {
      GTEST_SKIP() << "no pseudo-terminal";
    }
    EXPECT_EQ(r.exitCode, c.exitCode) << r.console;
    const std::vector<std::string> rows = screenOf(r);
    ASSERT_GE(rows.size(), 3u) << r.console;
    EXPECT_EQ(
        std::vector<std::string>(rows.end() - 3, rows.end()),
        (std::vector<std::string>{"Kestrel aborting...", c.row, "For help, enter:  kestrel /?"}))
        << r.console;
    EXPECT_EQ(readFile(dir.file("out.txt")), kOldDestination);

    r = run(input, true, atTheFirstRunFileWrite);
    EXPECT_EQ(r.exitCode, c.exitCode);
    ASSERT_GE(r.console.size(), kInterruptedBlock.size()) << r.console;
    EXPECT_EQ(r.console.substr(r.console.size() - kInterruptedBlock.size()), kInterruptedBlock);
  }
}

// A Ctrl-C typed at the terminal once the last record is written, or once
// the sorted file has the destination's name, is echoed there ("^C"); the
// run completes, and its last row starts on a row of its own.
TEST_F(InterruptedRunTest, OnATerminalTheLastRowStartsBelowAnEchoedCtrlC) {
  if (!makesUnnamedFiles(dir.path())) GTEST_SKIP() << "no files with no name here";
  const std::string input = test::shuffledLines(kLines, test::testSeed());
  const struct {
    const char* name;
    Fault at;
  } moments[] = {
      {"after the last record",
       {FileOperation::rename, 1, 0, [] { test::typeAtTerminal('\x03'); }}},
      {"as the sorted file takes the destination's name",
       {FileOperation::rename, 2, 0, [] { test::typeAtTerminal('\x03'); }}},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    prepare(input, true);
    test::ChildRun r;
    if (!test::runOnTerminalInChild(dir.path(), {"in.txt", "out.txt", "CRLF", "1(20)"}, {m.at},
                                    r)) {
      GTEST_SKIP() << "no pseudo-terminal";
    }
    EXPECT_EQ(r.exitCode, 0) << r.console;
    EXPECT_NE(r.console.find("^C"), std::string::npos) << "no echo: " << r.console;
    const std::vector<std::string> rows = screenOf(r);
    // The terminal's summary row comes last.
    ASSERT_GE(rows.size(), 4u) << r.console;
    EXPECT_EQ(std::vector<std::string>(rows.end() - 4, rows.end() - 1),
              (std::vector<std::string>{"Pass 2: Output sorted data: Second pass complete.", "^C",
                                        "Kestrel Complete."}))
        << r.console;
    EXPECT_EQ(rows.back().rfind(std::to_string(kLines / 1000) + ",000 records, ", 0), 0u)
        << rows.back();
    EXPECT_TRUE(readFile(dir.file("out.txt")) == test::sortedLines(input));
    EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt"}));
  }
}

// ---- The built binary, sent real signals ----

// True once the run `pid` has a file open whose name starts with `prefix`,
// for reading only when `reading`. Gives up after 30 seconds or when the run
// has ended.
bool hasOpen(pid_t pid, const std::string& prefix, bool reading) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int attempt = 0; attempt < 30000; ++attempt) {
    if (DIR* fds = opendir((proc + "/fd").c_str())) {
      bool found = false;
      while (dirent* e = readdir(fds)) {
        char target[4096];
        const std::string fd = e->d_name;
        const ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string name(target, size_t(n));
        const size_t slash = name.rfind('/');
        if (name.compare(slash + 1, prefix.size(), prefix) != 0) continue;
        std::ifstream info(proc + "/fdinfo/" + fd);
        std::string key, flags = "0";
        while (info >> key && key != "flags:") {
        }
        info >> flags;
        const bool readOnly = (std::stoul(flags, nullptr, 8) & 3) == 0;
        found |= !reading || readOnly;
      }
      closedir(fds);
      if (found) return true;
    } else {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Sent while the binary writes its run files (pass 1) or reads them back
// (pass 2): the run ends with its code and leaves nothing behind, or, when
// it had finished, the output is sorted; a signal that came just after the
// last record ends it with its code and the sorted file kept. Timing
// decides which. Every signal that ends a process by default and is no
// fault nor ignored by Kestrel (SIGQUIT, SIGUSR1, the timers' ...) ends it
// as SIGTERM does.
TEST(InterruptedBinaryTest, ASignalSentDuringEachPass) {
  const std::string input = test::shuffledLines(100000, test::testSeed());  // 4 MB
  for (const bool pass2 : {false, true}) {
    for (const Interrupt& i : test::allInterrupts()) {
      SCOPED_TRACE(std::string(i.name) + (pass2 ? " in pass 2" : " in pass 1"));
      ScratchDir dir;
      writeFile(dir.file("in.txt"), input);
      writeFile(dir.file("out.txt"), kOldDestination);
      test::BackgroundRun run({"in.txt", "out.txt", "CRLF", "1(20)"}, dir.path());
      const bool caught = hasOpen(run.pid, "$SortKey.", pass2);
      kill(run.pid, i.signal);
      const int code = run.finish();
      const std::string console = run.output();
      EXPECT_EQ(readFile(dir.file("in.txt")), input);
      if (code == 0) {
        EXPECT_TRUE(readFile(dir.file("out.txt")) == test::sortedLines(input));
        EXPECT_NE(console.find("Kestrel Complete."), std::string::npos) << console;
        continue;
      }
      EXPECT_TRUE(caught) << "the run ended before the moment came: " << console;
      EXPECT_EQ(code, i.exitCode) << console;
      std::smatch kept;
      if (std::regex_search(
              console, kept,
              std::regex("The sorted records are in (out\\.txt\\.kestrel-[0-9a-f]{8})\n"))) {
        EXPECT_TRUE(readFile(dir.file(kept[1])) == test::sortedLines(input));
        EXPECT_EQ(readFile(dir.file("out.txt")), kOldDestination);
        EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt", kept[1]}));
        continue;
      }
      ASSERT_GE(console.size(), kInterruptedBlock.size()) << console;
      EXPECT_EQ(console.substr(console.size() - kInterruptedBlock.size()), kInterruptedBlock);
      EXPECT_EQ(readFile(dir.file("out.txt")), kOldDestination);
      EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt"}));
    }
  }
}

// Started with SIGHUP ignored, as `nohup` starts it, a run keeps sorting
// when its terminal goes away.
TEST(InterruptedBinaryTest, AHangUpIgnoredAtTheStartStaysIgnored) {
  const std::string input = test::shuffledLines(100000, test::testSeed());
  ScratchDir dir;
  writeFile(dir.file("in.txt"), input);
  test::BackgroundRun run({"in.txt", "out.txt", "CRLF", "1(20)"}, dir.path(), false, {SIGHUP});
  hasOpen(run.pid, "$SortKey.", false);
  kill(run.pid, SIGHUP);
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_TRUE(readFile(dir.file("out.txt")) == test::sortedLines(input));
}

// Each request to end that the run was started with ignored stays ignored
// while the run has its handlers (here as it waits for a reader of its FIFO
// destination, which it does until one comes): the run is still waiting
// after each, and then writes its records.
TEST(InterruptedBinaryTest, EveryRequestToEndIgnoredAtTheStartStaysIgnored) {
  ScratchDir dir;
  writeFile(dir.file("in.txt"), "pear\r\napple\r\nfig\r\n");
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  std::vector<int> ignored;
  for (const Interrupt& i : test::allInterrupts()) {
    if (i.signal != SIGINT) ignored.push_back(i.signal);
  }
  test::BackgroundRun run({"in.txt", "pipe"}, dir.path(), false, ignored);
  const std::string waiting = "Kestrel   Version 1.03\n\nWaiting for a reader of pipe...\n";
  for (int attempt = 0; attempt < 3000 && run.output() != waiting; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(run.output(), waiting);
  for (int signal : ignored) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_EQ(kill(run.pid, signal), 0);
    // A handler would end the run within one try of the open (50 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(run.output(), waiting);
  }
  EXPECT_EQ(test::readFifo(dir.file("pipe")), "apple\r\nfig\r\npear\r\n");
  EXPECT_EQ(run.finish(), 0) << run.output();
}

}  // namespace
}  // namespace kestrel
