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
using test::wrappedRow;

// What a pipe receives of a run, and what a terminal shows at its end.
constexpr char kFinishedRows[] =
    "Pass 1: Input and Sorting: First pass complete.\n"
    "Pass 2: Output sorted data: Second pass complete.\n"
    "Kestrel Complete.\n";

// The rows of `transcript` as a terminal `columns` wide shows them: each row
// in pieces of `columns`.
std::vector<std::string> wrappedRows(std::string_view transcript, int columns) {
  std::vector<std::string> rows;
  for (const std::string& row : transcriptRows(transcript)) {
    for (std::string& piece : wrappedRow(row, columns)) rows.push_back(std::move(piece));
  }
  return rows;
}

// The percent of each status row drawn with one, in the order drawn.
std::vector<int> figuresDrawn(const std::string& written) {
  std::vector<int> figures;
  for (size_t at = 0; (at = written.find('%', at)) != std::string::npos; ++at) {
    size_t start = at;
    while (start > 0 && written[start - 1] >= '0' && written[start - 1] <= '9') --start;
    if (start < at) figures.push_back(std::stoi(written.substr(start, at - start)));
  }
  return figures;
}

// The reports of a sort through run files, the clock moving 100 ms from
// one report to the next: pass 1 reads its input, sorting a key buffer
// whenever one is full; pass 2 merges run files into one more, then merges
// the rest into the output, which it writes in batches.
void reportARun(Progress& progress, uint64_t& now) {
  auto advanced = [&](uint64_t done, uint64_t total) {
    now += 100;
    progress.advanced(done, total);
  };
  progress.inputPlanned(10000, 4096, 2);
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
  progress.mergeWork(20000, 40000);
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

// A pipe gets the finished rows, byte for byte; a terminal of any width
// from 20 columns sees the figure on the way and the same rows at the end,
// wrapped where they are wider than the terminal.
TEST(ConsoleProgressTest, TheFinishedRowsAtEveryWidth) {
  struct Case {
    const char* name;
    bool terminal;
    int columns;
  };
  const Case cases[] = {{"pipe", false, 80},
                        {"terminal of 20 columns", true, 20},
                        {"terminal of 40 columns", true, 40},
                        {"terminal of 80 columns", true, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console(c.terminal, c.columns, 25);
    console.start();
    uint64_t now = 0;
    ConsoleProgress progress([&now] { return now; });
    reportARun(progress, now);
    const std::string written = console.finished();
    if (!c.terminal) {
      EXPECT_EQ(written, kFinishedRows);
    } else {
      EXPECT_FALSE(figuresDrawn(written).empty()) << "no figure shown";
      EXPECT_EQ(terminalScreen(written, c.columns), wrappedRows(kFinishedRows, c.columns));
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
      {0, [](Progress& p) { p.passStarted(1); }, ""},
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
  // The heading and the label of a row (the figure and the time after them
  // are the whole job's, which WholeJobFigureNeverGoesBack looks at).
  auto labelOf = [](const std::string& row) {
    std::string part = row.substr(0, 45);
    part.erase(part.find_last_not_of(' ') + 1);
    return part;
  };
  ConsoleCapture console(true, 80, 25);
  console.start();
  uint64_t now = 0;
  ConsoleProgress progress([&now] { return now; });
  size_t written = 0;
  uint64_t lastRedraw = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE(std::to_string(m.at) + " ms");
    now = m.at;
    m.report(progress);
    const std::string bytes = console.written();
    // The status row is the last row with text.
    EXPECT_EQ(labelOf(terminalScreen(bytes, 80).back()), labelOf(m.row));
    // A redraw within a pass comes kRefreshInterval after the one before.
    const std::string drawn = bytes.substr(written);
    if (drawn.find('%') != std::string::npos && drawn.find("complete") == std::string::npos &&
        drawn.find("Pass 2") == std::string::npos && m.at > 0) {
      EXPECT_GE(m.at - lastRedraw, ConsoleProgress::kRefreshInterval);
      lastRedraw = m.at;
    }
    written = bytes.size();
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
      EXPECT_NE(console.written().find("Sorting Keys...    "), std::string::npos);
      EXPECT_EQ(terminalScreen(console.written(), 80), transcriptRows(pipe));
    } else {
      EXPECT_EQ(console.written(), pipe);
    }
  }
}

// A resize is followed both ways: the row drawn after it fits the width it
// finds, and the rows that stay are whole.
TEST(ConsoleProgressTest, AResizeIsFollowedBothWays) {
  test::TerminalCapture terminal(80, 25);
  terminal.start();
  uint64_t now = 0;
  ConsoleProgress progress([&now] { return now; });
  startPassOne(progress, now);
  auto lastDrawn = [&terminal] {
    const std::string bytes = terminal.written();
    const size_t end = bytes.rfind("\x1b[K");
    const size_t start = bytes.rfind('\r', end);
    return bytes.substr(start + 1, end - start - 1);
  };
  EXPECT_EQ(lastDrawn().rfind("Pass 1: Input and Sorting:  Creating Keys...   ", 0), 0u)
      << lastDrawn();

  terminal.resize(40);
  now = 600;
  progress.advanced(50, 100);
  EXPECT_EQ(lastDrawn().rfind("Creating Keys...   ", 0), 0u) << lastDrawn();
  EXPECT_LE(lastDrawn().size(), 37u);
  terminal.resize(80);
  now = 900;
  progress.advanced(60, 100);
  EXPECT_EQ(lastDrawn().rfind("Pass 1: Input and Sorting:  Creating Keys...   ", 0), 0u)
      << lastDrawn();
  progress.passFinished(1);
  progress.passStarted(2);
  progress.passFinished(2);
  writeLine("Kestrel Complete.");
  EXPECT_TRUE(platform::consoleFinish());
  EXPECT_EQ(terminalScreen(terminal.written(), 80),
            transcriptRows("Pass 1: Input and Sorting: First pass complete.\n"
                           "Pass 2: Output sorted data: Second pass complete.\n"
                           "Kestrel Complete.\n"));
}

// The figure is the whole job's: from 0, never back, through pass 1 and
// every merge of run files (each counting from 0) to the final merge; the
// time left shows once a second has gone by.
TEST(ConsoleProgressTest, TheWholeJobFigureNeverGoesBack) {
  ConsoleCapture console(true, 80, 25);
  console.start();
  uint64_t now = 0;
  ConsoleProgress progress([&now] { return now; });
  reportARun(progress, now);
  const std::string written = console.written();
  const std::vector<int> figures = figuresDrawn(written);
  ASSERT_GE(figures.size(), 5u) << written;
  EXPECT_EQ(figures.front(), 0);
  for (size_t k = 1; k < figures.size(); ++k) {
    EXPECT_GE(figures[k], figures[k - 1]) << "draw " << k << " of:\n" << written;
  }
  EXPECT_GE(figures.back(), 80);
  EXPECT_NE(written.find(" left\x1b[K"), std::string::npos) << written;
  EXPECT_NE(written.find(" elapsed"), std::string::npos) << written;
}

// Putting the output in place is a status row of its own on a terminal, with
// a figure while it copies, which leaves nothing behind; the summary row
// follows "Kestrel Complete.". A pipe sees neither.
TEST(ConsoleProgressTest, SavingAndTheSummaryShowOnlyOnATerminal) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    ConsoleCapture console(terminal, 80, 25);
    console.start();
    uint64_t now = 0;
    ConsoleProgress progress([&now] { return now; });
    reportARun(progress, now);  // ends with "Kestrel Complete."
    const size_t before = console.written().size();
    progress.stepStarted(SortStep::savingDestination);
    const std::string saving = console.written().substr(before);
    now += 1500;
    progress.advanced(41, 100);
    const std::string copying = console.written().substr(before + saving.size());
    writeLine("Kestrel Complete.");
    progress.showSummary();
    const std::string written = console.finished();
    if (!terminal) {
      EXPECT_EQ(written, std::string(kFinishedRows) + "Kestrel Complete.\n");
      continue;
    }
    EXPECT_EQ(saving, "\rSaving Output... \x1b[K");
    EXPECT_EQ(copying, "\rSaving Output...   41%  0:02 left\x1b[K");
    std::vector<std::string> rows = transcriptRows(kFinishedRows);
    rows.emplace_back("Kestrel Complete.");
    rows.emplace_back("40,000 records, 10,000 bytes in 0:03");
    EXPECT_EQ(terminalScreen(written, 80), rows);
  }
}

}  // namespace
}  // namespace kestrel
