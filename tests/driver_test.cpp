#include "app/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

using test::runKestrel;
using test::runShell;
using test::ScratchDir;

TEST(DriverTest, FewerThanTwoParametersWriteOnlyTheMissingLine) {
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
  test::RunResult run = runKestrel({"in.txt", "out.txt"}, dir.path());
  EXPECT_EQ(run.out.substr(0, 24), "Kestrel   Version 1.02\n\n");
}

TEST(DriverTest, WithStandardOutputAsDestinationOnlyTheRecordsGoThere) {
  ScratchDir dir;
  test::writeFile(dir.file("in.txt"), "b\r\na\r\n");
  test::RunResult run = runKestrel({"in.txt", "/dev/stdout"}, dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "a\r\nb\r\n");
  EXPECT_EQ(run.err.rfind("Kestrel   Version 1.02\n\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("Kestrel Complete.\n"), std::string::npos) << run.err;
}

// The console decides by its standard output, not by TERM: a terminal gets
// VT sequences, anything else none at all.
TEST(DriverTest, VtSequencesOnATerminalOnly) {
  ScratchDir dir;
  if (!test::haveCommand("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  const std::string program = std::string("'") + KESTREL_BINARY + "' /?";
  test::RunResult terminal =
      runShell("TERM=xterm script -qec \"" + program + "\" /dev/null", dir.path());
  EXPECT_EQ(terminal.exitCode, 0);
  const std::string& screen = terminal.out;
  EXPECT_EQ(screen.rfind("\x1b[2J\x1b[H", 0), 0u) << "the page starts on a clear screen";
  EXPECT_NE(screen.find("\x1b[1m          Kestrel(tm)\r\n"), std::string::npos);
  EXPECT_NE(screen.find("Input data file(s). \x1b[22mFor multiple files"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[1mdestination  Output data file.\r\n"), std::string::npos);
  const std::string end = "\x1b[1m\r\n\x1b[0m";  // the last, empty row, then the normal attribute
  ASSERT_GE(screen.size(), end.size());
  EXPECT_EQ(screen.substr(screen.size() - end.size()), end);

  test::RunResult pipe = runShell("TERM=xterm " + program + " | cat", dir.path());
  EXPECT_EQ(pipe.exitCode, 0);
  EXPECT_EQ(pipe.out.find('\x1b'), std::string::npos);
  EXPECT_NE(pipe.out.find("          Kestrel(tm)\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
