// Whole runs of kestrel.exe as Windows users run it: DOS wildcards and file
// names without regard to case, drive letters and '\' paths, names with
// blanks and in Greek and Japanese, the console's CR LF rows on a pipe, the
// replacement of a destination, also on another drive, and the README's
// examples typed at cmd.exe.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/wide_names_win32.h"
#include "test_support.h"
#include "test_support_win32.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;
using platform::utf8Name;
using platform::wideName;

// The absolute form of a name from the build ("/..."): under Wine, a name
// on the drive the test program starts on.
std::string absoluteName(const std::string& name) {
  wchar_t buffer[32768];
  const DWORD n = GetFullPathNameW(wideName(name).c_str(), 32768, buffer, nullptr);
  return n > 0 && n < 32768 ? utf8Name(buffer) : name;
}

const std::string kSourceDir = absoluteName(KESTREL_SOURCE_DIR);
const std::string kBinary = absoluteName(KESTREL_BINARY);

const std::string kBanner = "Kestrel   Version 1.03\r\n\r\n";
const std::string kCompleted =
    "Kestrel   Version 1.03\r\n\r\n"
    "Pass 1: Input and Sorting: First pass complete.\r\n"
    "Pass 2: Output sorted data: Second pass complete.\r\n"
    "Kestrel Complete.\r\n";

std::string abortedWith(const std::string& message) {
  return kBanner + "\r\nKestrel aborting...\r\n" + message +
         "\r\nFor help, enter:  " + platform::helpCommand() + "\r\n";
}

const std::string kUnsorted = "pear\r\napple\r\nfig\r\n";
const std::string kSorted = "apple\r\nfig\r\npear\r\n";

// A directory of this test's own on the drive that KESTREL_OTHER_DRIVE names
// (scripts/windows-check maps one onto another file system), removed with
// its contents at the end; none when the variable is not set.
class OtherDriveDir {
 public:
  OtherDriveDir() {
    const char* drive = std::getenv("KESTREL_OTHER_DRIVE");
    if (!drive || !*drive) return;
    static unsigned counter = 0;
    const std::string name = std::string(drive) + "\\kestrel-test-" +
                             std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(++counter);
    if (CreateDirectoryW(wideName(name).c_str(), nullptr)) path_ = name;
  }
  ~OtherDriveDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(fs::path(wideName(path_)), ignored);
  }
  OtherDriveDir(const OtherDriveDir&) = delete;
  OtherDriveDir& operator=(const OtherDriveDir&) = delete;

  bool exists() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Names in `path`, sorted.
std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(wideName(path)))) {
    names.push_back(utf8Name(entry.path().filename().c_str()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct NamedBytes {
  std::string name;  // "%DIR%" is the scratch directory, "%OTHER%" the other drive's
  std::string bytes;
};

struct WindowsCase {
  const char* name;
  std::vector<NamedBytes> files;  // made first; a name with '\' makes its directory
  std::vector<std::string> args;
  int exitCode;
  std::string console;              // standard output, exactly
  std::vector<NamedBytes> results;  // files afterwards
  bool otherDrive = false;          // needs the other drive
};

std::string expanded(std::string text, const ScratchDir& dir, const OtherDriveDir& other) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"%DIR%", dir.path()},
                                    std::pair<std::string, std::string>{"%OTHER%", other.path()}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, mark.size(), value);
  }
  return text;
}

// A name from a case: as it stands when it has a drive, else in the scratch
// directory.
std::string placed(const std::string& name, const ScratchDir& dir, const OtherDriveDir& other) {
  const std::string full = expanded(name, dir, other);
  return full.size() > 1 && full[1] == ':' ? full : dir.path() + "\\" + full;
}

class WindowsRun : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsRun, OutputConsoleAndExitCode) {
  const WindowsCase& c = GetParam();
  ScratchDir dir;
  OtherDriveDir other;
  if (c.otherDrive && !other.exists()) {
    GTEST_SKIP() << "no other drive: scripts/windows-check maps one (KESTREL_OTHER_DRIVE)";
  }
  for (const NamedBytes& file : c.files) {
    const std::string path = placed(file.name, dir, other);
    fs::create_directories(fs::path(wideName(path)).parent_path());
    writeFile(path, file.bytes);
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expanded(a, dir, other));
  const RunResult r = runKestrel(args, dir.path());
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  EXPECT_EQ(r.out, c.console);
  EXPECT_EQ(r.err, "");
  for (const NamedBytes& result : c.results) {
    const std::string path = placed(result.name, dir, other);
    ASSERT_TRUE(fileExists(path)) << path;
    EXPECT_EQ(readFile(path), result.bytes) << path;
  }
  // Nothing of the run's own is left, here or on the other drive (the
  // case's own files aside).
  std::vector<std::string> left = dir.list();
  if (other.exists()) {
    for (const std::string& name : namesIn(other.path())) left.push_back(name);
  }
  for (const std::string& name : left) {
    const bool made = std::any_of(c.files.begin(), c.files.end(),
                                  [&](const NamedBytes& file) { return file.name == name; });
    if (!made) {
      EXPECT_NE(name[0], '$') << "left behind: " << name;
    }
  }
}

// `count` numbered lines, counting down or up.
std::string numberedLines(int count, bool down) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%06d\r\n", down ? count - i : i + 1);
    text += line;
  }
  return text;
}

// Greek and Japanese names, written as UTF-8.
const std::string kGreek = "\xce\xb1\xce\xb2\xce\xb3.txt";                             // αβγ.txt
const std::string kGreekOut = "\xce\xb5\xce\xbb\xce\xbb\xce\xac\xce\xb4\xce\xb1.txt";  // ελλάδα.txt
const std::string kJapanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";  // 日本語.txt

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsRun,
    ::testing::Values(
        // Wildcards: "*.*" is every file, also one without an extension, and
        // never a directory.
        WindowsCase{"StarDotStarIsEveryFile",
                    {{"b.txt", "b\r\n"}, {"a", "a\r\n"}, {"c.dat", "c\r\n"}, {"out\\x", "x\r\n"}},
                    {"*.*", "out\\all.txt"},
                    0,
                    kCompleted,
                    {{"out\\all.txt", "a\r\nb\r\nc\r\n"}}},
        // Kestrel's own files never match: the lock file this run made before
        // the search, a run file left by a killed run, a staged file of a run
        // elsewhere. The first match decides the format (LF lines here).
        WindowsCase{"StarDotStarSkipsKestrelsOwnFiles",
                    {{"b.txt", "pear\nfig\n"},
                     {"a", "apple\n"},
                     {"$SortKey.1", "stale"},
                     {"old.txt.kestrel-0123abcd", "partial"},
                     {"out\\x", ""}},
                    {"*.*", "out\\all.txt"},
                    0,
                    kCompleted,
                    {{"out\\all.txt", "apple\nfig\npear\n"}, {"$SortKey.1", "stale"}}},
        WindowsCase{"StarSkipsTheLockFile",
                    {{"parts.dat", "K0042 bolt\r\nK0001 nut \r\n"}, {"out\\x", ""}},
                    {"*", "out\\out.dat", "FIXED", "2(4)"},
                    0,
                    kCompleted,
                    {{"out\\out.dat", "K0001 nut \r\nK0042 bolt\r\n"}}},
        // '?' is one character but a dot, or none before the dot.
        WindowsCase{"QuestionMarkIsOneCharacterOrNone",
                    {{"n1.txt", "1\r\n"}, {"n.txt", "0\r\n"}, {"n22.txt", "22\r\n"}},
                    {"n?.txt", "out.txt"},
                    0,
                    kCompleted,
                    {{"out.txt", "0\r\n1\r\n"}}},
        WindowsCase{"PatternsMatchWithoutRegardToCase",
                    {{"Upper.TXT", "U\r\n"}, {"lower.txt", "l\r\n"}, {"x.dat", "x\r\n"}},
                    {"*.Txt", "out.dat"},
                    0,
                    kCompleted,
                    {{"out.dat", "U\r\nl\r\n"}}},
        // The matches are opened in the pattern's directory, whichever
        // separator or drive names it.
        WindowsCase{"WildcardInADirectory",
                    {{"data\\b.txt", "b\r\n"}, {"data\\a.txt", "a\r\n"}, {"data\\c.dat", "c\r\n"}},
                    {"data\\*.txt", "out.txt"},
                    0,
                    kCompleted,
                    {{"out.txt", "a\r\nb\r\n"}}},
        WindowsCase{"WildcardAfterADrive",
                    {{"data\\b.txt", "b\r\n"}, {"data\\a.txt", "a\r\n"}},
                    {"%DIR%\\data\\?.txt", "out.dat"},
                    0,
                    kCompleted,
                    {{"out.dat", "a\r\nb\r\n"}}},
        // A name given in other letters names the same file.
        WindowsCase{"NamesWithoutRegardToCase",
                    {{"In.Txt", kUnsorted}, {"Out.Txt", "old\r\n"}},
                    {"IN.TXT", "OUT.TXT"},
                    0,
                    kCompleted,
                    {{"out.txt", kSorted}}},
        WindowsCase{"DriveLetterPaths",
                    {{"in.txt", kUnsorted}},
                    {"%DIR%\\in.txt", "%DIR%\\out.txt"},
                    0,
                    kCompleted,
                    {{"out.txt", kSorted}}},
        WindowsCase{"BackslashPathsAndAList",
                    {{"data\\a.txt", "pear\r\n"}, {"b.txt", "apple\r\nfig\r\n"}, {"out\\x", ""}},
                    {"data\\a.txt+%DIR%\\b.txt", "out\\sorted.txt"},
                    0,
                    kCompleted,
                    {{"out\\sorted.txt", kSorted}}},
        WindowsCase{"NamesWithBlanks",
                    {{"my data\\in put.txt", kUnsorted}},
                    {"my data\\in put.txt", "sorted file.txt"},
                    0,
                    kCompleted,
                    {{"sorted file.txt", kSorted}}},
        WindowsCase{"GreekSourceJapaneseDestination",
                    {{kGreek, kUnsorted}},
                    {kGreek, kJapanese},
                    0,
                    kCompleted,
                    {{kJapanese, kSorted}}},
        WindowsCase{"JapaneseAndGreekSourcesByWildcardGreekDestination",
                    {{kJapanese, "pear\r\n"}, {kGreek, "apple\r\nfig\r\n"}},
                    {"*.TXT", kGreekOut},
                    0,
                    kCompleted,
                    {{kGreekOut, kSorted}}},
        WindowsCase{"ReplacesAnExistingDestination",
                    {{"in.txt", kUnsorted}, {"out.txt", "old\r\n"}},
                    {"in.txt", "out.txt"},
                    0,
                    kCompleted,
                    {{"out.txt", kSorted}, {"in.txt", kUnsorted}}},
        WindowsCase{"SortsAFileOntoItself",
                    {{"in.txt", kUnsorted}},
                    {"in.txt", "in.txt"},
                    0,
                    kCompleted,
                    {{"in.txt", kSorted}}},
        // Enough records for run files and merges of them: the progress shown
        // meanwhile leaves nothing on a pipe but the rows of the end.
        WindowsCase{"RunFilesLeaveOnlyTheFinalRows",
                    {{"in.txt", numberedLines(150000, true)}},
                    {"in.txt", "out.txt", "CRLF", "1(6)"},
                    0,
                    kCompleted,
                    {{"out.txt", numberedLines(150000, false)}}},
        // The lock file this run holds, named in other letters.
        WindowsCase{"TheLockFileNamedAsAnInputStops",
                    {{"in.txt", kUnsorted}},
                    {"in.txt+$kestrel.lck", "out.txt"},
                    5,
                    kBanner + "Runtime error 5: input file $kestrel.lck is one of Kestrel's own "
                              "files; it is never sorted\r\n",
                    {}},
        WindowsCase{"MissingSourceAborts",
                    {},
                    {"nothere.txt", "out.txt"},
                    20,
                    abortedWith("File not found: nothere.txt"),
                    {}},
        WindowsCase{"WildcardWithoutMatchAborts",
                    {{"in.txt", kUnsorted}},
                    {"zz*.txt", "out.txt"},
                    21,
                    abortedWith("No files found for given filespec."),
                    {}},
        // The rename from the current directory cannot reach another drive
        // (error 17): Kestrel copies the sorted file there.
        WindowsCase{"NewDestinationOnAnotherDrive",
                    {{"in.txt", kUnsorted}},
                    {"in.txt", "%OTHER%\\out.txt"},
                    0,
                    kCompleted,
                    {{"%OTHER%\\out.txt", kSorted}},
                    true},
        WindowsCase{"ReplacedDestinationOnAnotherDrive",
                    {{"in.txt", kUnsorted}, {"%OTHER%\\out.txt", "old\r\n"}},
                    {"in.txt", "%OTHER%\\out.txt"},
                    0,
                    kCompleted,
                    {{"%OTHER%\\out.txt", kSorted}},
                    true},
        WindowsCase{"SourceOnAnotherDrive",
                    {{"%OTHER%\\in.txt", kUnsorted}},
                    {"%OTHER%\\in.txt", "out.txt"},
                    0,
                    kCompleted,
                    {{"out.txt", kSorted}},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Wildcards by character, in every script: one '?' is one letter, and
// letters match without regard to case as the system compares names, as
// cmd's own "dir" finds them.
const std::string kGreekUpper =
    "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt";  // Ελληνικά.txt
const std::string kCyrillic =
    "\xd0\x9a\xd0\xb8\xd1\x80\xd0\xb8\xd0\xbb\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0.txt";  // Кириллица.txt
const std::string kNaive = "na\xc3\xafve.txt";                                       // naïve.txt
const std::vector<NamedBytes> kScripts = {{kGreekUpper, "beta\r\n"},
                                          {kCyrillic, "gamma\r\n"},
                                          {kNaive, "delta\r\n"},
                                          {kJapanese, "alpha\r\n"},
                                          {"other.txt", "zeta\r\n"}};

INSTANTIATE_TEST_SUITE_P(
    WildcardsByCharacter, WindowsRun,
    ::testing::Values(
        // ?λληνικά.txt and 日?語*: one '?' for one Greek or Japanese letter.
        WindowsCase{"QuestionMarkIsOneLetterOfAnyScript",
                    kScripts,
                    {"?\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt+"
                     "\xe6\x97\xa5?\xe8\xaa\x9e*",
                     "out.dat"},
                    0,
                    kCompleted,
                    {{"out.dat", "alpha\r\nbeta\r\n"}}},
        // ελλ*.TXT, NAÏVE* and кир*: case does not count in any script.
        WindowsCase{
            "LettersOfEveryScriptIgnoreCase",
            kScripts,
            {"\xce\xb5\xce\xbb\xce\xbb*.TXT+NA\xc3\x8fVE*+\xd0\xba\xd0\xb8\xd1\x80*", "out.dat"},
            0,
            kCompleted,
            {{"out.dat", "beta\r\ndelta\r\ngamma\r\n"}}},
        // ???.TXT is 日本語.txt, three letters; ??.txt is no name here.
        WindowsCase{"ThreeLettersAreThreeQuestionMarks",
                    kScripts,
                    {"???.TXT", "out.dat"},
                    0,
                    kCompleted,
                    {{"out.dat", "alpha\r\n"}}},
        WindowsCase{"TwoQuestionMarksAreNotThreeLetters",
                    kScripts,
                    {"??.txt", "out.dat"},
                    21,
                    abortedWith("No files found for given filespec."),
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every argument reaches the program as it was given, through the quoting of
// the command line: the program names it back in its message.
TEST(CommandLine, ArgumentsArriveWhole) {
  const std::string arguments[] = {"two words.txt", "say \"hi\".txt",
                                   "ends in\\",     "back\\\\slashes\\\\\"quote",
                                   "tab\there",     "a\\b c\\"};
  for (const std::string& argument : arguments) {
    SCOPED_TRACE(argument);
    ScratchDir dir;
    const RunResult r = runKestrel({argument, "out.txt"}, dir.path());
    EXPECT_EQ(r.exitCode, 20);
    EXPECT_EQ(r.out, abortedWith("File not found: " + argument));
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The commands in the last cell of the README's table rows, as a cmd.exe
// user types them: without the quotes the README's commands carry for a
// Unix shell, none of whose characters means anything to cmd.exe.
std::vector<std::string> readmeCommandsForCmd() {
  const std::regex row("^\\|.*\\| *`(kestrel [^`]*)` *\\| *$");
  std::vector<std::string> commands;
  for (const std::string& line : linesOf(readFile(kSourceDir + "/README.md"))) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::string command = m[1];
    command.erase(std::remove(command.begin(), command.end(), '\''), command.end());
    commands.push_back(command);
  }
  return commands;
}

std::vector<std::string> wordsOf(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The bytes of the files a source parameter names in directory `dir` ('+'
// lists, and '*' or '?' in a name of `dir` itself, matched without regard to
// case).
std::string sourceBytes(const std::string& source, const std::string& dir) {
  std::string bytes;
  std::istringstream pieces(source);
  for (std::string piece; std::getline(pieces, piece, '+');) {
    if (piece.find_first_of("*?") == std::string::npos) {
      bytes += readFile(dir + "\\" + piece);
      continue;
    }
    std::string pattern;
    for (const char ch : piece) {
      if (ch == '*') {
        pattern += ".*";
      } else if (ch == '?') {
        pattern += ".";
      } else if (std::isalnum(static_cast<unsigned char>(ch))) {
        pattern += ch;
      } else {
        pattern += std::string("\\") + ch;
      }
    }
    const std::regex matches(pattern, std::regex::icase);
    for (const std::string& name : namesIn(dir)) {
      if (std::regex_match(name, matches)) bytes += readFile(dir + "\\" + name);
    }
  }
  return bytes;
}

void copyExamples(const std::string& to) {
  fs::create_directories(fs::path(wideName(to)));
  for (const auto& entry : fs::directory_iterator(fs::path(wideName(kSourceDir + "/examples")))) {
    fs::copy_file(entry.path(), fs::path(wideName(to)) / entry.path().filename());
  }
}

// `command` (kestrel source destination ...), typed at cmd.exe in `dir`, runs
// to its end, and its output holds the bytes of its input.
void expectRunsAtCmd(const std::string& command, const std::string& dir) {
  SCOPED_TRACE(command);
  const std::vector<std::string> words = wordsOf(command);
  ASSERT_GE(words.size(), 3u);
  const std::string input = sourceBytes(words[1], dir);
  const RunResult run = runShell(command, dir);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Kestrel Complete.\r\n"), std::string::npos) << run.out;
  const std::string outputName = dir + "\\" + words[2];
  ASSERT_TRUE(fileExists(outputName));
  std::string output = readFile(outputName);
  std::string expected = input;
  std::sort(output.begin(), output.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(output == expected) << "the output does not hold the input's bytes";
}

// kestrel.exe's directory first on the PATH while the object lives.
class KestrelOnPath {
 public:
  KestrelOnPath() {
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    previous_.resize(n);
    previous_.resize(GetEnvironmentVariableW(L"PATH", previous_.data(), n));
    const std::wstring binDir = fs::path(wideName(kBinary)).parent_path().wstring();
    SetEnvironmentVariableW(L"PATH", (binDir + L";" + previous_).c_str());
  }
  ~KestrelOnPath() { SetEnvironmentVariableW(L"PATH", previous_.c_str()); }
  KestrelOnPath(const KestrelOnPath&) = delete;
  KestrelOnPath& operator=(const KestrelOnPath&) = delete;

 private:
  std::wstring previous_;
};

// Every example of the README's tables, typed at cmd.exe in a copy of
// examples\ with kestrel.exe on the PATH.
TEST(ReadmeAtCmd, ExamplesRunAsTyped) {
  const std::vector<std::string> commands = readmeCommandsForCmd();
  ASSERT_FALSE(commands.empty());
  KestrelOnPath onPath;
  for (const std::string& command : commands) {
    ScratchDir dir;
    copyExamples(dir.path());
    expectRunsAtCmd(command, dir.path());
  }
}

// A command of a README typed at cmd.exe in the examples folder, and what
// the README shows of its output: the lines below a "type NAME" that follows
// it, up to the first that is not indented.
struct ShownCommand {
  std::string command;
  std::string typed;
  std::vector<std::string> shown;
};

std::vector<ShownCommand> shownCommands(const std::vector<std::string>& lines) {
  const std::string indent = "    ";
  std::vector<ShownCommand> commands;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(indent + "..\\kestrel ", 0) != 0) continue;
    ShownCommand c{lines[i].substr(indent.size()), "", {}};
    if (i + 1 < lines.size() && lines[i + 1].rfind(indent + "type ", 0) == 0) {
      c.typed = lines[++i].substr(indent.size() + 5);
      while (i + 1 < lines.size() && lines[i + 1].rfind(indent, 0) == 0 &&
             lines[i + 1].rfind(indent + "..\\kestrel ", 0) != 0) {
        c.shown.push_back(lines[++i].substr(indent.size()));
      }
    }
    commands.push_back(c);
  }
  return commands;
}

// Each command, word for word, in a folder laid out as the zip is:
// kestrel.exe, and its examples beside it; the output is the one shown.
void expectShownCommandsRun(const std::vector<ShownCommand>& commands) {
  for (const ShownCommand& c : commands) {
    ScratchDir dir;
    fs::copy_file(fs::path(wideName(kBinary)), fs::path(wideName(dir.file("kestrel.exe"))));
    copyExamples(dir.file("examples"));
    expectRunsAtCmd(c.command, dir.file("examples"));
    if (!c.typed.empty()) {
      EXPECT_EQ(linesOf(readFile(dir.file("examples") + "\\" + c.typed)), c.shown) << c.command;
    }
  }
}

// The commands of the README's Windows section.
TEST(ReadmeAtCmd, WindowsSectionRunsAsTyped) {
  std::vector<std::string> section;
  bool inSection = false;
  for (const std::string& line : linesOf(readFile(kSourceDir + "/README.md"))) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Windows";
    if (inSection) section.push_back(line);
  }
  const std::vector<ShownCommand> commands = shownCommands(section);
  ASSERT_FALSE(commands.empty()) << "no command of the form ..\\kestrel in the Windows section";
  expectShownCommandsRun(commands);
}

// The commands of README.txt, the zip's README for cmd.exe, with the output
// it shows.
TEST(ReadmeAtCmd, TheZipsReadmeRunsAsTypedAndShowsTheOutput) {
  const std::string readme = readFile(absoluteName(KESTREL_BUILD_DIR) + "/windows-kit/README.txt");
  const std::vector<ShownCommand> commands = shownCommands(linesOf(readme));
  ASSERT_GE(commands.size(), 3u);
  expectShownCommandsRun(commands);
}

// The examples of kestrel.txt, the zip's manual, typed at cmd.exe as the
// manual shows them, in a copy of examples\ with kestrel.exe on the PATH.
TEST(ReadmeAtCmd, TheZipsManualsExamplesRunAsTyped) {
  const std::string prompt = "       > ";
  std::vector<std::string> commands;
  for (const std::string& line :
       linesOf(readFile(absoluteName(KESTREL_BUILD_DIR) + "/windows-kit/kestrel.txt"))) {
    if (line.rfind(prompt + "kestrel ", 0) == 0) commands.push_back(line.substr(prompt.size()));
  }
  ASSERT_GE(commands.size(), 10u);
  KestrelOnPath onPath;
  for (const std::string& command : commands) {
    ScratchDir dir;
    copyExamples(dir.path());
    expectRunsAtCmd(command, dir.path());
  }
}

// The usage page answers to the program's name in any letters, as the README
// says.
TEST(ReadmeAtCmd, HelpInCapitals) {
  KestrelOnPath onPath;
  ScratchDir dir;
  const RunResult lower = runShell("kestrel /?", dir.path());
  const RunResult upper = runShell("KESTREL /?", dir.path());
  EXPECT_EQ(lower.exitCode, 0);
  EXPECT_EQ(upper.exitCode, 0);
  EXPECT_EQ(lower.out.rfind("Sort any size file with specified key(s)", 0), 0u) << lower.out;
  EXPECT_EQ(upper.out, lower.out);
}

// Whether the system opens device `name` for writing, and what a write of
// `bytes` to it gives: 0 (opened and written), 30 (not opened), 29 (opened,
// but the write fails).
int deviceWrite(const std::string& name, const std::string& bytes) {
  const HANDLE device =
      CreateFileW(wideName(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 30;
  DWORD put = 0;
  const bool written = WriteFile(device, bytes.data(), DWORD(bytes.size()), &put, nullptr) &&
                       put == DWORD(bytes.size());
  CloseHandle(device);
  return written ? 0 : 29;
}

// A destination is a device exactly when the system's own path rules make
// it one: its full name is then "\\.\NAME" ("NUL", "con", "PRN:", and on
// older Windows and Wine "NUL.txt" too). Such a destination is written
// directly, as "\\.\NUL" is, with what the system makes of that: Wine
// opens "con" (the console this test provides) but takes no write on it,
// and has usually no printer. Any other name is a file.
TEST(DeviceDestinations, AreWhateverTheSystemsPathRulesMakeThem) {
  const std::string noConsole = attachConsole();
  EXPECT_EQ(noConsole, "") << "con is this process's console, which the runs share";
  for (const std::string name : {"NUL", "con", "PRN:", "NUL.txt", "NULL"}) {
    ScratchDir dir;
    writeFile(dir.file("in.txt"), kUnsorted);
    std::string full;
    {
      CurrentDirectory here(dir.path());
      full = absoluteName(name);
    }
    SCOPED_TRACE(name + " is " + full);
    const RunResult r = runKestrel({"in.txt", name}, dir.path());
    EXPECT_EQ(r.err, "");
    if (full.rfind("\\\\.\\", 0) != 0) {
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out, kCompleted);
      EXPECT_EQ(readFile(dir.file(name)), kSorted);
      continue;
    }
    switch (r.exitCode) {
      case 0:
        EXPECT_EQ(r.out, kCompleted);
        break;
      case 30:
        EXPECT_EQ(r.out, abortedWith("Invalid output file" + name));
        break;
      default:
        EXPECT_EQ(r.exitCode, 29);
        EXPECT_TRUE(
            r.out.ends_with("\r\nRuntime error 29: write fault while writing " + name + "\r\n"))
            << r.out;
    }
    // The run did what the system does with the device: written (or not
    // opened, or opened but not written) as a write of the records by this
    // test is. Nothing was made under its name, nor a sorted file beside it.
    EXPECT_EQ(r.exitCode, deviceWrite(name, kSorted)) << r.out;
    EXPECT_EQ(dir.list(), std::vector<std::string>{"in.txt"});
  }
}

}  // namespace
}  // namespace kestrel::test
