/*
 * Starts the built program as a separate process and judges it from outside, by its exit code, its
 * two output streams and, in some tests, the files left behind. Each run gets its parameters
 * either directly through runKestrel or, where the test needs a redirection, a pipe or a terminal,
 * as a command line through runShell. Scratch directories keep the runs away from other files, so
 * a directory listing shows exactly what a run left.
 */
#include "app/driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

using test::runKestrel;
using test::runShell;
using test::ScratchDir;

TEST(DriverTest, FewerThanTwoParametersWriteOnlyTheMissingLine) {
  // Each of these counts as a lone parameter, not as a request for help: "--Help" differs from the
  // accepted "--help" only in case.
  const std::vector<std::string> cases[] = {{}, {"IN.TXT"}, {"-?"}, {"??"}, {"--Help"}};
  for (const auto& parameters : cases) {
    SCOPED_TRACE(parameters.empty() ? "(none)" : parameters[0]);
    ScratchDir dir;
    test::RunResult run = runKestrel(parameters, dir.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Required parameter missing\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(dir.list().empty());
  }
}

TEST(DriverTest, ASortRunStartsWithTheBanner) {
  ScratchDir dir;
  // No in.txt exists here, so the run cannot sort anything; the 24 characters compared are just
  // the banner and its empty line.
  test::RunResult run = runKestrel({"in.txt", "out.txt"}, dir.path());
  EXPECT_EQ(run.out.substr(0, 24), "Kestrel   Version 1.03\n\n");
}

TEST(DriverTest, WithStandardOutputAsDestinationOnlyTheRecordsGoThere) {
  ScratchDir dir;
  test::writeFile(dir.file("in.txt"), "b\r\na\r\n");
  test::RunResult run = runKestrel({"in.txt", "/dev/stdout"}, dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "a\r\nb\r\n");
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test.
  EXPECT_EQ(run.err.rfind("Kestrel   Version 1.03\n\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("Kestrel Complete.\n"), std::string::npos) << run.err;
}

// A console that cannot be written stops every run with 29, the shortest
// too, whose few rows the console holds until the end of the process: the
// report goes to standard error, and a sort that had begun leaves nothing.
TEST(DriverTest, EveryRunOnAConsoleThatCannotBeWrittenStopsWith29) {
  struct Run {
    const char* name;
    std::vector<std::string> parameters;
  } runs[] = {
      {"no parameter", {}},
      {"one parameter", {"IN.TXT"}},
      {"--version", {"--version"}},
      {"/?", {"/?"}},
      {"--help", {"--help"}},
      {"an abort", {"missing.txt", "out.txt"}},
      {"a sort", {"in.txt", "out.txt"}},
  };
  struct Console {
    const char* name;
    const char* redirection;  // null: to a pipe that nobody reads
  } consoles[] = {
      {"a pipe whose reader has gone", nullptr},
      {"a full disk", ">/dev/full"},
      {"a closed standard output", ">&-"},
  };
  for (const Console& console : consoles) {
    for (const Run& run : runs) {
      SCOPED_TRACE(std::string(run.name) + " on " + console.name);
      ScratchDir dir;
      test::writeFile(dir.file("in.txt"), "b\r\na\r\n");
      int ends[2];
      ASSERT_EQ(pipe(ends), 0);
      // The read end must be closed before the program starts, or the pipe would simply buffer its
      // few rows and the write would succeed. The write end stays open until the run is over,
      // because the redirection names it by number, as in ">&4".
      close(ends[0]);
      const std::string redirection =
          console.redirection ? console.redirection : ">&" + std::to_string(ends[1]);
      std::string command = std::string("exec '") + KESTREL_BINARY + "'";
      // The quotes keep the shell from expanding /? as a file name pattern.
      for (const std::string& p : run.parameters) command += " '" + p + "'";
      const test::RunResult r = runShell(command + " " + redirection, dir.path());
      close(ends[1]);
      EXPECT_EQ(r.exitCode, 29);
      EXPECT_EQ(r.err, "Runtime error 29: write fault while writing to the console\n");
      EXPECT_EQ(dir.list(), std::vector<std::string>{"in.txt"});
    }
  }
}

// The console decides by its standard output, not by TERM: a terminal gets
// VT sequences, anything else none at all.
TEST(DriverTest, VtSequencesOnATerminalOnly) {
  ScratchDir dir;
  if (!test::haveCommand("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  const std::string program = std::string("'") + KESTREL_BINARY + "' '/?'";
  // With -e script returns the program's own exit code, and -q drops its start and end messages,
  // so that the output begins with the program's first byte. The terminal turns each "\n" into
  // "\r\n", hence the line ends expected below.
  test::RunResult terminal =
      runShell("TERM=xterm script -qec \"" + program + "\" /dev/null", dir.path());
  EXPECT_EQ(terminal.exitCode, 0);
  const std::string& screen = terminal.out;
  EXPECT_EQ(screen.rfind("\x1b[2J\x1b[H", 0), 0u) << "the page starts on a clear screen";
  EXPECT_NE(screen.find("\x1b[1m          Kestrel(tm)\r\n"), std::string::npos);
  EXPECT_NE(screen.find("Input data file(s). \x1b[22mFor multiple files"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1mdestination  Output data file.\r\n"), std::string::npos);
  const std::string end = "\x1b[1m\r\n\x1b[0m";  // the last, empty row, then the normal attribute
  // On a shorter screen the subtraction below would wrap around and substr would throw.
  ASSERT_GE(screen.size(), end.size());
  EXPECT_EQ(screen.substr(screen.size() - end.size()), end);

  test::RunResult pipe = runShell("TERM=xterm " + program + " | cat", dir.path());
  EXPECT_EQ(pipe.exitCode, 0);
  EXPECT_EQ(pipe.out.find('\x1b'), std::string::npos);
  EXPECT_NE(pipe.out.find("          Kestrel(tm)\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
