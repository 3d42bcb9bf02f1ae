// Sorts that run into the operating system's own limits: a file-size limit,
// a current directory without write permission, too few file handles, too
// little memory. Each ends with its documented code, leaves the input and an
// existing destination as they were, and every run that succeeds has sorted
// and left no temporary file behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::readFile;
using test::RunResult;
using test::ScratchDir;
using test::writeFile;

// With keys of 1,025 bytes, whose entries store a prefix of 25 bytes, eight
// key buffers of 65,535 bytes (the key memory of every test run) hold 16,376
// entries: 90,000 records make six run files, which pass 2 opens together.
constexpr char kLongKey[] = "1(1025)";

class LimitsTest : public ::testing::Test {
 protected:
  LimitsTest() {
    std::mt19937 random(test::testSeed());
    input = test::randomLines(random, 90000, 60);
    sorted = test::sortedLines(test::crlfRecords(input, 1), 1025);
    writeFile(dir.file("in.txt"), input);
  }

  // Runs kestrel under `limit` (a ulimit option and value) from `cwd`.
  RunResult runLimited(const std::string& limit, const std::vector<std::string>& args,
                       const std::string& prefix = "") {
    std::string command = "ulimit " + limit + " && exec " + prefix + "'" KESTREL_BINARY "'";
    for (const auto& a : args) command += " '" + a + "'";
    return test::runShell(command, dir.path());
  }

  void expectInputUnchanged() { EXPECT_TRUE(readFile(dir.file("in.txt")) == input); }

  // Removes the temporary files a run left; their names.
  std::vector<std::string> removeTemporaryFiles() {
    std::vector<std::string> removed;
    for (const auto& name : dir.list()) {
      if (name.find(".kestrel-") != std::string::npos || name.rfind("$SortKey.", 0) == 0) {
        unlink(dir.file(name).c_str());
        removed.push_back(name);
      }
    }
    return removed;
  }

  // A failed run takes its temporary files with it.
  void expectNoTemporaryFiles() {
    for (const auto& name : removeTemporaryFiles()) ADD_FAILURE() << name << " remains";
  }

  // After a successful run: the sorted records, and nothing else left.
  void expectSorted(const std::string& destination) {
    EXPECT_TRUE(readFile(dir.file(destination)) == sorted) << destination << " is not sorted";
    expectInputUnchanged();
    for (const auto& name : dir.list()) {
      EXPECT_TRUE(name == "in.txt" || name == destination) << name << " remains";
    }
  }

  ScratchDir dir;
  std::string input;
  std::string sorted;
};

// The limit stops the output file itself (the records fit in memory) or a
// run file; the existing destination keeps its content, a new one is taken
// away with what the limit let it hold.
TEST_F(LimitsTest, AFileSizeLimitIsADiskFullAndAnExistingDestinationIsUntouched) {
  struct Key {
    const char* parameter;
    size_t length;
  };
  for (const Key key : {Key{"1(10)", 10}, Key{kLongKey, 1025}}) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(std::string(key.parameter) +
                   (exists ? " onto an existing file" : " to a new file"));
      if (exists) writeFile(dir.file("out.txt"), "old\r\n");
      // 100 blocks of 512 bytes: far less than the 190 KB of records.
      RunResult r = runLimited("-f 100", {"in.txt", "out.txt", "CRLF", key.parameter});
      EXPECT_EQ(r.exitCode, 101) << r.out;
      EXPECT_NE(r.out.find("Runtime error 101: disk full while writing "), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("Kestrel Complete."), std::string::npos);
      // A new destination is taken away with the partial output.
      if (exists) {
        EXPECT_EQ(readFile(dir.file("out.txt")), "old\r\n");
      } else {
        EXPECT_FALSE(test::fileExists(dir.file("out.txt")));
      }
      expectInputUnchanged();
      expectNoTemporaryFiles();
      unlink(dir.file("out.txt").c_str());
    }
  }
}

// As an ordinary user in a directory that user may read but not write: the
// sorted output is made beside the destination, so a sort that needs no run
// file succeeds; one that needs run files stops at the first, leaving the
// destination as it was.
TEST_F(LimitsTest, ACurrentDirectoryWithoutWritePermissionTakesNoRunFile) {
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  if (getuid() != 0 || test::runShell(asNobody + "true", "/").exitCode != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0777), 0);
  chmod(dir.file("out").c_str(), 0777);
  chmod(dir.path().c_str(), 0755);
  if (test::runShell(asNobody + "test -x '" KESTREL_BINARY "' -a -r in.txt -a -w out", dir.path())
          .exitCode != 0) {
    GTEST_SKIP() << "the user nobody cannot reach the binary or the scratch directory "
                 << dir.path();
  }
  writeFile(dir.file("out/old.txt"), "old\r\n");
  chmod(dir.file("out/old.txt").c_str(), 0666);
  for (const char* destination : {"out/new.txt", "out/old.txt"}) {
    SCOPED_TRACE(destination);
    RunResult r = runLimited("-n 1024", {"in.txt", destination, "CRLF", kLongKey}, asNobody);
    EXPECT_EQ(r.exitCode, 5) << r.out;
    EXPECT_NE(r.out.find("Runtime error 5: file access denied while creating $SortKey.1\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(readFile(dir.file("out/old.txt")), "old\r\n");
  EXPECT_EQ(dir.list("out"), (std::vector<std::string>{"old.txt"}));
  expectInputUnchanged();
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out"}));

  // A sort that fits in memory needs nothing in the current directory.
  const std::string few = input.substr(0, input.find('\n', input.size() / 20) + 1);
  writeFile(dir.file("few.txt"), few);
  RunResult r = runLimited("-n 1024", {"few.txt", "out/old.txt", "CRLF", "1(20)"}, asNobody);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(dir.file("out/old.txt")), test::sortedLines(test::crlfRecords(few, 1), 20));
}

// In the sanitize build, the check of a virtual call reads the object's
// type through a pipe. Where the handle limit leaves no handle for that
// pipe, the check fails and ends the run before Kestrel reaches its own stop.
bool sanitizerLackedAHandle(const RunResult& r) {
  return r.err.find("invalid vptr") != std::string::npos &&
         r.err.find("<memory cannot be printed>") != std::string::npos;
}

// From too few handles for anything up to enough for every run file: the
// run fails at the input, the output file or a run file, always with 4 (the
// input exists: too few handles is no "File not found"), and finally sorts.
TEST_F(LimitsTest, TooFewFileHandlesStopWithFourUntilTheSortFits) {
  bool sawInput = false;
  bool sawLater = false;
  bool sortedOnce = false;
  for (int handles = 3; handles <= 40 && !sortedOnce; ++handles) {
    SCOPED_TRACE("ulimit -n " + std::to_string(handles));
    writeFile(dir.file("out.txt"), "old\r\n");
    RunResult r =
        runLimited("-n " + std::to_string(handles), {"in.txt", "out.txt", "CRLF", kLongKey});
    if (r.exitCode == 127) continue;  // the program's libraries could not be loaded
    if (sanitizerLackedAHandle(r)) {
      removeTemporaryFiles();  // the sanitizer ended the run where it stood
      continue;
    }
    if (r.exitCode == 0) {
      expectSorted("out.txt");
      sortedOnce = true;
      break;
    }
    ASSERT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_EQ(r.out.find("File not found"), std::string::npos) << r.out;
    const std::string atInput = "Runtime error 4: too many open files while opening in.txt\n";
    if (r.out.find(atInput) != std::string::npos) {
      EXPECT_FALSE(sawLater) << "the input failed after a later file had been opened";
      sawInput = true;
    } else {
      EXPECT_NE(r.out.find("Runtime error 4: too many open files while "), std::string::npos)
          << r.out;
      sawLater = true;
    }
    EXPECT_EQ(readFile(dir.file("out.txt")), "old\r\n");
    expectInputUnchanged();
    expectNoTemporaryFiles();
  }
  EXPECT_TRUE(sawInput) << "no handle limit stopped the run at its input";
  EXPECT_TRUE(sawLater) << "no handle limit stopped the run at the output or a run file";
  EXPECT_TRUE(sortedOnce) << "no handle limit up to 40 let the sort finish";
}

// The address space grows 64 KiB at a time from where the program cannot
// even start: every run that starts ends with 203 (memory that cannot be
// allocated) or 10 (fewer than two key buffers), until one sorts.
TEST_F(LimitsTest, AMemoryLimitEndsWithTenOr203) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  bool sawStop = false;
  bool sorted = false;
  for (int kib = 2048; kib <= 64 * 1024 && !sorted; kib += 64) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    writeFile(dir.file("out.txt"), "old\r\n");
    RunResult r = runLimited("-v " + std::to_string(kib), {"in.txt", "out.txt", "CRLF", kLongKey});
    // Below a few MiB the dynamic loader fails, before the program's first
    // instruction.
    if (r.exitCode == 127) continue;
    if (r.exitCode == 0) {
      expectSorted("out.txt");
      sorted = true;
      break;
    }
    ASSERT_TRUE(r.exitCode == 203 || r.exitCode == 10) << r.exitCode << "\n" << r.out << r.err;
    sawStop = true;
    if (r.exitCode == 203) {
      // On the console, or on standard error where even the console could
      // not be had.
      EXPECT_NE((r.out + r.err).find("Runtime error 203: out of memory"), std::string::npos)
          << r.out << r.err;
    } else {
      EXPECT_NE(r.out.find("\nInsufficient memory.\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(readFile(dir.file("out.txt")), "old\r\n");
    expectInputUnchanged();
    expectNoTemporaryFiles();
  }
  EXPECT_TRUE(sawStop) << "no memory limit stopped the run";
  EXPECT_TRUE(sorted) << "no memory limit up to 64 MiB let the sort finish";
}

// The same with other threads, which a sort of 4 MiB of keys may start once
// their stacks and the output chunks fit beside the buffers: from where the
// run keeps to one thread, through the limits where a thread's own
// allocation fails (a buffer's sort, a range's scan), to where it sorts.
// A failure on any thread is that job's, taken back by the main thread:
// every run that does not sort ends once, with one line and 203 (or 10),
// and leaves nothing behind.
TEST_F(LimitsTest, AMemoryLimitWithThreadsEndsOnceFromTheMainThread) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  if (test::runShell("test \"$(nproc)\" -ge 2", dir.path()).exitCode != 0) {
    GTEST_SKIP() << "needs two processors, for a thread beside the main one";
  }
  std::mt19937 random(test::testSeed());
  const std::string lines = test::randomLines(random, 200000, 100);
  const std::string ordered = test::sortedLines(test::crlfRecords(lines, 1), 100);
  writeFile(dir.file("in.txt"), lines);
  input = lines;
  // The sweep ends once, after a stop, 16 limits in a row have sorted.
  int stops = 0;
  int sorts = 0;
  for (int kib = 16 * 1024; kib <= 64 * 1024 && (stops == 0 || sorts < 16); kib += 128) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    writeFile(dir.file("out.txt"), "old\r\n");
    RunResult r = runLimited("-v " + std::to_string(kib), {"in.txt", "out.txt", "CRLF", "1(100)"},
                             "env KESTREL_MEMORY=4M ");
    if (r.exitCode == 127) continue;  // the dynamic loader failed
    const std::string both = r.out + r.err;
    if (r.exitCode == 0) {
      ++sorts;
      EXPECT_TRUE(readFile(dir.file("out.txt")) == ordered) << "out.txt is not sorted";
    } else {
      ++stops;
      sorts = 0;
      ASSERT_TRUE(r.exitCode == 203 || r.exitCode == 10) << r.exitCode << "\n" << both;
      const std::string line = r.exitCode == 203 ? "Runtime error " : "Kestrel aborting...";
      size_t lines = 0;
      for (size_t at = both.find(line); at != std::string::npos; at = both.find(line, at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, 1u) << both;
      if (r.exitCode == 203) {
        EXPECT_NE(both.find("Runtime error 203: out of memory"), std::string::npos) << both;
      }
      EXPECT_EQ(readFile(dir.file("out.txt")), "old\r\n");
    }
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    expectInputUnchanged();
    for (const auto& name : dir.list()) {
      EXPECT_TRUE(name == "in.txt" || name == "out.txt") << name << " remains";
    }
    removeTemporaryFiles();
  }
  EXPECT_GT(stops, 0) << "no memory limit from 16 MiB stopped the run";
  EXPECT_EQ(sorts, 16) << "no 16 memory limits in a row up to 64 MiB let the sort finish";
}

// Between the address space the dynamic loader needs and what the program
// needs, every limit ends the run with the out-of-memory stop: also one that
// the first allocation already exceeds, before main has a console or its
// arguments (an exception there could only end the process with SIGABRT).
// The limits differ from build to build, so the window is found here: the
// lowest limit under which the usage page is shown, then every limit below
// it down to the loader's failure, 4 KiB at a time.
TEST_F(LimitsTest, BelowWhatTheProgramNeedsEveryLimitEndsWith203) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
#endif
  auto help = [this](int kib) { return runLimited("-v " + std::to_string(kib), {"/?"}); };
  int works = 64 * 1024;
  int fails = 1024;
  ASSERT_EQ(help(works).exitCode, 0) << "the usage page needs more than 64 MiB";
  ASSERT_NE(help(fails).exitCode, 0) << "the usage page needs less than 1 MiB";
  while (works - fails > 4) {
    const int middle = (works + fails) / 2;
    (help(middle).exitCode == 0 ? works : fails) = middle;
  }
  const RunResult shown = help(works);
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.out.find("USAGE:  Kestrel  source destination [format [key]]"), std::string::npos)
      << "ulimit -v " << works << ": " << shown.out;
  int stops = 0;
  for (int kib = works - 4; kib > 1024; kib -= 4) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib) + ", the usage page shown from " +
                 std::to_string(works));
    const RunResult r = help(kib);
    if (r.exitCode == 127) break;  // the dynamic loader failed
    ASSERT_EQ(r.exitCode, 203) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Runtime error 203: out of memory"), std::string::npos)
        << r.out << r.err;
    ++stops;
  }
  EXPECT_GT(stops, 0) << "no limit between the loader's and the program's needs";
}

}  // namespace
}  // namespace kestrel
