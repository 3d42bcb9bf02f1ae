// Installation: `cmake --install` lays out the binary and the manual page,
// the Debian package that CPack builds carries the right metadata, passes
// lintian, unpacks into an empty root and sorts from there, and its
// program, like the build's, is hardened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/abort.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::readFile;
using test::RunResult;
using test::runShell;
using test::ScratchDir;

const std::string kSourceDir = KESTREL_SOURCE_DIR;
const std::string kBuildDir = KESTREL_BUILD_DIR;

// The banner that `--version` writes, e.g. "Kestrel   Version 1.03".
std::string versionOf(const std::string& binary) {
  RunResult r = runShell("'" + binary + "' --version", ".");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return r.out;
}

// Why this user cannot install from the build, or "": cmake --install, and
// cpack through it, write their list of installed files into the build
// directory, wherever they install, so another user's build is out of reach.
std::string whyNoInstall() {
  if (access(kBuildDir.c_str(), W_OK) == 0) return "";
  return "cmake --install writes its manifest into " + kBuildDir +
         ", which this user may not write";
}

TEST(PackageTest, CmakeInstallPutsTheBinaryAndTheManualPage) {
  if (const std::string why = whyNoInstall(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir prefix;
  RunResult r = runShell(
      "'" KESTREL_CMAKE "' --install '" + kBuildDir + "' --prefix '" + prefix.path() + "'", ".");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(versionOf(prefix.file("bin/kestrel")), versionOf(KESTREL_BINARY));
  EXPECT_EQ(readFile(prefix.file("share/man/man1/kestrel.1")),
            readFile(kSourceDir + "/docs/kestrel.1"));
}

// hardening-check finds the program hardened as Debian builds its packages
// (cmake/hardening.cmake), or says what is missing. All but control-flow
// protection: Debian 12's C start files (Scrt1.o, crti.o) are not marked
// for it, so the linker marks no program, though Kestrel's code is compiled
// with -fcf-protection.
void expectHardened(const std::string& binary) {
  RunResult r = runShell("hardening-check --nocfprotection '" + binary + "'", ".");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Why the hardening of a program cannot be checked here, or "".
std::string whyNotCheckHardening() {
  if (!KESTREL_HARDENED) return "this build is not hardened (a sanitizer or debug build)";
  if (!test::haveCommand("hardening-check")) {
    return "hardening-check (package devscripts) is not installed";
  }
  return "";
}

TEST(PackageTest, TheProgramIsHardened) {
  const std::string whyNot = whyNotCheckHardening();
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  expectHardened(KESTREL_BINARY);
}

std::string controlField(const std::string& package, const std::string& field) {
  RunResult r = runShell("dpkg-deb --field '" + package + "' " + field, ".");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The tools that build the package and take it apart, with their packages.
struct PackageTool {
  const char* command;
  const char* package;
};
constexpr PackageTool kPackageTools[] = {
    {"dpkg-deb", "dpkg"}, {"dpkg-shlibdeps", "dpkg-dev"}, {"file", "file"}, {"gzip", "gzip"}};

// Why the Debian package cannot be built and taken apart here, or "".
std::string whyNoPackage() {
  for (const PackageTool& tool : kPackageTools) {
    if (!test::haveCommand(tool.command)) {
      return std::string(tool.command) + " (package " + tool.package + ") is not installed";
    }
  }
  return whyNoInstall();
}

// Builds the Debian package into `dir`: its path, or "" after a failure.
std::string buildPackage(const ScratchDir& dir) {
  const std::string log = dir.file("cpack.log");
  RunResult built = runShell("'" KESTREL_CPACK "' -G DEB -B '" + dir.file("out") + "' > '" + log +
                                 "' 2>&1 || cat '" + log + "'",
                             kBuildDir);
  EXPECT_EQ(built.exitCode, 0);
  EXPECT_EQ(built.out, "") << "cpack failed (it needs dpkg-dev and file):\n" << built.out;
  RunResult found = runShell("ls out/kestrel_*.deb", dir.path());
  EXPECT_EQ(found.exitCode, 0);
  if (!built.out.empty() || found.exitCode != 0) return "";
  return dir.file(found.out.substr(0, found.out.find('\n')));
}

TEST(PackageTest, DebianPackageInstallsIntoAnEmptyRootAndSorts) {
  if (const std::string why = whyNoPackage(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  const std::string package = buildPackage(dir);
  ASSERT_NE(package, "");

  EXPECT_EQ(controlField(package, "Package"), "kestrel\n");
  EXPECT_EQ(controlField(package, "Maintainer"), "The Kestrel developers <kestrel@example.org>\n");
  const std::string version = controlField(package, "Version");
  EXPECT_EQ(version, "1.03\n");
  EXPECT_NE(versionOf(KESTREL_BINARY).find("Version " + version.substr(0, version.size() - 1)),
            std::string::npos);
  // dpkg-shlibdeps found the libraries the binary links.
  const std::string depends = controlField(package, "Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_NE(depends.find("libstdc++6 (>= "), std::string::npos) << depends;
  const std::string description = controlField(package, "Description");
  EXPECT_NE(description.find("\n Kestrel sorts the records"), std::string::npos) << description;
  EXPECT_EQ(controlField(package, "Section"), "utils\n");

  ASSERT_EQ(runShell("dpkg -x '" + package + "' root", dir.path()).exitCode, 0);
  const std::string root = dir.file("root");
  EXPECT_EQ(readFile(root + "/usr/share/doc/kestrel/copyright"), readFile(kSourceDir + "/LICENSE"));
  // The package's program, stripped, is as hardened as the build's.
  if (whyNotCheckHardening().empty()) expectHardened(root + "/usr/bin/kestrel");
  RunResult page = runShell("gzip -dc usr/share/man/man1/kestrel.1.gz", root);
  EXPECT_EQ(page.exitCode, 0);
  EXPECT_EQ(page.out, readFile(kSourceDir + "/docs/kestrel.1"));
  RunResult changelog = runShell("gzip -dc usr/share/doc/kestrel/changelog.gz", root);
  EXPECT_EQ(changelog.exitCode, 0);
  EXPECT_EQ(changelog.out, readFile(kSourceDir + "/packaging/changelog"));

  // The installed binary sorts an installed example by name; GNU sort with
  // a separator that never occurs gives the same stable order.
  RunResult sorted = runShell(
      "cp -R root/usr/share/doc/kestrel/examples work && cd work && "
      "../root/usr/bin/kestrel names.txt sorted.txt CRLF '1(18)' && "
      "LC_ALL=C sort -s -t \"$(printf '\\001')\" -k1.1,1.18 names.txt | cmp - sorted.txt",
      dir.path());
  EXPECT_EQ(sorted.exitCode, 0) << sorted.out << sorted.err;
  EXPECT_NE(sorted.out.find("Kestrel Complete."), std::string::npos) << sorted.out;
}

// lintian, Debian's own check of a package, finds no error and no warning
// (its notes are left: the messages spell "interupted" as the DOS program
// did).
TEST(PackageTest, LintianFindsNoErrorOrWarning) {
  if (!test::haveCommand("lintian")) GTEST_SKIP() << "lintian (package lintian) is not installed";
  if (const std::string why = whyNoPackage(); !why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  const std::string package = buildPackage(dir);
  ASSERT_NE(package, "");
  // Standard error only says, as root, that lintian had rather not run so.
  // Its own temporary files go in the scratch directory, which goes with
  // the test (lintian leaves one behind).
  RunResult r = runShell(
      "TMPDIR='" + dir.path() + "' lintian --fail-on error,warning '" + package + "' 2>/dev/null",
      ".");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

// ---- The Windows zip's texts (cmake/windows_kit.cmake) ----

const std::string kKitDir = kBuildDir + "/windows-kit";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether every line of `text` ends with CR LF, the last one included.
bool crLfLines(const std::string& text) {
  if (text.empty() || !text.ends_with("\r\n")) return false;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  return true;
}

std::string withCrLf(const std::string& text) {
  std::string result;
  for (char c : text) result += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return result;
}

TEST(WindowsKitTest, LicenseHasCrLfLineEnds) {
  const std::string license = readFile(kKitDir + "/LICENSE.txt");
  EXPECT_TRUE(crLfLines(license));
  EXPECT_EQ(license, withCrLf(readFile(kSourceDir + "/LICENSE")));
}

// The bare names of the zip's files.
std::set<std::string> kitFileNames() {
  std::set<std::string> kit;
  for (const std::string& path : linesOf(readFile(kKitDir + "/contents.txt"))) {
    kit.insert(path.substr(path.rfind('/') + 1));
  }
  return kit;
}

// The lines of a text of the zip (CR LF lines) that begin with `start`: its
// commands, typed at cmd.exe, where a single quote is no quote.
std::vector<std::string> commandLines(const std::string& text, const std::string& start) {
  std::vector<std::string> commands;
  for (std::string line : linesOf(text)) {
    line.pop_back();  // the CR
    if (!line.starts_with(start)) continue;
    EXPECT_EQ(line.find('\''), std::string::npos) << line;
    commands.push_back(line);
  }
  return commands;
}

// README.txt is read in Notepad and followed at cmd.exe: CR LF lines, no
// command of Linux, keys as cmd.exe passes them (a single quote is no quote
// there), and no file named that the zip does not hold.
TEST(WindowsKitTest, ReadmeIsWrittenForCmd) {
  const std::string readme = readFile(kKitDir + "/README.txt");
  EXPECT_TRUE(crLfLines(readme));
  EXPECT_NE(readme.find("Kestrel 1.03 for 64-bit Windows"), std::string::npos);
  for (const char* linux : {"apt-get", "sudo", "make ", "export ", "man kestrel", "cat ", "$PWD",
                            "~/", "/usr/", ".md", "docs/", "cmake", "LICENSE\r", "./"}) {
    EXPECT_EQ(readme.find(linux), std::string::npos) << linux;
  }
  const std::set<std::string> kit = kitFileNames();
  EXPECT_TRUE(kit.count("kestrel.exe") && kit.count("README.txt") && kit.count("names.txt"));
  // What the commands write is no file of the zip, nor is Windows' own.
  std::set<std::string> written = {"cmd.exe"};
  const std::vector<std::string> commands = commandLines(readme, "    ..\\kestrel ");
  for (const std::string& line : commands) {
    std::istringstream words(line);
    std::string program, source, destination;
    words >> program >> source >> destination;
    written.insert(destination);
  }
  EXPECT_GE(commands.size(), 3u);
  const std::regex fileName("[A-Za-z0-9_]+\\.(exe|txt|csv|tsv|dat|dbf|md|zip)\\b");
  for (std::sregex_iterator it(readme.begin(), readme.end(), fileName), end; it != end; ++it) {
    const std::string name = it->str();
    EXPECT_TRUE(kit.count(name) || written.count(name)) << name << " is not in the zip";
  }
}

// kestrel.txt, the zip's manual, is the manual page's text for Windows
// (docs/kestrel.1 selects it): read in Notepad, CR LF lines; every section
// of the page but those of Linux, every abort of the program with its
// message; the rules of cmd.exe, Windows' names, devices and keys; nothing
// of Linux; and examples as typed at cmd.exe, which sort files of the zip.
TEST(WindowsKitTest, ManualIsWrittenForCmd) {
  const std::string path = kKitDir + "/kestrel.txt";
  if (!test::fileExists(path)) {
    GTEST_SKIP() << "groff (package groff-base) is not installed, so the build made no " << path;
  }
  const std::string manual = readFile(path);
  EXPECT_TRUE(crLfLines(manual));
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                              "ENVIRONMENT", "FILES", "NOTES", "BUGS", "EXAMPLES"}) {
    EXPECT_NE(manual.find("\r\n" + std::string(heading) + "\r\n"), std::string::npos) << heading;
  }
  const std::string unknown = "Unknown Error Code Encountered.";
  for (int code = 1; code <= 255; ++code) {
    const std::string message = abortMessage(ErrorCode(code));
    if (message == unknown || code == error::kInsufficientFiles) continue;
    const std::regex entry("\r\n {7}" + std::to_string(code) + " +" +
                           std::regex_replace(message, std::regex("[.()$^*+?|\\[\\]]"), "\\$&"));
    EXPECT_TRUE(std::regex_search(manual, entry)) << code << " " << message;
  }
  for (const char* windows : {"cmd.exe", "Put ^ before", "write % as %%", "Ctrl-Break", "NUL",
                              "CON", "PRN:", "\\.\\pipe", "drive letter", "KESTREL /?",
                              "closing the console window", "start /affinity", "Kestrel.DOC"}) {
    EXPECT_NE(manual.find(windows), std::string::npos) << windows;
  }
  for (const char* linux : {"   Interrupts\r",
                            "   Quoting for the shell\r",
                            "SEE ALSO",
                            "SIGTERM",
                            "SIGKILL",
                            "SIGINT",
                            "umask",
                            "taskset",
                            "ulimit",
                            "fnmatch",
                            "/usr/",
                            "/dev/",
                            "/proc",
                            "/tmp",
                            "sticky",
                            "LC_ALL",
                            "man ",
                            "$ kestrel",
                            "chmod",
                            "echoctl",
                            "nohup",
                            "cmake",
                            "Debian"}) {
    EXPECT_EQ(manual.find(linux), std::string::npos) << linux;
  }
  const std::set<std::string> kit = kitFileNames();
  const std::vector<std::string> commands = commandLines(manual, "       > kestrel ");
  for (const std::string& line : commands) {
    std::istringstream words(line);
    std::string prompt, program, source;
    words >> prompt >> program >> source;
    for (size_t at = 0, plus; at <= source.size(); at = plus + 1) {
      plus = std::min(source.find('+', at), source.size());
      EXPECT_TRUE(kit.count(source.substr(at, plus - at))) << line;
    }
  }
  EXPECT_GE(commands.size(), 10u);
}

}  // namespace
}  // namespace kestrel
