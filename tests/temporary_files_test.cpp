// Kestrel's temporary files in a directory that other users may write: what
// another user plants under their names is left alone and never written
// through, a name raced for is never written through either, and a failed
// run takes its own temporary files with it.

#include "base/temporary_files.h"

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
using test::runShell;
using test::ScratchDir;
using test::writeFile;

const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// `text` as one word of a shell command.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {readFile(path), st.st_mode, st.st_uid};
}

// A directory that the user nobody may write, holding a private file of
// root's, the victim of every attack below, an input with enough records to
// need run files, and an existing destination.
class SharedDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || runShell(kAsNobody + "true", "/").exitCode != 0) {
      GTEST_SKIP() << "needs root and setpriv to act as another user";
    }
    chmod(dir.path().c_str(), 01777);
    if (runShell(kAsNobody + "touch probe", dir.path()).exitCode != 0) {
      GTEST_SKIP() << "the user nobody cannot reach the scratch directory " << dir.path();
    }
    unlink(dir.file("probe").c_str());
    writeFile(dir.file("victim"), "root's secret\n");
    chmod(dir.file("victim").c_str(), 0600);
    victim = stateOf(dir.file("victim"));
    std::mt19937 random(test::testSeed());
    input = test::randomLines(random, 20000, 20);
    writeFile(dir.file("in.txt"), input);
    sorted = test::sortedLines(test::crlfRecords(input, 1), 1025);
    writeFile(dir.file("out.txt"), "old\r\n");
  }

  RunResult sort() {
    return runShell(quoted(KESTREL_BINARY) + " in.txt out.txt CRLF '1(1025)'", dir.path());
  }

  // Runs a shell command as the user nobody in the directory.
  void asNobody(const std::string& command) {
    ASSERT_EQ(runShell(kAsNobody + "sh -c " + quoted(command), dir.path()).exitCode, 0) << command;
  }

  ScratchDir dir;
  FileState victim;
  std::string input;
  std::string sorted;
};

// Another user's link, FIFO or file under the name of a run file: the run
// stops before it writes anything there, names the
// file, leaves it and the victim as they were, and leaves nothing of its own.
TEST_F(SharedDirectoryTest, WhatAnotherUserPlantsIsLeftAlone) {
  struct Plant {
    const char* what;
    const char* command;  // run as nobody, in the directory
    const char* kind;     // as the stop says
  } plants[] = {
      {"a link to root's file", "ln -s victim NAME", "exists as a symbolic link"},
      {"a FIFO", "mkfifo NAME", "exists as a special file"},
      {"a file anyone may write", "echo planted >NAME && chmod 666 NAME",
       "exists and belongs to another user"},
  };
  for (const char* name : {"$SortKey.1", "$SortKey.2"}) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(plant.what) + " as " + name);
      std::string command = plant.command;
      for (size_t at; (at = command.find("NAME")) != std::string::npos;) {
        command.replace(at, 4, quoted(name));
      }
      asNobody(command);
      struct stat before {};
      lstat(dir.file(name).c_str(), &before);

      const RunResult r = sort();
      EXPECT_EQ(r.exitCode, 5) << r.out;
      EXPECT_NE(r.out.find("Runtime error 5: temporary file " + std::string(name) + " " +
                           plant.kind + "; it is left alone\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("Kestrel Complete."), std::string::npos);

      struct stat after {};
      lstat(dir.file(name).c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_TRUE(stateOf(dir.file("victim")) == victim) << "the victim changed";
      EXPECT_TRUE(readFile(dir.file("out.txt")) == "old\r\n") << "the destination changed";
      EXPECT_EQ(dir.list(), (std::vector<std::string>{name, "in.txt", "out.txt", "victim"}));
      unlink(dir.file(name).c_str());
    }
  }
  EXPECT_TRUE(readFile(dir.file("in.txt")) == input);
}

// Another user makes and removes links to root's file under Kestrel's names
// as fast as it can, while root sorts again and again. Whoever wins a name,
// nothing is ever written through a link: every run either sorts or stops
// naming the file, and the victim stays as it was.
TEST_F(SharedDirectoryTest, ARacingCreatorNeverGetsAFileWrittenThroughItsLink) {
  const std::string racer =
      "while [ ! -e stop ]; do for n in '$SortKey.1' '$SortKey.2'; do "
      "ln -s victim \"$n\" 2>/dev/null; rm -f \"$n\"; done; done";
  const std::string start = kAsNobody + "sh -c " + quoted(racer) + " & echo started";
  ASSERT_EQ(runShell(start, dir.path()).exitCode, 0);
  int sortedRuns = 0;
  int stoppedRuns = 0;
  for (int run = 0; run < 30; ++run) {
    const RunResult r = sort();
    if (r.exitCode == 0) {
      ++sortedRuns;
      EXPECT_TRUE(readFile(dir.file("out.txt")) == sorted) << "exit 0 without the sorted records";
      writeFile(dir.file("out.txt"), "old\r\n");
    } else {
      ++stoppedRuns;
      EXPECT_TRUE(r.exitCode == 5 || r.exitCode == 80) << r.out;
      EXPECT_NE(r.out.find("Runtime error " + std::to_string(r.exitCode) + ": "), std::string::npos)
          << r.out;
      EXPECT_TRUE(readFile(dir.file("out.txt")) == "old\r\n") << "the destination changed";
    }
    EXPECT_TRUE(stateOf(dir.file("victim")) == victim) << "the victim changed in run " << run;
  }
  writeFile(dir.file("stop"), "");
  // Let the racer see the stop file and end.
  runShell("sleep 0.2", dir.path());
  std::printf("30 runs against a racing creator: %d sorted, %d stopped\n", sortedRuns, stoppedRuns);
  EXPECT_TRUE(readFile(dir.file("in.txt")) == input);
}

// The same user's own leftovers of an earlier run are no obstacle: they are
// removed and made anew, private, and the run sorts. ("$Sorted.Out" is no
// name of Kestrel's: a file under it is left alone.)
TEST_F(SharedDirectoryTest, OwnLeftoversAreMadeAnew) {
  for (const char* name : {"$SortKey.1", "$SortKey.7", "$Sorted.Out"}) {
    writeFile(dir.file(name), "stale\r\n");
    chmod(dir.file(name).c_str(), 0666);
  }
  const RunResult r = sort();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(readFile(dir.file("out.txt")) == sorted);
  // A leftover beyond the run files this run needed is not this run's.
  EXPECT_EQ(dir.list(),
            (std::vector<std::string>{"$SortKey.7", "$Sorted.Out", "in.txt", "out.txt", "victim"}));
}

}  // namespace
}  // namespace kestrel
