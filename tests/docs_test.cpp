// The manual page and the README: the page renders without a warning, its
// EXIT STATUS section lists exactly the program's exit statuses with their
// messages, every example command of the page and of the README runs as
// shown, in a copy of examples/, and what the README shows of a command's
// output is what it gives.
#include <glob.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/abort.h"
#include "interrupt_test_support.h"
#include "platform/errors.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::RunResult;
using test::runShell;
using test::ScratchDir;

const std::string kSourceDir = KESTREL_SOURCE_DIR;
const std::string kManPage = kSourceDir + "/docs/kestrel.1";

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The page as plain text, every paragraph on one line: with a line length
// of 2000 characters nothing is filled, adjusted or hyphenated.
std::vector<std::string> renderedPage() {
  RunResult r =
      runShell("groff -man -Tascii -rLL=2000n -P-c -P-b -P-u " + shellQuoted(kManPage), kSourceDir);
  EXPECT_EQ(r.exitCode, 0) << "groff (package groff-base) is needed: " << r.err;
  return lines(r.out);
}

// The lines of one section: after its heading, up to the next heading (a
// line that does not start with a blank).
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& name) {
  std::vector<std::string> body;
  auto heading = std::find(page.begin(), page.end(), name);
  EXPECT_NE(heading, page.end()) << "no section " << name;
  if (heading == page.end()) return body;
  for (auto it = heading + 1; it != page.end() && (it->empty() || (*it)[0] == ' '); ++it) {
    body.push_back(*it);
  }
  return body;
}

std::string joined(const std::vector<std::string>& body) {
  std::string text;
  for (const std::string& line : body) text += line + "\n";
  return text;
}

// One entry of an exit status list: the tag is the status, the first line
// the message, the lines below it the explanation.
struct StatusEntry {
  std::string message;
  std::string explanation;
};
using StatusList = std::map<int, StatusEntry>;

// The tagged lists of EXIT STATUS, by the title of their subsection.
std::map<std::string, StatusList> exitStatusLists() {
  const std::regex subsection("^   (\\S.*)$");
  const std::regex tagged("^       ([0-9]+) {2,}(\\S.*)$");
  const std::regex below("^ {14}(\\S.*)$");
  std::map<std::string, StatusList> lists;
  StatusList* list = nullptr;
  StatusEntry* entry = nullptr;
  for (const std::string& line : section(renderedPage(), "EXIT STATUS")) {
    std::smatch m;
    if (std::regex_match(line, m, subsection)) {
      list = &lists[m[1]];
      entry = nullptr;
    } else if (list != nullptr && std::regex_match(line, m, tagged)) {
      int status = std::stoi(m[1]);
      EXPECT_EQ(list->count(status), 0u) << "status " << status << " listed twice";
      entry = &(*list)[status];
      entry->message = m[2];
    } else if (entry != nullptr && std::regex_match(line, m, below)) {
      entry->explanation += std::string(m[1]) + "\n";
    } else if (!line.empty()) {
      entry = nullptr;
    }
  }
  return lists;
}

std::set<int> statuses(const StatusList& list) {
  std::set<int> result;
  for (const auto& [status, entry] : list) result.insert(status);
  return result;
}

// The page is read as groff renders it; without groff its tests skip.
class ManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::haveCommand("groff")) GTEST_SKIP() << "groff (package groff-base) is not installed";
  }
};

TEST_F(ManPageTest, RendersWithoutWarnings) {
  if (!test::haveCommand("man")) GTEST_SKIP() << "man (package man-db) is not installed";
  RunResult groff = runShell("groff -ww -z -man " + shellQuoted(kManPage), kSourceDir);
  EXPECT_EQ(groff.exitCode, 0);
  EXPECT_EQ(groff.err, "");
  RunResult man = runShell(
      "MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l " + shellQuoted(kManPage), kSourceDir);
  EXPECT_EQ(man.exitCode, 0) << "man (package man-db) is needed";
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("KESTREL(1)"), std::string::npos);
  for (const std::string& line : lines(man.out)) {
    // Characters, not bytes: the page has a few in UTF-8 (bullets, dashes).
    size_t width =
        std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_LE(width, 80u) << line;
  }
}

TEST_F(ManPageTest, AbortsAreTheErrorTable) {
  const std::string unknown = "Unknown Error Code Encountered.";
  // In the table, but raised by no phase.
  const std::set<int> neverRaised = {error::kInsufficientFiles};
  std::set<int> raised;
  for (int code = 1; code <= 255; ++code) {
    if (abortMessage(ErrorCode(code)) != unknown && !neverRaised.count(code)) raised.insert(code);
  }
  const StatusList aborts = exitStatusLists()["Aborts"];
  EXPECT_EQ(statuses(aborts), raised);
  for (const auto& [code, entry] : aborts) {
    SCOPED_TRACE(code);
    const std::string bare = abortMessage(ErrorCode(code));
    if (abortMessage(ErrorCode(code), "name") == bare) {
      EXPECT_EQ(entry.message, bare);
    } else {
      // The name follows the message as the program joins them; the page
      // shows a placeholder in its place.
      EXPECT_TRUE(startsWith(entry.message, bare)) << entry.message;
      EXPECT_GT(entry.message.size(), bare.size()) << entry.message;
    }
    EXPECT_FALSE(entry.explanation.empty());
  }
}

// A request to end (SIGTERM, SIGHUP, SIGQUIT, ...) ends a run with the abort
// block of a Ctrl-C and the signal's exit status.
TEST_F(ManPageTest, InterruptsAreTheExitStatusesOfTheSignals) {
  const StatusList interrupts = exitStatusLists()["Interrupts"];
  std::set<int> requests;
  for (const test::Interrupt& i : test::allInterrupts()) {
    if (i.signal != SIGINT) requests.insert(i.exitCode);
  }
  EXPECT_EQ(statuses(interrupts), requests);
  for (const auto& [status, entry] : interrupts) {
    EXPECT_EQ(entry.message, abortMessage(error::kUserInterrupted)) << status;
    EXPECT_FALSE(entry.explanation.empty()) << status;
  }
}

TEST_F(ManPageTest, RunTimeStopsAreThePlatformErrorNumbers) {
  // Every number with a text of its own, and the one for all others.
  const std::string general = platform::describeError(platform::kGeneralFailure);
  std::set<int> numbers = {platform::kGeneralFailure};
  for (int n = 1; n <= 255; ++n) {
    if (platform::describeError(n) != general) numbers.insert(n);
  }
  const StatusList stops = exitStatusLists()["Run-time stops"];
  EXPECT_EQ(statuses(stops), numbers);
  for (const auto& [n, entry] : stops) {
    EXPECT_EQ(entry.message, platform::describeError(n)) << n;
    EXPECT_FALSE(entry.explanation.empty()) << n;
  }
}

TEST_F(ManPageTest, SuccessHelpAndTheAbortBlockAreThePrograms) {
  const StatusList success = exitStatusLists()["Success and help"];
  EXPECT_EQ(statuses(success), (std::set<int>{0, 1, 255}));

  ScratchDir dir;
  RunResult missing = test::runKestrel({}, dir.path());
  EXPECT_EQ(missing.exitCode, 1);
  ASSERT_EQ(success.count(1), 1u);
  EXPECT_EQ(success.at(1).message + "\n", missing.out);
  ASSERT_EQ(success.count(255), 1u);
  EXPECT_EQ(success.at(255).message, "^C");

  // The banner, and the lines around an abort's message, as a real abort
  // writes them.
  RunResult abort = test::runKestrel({"missing.txt", "out.txt"}, dir.path());
  EXPECT_EQ(abort.exitCode, error::kFileNotFound);
  const std::vector<std::string> written = lines(abort.out);
  ASSERT_GE(written.size(), 3u);
  const std::vector<std::string> page = renderedPage();
  EXPECT_NE(joined(page).find(written[0]), std::string::npos) << "no banner " << written[0];
  const std::string text = joined(section(page, "EXIT STATUS"));
  for (size_t i = 2; i < written.size(); ++i) {
    const std::string& line = written[i];
    if (line.empty() || line.find("missing.txt") != std::string::npos) continue;
    EXPECT_NE(text.find(line), std::string::npos) << "not on the page: " << line;
  }
}

// ---- Example commands ----

// The parameters of a command line as the shell passes them.
std::vector<std::string> shellWords(const std::string& command) {
  std::string arguments = command.substr(command.find(' '));
  RunResult r = runShell("printf '%s\\n'" + arguments, ".");
  EXPECT_EQ(r.exitCode, 0) << command;
  return lines(r.out);
}

// The kind of record format of a command's parameters (the third).
std::string formatKind(const std::vector<std::string>& words) {
  if (words.size() < 3) return "CRLF";
  std::string format = words[2];
  for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (format == "FIXED" || format == "COMMA" || format == "DBASE") return format;
  // CSV is the quoted form of COMMA.
  if (format == "CSV" || format == "CSV/H" || format == "/HCSV") return "quoted form";
  if (format[0] != '#' && (format.ends_with("/Q") || format.ends_with("/Q/H"))) {
    return "quoted form";
  }
  if (format.starts_with("/H") || (format.ends_with("/H") && format[0] != '#')) {
    return "header form";
  }
  if (format[0] == '$') return "delimiter form";
  if (format[0] == '#') return "hexadecimal terminator";
  if (std::isdigit(static_cast<unsigned char>(format[0]))) return "record length";
  return format == "CRLF" ? "CRLF" : "letter terminator";
}

const std::set<std::string> kEveryFormat = {"CRLF",
                                            "letter terminator",
                                            "hexadecimal terminator",
                                            "COMMA",
                                            "delimiter form",
                                            "FIXED",
                                            "record length",
                                            "DBASE",
                                            "header form",
                                            "quoted form"};

std::set<std::string> formatsUsed(const std::vector<std::string>& commands) {
  std::set<std::string> kinds;
  for (const std::string& command : commands) kinds.insert(formatKind(shellWords(command)));
  return kinds;
}

// The bytes of a source parameter's files, in their order, from `dir`.
std::string sourceBytes(const std::string& source, const std::string& dir) {
  std::string bytes;
  std::istringstream pieces(source);
  for (std::string piece; std::getline(pieces, piece, '+');) {
    if (piece.find_first_of("*?") == std::string::npos) {
      bytes += test::readFile(dir + "/" + piece);
      continue;
    }
    glob_t matches;
    EXPECT_EQ(glob((dir + "/" + piece).c_str(), 0, nullptr, &matches), 0) << piece;
    for (size_t i = 0; i < matches.gl_pathc; ++i) bytes += test::readFile(matches.gl_pathv[i]);
    globfree(&matches);
  }
  return bytes;
}

// Runs `command` as a user runs it, in a fresh copy of examples/ with the
// built kestrel first on the PATH. The output holds the input's bytes.
void expectExampleRuns(const std::string& command) {
  SCOPED_TRACE(command);
  ScratchDir dir;
  ASSERT_EQ(
      runShell("cp -R " + shellQuoted(kSourceDir + "/examples/.") + " .", dir.path()).exitCode, 0);
  const std::vector<std::string> words = shellWords(command);
  ASSERT_GE(words.size(), 2u);
  const std::string input = sourceBytes(words[0], dir.path());
  std::string binDir = KESTREL_BINARY;
  binDir.erase(binDir.rfind('/'));
  RunResult run =
      runShell("PATH=" + shellQuoted(binDir) + ":\"$PATH\"; export PATH; " + command, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Kestrel Complete."), std::string::npos) << run.out;
  ASSERT_TRUE(test::fileExists(dir.file(words[1])));
  std::string output = test::readFile(dir.file(words[1]));
  std::string expected = input;
  std::sort(output.begin(), output.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(output == expected) << "the output does not hold the input's bytes";
}

std::vector<std::string> manPageExamples() {
  const std::regex shown("^ +\\$ (kestrel .*)$");
  std::vector<std::string> commands;
  for (const std::string& line : section(renderedPage(), "EXAMPLES")) {
    std::smatch m;
    if (std::regex_match(line, m, shown)) commands.push_back(m[1]);
  }
  return commands;
}

// The commands in the last cell of the README's table rows.
std::vector<std::string> readmeExamples() {
  const std::regex row("^\\|.*\\| *`(kestrel [^`]*)` *\\| *$");
  std::vector<std::string> commands;
  for (const std::string& line : lines(test::readFile(kSourceDir + "/README.md"))) {
    std::smatch m;
    if (std::regex_match(line, m, row)) commands.push_back(m[1]);
  }
  return commands;
}

// A shell session of the README: commands ("$ kestrel ...", "$ cat FILE"),
// each with the lines it shows below it.
struct SessionStep {
  std::string command;
  std::vector<std::string> shown;
};
using Session = std::vector<SessionStep>;

// The README's indented blocks that begin with "$ ".
std::vector<Session> readmeSessions() {
  const std::string indent = "    ";
  const std::vector<std::string> text = lines(test::readFile(kSourceDir + "/README.md"));
  std::vector<Session> sessions;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!startsWith(text[i], indent + "$ ")) continue;
    Session session;
    // The block goes on over empty lines that an indented one follows.
    for (; i < text.size(); ++i) {
      const bool inBlock = startsWith(text[i], indent) || (text[i].empty() && i + 1 < text.size() &&
                                                           startsWith(text[i + 1], indent));
      if (!inBlock) break;
      const std::string line = text[i].empty() ? "" : text[i].substr(indent.size());
      if (startsWith(line, "$ ")) {
        session.push_back({line.substr(2), {}});
      } else {
        session.back().shown.push_back(line);
      }
    }
    sessions.push_back(session);
  }
  return sessions;
}

// The lines of a file as a terminal shows them: without their CR.
std::vector<std::string> shownLines(const std::string& text) {
  std::vector<std::string> result = lines(text);
  for (std::string& line : result) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return result;
}

// Runs a session's commands in order, in one fresh copy of examples/, and
// compares what each shows with what it gives: a file's lines for cat, the
// console for kestrel (where the README shows it; it leaves the progress
// rows out after its first example).
void expectSessionShowsItsOutput(const Session& session) {
  ScratchDir dir;
  ASSERT_EQ(
      runShell("cp -R " + shellQuoted(kSourceDir + "/examples/.") + " .", dir.path()).exitCode, 0);
  std::string binDir = KESTREL_BINARY;
  binDir.erase(binDir.rfind('/'));
  for (const SessionStep& step : session) {
    SCOPED_TRACE(step.command);
    if (startsWith(step.command, "cat ")) {
      const std::string name = step.command.substr(4);
      ASSERT_TRUE(test::fileExists(dir.file(name)));
      EXPECT_EQ(shownLines(test::readFile(dir.file(name))), step.shown);
      continue;
    }
    ASSERT_TRUE(startsWith(step.command, "kestrel "))
        << "a README session runs kestrel and cat only";
    const std::string command =
        "PATH=" + shellQuoted(binDir) + ":\"$PATH\"; export PATH; " + step.command;
    RunResult run = runShell(command, dir.path());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> shown = step.shown;
    // A summary row last is the terminal's: the run again on a
    // pseudo-terminal (script(1)) shows it as its last status row.
    static const std::regex summary("[0-9,]+ records, [0-9,]+ bytes in [0-9]+:[0-9]{2}");
    if (!shown.empty() && std::regex_match(shown.back(), summary)) {
      const RunResult onTerminal =
          runShell("TERM=xterm script -qec " + shellQuoted(command) + " /dev/null", dir.path());
      EXPECT_EQ(onTerminal.exitCode, 0) << onTerminal.out << onTerminal.err;
      const size_t end = onTerminal.out.rfind("\x1b[K");
      ASSERT_NE(end, std::string::npos) << onTerminal.out;
      const size_t start = onTerminal.out.rfind('\r', end) + 1;
      EXPECT_EQ(onTerminal.out.substr(start, end - start), shown.back());
      shown.pop_back();
    }
    if (!shown.empty()) {
      EXPECT_EQ(lines(run.out), shown);
    }
  }
}

TEST(ReadmeTest, SessionsShowTheRealOutput) {
  const std::vector<Session> sessions = readmeSessions();
  ASSERT_GE(sessions.size(), 3u);
  int compared = 0;
  for (const Session& session : sessions) {
    for (const SessionStep& step : session) compared += step.shown.empty() ? 0 : 1;
    expectSessionShowsItsOutput(session);
  }
  EXPECT_GE(compared, 5) << "the README's examples should show their output";
}

TEST_F(ManPageTest, ExamplesCoverEveryFormatAndRunAsShown) {
  const std::vector<std::string> commands = manPageExamples();
  EXPECT_EQ(formatsUsed(commands), kEveryFormat);
  for (const std::string& command : commands) expectExampleRuns(command);
}

TEST(ReadmeTest, ExamplesCoverEveryFormatAndKeyOptionAndRunAsShown) {
  const std::vector<std::string> commands = readmeExamples();
  EXPECT_EQ(formatsUsed(commands), kEveryFormat);
  std::set<std::string> keyForms;
  for (const std::string& command : commands) {
    const std::vector<std::string> words = shellWords(command);
    if (words.size() < 4) continue;
    for (const char* form : {"(", "+", "/D", "/R", "/I", "(0)", "$"}) {
      if (words[3].find(form) != std::string::npos) keyForms.insert(form);
    }
  }
  EXPECT_EQ(keyForms, (std::set<std::string>{"(", "+", "/D", "/R", "/I", "(0)", "$"}));
  for (const std::string& command : commands) expectExampleRuns(command);
}

}  // namespace
}  // namespace kestrel
