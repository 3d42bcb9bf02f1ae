// The lock on the current directory: runs in one directory follow one
// another, a waiting run says so, and a Ctrl-C ends the wait.

#include "platform/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using platform::DirectoryLock;
using test::readFile;
using test::ScratchDir;
using test::writeFile;

TEST(DirectoryLockTest, OneHolderAtATime) {
  ScratchDir dir;
  test::CurrentDirectory cwd(dir.path());
  DirectoryLock first;
  DirectoryLock second;
  EXPECT_EQ(first.tryAcquire(), DirectoryLock::State::held);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(second.tryAcquire(), DirectoryLock::State::busy);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.tryAcquire(), DirectoryLock::State::held);
  {
    ScratchDir other;
    test::CurrentDirectory there(other.path());
    EXPECT_EQ(first.tryAcquire(), DirectoryLock::State::held) << "another directory is free";
  }
  EXPECT_TRUE(dir.list().empty()) << "the lock makes no file";
}

// A kestrel process started in the background, its console in a file.
struct BackgroundRun {
  pid_t pid = -1;
  int console = -1;

  BackgroundRun(const std::vector<std::string>& args, const std::string& cwd) {
    char name[] = "/tmp/kestrel-lock-XXXXXX";
    console = mkstemp(name);
    if (console < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    pid = fork();
    if (pid == 0) {
      dup2(console, 1);
      dup2(console, 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<std::string> words{KESTREL_BINARY};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~BackgroundRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      finish();
    }
    close(console);
  }

  int finish() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output() const {
    std::string data;
    lseek(console, 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t n; (n = read(console, chunk, sizeof chunk)) > 0;) data.append(chunk, size_t(n));
    return data;
  }
};

// True once process `pid` waits for a lock on the file `inode` (the kernel
// lists a waiter as "->" in /proc/locks). Gives up after 30 seconds.
bool waitsForLock(pid_t pid, ino_t inode) {
  const std::string id = ":" + std::to_string(inode) + " ";
  for (int attempt = 0; attempt < 3000; ++attempt) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::string number, arrow, kind, mode, access, holder;
      words >> number >> arrow >> kind >> mode >> access >> holder;
      if (arrow == "->" && holder == std::to_string(pid) && line.find(id) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

class HeldDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.file("in.txt"), "pear\r\napple\r\nfig\r\n");
    test::CurrentDirectory cwd(dir.path());
    ASSERT_EQ(lock.tryAcquire(), DirectoryLock::State::held);
  }

  ScratchDir dir;
  DirectoryLock lock;  // held by the test, as another run would hold it
};

TEST_F(HeldDirectoryTest, ARunWaitsUntilTheLockIsFreeAndSaysSo) {
  BackgroundRun run({"in.txt", "out.txt"}, dir.path());
  ASSERT_TRUE(waitsForLock(run.pid, inodeOf(dir.path()))) << run.output();
  EXPECT_FALSE(test::fileExists(dir.file("out.txt"))) << "nothing is created while it waits";
  lock.release();
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(readFile(dir.file("out.txt")), "apple\r\nfig\r\npear\r\n");
  EXPECT_EQ(run.output().rfind("Kestrel   Version 1.02\n\n"
                               "Waiting for another Kestrel run in this directory...\n"
                               "Pass 1: Input and Sorting: ",
                               0),
            0u)
      << run.output();
}

TEST_F(HeldDirectoryTest, ACtrlCEndsTheWait) {
  BackgroundRun run({"in.txt", "out.txt"}, dir.path());
  ASSERT_TRUE(waitsForLock(run.pid, inodeOf(dir.path()))) << run.output();
  kill(run.pid, SIGINT);
  EXPECT_EQ(run.finish(), 255);
  EXPECT_EQ(run.output(),
            "Kestrel   Version 1.02\n\n"
            "Waiting for another Kestrel run in this directory...\n"
            "^C\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"in.txt"});
}

// Eight sorts started at once in one directory, each with run files and half
// of them through "$Sorted.Out": every output is right, and no temporary
// file remains.
TEST(ConcurrentRunsTest, EightSortsInOneDirectoryAllSucceed) {
  constexpr int kRuns = 8;
  ScratchDir dir;
  std::mt19937 random(test::testSeed());
  std::vector<std::string> inputs, expected;
  std::string script;
  for (int i = 1; i <= kRuns; ++i) {
    // 1,025-byte keys: eight key buffers hold 504 entries, so 1,500 records
    // make three run files.
    inputs.push_back(test::randomLines(random, 1500, 10 + i));
    expected.push_back(test::sortedLines(test::crlfRecords(inputs.back(), 1), 1025));
    const std::string n = std::to_string(i);
    writeFile(dir.file("in" + n + ".txt"), inputs.back());
    if (i % 2 == 0) writeFile(dir.file("out" + n + ".txt"), "old\r\n");
    script += "('" KESTREL_BINARY "' in" + n + ".txt out" + n + ".txt CRLF '1(1025)' >log" + n +
              " 2>&1; echo $? >rc" + n + ") &\n";
  }
  script += "wait\n";
  test::RunResult all = test::runShell(script, dir.path());
  ASSERT_EQ(all.exitCode, 0) << all.out << all.err;

  int waited = 0;
  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const std::string n = std::to_string(i);
    const std::string log = readFile(dir.file("log" + n));
    EXPECT_EQ(readFile(dir.file("rc" + n)), "0\n") << log;
    EXPECT_TRUE(readFile(dir.file("out" + n + ".txt")) == expected[size_t(i - 1)]);
    EXPECT_TRUE(readFile(dir.file("in" + n + ".txt")) == inputs[size_t(i - 1)]);
    if (log.find("Waiting for another Kestrel run") != std::string::npos) ++waited;
    unlink(dir.file("log" + n).c_str());
    unlink(dir.file("rc" + n).c_str());
  }
  for (const auto& name : dir.list()) {
    EXPECT_TRUE(name.rfind("in", 0) == 0 || name.rfind("out", 0) == 0) << name << " remains";
  }
  std::printf("%d concurrent runs, %d of them waited\n", kRuns, waited);
}

}  // namespace
}  // namespace kestrel
