/*
 * Checks the help request at two levels: the test that recognises it is called directly on
 * parameter lists, and the built program is run in an empty scratch directory with its piped
 * output compared to a page kept here. Both sides of that comparison are exact, so any change of
 * wording, spacing or version in the program's page has to be made in the text below as well.
 */
#include "app/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

using test::runKestrel;
using test::ScratchDir;

// The usage page as a pipe receives it: the screen rows, the last one empty.
const char kUsagePage[] =
    "Sort any size file with specified key(s)           "
    "          Kestrel(tm)\n"
    "                                                       Version 1.03  10/01/1993\n"
    "USAGE:  Kestrel  source destination [format [key]]\n"
    "\n"
    "source       Input data file(s). For multiple files, use wildcards (*/?) and/or\n"
    "             'file1+file2+file3...file8' format.  Drive and path are optional.\n"
    "destination  Output data file.\n"
    "format       Format of source file(s).  See Kestrel.DOC for additional formats.\n"
    "   CRLF         Records ending in CR & LF combo.  Format default = CRLF.\n"
    "   FIXED        Fixed length records ending with a CR LF.\n"
    "   COMMA        Standard comma delimited files.\n"
    "   dBASE        dBASE and compatible files. (NOTE: Use only 1 input file)\n"
    "key          Key segment: pos[(len)][/D][/R][/I]  Default=1(100).  For multiple\n"
    "             key segments use: key1+key2+key3...key8   (e.g.'12(4)/D+4(2)/R/I')\n"
    "   pos          Starting byte of segment. For delimited or dBASE, field number.\n"
    "   len          Num of bytes in segment. Set to 0 for delimited numeric field.\n"
    "   /D           Sort key segment in descending order. (Default=Ascending)\n"
    "   /R           Sort key segment right-to-left. (Default=Left-to-right)\n"
    "   /I           Sort key segment as case insensitive. (Default=Sensitive)\n"
    "\n";

// The table fixes where each form counts. The pair "/?" asks for help inside a longer parameter
// ("a/?b") and after other parameters, but not with a blank between its two characters. A bare "?"
// or "h" and "/h" count only as the sole parameter, so a file named "h" can still be given as a
// source before "out.txt".
TEST(HelpRequestTest, WhichParametersAskForHelp) {
  struct Case {
    std::vector<std::string> parameters;
    bool help;
  };
  const Case cases[] = {
      {{"?"}, true},
      {{"h"}, true},
      {{"H"}, true},
      {{"/h"}, true},
      {{"/H"}, true},
      {{"/?"}, true},
      {{"a/?b"}, true},
      {{"in.txt", "/?"}, true},
      {{"in.txt", "out.txt", "crlf", "1(10)", "/?"}, true},
      {{}, false},
      {{"-?"}, false},
      {{"??"}, false},
      {{"hh"}, false},
      {{"/hh"}, false},
      {{"\\h"}, false},
      {{"/ ?"}, false},
      {{"h", "out.txt"}, false},
      {{"in.txt", "/h"}, false},
      {{"?", "out.txt"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep the parameter bounds visible in a failure: "in.txt" and "/?" show as
    // [in.txt][/?], and the empty list shows as nothing.
    for (const std::string& p : c.parameters) shown += "[" + p + "]";
    EXPECT_EQ(isHelpRequest(Parameters{c.parameters}), c.help) << shown;
  }
}

TEST(HelpPageTest, OnAPipeTheRowsAreExactlyThePage) {
  const std::vector<std::string> requests[] = {
      {"/?"},
      {"h"},
      {"--help"},
      {"in.txt", "out.txt", "crlf", "1(10)", "/?"},
      {std::string(300, 'x') + "/?"},  // a parameter is used whole
  };
  for (const auto& request : requests) {
    // The trace takes 20 characters at most, as the last request is 302 characters long with its
    // "/?" at the very end.
    SCOPED_TRACE(request.back().substr(0, 20));
    ScratchDir dir;
    test::RunResult run = runKestrel(request, dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, test::consoleRows(kUsagePage));
    EXPECT_EQ(run.err, "");
    // No input was written either, so a listed out.txt would mean that the fourth request had
    // started a sort.
    EXPECT_TRUE(dir.list().empty()) << "a help request touches no file";
  }
}

// The version number also stands in the heading of the usage page, so a new version changes both
// expected texts.
TEST(HelpPageTest, VersionAsTheOnlyParameter) {
  ScratchDir dir;
  test::RunResult run = runKestrel({"--version"}, dir.path());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, test::consoleRows("Kestrel   Version 1.03\n"));
}

}  // namespace
}  // namespace kestrel
