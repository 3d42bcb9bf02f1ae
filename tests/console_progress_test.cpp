#include "base/console_progress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "background_run.h"
#include "base/abort.h"
#include "base/console_lines.h"
#include "console_capture.h"
#include "platform/console.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::ConsoleCapture;
using test::terminalScreen;
using test::transcriptRows;

// What a pipe receives of a run, and what a terminal shows at its end.
constexpr char kFinishedRows[] =
    "Pass 1: Input and Sorting: First pass complete.\n"
    "Pass 2: Output sorted data: Second pass complete.\n"
    "Kestrel Complete.\n";

// The figure as a terminal receives it: "%", then the cursor back to the
// column after the label.
constexpr char kFigureEnd[] = "%\x1b[46G";

// The reports of a sort through run files, the clock moving 100 ms from
// one report to the next: pass 1 reads its input, sorting a key buffer
// whenever one is full; pass 2 merges run files into one more, then merges
// the rest into the output, which it writes in batches.
void reportARun(Progress& progress, uint64_t& now) {
  auto advanced = [&](uint64_t done, uint64_t total) {
    now += 100;
    progress.advanced(done, total);
  };
  progress.passStarted(1);
  progress.stepStarted(SortStep::creatingKeys);
  for (uint64_t k = 1; k <= 10; ++k) {
    advanced(k * 1000, 10000);
    if (k % 3 == 0) {
      progress.stepStarted(SortStep::sortingKeys);
      progress.stepStarted(SortStep::creatingKeys);
    }
  }
  progress.stepStarted(SortStep::finalSorting);
  progress.stepStarted(SortStep::mergingKeys);
  progress.passFinished(1);
  progress.passStarted(2);
  progress.stepStarted(SortStep::keyFileMerge);
  progress.stepStarted(SortStep::mergingKeys);
  for (uint64_t k = 1; k <= 4; ++k) advanced(k * 4096, 20000);
  progress.stepStarted(SortStep::mergingKeys);
  progress.stepStarted(SortStep::mergingKeys);
  for (uint64_t k = 1; k <= 9; ++k) {
    advanced(k * 4096, 40000);
    progress.stepStarted(SortStep::sortingKeys);
    progress.stepStarted(SortStep::writingRecords);
    progress.stepStarted(SortStep::mergingKeys);
  }
  progress.passFinished(2);
  writeLine("Kestrel Complete.");
}

// A pipe gets the finished rows, and so does a terminal too narrow for the
// status row with its figure, byte for byte; a terminal wide enough sees the
// figure on the way and the same rows at the end.
TEST(ConsoleProgressTest, TheFinishedRowsAtEveryWidth) {
  struct Case {
    const char* name;
    bool terminal;
    int columns;
  };
  const Case cases[] = {{"pipe", false, 80},
                        {"terminal of 20 columns", true, 20},
                        {"terminal of 40 columns", true, 40},
                        {"terminal one column short of the row", true, 49},
                        {"terminal as wide as the row", true, 50},
                        {"terminal of 80 columns", true, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console(c.terminal, c.columns, 25);
    console.start();
    uint64_t now = 0;
    ConsoleProgress progress([&now] { return now; });
    reportARun(progress, now);
    const std::string written = console.finished();
    if (!c.terminal || c.columns < ConsoleProgress::kInPlaceColumns) {
      EXPECT_EQ(written, kFinishedRows);
    } else {
      EXPECT_NE(written.find(kFigureEnd), std::string::npos) << "no figure shown";
      EXPECT_EQ(terminalScreen(written, c.columns), transcriptRows(kFinishedRows));
    }
  }
}

// On a terminal the row is redrawn at most every kRefreshInterval ms, at
// the first report after that: with the label of the step that took the
// most time since the last redraw (a step that comes round for a moment with
// every key buffer is not drawn), and the figure of the last report. The
// finished row comes at once, without the figure.
TEST(ConsoleProgressTest, TheRowIsRedrawnAtMostFourTimesASecond) {
  struct Moment {
    uint64_t at;  // ms
    std::function<void(Progress&)> report;
    const char* row;  // the status row on the screen afterwards
  };
  auto step = [](SortStep s) { return [s](Progress& p) { p.stepStarted(s); }; };
  auto advanced = [](uint64_t done, uint64_t total) {
    return [=](Progress& p) { p.advanced(done, total); };
  };
  const char creating[] = "Pass 1: Input and Sorting:  Creating Keys...";
  const Moment moments[] = {
      {0, [](Progress& p) { p.passStarted(1); }, "Pass 1: Input and Sorting:"},
      {0, step(SortStep::creatingKeys), creating},
      {100, advanced(10, 100), creating},
      {250, advanced(20, 100), "Pass 1: Input and Sorting:  Creating Keys...   20%"},
      {260, step(SortStep::sortingKeys), "Pass 1: Input and Sorting:  Creating Keys...   20%"},
      {270, step(SortStep::creatingKeys), "Pass 1: Input and Sorting:  Creating Keys...   20%"},
      {400, step(SortStep::sortingKeys), "Pass 1: Input and Sorting:  Creating Keys...   20%"},
      // Creating 140 ms, sorting 120 ms.
      {510, advanced(30, 100), "Pass 1: Input and Sorting:  Creating Keys...   30%"},
      {520, step(SortStep::sortingKeys), "Pass 1: Input and Sorting:  Creating Keys...   30%"},
      // Sorting 280 ms, creating 10 ms.
      {800, advanced(31, 100), "Pass 1: Input and Sorting:  Sorting Keys...    31%"},
      {810, step(SortStep::creatingKeys), "Pass 1: Input and Sorting:  Sorting Keys...    31%"},
      {1100, advanced(31, 100), "Pass 1: Input and Sorting:  Creating Keys...   31%"},
      {1200, advanced(32, 100), "Pass 1: Input and Sorting:  Creating Keys...   31%"},
      {1210, [](Progress& p) { p.passFinished(1); },
       "Pass 1: Input and Sorting: First pass complete."},
      {1220, [](Progress& p) { p.passStarted(2); }, "Pass 2: Output sorted data: Merging Keys..."},
      {1300, advanced(4096, 10000), "Pass 2: Output sorted data: Merging Keys..."},
      {1500, advanced(8192, 10000), "Pass 2: Output sorted data: Merging Keys...    81%"},
      // A merge of run files into a run file keeps its own label, which the
      // merge's own report of mergingKeys follows at once; the final merge
      // then shows its label again.
      {1500, step(SortStep::keyFileMerge), "Pass 2: Output sorted data: Merging Keys...    81%"},
      {1500, step(SortStep::mergingKeys), "Pass 2: Output sorted data: Merging Keys...    81%"},
      {1800, advanced(4096, 5000), "Pass 2: Output sorted data: Key File Merge...  81%"},
      {2100, advanced(4800, 5000), "Pass 2: Output sorted data: Key File Merge...  96%"},
      {2100, step(SortStep::mergingKeys), "Pass 2: Output sorted data: Key File Merge...  96%"},
      {2100, step(SortStep::mergingKeys), "Pass 2: Output sorted data: Key File Merge...  96%"},
      {2400, advanced(4096, 10000), "Pass 2: Output sorted data: Merging Keys...    40%"},
      {2500, [](Progress& p) { p.passFinished(2); },
       "Pass 2: Output sorted data: Second pass complete."},
  };
  ConsoleCapture console(true, 80, 25);
  console.start();
  uint64_t now = 0;
  ConsoleProgress progress([&now] { return now; });
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::to_string(m.at) + " ms");
    now = m.at;
    m.report(progress);
    // The status row is the last row with text.
    EXPECT_EQ(terminalScreen(console.written(), 80).back(), m.row);
  }
}

// Pass 1 under way, 300 ms in: on a terminal its row shows
// "Creating Keys...   37%".
void startPassOne(Progress& progress, uint64_t& now) {
  progress.passStarted(1);
  progress.stepStarted(SortStep::creatingKeys);
  now = 300;
  progress.advanced(37, 100);
}

// An abort ends the status row as it stands, the label shown last and no
// figure, on a pipe as on a terminal.
TEST(ConsoleProgressTest, AnAbortClosesTheStatusRow) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    ConsoleCapture console(terminal, 80, 25);
    EXPECT_EXIT(
        {
          console.start();
          uint64_t now = 0;
          ConsoleProgress progress([&now] { return now; });
          startPassOne(progress, now);
          now = 310;
          progress.stepStarted(SortStep::sortingKeys);
          now = 600;
          progress.advanced(38, 100);
          abortRun(error::kInsufficientMemory);
        },
        ::testing::ExitedWithCode(10), "");
    const std::string pipe =
        "Pass 1: Input and Sorting:  Sorting Keys...\n"
        "Kestrel aborting...\n"
        "Insufficient memory.\n"
        "For help, enter:  kestrel /?\n";
    if (terminal) {
      EXPECT_NE(console.written().find("Sorting Keys...    38%"), std::string::npos);
      EXPECT_EQ(terminalScreen(console.written(), 80), transcriptRows(pipe));
    } else {
      EXPECT_EQ(console.written(), pipe);
    }
  }
}

// A terminal made too narrow during the run gets the rest of it as plain
// rows: the row drawn so far is erased, and no control sequence follows.
TEST(ConsoleProgressTest, ATerminalMadeNarrowGetsPlainRows) {
  test::TerminalCapture terminal(80, 25);
  terminal.start();
  uint64_t now = 0;
  ConsoleProgress progress([&now] { return now; });
  startPassOne(progress, now);
  const std::string before = terminal.written();
  EXPECT_EQ(terminalScreen(before, 80).back(),
            "Pass 1: Input and Sorting:  Creating Keys...   37%");

  terminal.resize(40);
  now = 600;
  progress.advanced(50, 100);
  progress.passFinished(1);
  progress.passStarted(2);
  progress.passFinished(2);
  writeLine("Kestrel Complete.");
  EXPECT_TRUE(platform::consoleFinish());
  // The cursor back to the figure's column, the row erased, then the rows
  // as a pipe gets them (the terminal driver ends each with "\r\n").
  EXPECT_EQ(terminal.written().substr(before.size()),
            "\x1b[46G\r\x1b[K"
            "Pass 1: Input and Sorting: First pass complete.\r\n"
            "Pass 2: Output sorted data: Second pass complete.\r\n"
            "Kestrel Complete.\r\n");
}

// Runs the kestrel binary with `args` in `cwd` on a pseudo-terminal of 80
// by 25 columns, with TERM=xterm, and returns everything it wrote there.
// From the moment pass 1's status row appears until a figure does, the run
// is stopped for 300 ms (SIGSTOP, SIGCONT) whenever it has written more, up
// to 20 times: its clock goes on meanwhile, so the next report after a pause
// finds a redraw due, however fast the machine. (The first reports after a
// pause may be labels: a small key buffer fills before the first figure.)
std::string runOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          int& exitCode) {
  std::string terminalName;
  const int master = test::openPseudoTerminal(80, 25, terminalName);
  if (master < 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    // The first terminal a session leader opens becomes its own.
    const int fd = open(terminalName.c_str(), O_RDWR);
    if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    for (int k = 0; k <= 2; ++k) dup2(fd, k);
    setenv("TERM", "xterm", 1);
    std::vector<char*> argv{const_cast<char*>(KESTREL_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The run is held still for 300 ms every 10 ms that it writes nothing,
  // until a figure has gone up: a redraw falls due only once 250 ms have
  // passed, and the whole run takes less than that. Pauses while the run is
  // silent, not only once at its start, so that one lands inside a pass
  // however far a loaded machine lets the run get before the first, and
  // however fast the sort becomes.
  std::string screen;
  int pauses = 0;
  char chunk[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    const int polled = poll(&ready, 1, 10);
    if (polled < 0 && errno == EINTR) continue;
    const bool started = screen.find("Pass 1: Input and Sorting:") != std::string::npos;
    if (polled == 0) {
      if (started && pauses < 100 && screen.find(kFigureEnd) == std::string::npos) {
        kill(pid, SIGSTOP);
        usleep(300 * 1000);
        kill(pid, SIGCONT);
        ++pauses;
      }
      continue;
    }
    const ssize_t n = read(master, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the program has ended and its terminal is gone
    screen.append(chunk, size_t(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(master);
  return screen;
}

// The real thing: a sort on a pseudo-terminal shows how far it has got
// while it runs and ends with the usual rows.
TEST(ConsoleProgressTest, ARunOnATerminalShowsHowFarItHasGot) {
  test::ScratchDir dir;
  // 300,000 records: several run files, and a merge of run files into one
  // more before the final merge.
  std::string bytes;
  uint32_t value = 12345;
  for (int i = 0; i < 300000; ++i) {
    value = value * 1103515245u + 12345u;
    char line[16];
    std::snprintf(line, sizeof line, "%010u\r\n", value);
    bytes += line;
  }
  test::writeFile(dir.file("in.txt"), bytes);
  int exitCode = -1;
  const std::string screen =
      runOnTerminal({"in.txt", "out.txt", "CRLF", "1(10)"}, dir.path(), exitCode);
  if (screen.empty()) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(test::readFile(dir.file("out.txt")).size(), bytes.size());

  // What the terminal showed when the first figure went up.
  const size_t figure = screen.find(kFigureEnd);
  ASSERT_NE(figure, std::string::npos) << "no figure during the run:\n" << screen;
  const std::string row = terminalScreen(screen.substr(0, figure + 1), 80).back();
  EXPECT_TRUE(row.rfind("Pass ", 0) == 0 && row.size() == 50 && row.back() == '%') << row;

  EXPECT_EQ(terminalScreen(screen, 80),
            transcriptRows(std::string("Kestrel   Version 1.02\n\n") + kFinishedRows));
}

}  // namespace
}  // namespace kestrel
