#include "base/console_progress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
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

// The status row drawn last.
std::string lastRow(const std::string& written) {
  const size_t end = written.rfind("\x1b[K");
  if (end == std::string::npos) return {};
  const size_t start = written.rfind('\r', end);
  return written.substr(start + 1, end - start - 1);
}

// The seconds of the time left on `row`; -1 where it shows none.
int secondsLeft(const std::string& row) {
  const size_t end = row.find(" left");
  if (end == std::string::npos) return -1;
  const size_t colon = row.rfind(':', end);
  const size_t start = row.rfind(' ', colon) + 1;
  return std::stoi(row.substr(start, colon - start)) * 60 + std::stoi(row.substr(colon + 1, 2));
}

// At every width from 20 to 80 columns the time shows wherever it fits
// beside the figure and the label: the heading goes first, then the label,
// then the time, and a time always says whether it is elapsed or left.
TEST(ConsoleProgressTest, EveryWidthShowsTheTimeWhereItFits) {
  const std::string heading = "Pass 1: Input and Sorting:  ";
  const std::string label = "Creating Keys... ";
  for (int columns = 20; columns <= 80; ++columns) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    for (bool estimated : {false, true}) {
      SCOPED_TRACE(estimated ? "with the time left" : "before the time left");
      ConsoleCapture console(true, columns, 25);
      console.start();
      uint64_t now = 0;
      ConsoleProgress progress([&now] { return now; });
      progress.inputPlanned(10 * 4096 * 100, 1 << 20, 8);
      progress.passStarted(1);
      progress.stepStarted(SortStep::creatingKeys);
      for (uint64_t k = 1; k <= (estimated ? 5 : 1); ++k) {
        now += 400;
        progress.advanced(k * 4096 * 100, 10 * 4096 * 100);
      }
      const std::string row = lastRow(console.written());
      // "  m:ss left" or "  m:ss elapsed", as the row shows it.
      const std::string time = estimated ? "  0:00 left" : "  0:00 elapsed";
      const std::string word = estimated ? " left" : " elapsed";
      const int room = columns - 3;
      EXPECT_TRUE(std::regex_match(
          row, std::regex("(Pass 1: Input and Sorting:  )?(Creating Keys\\.\\.\\. )? *[0-9]+%"
                          "(  [0-9]:[0-9]{2} elapsed)?(  [0-9]:[0-9]{2} left)?( .*/s)?")))
          << row;
      EXPECT_LE(int(row.size()), room) << row;
      const auto has = [&row](const std::string& part) {
        return row.find(part) != std::string::npos;
      };
      const int figure = 5;
      const int withLabel = int(label.size()) + figure + int(time.size());
      if (withLabel <= room) {
        EXPECT_TRUE(has(label) && has(word)) << row;
      } else if (figure + int(time.size()) <= room) {
        EXPECT_TRUE(has(word)) << row;
      }
      if (has(heading)) {
        EXPECT_TRUE(has(label) && has(word)) << row;
      }
      if (withLabel + int(heading.size()) <= room) {
        EXPECT_TRUE(has(heading)) << row;
      }
    }
  }
}

// The reports of a run whose phases cost what they cost in a real one, of
// 20,000,000 records of 100 bytes on one processor, here in a run of a
// twentieth of the records at a twentieth of the speed: pass 1 reads at
// 16 MB/s, the merges of run files merge 0.6 entries a record at 94,000 a
// second, the final merge writes the records at 119,000 a second (or, with
// `slowdown`, until half-way, then at half that: the disk cache full).
// Every report is 4096 units.
struct PhaseRun {
  static constexpr uint64_t kRecords = 4096 * 244;
  static constexpr uint64_t kBytes = kRecords * 100;
  // Run files of a sixteenth of the records, merged ten at a time: one merge
  // into a run file of ten of them, about what pass 2 merges then.
  static constexpr uint64_t kRunFileEntries = kRecords / 16;
  static constexpr int kMergeWidth = 10;
  static constexpr uint64_t kMerged = 4096 * 152;
  // Milliseconds for 4096 units of each phase.
  static constexpr double kPassOne = 25.4;
  static constexpr double kMerges = 43.4;
  static constexpr double kFinal = 34.4;
  static constexpr double kFinalSlow = 68.8;

  // Calls `report(now)` after each report, the clock in milliseconds.
  template <typename Report>
  static void run(Progress& progress, double& now, uint64_t& stopped, Report report,
                  bool stopInPassOne = false, bool slowdown = false) {
    progress.inputPlanned(kBytes, kRunFileEntries, kMergeWidth);
    progress.passStarted(1);
    progress.stepStarted(SortStep::creatingKeys);
    for (uint64_t k = 1; k <= kRecords / 4096; ++k) {
      now += kPassOne;
      if (stopInPassOne && k == 100) {
        // Ctrl-Z for a minute, then fg.
        now += 60000;
        stopped += 60000;
      }
      progress.advanced(k * 4096 * 100, kBytes);
      report(now);
    }
    progress.passFinished(1);
    progress.passStarted(2);
    progress.mergeWork(kMerged, kRecords);
    progress.stepStarted(SortStep::keyFileMerge);
    progress.stepStarted(SortStep::mergingKeys);
    for (uint64_t k = 1; k <= kMerged / 4096; ++k) {
      now += kMerges;
      progress.advanced(k * 4096, kMerged);
      report(now);
    }
    progress.stepStarted(SortStep::mergingKeys);
    for (uint64_t k = 1; k <= kRecords / 4096; ++k) {
      now += slowdown && k > kRecords / 4096 / 2 ? kFinalSlow : kFinal;
      progress.advanced(k * 4096, kRecords);
      report(now);
    }
    progress.passFinished(2);
  }
};

// The time left is the work left of each phase at that phase's own rate,
// the rate of the last seconds; a phase not yet begun is costed from pass
// 1's rate. At every moment past the first seconds of a phase it is within
// 35 % (or 2 s) of the time really left; a minute stopped by Ctrl-Z does not
// count as work; a phase that slows down is followed within seconds, where
// its rate over the whole phase would still be far too fast; the time left
// is rounded up, never "0:00 left" while work remains.
TEST(ConsoleProgressTest, TheTimeLeftFollowsEachPhasesOwnRate) {
  // A progress that reports to nothing, for the length of a run.
  struct Silent final : Progress {
    void inputPlanned(uint64_t, uint64_t, int) override {}
    void passStarted(int) override {}
    void mergeWork(uint64_t, uint64_t) override {}
    void stepStarted(SortStep) override {}
    void advanced(uint64_t, uint64_t) override {}
    void passFinished(int) override {}
    void quotesLeftOpen(uint64_t) override {}
  } silent;
  struct Case {
    const char* name;
    bool stop;
    bool slowdown;
  };
  const Case cases[] = {{"never stopped", false, false},
                        {"stopped by Ctrl-Z for a minute in pass 1", true, false},
                        {"the final merge slows down half-way", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console(true, 80, 25);
    console.start();
    double now = 0;
    uint64_t stopped = 0;
    ConsoleProgress progress([&now] { return uint64_t(now); }, [&stopped] { return stopped; });
    // The whole run's length, the stop left out.
    double total = 0;
    uint64_t ignored = 0;
    PhaseRun::run(
        silent, total, ignored, [](double) {}, false, c.slowdown);
    const double passTwo = PhaseRun::kRecords / 4096 * PhaseRun::kPassOne;
    const double finalMerge = passTwo + PhaseRun::kMerged / 4096 * PhaseRun::kMerges;
    const double slower = finalMerge + double(PhaseRun::kRecords / 4096 / 2) * PhaseRun::kFinal;
    std::vector<std::string> misses;
    int checked = 0;
    PhaseRun::run(
        progress, now, stopped,
        [&](double at) {
          const std::string row = lastRow(console.written());
          const int shown = secondsLeft(row);
          const double work = at - double(stopped);
          const double actual = (total - work) / 1000;
          if (shown == 0 && actual > 0.05) misses.push_back("0:00 left with work left: " + row);
          // Past the first 2 s of each phase (the estimate is told from 1 s);
          // where the final merge slows down, from 3 s after it.
          const bool settled = c.slowdown ? work > slower + 3000
                                          : (work > 2000 && work < passTwo) ||
                                                (work > passTwo + 2000 && work < finalMerge) ||
                                                work > finalMerge + 2000;
          if (!settled || shown < 0) return;
          ++checked;
          if (std::abs(shown - actual) > std::max(2.0, 0.35 * actual)) {
            misses.push_back(std::to_string(work / 1000) + " s: " + row + " with " +
                             std::to_string(actual) + " s left");
          }
        },
        c.stop, c.slowdown);
    EXPECT_GT(checked, c.slowdown ? 50 : 300);
    EXPECT_TRUE(misses.empty()) << misses.size() << " misses, the first: " << misses.front();
  }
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
    // 2.16 s left, rounded up.
    EXPECT_EQ(copying, "\rSaving Output...   41%  0:03 left\x1b[K");
    std::vector<std::string> rows = transcriptRows(kFinishedRows);
    rows.emplace_back("Kestrel Complete.");
    // 3.8 s, to the nearest second.
    rows.emplace_back("40,000 records, 10,000 bytes in 0:04");
    EXPECT_EQ(terminalScreen(written, 80), rows);
  }
}

}  // namespace
}  // namespace kestrel
