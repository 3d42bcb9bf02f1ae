#include "cmdline/input_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "abort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

// A scratch directory that is the current directory, holding files whose
// content is their own name.
class InputSetTest : public ::testing::Test {
 protected:
  void create(const std::vector<std::string>& names) {
    for (const std::string& name : names) test::writeFile(scratch.file(name), name);
  }

  std::vector<std::string> names() const {
    return std::vector<std::string>(inputs.names.begin(), inputs.names.begin() + inputs.count);
  }

  // The content of every input, read through its open file.
  std::vector<std::string> contents() {
    std::vector<std::string> result;
    for (int k = 1; k <= inputs.count; ++k) {
      char data[256];
      uint64_t n = inputs.file(k).read(data, sizeof data).value;
      result.emplace_back(data, n);
    }
    return result;
  }

  std::vector<std::string> build(std::string_view parameter) {
    buildInputSet(parameter, inputs);
    return names();
  }

  test::ScratchDir scratch;
  test::CurrentDirectory here{scratch.path()};
  InputSet inputs;
};

using Names = std::vector<std::string>;

// `text` as a pattern of EXPECT_EXIT that matches it alone.
std::string literally(const std::string& text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

TEST_F(InputSetTest, PiecesAndMatchesInOrder) {
  mkdir("data", 0755);
  mkdir("data/sub.txt", 0755);  // a directory is never a match
  create({"a.txt", "b.txt", "c.TXT", "x.dat", ".hidden.txt", "data/one.txt", "data/two.txt"});
  struct Case {
    const char* parameter;
    Names names;
  } cases[] = {
      {"a.txt+b.txt", {"a.txt", "b.txt"}},
      {"b.txt+a.txt", {"b.txt", "a.txt"}},
      {"a.txt+", {"a.txt"}},
      {"*.txt+x.dat", {"a.txt", "b.txt", "x.dat"}},
      {"x.dat+?.txt", {"x.dat", "a.txt", "b.txt"}},
      {"*", {"a.txt", "b.txt", "c.TXT", "x.dat"}},
      {"data/*.txt", {"data/one.txt", "data/two.txt"}},
      {"./data/t*", {"./data/two.txt"}},
      {"a.txt+a.txt", {"a.txt", "a.txt"}},
      {"*.txt+*.txt+*.txt+*.txt",
       {"a.txt", "b.txt", "a.txt", "b.txt", "a.txt", "b.txt", "a.txt", "b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    EXPECT_EQ(build(c.parameter), c.names);
    // Each entry is its own open file, read from the start.
    Names expected = c.names;
    for (std::string& name : expected) {
      if (name.starts_with("./")) name.erase(0, 2);
    }
    EXPECT_EQ(contents(), expected);
  }
}

TEST_F(InputSetTest, PatternWithAFullPathKeepsIt) {
  create({"one.txt", "two.txt"});
  std::string pattern = scratch.path() + "/*.txt";
  EXPECT_EQ(build(pattern), (Names{scratch.file("one.txt"), scratch.file("two.txt")}));
}

TEST_F(InputSetTest, NamesAreUsedWhole) {
  // The first 64 characters of the long name name another file, which must
  // not be sorted in its place.
  std::string shortName(64, 'n');
  std::string longName = shortName + "-the-rest-of-a-long-name.txt";
  create({shortName, longName});
  EXPECT_EQ(build(longName), Names{longName});
  EXPECT_EQ(contents(), Names{longName});
}

TEST_F(InputSetTest, TheSameFileTwiceIsOpenedTwice) {
  create({"a.txt"});
  build("a.txt+./a.txt");
  EXPECT_EQ(inputs.file(1).identity(), inputs.file(2).identity());
  char c;
  ASSERT_TRUE(inputs.file(1).read(&c, 1).ok());
  EXPECT_EQ(inputs.file(2).position(), 0u);
}

TEST_F(InputSetTest, ReadOnlyFilesAreRead) {
  create({"locked.txt"});
  chmod("locked.txt", 0444);
  EXPECT_EQ(build("locked.txt"), Names{"locked.txt"});
}

TEST_F(InputSetTest, UnusableListsAbort) {
  create({"a.txt", "b.txt", "c.txt", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
  mkdir("dir", 0755);
  mkfifo("fifo", 0600);
  std::string longMissing(300, 'm');
  struct Case {
    std::string parameter;
    int code;
    std::string message;
  } cases[] = {
      {"missing.txt", 20, "\nFile not found: missing\\.txt\n"},
      {"a.txt+missing.txt+b.txt", 20, "\nFile not found: missing\\.txt\n"},
      {"a.txt+dir", 20, "\nFile not found: dir\n"},
      {"fifo", 20, "\nFile not found: fifo\n"},
      {"+a.txt", 20, "\nFile not found: ?\n"},
      {"a.txt++b.txt", 20, "\nFile not found: ?\n"},
      {"+", 20, "\nFile not found: ?\n"},
      // The message line is cut at 255 characters; the name is not.
      {longMissing, 20, "\nFile not found: " + std::string(239, 'm') + "\n"},
      {"*.none", 21, "No files found for given filespec\\."},
      {"nodir/*.txt", 21, "No files found for given filespec\\."},
      {"missing.txt+*.none", 21, "No files found for given filespec\\."},
      {"", 22, "Invalid input files\\.  No files found\\."},
      {"?", 23, "Too many input files\\."},  // nine matches
      {"a.txt+?", 23, "Too many input files\\."},
      // Nine names are refused before any of them is opened.
      {"m1+m2+m3+m4+m5+m6+m7+m8+m9", 23, "Too many input files\\."},
      {"a.txt+*.txt+b.txt+*.txt+missing", 23, "Too many input files\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    EXPECT_RUN_ENDS(build(c.parameter), c.code, c.message);
  }
}

// Kestrel's own names, in any directory: the lock file that exists before
// the search, run files and staged sorted files. Names that only look like
// them match.
TEST_F(InputSetTest, PatternsNeverMatchKestrelsOwnFiles) {
  mkdir("sub", 0755);
  create({"$Kestrel.Lck", "$SortKey.1", "$SortKey.12", "out.txt.kestrel-1a2b3c4d", "a.txt",
          "$SortKey.01", "$SortKey.", "$SortKey.2x", "b.kestrel-1a2b3c4", "c.kestrel-1a2b3c4g",
          "sub/$Kestrel.Lck", "sub/$SortKey.3", "sub/x.kestrel-00000000", "sub/y.txt"});
  struct Case {
    const char* parameter;
    Names names;
  } cases[] = {
      {"*",
       {"$SortKey.", "$SortKey.01", "$SortKey.2x", "a.txt", "b.kestrel-1a2b3c4",
        "c.kestrel-1a2b3c4g"}},
      {"$*", {"$SortKey.", "$SortKey.01", "$SortKey.2x"}},
      {"sub/*", {"sub/y.txt"}},
      {"*.txt*+sub/*", {"a.txt", "sub/y.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    EXPECT_EQ(build(c.parameter), c.names);
  }
  // A pattern that matches nothing else matches nothing.
  for (const char* pattern : {"$Kestrel.*", "$SortKey.1*", "out.*", "sub/$*"}) {
    SCOPED_TRACE(pattern);
    EXPECT_RUN_ENDS(build(pattern), 21, "No files found for given filespec\\.");
  }
}

// A name that the shell expanded, or one typed, of a file Kestrel makes in
// the current directory is refused before anything is read or written,
// however it reaches the file; elsewhere, or under a name that only looks
// like one, it is data.
TEST_F(InputSetTest, KestrelsOwnFilesInTheCurrentDirectoryAreNoInput) {
  mkdir("sub", 0755);
  create({"$Kestrel.Lck", "$SortKey.1", "$SortKey.12", "a.txt", "$SortKey.01", "sub/$SortKey.1",
          "sub/$Kestrel.Lck"});
  ASSERT_EQ(symlink("$SortKey.1", "link.txt"), 0);
  ASSERT_EQ(symlink("../$Kestrel.Lck", "sub/lock"), 0);
  const std::string here = scratch.path();
  struct Case {
    std::string parameter;
    std::string refused;
  } cases[] = {
      {"$Kestrel.Lck", "$Kestrel.Lck"},
      {"a.txt+$SortKey.1", "$SortKey.1"},
      {"./$SortKey.12", "./$SortKey.12"},
      {here + "/$Kestrel.Lck", here + "/$Kestrel.Lck"},
      {"sub/../$SortKey.1", "sub/../$SortKey.1"},
      {"link.txt", "link.txt"},
      {"sub/lock", "sub/lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    EXPECT_RUN_ENDS(build(c.parameter), 5,
                    "^Runtime error 5: input file " + literally(c.refused) +
                        " is one of Kestrel's own files; it is never sorted\n$");
  }
  EXPECT_EQ(build("sub/$SortKey.1+sub/$Kestrel.Lck+$SortKey.01"),
            (Names{"sub/$SortKey.1", "sub/$Kestrel.Lck", "$SortKey.01"}));
  // A missing one is missing.
  EXPECT_RUN_ENDS(build("$SortKey.2"), 20, "\nFile not found: \\$SortKey\\.2\n");
}

// A run of the program: every input file of the list, in any mix of names
// and patterns, is one data set.
TEST(InputSetRun, ListsAndPatternsAreSortedAsOneDataSet) {
  test::ScratchDir scratch;
  mkdir(scratch.file("data").c_str(), 0755);
  std::mt19937 random(test::testSeed());
  std::string all;
  for (const char* name : {"data/part1.txt", "data/part2.txt", "extra.dat"}) {
    std::string lines;
    for (int i = 0; i < 300; ++i) {
      std::string word(1 + random() % 12, ' ');
      for (char& c : word) c = static_cast<char>('a' + random() % 26);
      lines += word + "\r\n";
    }
    test::writeFile(scratch.file(name), lines);
    all += lines;
  }
  test::writeFile(scratch.file("all.txt"), all);
  test::RunResult r = test::runKestrel({"data/part*.txt+extra.dat", "out.txt"}, scratch.path());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err << "seed " << test::testSeed();
  test::RunResult expected = test::runShell("LC_ALL=C sort all.txt", scratch.path());
  EXPECT_EQ(test::readFile(scratch.file("out.txt")), expected.out) << "seed " << test::testSeed();
}

// Patterns match character by character: one '?' takes a letter of a
// Greek or Japanese name whole, and case counts in every script.
TEST(InputSetRun, PatternsMatchNamesOfAnyScriptByCharacter) {
  const std::string lower = "\xce\xb5\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt";
  const std::string upper = "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt";
  const std::string japanese = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt";
  struct Case {
    std::string pattern;
    std::string sorted;
  };
  const Case cases[] = {
      // ?λληνικά.txt+日?語*: both Greek names and the Japanese one.
      {"?\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt+\xe6\x97\xa5?\xe8\xaa\x9e*",
       "alpha\r\nbeta\r\ngamma\r\n"},
      // ελλ*.txt: the lower-case name only.
      {"\xce\xb5\xce\xbb\xce\xbb*.txt", "beta\r\n"},
  };
  for (const Case& c : cases) {
    test::ScratchDir scratch;
    test::writeFile(scratch.file(lower), "beta\r\n");
    test::writeFile(scratch.file(upper), "gamma\r\n");
    test::writeFile(scratch.file(japanese), "alpha\r\n");
    const test::RunResult r = test::runKestrel({c.pattern, "out.txt"}, scratch.path());
    EXPECT_EQ(r.exitCode, 0) << c.pattern << "\n" << r.out << r.err;
    EXPECT_EQ(test::readFile(scratch.file("out.txt")), c.sorted) << c.pattern;
  }
}

// The shell expanded * in a directory that a killed run left a run file in:
// the run stops before it writes anything, the destination and the leftover
// as they were.
TEST(InputSetRun, AShellExpandedRunFileStopsTheRunBeforeItWrites) {
  test::ScratchDir scratch;
  test::writeFile(scratch.file("$SortKey.1"), "stale entries");
  test::writeFile(scratch.file("a.txt"), "pear\nfig\n");
  test::writeFile(scratch.file("out.txt"), "old\n");
  test::RunResult r = test::runKestrel({"$SortKey.1+a.txt", "out.txt", "LF"}, scratch.path());
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Kestrel   Version 1.03\n\nRuntime error 5: input file $SortKey.1 is one of Kestrel's "
            "own files; it is never sorted\n");
  EXPECT_EQ(test::readFile(scratch.file("out.txt")), "old\n");
  EXPECT_EQ(test::readFile(scratch.file("$SortKey.1")), "stale entries");
  EXPECT_EQ(scratch.list(), (Names{"$SortKey.1", "a.txt", "out.txt"}));
}

// Random lines of letters and digits, ended by LF, none of them blank.
std::string randomLines(std::mt19937& random, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    std::string word(1 + random() % 14, ' ');
    for (char& c : word) c = "abcdefghijklmnopqrstuvwxyzABC0123456789"[random() % 39];
    lines += word + "\n";
  }
  return lines;
}

// "-" is standard input and standard output, as in every Unix tool: a pipe
// on both sides, a regular file on either, a file read in part, and "-" in
// a '+' list, each as GNU sort orders the same records on their first eight
// bytes; the console's rows go to standard error, and no file of the run's
// stays behind.
TEST(InputSetRun, StandardInputAndOutputAsDash) {
  test::ScratchDir scratch;
  std::mt19937 random(test::testSeed());
  test::writeFile(scratch.file("in.txt"), randomLines(random, 20000));
  test::writeFile(scratch.file("more.txt"), randomLines(random, 300));
  const std::string sort = "LC_ALL=C sort -s -k1.1,1.8 ";
  const std::string kestrel = std::string("'") + KESTREL_BINARY + "'";
  struct Case {
    const char* name;
    std::string command;
    std::string oracle;
  };
  const Case cases[] = {
      {"a pipe on both sides", "cat in.txt | " + kestrel + " - - LF '1(8)' 2>err | cat",
       sort + "in.txt"},
      {"a pipe in, with run files merged into run files",
       "cat in.txt | KESTREL_MEMORY=64K " + kestrel + " - - LF '1(8)' 2>err | cat",
       sort + "in.txt"},
      {"a regular file in, a regular file out",
       kestrel + " - - LF '1(8)' <in.txt >out.txt 2>err; cat out.txt", sort + "in.txt"},
      {"a file read in part", "{ read -r first; " + kestrel + " - - LF '1(8)' 2>err; } <in.txt",
       "tail -n +2 in.txt | " + sort},
      {"in a + list", "cat more.txt | " + kestrel + " 'in.txt+-' - LF '1(8)' 2>err | cat",
       "cat in.txt more.txt | " + sort},
  };
  test::writeFile(scratch.file("out.txt"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult r = test::runShell(c.command, scratch.path());
    const test::RunResult expected = test::runShell(c.oracle, scratch.path());
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    EXPECT_EQ(r.out, expected.out) << "seed " << test::testSeed();
    EXPECT_EQ(test::readFile(scratch.file("err")),
              "Kestrel   Version 1.03\n\nPass 1: Input and Sorting: First pass complete.\n"
              "Pass 2: Output sorted data: Second pass complete.\nKestrel Complete.\n");
    EXPECT_EQ(scratch.list(), (Names{"err", "in.txt", "more.txt", "out.txt"}))
        << "the run left a file";
  }
}

// "./-" is a file called "-", in and out; "-" may be named once among the
// inputs, and a second one is refused before anything is read.
TEST(InputSetRun, DashAsAFileAndDashTwice) {
  test::ScratchDir scratch;
  test::writeFile(scratch.file("-"), "pear\nfig\n");
  test::writeFile(scratch.file("a.txt"), "kiwi\n");
  test::RunResult r = test::runShell(
      std::string("'") + KESTREL_BINARY + "' ./- ./- LF '1(8)' </dev/null", scratch.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(test::readFile(scratch.file("-")), "fig\npear\n");
  for (const char* list : {"-+-", "-+a.txt+-"}) {
    SCOPED_TRACE(list);
    r = test::runShell(
        std::string("printf 'b\\na\\n' | '") + KESTREL_BINARY + "' '" + list + "' out.txt LF",
        scratch.path());
    EXPECT_EQ(r.exitCode, 30);
    EXPECT_EQ(r.out,
              "Kestrel   Version 1.03\n\n\nKestrel aborting...\n"
              "Standard input (-) may be named only once among the input files.\n"
              "For help, enter:  kestrel /?\n");
    EXPECT_EQ(scratch.list(), (Names{"-", "a.txt"}));
  }
}

// A Ctrl-C, or a request to end, while standard input has not ended ends
// the run at once, and its copy of standard input goes with it.
TEST(InputSetRun, AnInterruptWhileReadingStandardInputLeavesNoFile) {
  test::ScratchDir scratch;
  struct Case {
    const char* signal;
    int exitCode;
  };
  for (const Case& c : {Case{"SIGINT", 255}, Case{"SIGTERM", 143}}) {
    SCOPED_TRACE(c.signal);
    // A producer that has sent two records and keeps its pipe open.
    const std::string script =
        std::string(
            "import os, signal, subprocess, time\n"
            "p = subprocess.Popen(['") +
        KESTREL_BINARY +
        "', '-', 'out.txt', 'LF'], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)\n"
        "p.stdin.write(b'b\\na\\n'); p.stdin.flush(); time.sleep(0.5)\n"
        "p.send_signal(signal." +
        c.signal +
        ")\n"
        "print(p.wait()); p.stdin.close(); print(sorted(os.listdir('.')))\n";
    test::writeFile(scratch.file("interrupt.py"), script);
    const test::RunResult r = test::runShell("/usr/bin/python3 interrupt.py", scratch.path());
    EXPECT_EQ(r.out, std::to_string(c.exitCode) + "\n['interrupt.py']\n") << r.err;
  }
}

}  // namespace
}  // namespace kestrel
