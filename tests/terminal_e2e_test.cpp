// The status rows at a real terminal: the kestrel binary on a
// pseudo-terminal, under a small shell of the test's own that gives it the
// terminal as a shell's job control does, while the test types keys, stops
// and continues it and resizes the terminal; the screen at the end is what
// a VT terminal emulator (pyte) shows of everything the run wrote.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "background_run.h"
#include "console_capture.h"
#include "test_support.h"

namespace kestrel {
namespace {

using std::chrono::milliseconds;

// What the small shell writes when its job stops and when it goes on.
constexpr char kStoppedLine[] = "[1]+  Stopped                 kestrel";
constexpr char kFgLine[] = "$ fg";

// What the run has written once it has drawn its first status row.
constexpr char kFirstStatus[] = "\x1b[K";

bool havePyte() {
  return test::runShell("/usr/bin/python3 -c 'import pyte'", "/").exitCode == 0;
}

// Writes all of `text` to `fd` (in a forked child: no allocation).
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(size_t(n));
  }
}

// How the small shell starts its job: in the foreground, or in the
// background ("&") until the test sends the shell SIGUSR1 ("fg"); with
// standard output on the terminal or to a file.
struct JobStart {
  bool background = false;
  std::string standardOutput;  // a file to write standard output to
};

volatile sig_atomic_t fgRequested = 0;
void onFgRequest(int) {
  fgRequested = 1;
}

// The child of the test: a session of its own on the terminal, a job of
// kestrel in the foreground. A stop by SIGTSTP (a typed Ctrl-Z) is met as
// an interactive shell meets it: the shell takes the terminal, reports the
// job stopped, is told "fg", gives the terminal back and continues the job.
[[noreturn]] void runShell(const std::string& terminalName, const std::vector<char*>& argv,
                           const JobStart& start) {
  setsid();
  const int fd = ::open(terminalName.c_str(), O_RDWR);  // the session's terminal now
  if (fd < 0) _exit(127);
  for (int k = 0; k <= 2; ++k) dup2(fd, k);
  signal(SIGTTOU, SIG_IGN);  // tcsetpgrp from the background
  struct sigaction fg {};
  fg.sa_handler = onFgRequest;  // without SA_RESTART: the wait below ends
  sigemptyset(&fg.sa_mask);
  sigaction(SIGUSR1, &fg, nullptr);
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    if (!start.standardOutput.empty()) {
      const int out = ::open(start.standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) _exit(127);
      dup2(out, 1);
    }
    if (!start.background) tcsetpgrp(0, getpid());
    // A job of an interactive shell takes the terminal's signals as they
    // come, also where the test was started with them ignored (in the
    // background of a script).
    for (int sig : {SIGTTOU, SIGINT, SIGQUIT, SIGTSTP}) signal(sig, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(job, job);
  if (!start.background) {
    tcsetpgrp(0, job);
  } else {
    // As an interactive shell tells of a job started with "&".
    char line[32];
    writeAll(
        1, std::string_view(line, size_t(std::snprintf(line, sizeof line, "[1] %d\n", int(job)))));
  }
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) {
      if (errno != EINTR) _exit(126);
      if (fgRequested != 0) {
        fgRequested = 0;
        writeAll(1, kFgLine);
        writeAll(1, "\nkestrel\n");
        tcsetpgrp(0, job);
        kill(-job, SIGCONT);
      }
      continue;
    }
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTSTP) continue;  // the test's SIGSTOP
    tcsetpgrp(0, getpgrp());
    writeAll(1, "\n");
    writeAll(1, kStoppedLine);
    writeAll(1, "\n");
    usleep(1100 * 1000);
    writeAll(1, kFgLine);
    writeAll(1, "\nkestrel\n");
    tcsetpgrp(0, job);
    kill(-job, SIGCONT);
  }
}

// A run of kestrel on a pseudo-terminal, which the test drives.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::string& cwd, int columns,
              const std::vector<std::string>& environment = {}, const JobStart& start = {})
      : columns_(columns) {
    std::string terminalName;
    master_ = test::openPseudoTerminal(columns, kRows, terminalName);
    if (master_ < 0) return;
    std::vector<std::string> words{KESTREL_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    shell_ = fork();
    if (shell_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      setenv("TERM", "xterm", 1);
      for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
      runShell(terminalName, argv, start);
    }
  }
  ~TerminalRun() {
    if (shell_ > 0 && exitCode_ < 0) {
      signalForeground(SIGKILL);
      finish();
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return shell_ > 0; }
  const std::string& transcript() const { return transcript_; }

  // Reads what the run writes for `time`, or until `text` shows after
  // offset `from` (then true).
  bool readUntil(std::string_view text, milliseconds time, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
      if (!text.empty() && transcript_.find(text, from) != std::string::npos) return true;
      const auto left =
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{master_, POLLIN, 0};
      const int polled = poll(&ready, 1, int(std::min<long>(left.count(), 20)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO once the run has ended and the terminal is gone
      transcript_.append(chunk, size_t(n));
    }
  }
  // Everything written so far, once nothing more has come for 50 ms.
  void drain() {
    size_t before;
    do {
      before = transcript_.size();
      readUntil({}, milliseconds(50));
    } while (transcript_.size() != before);
  }
  // Holds the job still for `time` (its clock goes on, so the next report
  // after the hold finds a redraw due), then lets it go on until it has
  // written more.
  void hold(milliseconds time) {
    signalForeground(SIGSTOP);
    std::this_thread::sleep_for(time);
    redrawAfter([this] { signalForeground(SIGCONT); });
  }
  // Does `action` with the job stopped and what it wrote read, then holds it
  // still for more than a second, so that the time shown has changed and
  // the row is drawn again.
  template <typename Action>
  void whileStopped(Action action) {
    signalForeground(SIGSTOP);
    drain();
    action();
    std::this_thread::sleep_for(milliseconds(1100));
    redrawAfter([this] { signalForeground(SIGCONT); });
  }
  void type(std::string_view keys) { writeAll(master_, keys); }
  // The shell brings its job in the background to the foreground, and
  // continues it.
  void bringToForeground() const { kill(shell_, SIGUSR1); }
  // Resizes the terminal (the kernel sends SIGWINCH to the job), noting
  // where in the transcript it happened.
  void resize(int columns) {
    setSize(columns);
    resizes_.push_back(std::to_string(transcript_.size()) + ":" + std::to_string(columns));
  }
  // Reads until the run ends; its exit code.
  int finish() {
    while (readUntil({}, milliseconds(60000))) {
    }
    exitCode_ = test::exitStatusOf(shell_);
    return exitCode_;
  }
  // The rows a VT terminal shows at the end, through pyte.
  std::vector<std::string> screen(const test::ScratchDir& dir) const {
    const std::string file = dir.file("transcript");
    test::writeFile(file, transcript_);
    std::string command = "/usr/bin/python3 " + std::string(KESTREL_SOURCE_DIR) +
                          "/tests/fixtures/render_screen.py transcript " + std::to_string(kRows) +
                          " " + std::to_string(columns_);
    for (const std::string& r : resizes_) command += " " + r;
    const test::RunResult shown = test::runShell(command, dir.path());
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    return test::transcriptRows(shown.out);
  }

 private:
  void setSize(int columns) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = kRows;
    ioctl(master_, TIOCSWINSZ, &size);
  }
  // Sends `sig` to the terminal's foreground process group: the job's, but
  // while the shell has the terminal. Once the shell has gone the terminal
  // has no such group and TIOCGPGRP gives 0, and kill(-0) would signal the
  // test's own process group: nothing is sent then.
  void signalForeground(int sig) const {
    pid_t group = 0;
    if (ioctl(master_, TIOCGPGRP, &group) == 0 && group > 0) kill(-group, sig);
  }
  template <typename Action>
  void redrawAfter(Action action) {
    const size_t before = transcript_.size();
    action();
    // A redraw, or anything else, within a second.
    readUntil("\x1b[K", milliseconds(1000), before);
  }

  static constexpr int kRows = 60;
  int columns_;
  int master_ = -1;
  pid_t shell_ = -1;
  int exitCode_ = -1;
  std::string transcript_;
  std::vector<std::string> resizes_;
};

// The parts of a status row, as patterns: the heading of a pass, the label
// of a step, and the figure with the time after it.
const std::string kHeading = "(Pass 1: Input and Sorting:  |Pass 2: Output sorted data: )";
const std::string kLabel =
    "(Creating Keys\\.\\.\\. |Sorting Keys\\.\\.\\.  |Merging Keys\\.\\.\\.  |Final "
    "Sorting\\.\\.\\. |Key File Merge\\.\\.\\.|Writing Recs\\.\\.\\.  )";
const std::string kTime = "(  [0-9]+:[0-9]{2} elapsed)?(  [0-9]+:[0-9]{2} left)?";
const std::string kRate = "(  [0-9.]+ ?[kMGT]?(B/s| records/s))?";
const std::string kFigure = " *[0-9]{1,3}%" + kTime + kRate;

// A status row as it may stay behind where a typed Enter or a stop moved the
// cursor on: a heading and a label, the figure, the time, whole.
const std::regex kStatusRow("(" + kHeading + "?" + kLabel + ")?" + kFigure);

// 1,600,000 records, each "%010u\n": enough run files, with KESTREL_MEMORY
// at 64 KiB, for merges of run files into more run files, and a pass 1 long
// enough for the test's keys, stops and resizes.
std::string manyRecords() {
  std::string bytes;
  uint32_t value = 12345;
  for (int i = 0; i < 1600000; ++i) {
    value = value * 1103515245u + 12345u;
    char line[16];
    std::snprintf(line, sizeof line, "%010u\n", value);
    bytes += line;
  }
  return bytes;
}

// At each width, during pass 1: a resize to another width and back, a typed
// Enter, and Ctrl-Z with the shell's lines and "fg". The screen at the end
// holds the finished rows whole, each status row left behind (one for the
// Enter, one for the stop, with the terminal's "^Z") whole, and nothing else
// but the shell's lines.
TEST(TerminalTest, TheRowsSurviveEnterStopsAndResizes) {
  if (!havePyte()) GTEST_SKIP() << "python3-pyte is not installed (scripts/install-build-deps)";
  test::ScratchDir dir;
  const std::string input = manyRecords();
  test::writeFile(dir.file("in.txt"), input);
  for (int columns : {20, 40, 80}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    TerminalRun run({"in.txt", "out.txt", "LF", "1(10)"}, dir.path(), columns,
                    {"KESTREL_MEMORY=64K"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil(kFirstStatus, milliseconds(10000))) << run.transcript();
    // Wider and back: a terminal made narrower cuts the rows it shows.
    const int other = columns + 40;
    run.whileStopped([&] { run.resize(other); });
    run.whileStopped([&] { run.resize(columns); });
    run.whileStopped([&] { run.type("\r"); });
    // Ctrl-Z: the job stops and the shell takes the terminal, then gives it
    // back and continues the job; the test waits for the redraw after.
    run.type("\x1a");
    ASSERT_TRUE(run.readUntil("kestrel\r\n", milliseconds(10000))) << run.transcript();
    run.hold(milliseconds(1100));
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(test::readFile(dir.file("out.txt")).size(), input.size());

    const std::vector<std::string> rows = run.screen(dir);
    std::string shown;
    for (const std::string& r : rows) shown += r + "\n";
    SCOPED_TRACE("screen:\n" + shown);
    // The rows that stay, in order, each whole on rows of its own; between
    // them only the status rows left behind (by the Enter, and by the stop
    // with the terminal's "^Z") and the shell's lines; the summary last.
    std::vector<std::string> stay;
    for (const char* row :
         {"Kestrel   Version 1.03", "", "Pass 1: Input and Sorting: First pass complete.",
          "Pass 2: Output sorted data: Second pass complete.", "Kestrel Complete."}) {
      for (const std::string& piece : test::wrappedRow(row, columns)) stay.push_back(piece);
    }
    std::vector<std::string> shells;
    for (const char* line : {kStoppedLine, kFgLine, "kestrel"}) {
      for (const std::string& piece : test::wrappedRow(line, columns)) shells.push_back(piece);
    }
    size_t next = 0;
    int leftBehind = 0;
    std::string summary;
    for (size_t k = 0; k < rows.size(); ++k) {
      const std::string& row = rows[k];
      if (next == stay.size()) {
        summary += row;
      } else if (row == stay[next]) {
        ++next;
      } else if (std::find(shells.begin(), shells.end(), row) == shells.end()) {
        std::string status = row;
        if (status.size() >= 2 && status.compare(status.size() - 2, 2, "^Z") == 0) {
          status.resize(status.size() - 2);
        }
        EXPECT_TRUE(std::regex_match(status, kStatusRow)) << "row " << k << ": " << row;
        ++leftBehind;
      }
    }
    EXPECT_EQ(next, stay.size()) << "rows missing";
    EXPECT_TRUE(std::regex_match(
        summary, std::regex("1,600,000 records, 17.6 MB in [0-9]+:[0-9]{2}, [0-9.]+ ?[kMG]?B/s")))
        << summary;
    EXPECT_LE(leftBehind, 2);
  }
}

// The status rows with a figure that the run drew on its terminal, in order:
// each row is drawn from the row's start ("\r") and ended by "\x1b[K".
std::vector<std::string> figureRows(const std::string& transcript) {
  std::vector<std::string> rows;
  for (size_t end = 0; (end = transcript.find("\x1b[K", end)) != std::string::npos; ++end) {
    const size_t start = transcript.rfind('\r', end) + 1;
    std::string row = transcript.substr(start, end - start);
    if (row.find('%') != std::string::npos) rows.push_back(std::move(row));
  }
  return rows;
}

// At every width from 20 columns each row of the run, in both passes and
// with the time left once it is known, shows the whole job's figure, cut to
// fit and never wrapped, with the heading and the label where there is
// room; the figure never goes back.
TEST(TerminalTest, EveryWidthFromTwentyColumnsShowsTheFigure) {
  test::ScratchDir dir;
  test::writeFile(dir.file("in.txt"), manyRecords());
  struct Case {
    int columns;
    std::string row;  // what each row drawn is
  };
  const Case cases[] = {{20, kFigure}, {40, kLabel + kFigure}, {80, kHeading + kLabel + kFigure}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    TerminalRun run({"in.txt", "out.txt", "LF", "1(10)"}, dir.path(), c.columns,
                    {"KESTREL_MEMORY=64K"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil(kFirstStatus, milliseconds(10000)));
    // Held, so that rows with the time elapsed are drawn in pass 1 too.
    run.whileStopped([] {});
    run.whileStopped([] {});
    EXPECT_EQ(run.finish(), 0);
    const std::vector<std::string> rows = figureRows(run.transcript());
    ASSERT_FALSE(rows.empty()) << run.transcript();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
      return row.find(" left") != std::string::npos;
    })) << "no row with the time left";
    int before = 0;
    for (const std::string& row : rows) {
      EXPECT_TRUE(std::regex_match(row, std::regex(c.row))) << row;
      EXPECT_LE(int(row.size()), c.columns - 3) << row;
      const int figure = std::stoi(row.substr(row.find_last_of(' ', row.find('%')) + 1));
      EXPECT_GE(figure, before) << row;
      before = figure;
    }
  }
}

// Ctrl-C: in the sort, the terminal's echoed "^C" is drawn over, and the
// status row stays as a pipe shows it, above the abort block; in the wait
// for a FIFO's reader, one "^C" shows, the program's, over the terminal's.
// The waiting line fits the terminal instead of wrapping, also with a name
// in wide characters.
TEST(TerminalTest, CtrlCLeavesCleanRows) {
  if (!havePyte()) GTEST_SKIP() << "python3-pyte is not installed (scripts/install-build-deps)";
  test::ScratchDir dir;
  test::writeFile(dir.file("in.txt"), manyRecords());
  {
    TerminalRun run({"in.txt", "out.txt", "LF", "1(10)"}, dir.path(), 80, {"KESTREL_MEMORY=64K"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil(kFirstStatus, milliseconds(10000)));
    // Typed at once, while the run has just begun: the echo lands after the
    // first status row, and the run cannot be over before the break.
    run.whileStopped([&] { run.type("\x03"); });
    EXPECT_EQ(run.finish(), 2);
    const std::vector<std::string> rows = run.screen(dir);
    ASSERT_EQ(rows.size(), 6u) << run.transcript();
    EXPECT_TRUE(std::regex_match(rows[2], std::regex("Pass 1: Input and Sorting:  [A-Z][a-z]+ "
                                                     "[A-Z][a-z]+\\.\\.\\.")))
        << rows[2];
    EXPECT_EQ(rows[3], "Kestrel aborting...");
  }
  // A name in wide characters is cut by the columns they take, two each.
  const std::string two = "\xe6\x95\xb0\xe6\x8d\xae";  // 数据
  std::string wide;
  for (int k = 0; k < 10; ++k) wide += two;
  for (const std::string& name : {std::string("fifo"), wide}) {
    ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0);
  }
  struct Case {
    int columns;
    std::string fifo;
    std::string waiting;
  };
  // "Waiting for a reader of " takes 24 columns; the name and "..." the
  // rest of the columns less one.
  const Case cases[] = {
      {80, "fifo", "Waiting for a reader of fifo..."},
      {20, "fifo", "Waiting for a re..."},
      {40, wide, "Waiting for a reader of " + two + two + two + "..."},
      {60, wide,
       "Waiting for a reader of " + two + two + two + two + two + two + two + two + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    TerminalRun run({"in.txt", c.fifo, "LF", "1(10)"}, dir.path(), c.columns);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.readUntil("Waiting", milliseconds(10000)));
    run.drain();
    run.type("\x03");
    EXPECT_EQ(run.finish(), 255);
    std::vector<std::string> expected = test::wrappedRow("Kestrel   Version 1.03", c.columns);
    for (const std::string& row : {std::string(), c.waiting, std::string("^C")}) {
      expected.push_back(row);
    }
    EXPECT_EQ(run.screen(dir), expected) << run.transcript();
  }
}

// A job started in the background ("&") draws no status row over the
// shell's prompt, not even once a redraw is due; brought to the foreground
// ("fg"), it draws one within a second, and the finished rows stand whole on
// rows of their own.
TEST(TerminalTest, ABackgroundJobIsQuietUntilFg) {
  if (!havePyte()) GTEST_SKIP() << "python3-pyte is not installed (scripts/install-build-deps)";
  test::ScratchDir dir;
  test::writeFile(dir.file("in.txt"), manyRecords());
  TerminalRun run({"in.txt", "out.txt", "LF", "1(10)"}, dir.path(), 80, {"KESTREL_MEMORY=64K"},
                  {.background = true, .standardOutput = {}});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.readUntil("Version", milliseconds(10000))) << run.transcript();
  std::smatch job;
  ASSERT_TRUE(std::regex_search(run.transcript(), job, std::regex("\\[1\\] ([0-9]+)")))
      << run.transcript();
  const pid_t group = std::stoi(job[1]);
  // Held still for more than a second, so that a redraw is due at its next
  // report, then let go on a moment: a job in the foreground would draw.
  kill(-group, SIGSTOP);
  std::this_thread::sleep_for(milliseconds(1100));
  kill(-group, SIGCONT);
  run.readUntil({}, milliseconds(150));
  kill(-group, SIGSTOP);
  run.drain();
  EXPECT_TRUE(figureRows(run.transcript()).empty()) << run.transcript();
  std::this_thread::sleep_for(milliseconds(1100));
  const size_t before = run.transcript().size();
  run.bringToForeground();
  EXPECT_TRUE(run.readUntil("%", milliseconds(1000), before)) << run.transcript();
  EXPECT_EQ(run.finish(), 0);
  std::vector<std::string> rows = run.screen(dir);
  for (const char* row :
       {"Pass 1: Input and Sorting: First pass complete.",
        "Pass 2: Output sorted data: Second pass complete.", "Kestrel Complete."}) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << "\n"
                                                                    << run.transcript();
  }
}

// Standard output to a file, standard error the terminal: the file gets the
// rows a file always got, and the status row is drawn on the terminal, with
// the summary at the end.
TEST(TerminalTest, RowsToAFileShowTheStatusOnStandardError) {
  if (!havePyte()) GTEST_SKIP() << "python3-pyte is not installed (scripts/install-build-deps)";
  test::ScratchDir dir;
  test::writeFile(dir.file("in.txt"), manyRecords());
  TerminalRun run({"in.txt", "out.txt", "LF", "1(10)"}, dir.path(), 80, {"KESTREL_MEMORY=64K"},
                  {.background = false, .standardOutput = dir.file("log")});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(test::readFile(dir.file("log")),
            "Kestrel   Version 1.03\n"
            "\n"
            "Pass 1: Input and Sorting: First pass complete.\n"
            "Pass 2: Output sorted data: Second pass complete.\n"
            "Kestrel Complete.\n");
  const std::vector<std::string> rows = figureRows(run.transcript());
  ASSERT_FALSE(rows.empty()) << run.transcript();
  for (const std::string& row : rows) {
    EXPECT_TRUE(std::regex_match(row, std::regex(kHeading + kLabel + kFigure))) << row;
  }
  const std::vector<std::string> screen = run.screen(dir);
  ASSERT_EQ(screen.size(), 1u) << run.transcript();
  EXPECT_TRUE(std::regex_match(
      screen[0], std::regex("1,600,000 records, 17.6 MB in [0-9]+:[0-9]{2}, [0-9.]+ [kMG]?B/s")))
      << screen[0];
}

// TERM empty, as TERM=dumb: plain rows, no control sequence.
TEST(TerminalTest, AnEmptyTermGetsPlainRows) {
  test::ScratchDir dir;
  test::writeFile(dir.file("in.txt"), "b\na\n");
  for (const char* term : {"TERM=", "TERM=dumb"}) {
    SCOPED_TRACE(term);
    TerminalRun run({"in.txt", "out.txt", "LF", "1(1)"}, dir.path(), 80, {term});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.transcript(),
              "Kestrel   Version 1.03\r\n"
              "\r\n"
              "Pass 1: Input and Sorting: First pass complete.\r\n"
              "Pass 2: Output sorted data: Second pass complete.\r\n"
              "Kestrel Complete.\r\n");
  }
}

// Records to the terminal the console is on (/dev/tty, or standard output
// that is that terminal, by its name or as "-"): no status row is drawn
// among them, and the finished rows come before and after the records,
// each on a row of its own.
TEST(TerminalTest, RecordsToTheTerminalShareNoRowWithTheStatus) {
  if (!havePyte()) GTEST_SKIP() << "python3-pyte is not installed (scripts/install-build-deps)";
  test::ScratchDir dir;
  test::writeFile(dir.file("names.txt"),
                  "Smith, Jo          0300\r\nabbot, Paul        0100\r\n"
                  "Baker, Al          0200\r\n");
  const std::vector<std::string> expected = {
      "Kestrel   Version 1.03",
      "",
      "Pass 1: Input and Sorting: First pass complete.",
      "abbot, Paul        0100",
      "Baker, Al          0200",
      "Smith, Jo          0300",
      "Pass 2: Output sorted data: Second pass complete.",
      "Kestrel Complete.",
      "3 records, 75 bytes in 0:00",
  };
  for (const char* destination : {"/dev/tty", "/dev/stdout", "-"}) {
    SCOPED_TRACE(destination);
    TerminalRun run({"names.txt", destination, "CRLF", "19(4)"}, dir.path(), 80);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.transcript().find(kFirstStatus), std::string::npos) << run.transcript();
    std::vector<std::string> rows = run.screen(dir);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    EXPECT_EQ(rows, expected) << run.transcript();
  }
}

// Rows of a CSV file whose quoted fields hold line breaks, which COMMA's
// classic reading cuts: two records begin a quoted field that they do not
// end.
constexpr char kTornRows[] = "id,note\n3,\"win\nline\"\n1,plain\n2,\"a\nb\nc\"\n";

// After the summary a terminal shows how many records COMMA's classic
// reading left inside quotes, and what keeps them whole; CSV, which reads
// them whole, shows no such row.
TEST(TerminalTest, QuotesLeftOpenAreToldAfterTheSummary) {
  if (!havePyte()) GTEST_SKIP() << "python3-pyte is not installed (scripts/install-build-deps)";
  test::ScratchDir dir;
  test::writeFile(dir.file("in.csv"), kTornRows);
  struct Case {
    const char* format;
    const char* lastRow;
  };
  const Case cases[] = {
      {"COMMA", "2 records end inside quotes; CSV or /Q keeps line breaks inside quoted fields"},
      {"CSV/H", "3 records, 39 bytes in 0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    TerminalRun run({"in.csv", "out.csv", c.format}, dir.path(), 80);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 0);
    std::vector<std::string> rows = run.screen(dir);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_FALSE(rows.empty()) << run.transcript();
    EXPECT_EQ(rows.back(), c.lastRow) << run.transcript();
  }
}

// Pipes and files get the rows they always got, byte for byte, whatever the
// terminal sees: through a pipe and into a file, on standard output and on
// standard error (when the sorted records go to standard output), for a run
// in memory, one that merges run files into run files, and an abort.
TEST(PlainRowsTest, PipesAndFilesGetTheRowsTheyAlwaysGot) {
  test::ScratchDir dir;
  test::writeFile(dir.file("in.txt"), manyRecords().substr(0, 11 * 200000));
  test::writeFile(dir.file("small.txt"), "b\na\n");
  test::writeFile(dir.file("torn.csv"), kTornRows);
  const std::string rows =
      "Kestrel   Version 1.03\n"
      "\n"
      "Pass 1: Input and Sorting: First pass complete.\n"
      "Pass 2: Output sorted data: Second pass complete.\n"
      "Kestrel Complete.\n";
  const std::string abort =
      "Kestrel   Version 1.03\n"
      "\n"
      "\n"
      "Kestrel aborting...\n"
      "File not found: none.txt\n"
      "For help, enter:  kestrel /?\n";
  const std::string kestrel = std::string("'") + KESTREL_BINARY + "'";
  struct Case {
    const char* name;
    std::string command;
    std::string out;
  };
  const Case cases[] = {
      {"in memory, through a pipe", kestrel + " small.txt o1 LF '1(1)' | cat", rows},
      {"run files merged into run files, through a pipe",
       "KESTREL_MEMORY=64K " + kestrel + " in.txt o2 LF '1(10)' | cat", rows},
      {"into a file", kestrel + " small.txt o3 LF '1(1)' >log 2>&1; cat log", rows},
      {"on standard error through a pipe, the records on standard output",
       "KESTREL_MEMORY=64K " + kestrel + " in.txt /dev/stdout LF '1(10)' 2>&1 >/dev/null | cat",
       rows},
      {"an abort, through a pipe", kestrel + " none.txt o4 LF '1(1)' | cat", abort},
      {"quotes left open by COMMA, through a pipe", kestrel + " torn.csv o5 COMMA | cat", rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult r = test::runShell(c.command, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kestrel
