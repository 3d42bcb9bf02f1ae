// The lock on the current directory: runs in one directory follow one
// another, a waiting run says so and names the holder, and a Ctrl-C ends the
// wait; a user who may only read the directory neither holds it nor waits.

#include "platform/directory_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "background_run.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using platform::DirectoryLock;
using test::BackgroundRun;
using test::exitStatusOf;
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
  EXPECT_EQ(dir.list(), std::vector<std::string>{platform::kLockFileName});
  {
    ScratchDir other;
    test::CurrentDirectory there(other.path());
    EXPECT_EQ(first.tryAcquire(), DirectoryLock::State::held) << "another directory is free";
    first.release();
  }
  second.release();
  EXPECT_TRUE(dir.list().empty()) << "the lock file goes with the lock";
}

constexpr uid_t kNobody = 65534;
constexpr char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// Root reads every directory, whatever its mode: a process of the tests that
// must be kept out of one becomes the user nobody. An ordinary user is kept
// out of its own directory by the directory's mode.
void becomeNobody() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0) {
    std::abort();
  }
}

// True once `waiters` processes wait for the lock on the file `inode` (the
// kernel lists a waiter as "->" in /proc/locks, with no process for a lock
// of an open file). Gives up after 30 seconds.
bool waitsForLock(int waiters, ino_t inode) {
  const std::string id = ":" + std::to_string(inode) + " ";
  for (int attempt = 0; attempt < 3000; ++attempt) {
    std::ifstream locks("/proc/locks");
    int found = 0;
    for (std::string line; std::getline(locks, line);) {
      if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) ++found;
    }
    if (found >= waiters) return true;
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

  // In the directory, where the lock file is removed.
  void release() {
    test::CurrentDirectory cwd(dir.path());
    lock.release();
  }

  ScratchDir dir;
  DirectoryLock lock;  // held by the test, as another run would hold it
};

// The line names the process that holds the lock, so that the person who
// waits can see what it is.
TEST_F(HeldDirectoryTest, ARunWaitsUntilTheLockIsFreeAndSaysSo) {
  BackgroundRun run({"in.txt", "out.txt"}, dir.path());
  ASSERT_TRUE(waitsForLock(1, inodeOf(dir.file(platform::kLockFileName)))) << run.output();
  EXPECT_FALSE(test::fileExists(dir.file("out.txt"))) << "nothing is created while it waits";
  release();
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(readFile(dir.file("out.txt")), "apple\r\nfig\r\npear\r\n");
  EXPECT_EQ(run.output().rfind("Kestrel   Version 1.03\n\n"
                               "Waiting for another Kestrel run in this directory (process " +
                                   std::to_string(getpid()) +
                                   ")...\n"
                                   "Pass 1: Input and Sorting: ",
                               0),
            0u)
      << run.output();
}

TEST_F(HeldDirectoryTest, ACtrlCEndsTheWait) {
  BackgroundRun run({"in.txt", "out.txt"}, dir.path());
  ASSERT_TRUE(waitsForLock(1, inodeOf(dir.file(platform::kLockFileName)))) << run.output();
  kill(run.pid, SIGINT);
  EXPECT_EQ(run.finish(), 255);
  EXPECT_EQ(run.output(),
            "Kestrel   Version 1.03\n\n"
            "Waiting for another Kestrel run in this directory (process " +
                std::to_string(getpid()) + ")...\n^C\n");
  release();
  EXPECT_EQ(dir.list(), std::vector<std::string>{"in.txt"});
}

// Eight sorts started at once in one directory, each with run files and half
// of them onto an existing destination: every output is right, and no
// temporary file remains.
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

// True once the run's output holds `line`. Gives up after 30 seconds.
bool shows(const BackgroundRun& run, const std::string& line) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    if (run.output().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// With the output on a file, as on a pipe, the console holds its last rows
// back until later ones show them final; a line that says a run waits goes
// out before the wait. The first run holds the directory while it waits for
// a reader of its FIFO, the second waits for the directory.
TEST(ConcurrentRunsTest, AWaitingLineReachesTheFileBeforeTheWait) {
  ScratchDir dir;
  writeFile(dir.file("in.txt"), "pear\r\napple\r\nfig\r\n");
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const std::string banner = "Kestrel   Version 1.03\n\n";
  BackgroundRun first({"in.txt", "pipe"}, dir.path());
  EXPECT_TRUE(shows(first, "Waiting for a reader of pipe...\n")) << first.output();
  BackgroundRun second({"in.txt", "out.txt"}, dir.path());
  ASSERT_TRUE(waitsForLock(1, inodeOf(dir.file(platform::kLockFileName)))) << second.output();
  EXPECT_EQ(second.output(), banner +
                                 "Waiting for another Kestrel run in this directory (process " +
                                 std::to_string(first.pid) + ")...\n");
  EXPECT_EQ(first.output(), banner + "Waiting for a reader of pipe...\n");

  EXPECT_EQ(test::readFifo(dir.file("pipe")), "apple\r\nfig\r\npear\r\n");
  for (BackgroundRun* run : {&first, &second}) {
    EXPECT_EQ(run->finish(), 0) << run->output();
    EXPECT_NE(run->output().find("\nKestrel Complete.\n"), std::string::npos) << run->output();
  }
  EXPECT_EQ(readFile(dir.file("out.txt")), "apple\r\nfig\r\npear\r\n");
}

// ---- A current directory that its writers may not read ----

using platform::kLockFileName;
using platform::NameInfo;

mode_t linkModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A scratch directory of mode 0333, and checks run in a child process that
// may enter and write it but not read it.
class UnreadableDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(dir.path().c_str(), 0333);
    const pid_t pid = fork();
    if (pid == 0) {
      becomeNobody();
      const bool keptOut = chdir(dir.path().c_str()) == 0 && access(".", W_OK) == 0 &&
                           open(".", O_RDONLY | O_DIRECTORY) < 0;
      _exit(keptOut ? 0 : 1);
    }
    if (exitStatusOf(pid) != 0) {
      GTEST_SKIP() << "no process of this test can be kept out of reading " << dir.path();
    }
  }

  // The child prints its failures; they fail the test here.
  void inChild(const std::function<void()>& checks) {
    const pid_t pid = fork();
    if (pid == 0) {
      becomeNobody();
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      checks();
      std::fflush(stdout);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    EXPECT_EQ(exitStatusOf(pid), 0) << "the checks in the child process failed";
  }

  // The names in the directory, read by its owner with the read permission
  // given back for the moment: without it, an owner who is no root could
  // list nothing, and every check of what remains would pass.
  std::vector<std::string> names() const {
    chmod(dir.path().c_str(), 0700);
    std::vector<std::string> found = dir.list();
    chmod(dir.path().c_str(), 0333);
    return found;
  }

  ScratchDir dir;
};

TEST_F(UnreadableDirectoryTest, TheLockFileIsTheLockAndGoesWithIt) {
  inChild([] {
    umask(0277);  // the lock file is 0600 all the same, so the owner can lock it
    DirectoryLock first;
    DirectoryLock second;
    ASSERT_EQ(first.tryAcquire(), DirectoryLock::State::held);
    EXPECT_EQ(linkModeOf(kLockFileName), S_IFREG | 0600);
    EXPECT_EQ(second.tryAcquire(), DirectoryLock::State::busy);
    first.release();
    EXPECT_FALSE(test::fileExists(kLockFileName)) << "release removes the lock file";
    // The second still has the removed file open: its lock on that one is
    // no lock, and it takes a new lock file instead.
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(second.held());
    EXPECT_TRUE(test::fileExists(kLockFileName));
    EXPECT_EQ(first.tryAcquire(), DirectoryLock::State::busy);
    second.release();
    EXPECT_FALSE(test::fileExists(kLockFileName));
    EXPECT_EQ(first.tryAcquire(), DirectoryLock::State::held);
  });
  EXPECT_TRUE(names().empty());
}

// A lock file left by a run that was killed: it is locked where it is, and
// an early end of the process removes it.
TEST_F(UnreadableDirectoryTest, ALeftoverLockFileIsTakenAndAnEarlyEndRemovesIt) {
  writeFile(dir.file(kLockFileName), "");
  chmod(dir.file(kLockFileName).c_str(), 0600);
  if (getuid() == 0) {
    ASSERT_EQ(chown(dir.file(kLockFileName).c_str(), kNobody, kNobody), 0);
  }
  inChild([] {
    DirectoryLock lock;
    EXPECT_EQ(lock.tryAcquire(), DirectoryLock::State::held);
    EXPECT_EQ(DirectoryLock().tryAcquire(), DirectoryLock::State::busy);
    platform::exitProcess(::testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_TRUE(names().empty());
}

TEST_F(UnreadableDirectoryTest, ALockFileThatIsNoRegularFileIsRefusedAndLeftAlone) {
  // A file the user nobody could write, were the link followed.
  const std::string target = dir.file("target");
  writeFile(target, "kept");
  chmod(target.c_str(), 0666);
  const std::string lockFile = dir.file(kLockFileName);
  struct Case {
    const char* what;
    std::function<int()> plant;
    mode_t type;
    NameInfo::Kind kind;
  } cases[] = {
      {"a symbolic link", [&] { return symlink(target.c_str(), lockFile.c_str()); }, S_IFLNK,
       NameInfo::Kind::symbolicLink},
      {"a dangling symbolic link", [&] { return symlink("missing", lockFile.c_str()); }, S_IFLNK,
       NameInfo::Kind::symbolicLink},
      {"a FIFO", [&] { return mkfifo(lockFile.c_str(), 0666); }, S_IFIFO, NameInfo::Kind::other},
      {"a directory", [&] { return mkdir(lockFile.c_str(), 0777); }, S_IFDIR,
       NameInfo::Kind::directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0);
    inChild([&c] {
      DirectoryLock lock;
      EXPECT_EQ(lock.tryAcquire(), DirectoryLock::State::unavailable);
      EXPECT_FALSE(lock.held());
      EXPECT_EQ(lock.failure().foreignLockFile.kind, c.kind);
      EXPECT_EQ(lock.failure().error.error, platform::kAccessDenied);
    });
    EXPECT_EQ(linkModeOf(lockFile) & S_IFMT, c.type);
    rmdir(lockFile.c_str());
    unlink(lockFile.c_str());
  }
  EXPECT_EQ(readFile(target), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// Holds the lock of a directory, through its lock file, in a child process
// of a user who may not read the directory, until release().
class LockFileHolder {
 public:
  explicit LockFileHolder(const std::string& dir) {
    int ready[2];
    int go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      becomeNobody();
      DirectoryLock lock;
      const char held = chdir(dir.c_str()) == 0 &&
                                lock.tryAcquire() == DirectoryLock::State::held &&
                                access(kLockFileName, F_OK) == 0
                            ? 'y'
                            : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      char end;
      while (read(go[0], &end, 1) < 0 && errno == EINTR) {
      }
      lock.release();
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    release_ = go[1];
    char held = 'n';
    if (read(ready[0], &held, 1) != 1) held = 'n';
    close(ready[0]);
    held_ = held == 'y';
  }
  ~LockFileHolder() { release(); }

  bool held() const { return held_; }
  void release() {
    if (pid_ < 0) return;
    close(release_);  // the end of the pipe lets the child go on
    exitStatusOf(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Whole runs of the binary as the user nobody in root's directory of mode
// 0733, which root may read and nobody may not.
class UnreadableDirectoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0 || test::runShell(std::string(kAsNobody) + "true", "/").exitCode != 0) {
      GTEST_SKIP() << "needs root and setpriv to run as another user";
    }
    chmod(dir.path().c_str(), 0733);
    if (test::runShell(std::string(kAsNobody) + "test -x '" KESTREL_BINARY "' -a -w . -a ! -r .",
                       dir.path())
            .exitCode != 0) {
      GTEST_SKIP() << "the user nobody cannot reach the binary or " << dir.path();
    }
  }

  ScratchDir dir;
};

// A name that is no regular file, and another user's lock file that no
// process holds (left by a run of that user's that was killed, which this
// user may not lock): the run stops before it opens any file, and leaves it.
TEST_F(UnreadableDirectoryRunTest, ALockFileThatCannotBeLockedIsRefused) {
  writeFile(dir.file("in.txt"), "pear\r\napple\r\n");
  chmod(dir.file("in.txt").c_str(), 0644);
  const std::string lockFile = dir.file(kLockFileName);
  struct Case {
    const char* what;
    std::function<void()> plant;
    mode_t type;
    const char* message;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink("in.txt", lockFile.c_str()), 0); }, S_IFLNK,
       "exists as a symbolic link"},
      {"root's leftover",
       [&] {
         writeFile(lockFile, "");
         chmod(lockFile.c_str(), 0600);
       },
       S_IFREG, "exists and belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    test::RunResult r =
        test::runShell(std::string(kAsNobody) + "'" KESTREL_BINARY "' in.txt out.txt", dir.path());
    EXPECT_EQ(r.exitCode, 5) << r.out;
    EXPECT_EQ(r.out, std::string("Kestrel   Version 1.03\n\nRuntime error 5: temporary file "
                                 "$Kestrel.Lck ") +
                         c.message + "; it is left alone\n");
    EXPECT_EQ(readFile(dir.file("in.txt")), "pear\r\napple\r\n");
    EXPECT_EQ(linkModeOf(lockFile) & S_IFMT, c.type);
    unlink(lockFile.c_str());
    EXPECT_EQ(dir.list(), std::vector<std::string>{"in.txt"});
  }
}

// Two sorts with run files, one of them onto an existing destination, both started
// while another process holds the lock file: they wait for it, follow one
// another, and each writes its own sorted records.
TEST_F(UnreadableDirectoryRunTest, RunsWaitForTheLockFileAndFollowOneAnother) {
  std::mt19937 random(test::testSeed());
  std::vector<std::string> inputs, expected;
  for (int i = 1; i <= 2; ++i) {
    // 1,025-byte keys: 1,500 records make three run files.
    inputs.push_back(test::randomLines(random, 1500, 10 + i));
    expected.push_back(test::sortedLines(test::crlfRecords(inputs.back(), 1), 1025));
    writeFile(dir.file("in" + std::to_string(i) + ".txt"), inputs.back());
  }
  writeFile(dir.file("out2.txt"), "old\r\n");
  chmod(dir.file("out2.txt").c_str(), 0666);

  LockFileHolder holder(dir.path());
  ASSERT_TRUE(holder.held());
  const ino_t lockFile = inodeOf(dir.file(kLockFileName));
  BackgroundRun first({"in1.txt", "out1.txt", "CRLF", "1(1025)"}, dir.path(), true);
  BackgroundRun second({"in2.txt", "out2.txt", "CRLF", "1(1025)"}, dir.path(), true);
  ASSERT_TRUE(waitsForLock(1, lockFile)) << first.output();
  ASSERT_TRUE(waitsForLock(2, lockFile)) << second.output();
  holder.release();

  BackgroundRun* runs[] = {&first, &second};
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    BackgroundRun& run = *runs[i - 1];
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_NE(run.output().find("Waiting for another Kestrel run in this directory (process "),
              std::string::npos)
        << run.output();
    const std::string n = std::to_string(i);
    EXPECT_TRUE(readFile(dir.file("out" + n + ".txt")) == expected[size_t(i - 1)]);
    EXPECT_TRUE(readFile(dir.file("in" + n + ".txt")) == inputs[size_t(i - 1)]);
  }
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in1.txt", "in2.txt", "out1.txt", "out2.txt"}));
}

// ---- Readers of the directory: no lock, and no wait ----

// Whether `cwd` lets the user nobody run the binary and a shell there.
bool nobodyCanRunIn(const std::string& cwd) {
  return getuid() == 0 &&
         test::runShell(std::string(kAsNobody) + "test -x '" KESTREL_BINARY "' -a -r .", cwd)
                 .exitCode == 0;
}

// A process that holds every lock a reader of the directory can take: an
// exclusive flock of the directory, and none of the lock file, which it may
// not even open. As another user (nobody) where the tests run as root, else
// as this user, who can show only the directory's flock. Until the end of the
// test.
class ReaderLocks {
 public:
  explicit ReaderLocks(const std::string& dir, bool asNobody) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      if (asNobody) becomeNobody();
      const int directory = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      char held = directory >= 0 && flock(directory, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      // The lock file is held by the test: a reader may not open it.
      const std::string lockFile = dir + "/" + platform::kLockFileName;
      if (asNobody && open(lockFile.c_str(), O_RDONLY) >= 0) held = 'n';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char held = 'n';
    if (read(ready[0], &held, 1) != 1) held = 'n';
    close(ready[0]);
    held_ = held == 'y';
  }
  ~ReaderLocks() {
    kill(pid_, SIGKILL);
    exitStatusOf(pid_);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Any user who may read a directory can flock it; the lock is not that, so
// a run there neither waits for such a user nor for any process of the
// user's own.
TEST(ReaderOfTheDirectoryTest, ALockHeldByAReaderStallsNoRun) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 0755);
  writeFile(dir.file("in.txt"), "pear\r\napple\r\n");
  const bool asNobody = nobodyCanRunIn(dir.path());
  {
    // The lock file exists only while a run holds it: the reader tries it
    // while the test holds it.
    test::CurrentDirectory cwd(dir.path());
    DirectoryLock held;
    ASSERT_EQ(held.tryAcquire(), DirectoryLock::State::held);
    ReaderLocks reader(dir.path(), asNobody);
    ASSERT_TRUE(reader.held()) << "the reader holds the directory's flock"
                               << (asNobody ? ", and cannot open the lock file" : "");
    held.release();
    test::RunResult r = test::runShell("'" KESTREL_BINARY "' in.txt out.txt", dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("Waiting"), std::string::npos) << r.out;
  }
  EXPECT_EQ(readFile(dir.file("out.txt")), "apple\r\npear\r\n");
  if (!asNobody) {
    std::printf("as another user: skipped (needs root and setpriv); shown for this user's flock\n");
  }
}

// A current directory the user may not write: mode 0555 for a user who is
// no root, root's 0755 for the user nobody under root. A run there takes no
// lock, so it neither waits for a run that holds one nor keeps one waiting; a
// sort that fits in memory completes, one that needs run files stops at the
// first with 5, before it writes a record.
class ReadOnlyDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chmod(out.path().c_str(), 0777);
    chmod(dir.path().c_str(), 0755);
    if (getuid() == 0) {
      if (!nobodyCanRunIn(dir.path())) GTEST_SKIP() << "the user nobody cannot run the binary";
      runAs = kAsNobody;
    } else {
      chmod(dir.path().c_str(), 0555);
    }
  }
  void TearDown() override { chmod(dir.path().c_str(), 0755); }

  // With the key memory of eight 64 KiB buffers.
  test::RunResult run(const std::string& arguments) {
    return test::runShell("KESTREL_MEMORY=64K " + runAs + "'" KESTREL_BINARY "' " + arguments,
                          dir.path());
  }

  ScratchDir dir;
  ScratchDir out;  // where the sorted files go
  std::string runAs;
};

TEST_F(ReadOnlyDirectoryTest, ASortInMemoryCompletesAndOneWithRunFilesStopsWith5) {
  std::mt19937 random(test::testSeed());
  // 20,000 records of 10-byte keys make run files in 64 KiB of keys.
  const std::string big = test::randomLines(random, 20000, 12);
  chmod(dir.path().c_str(), 0755);
  writeFile(dir.file("small.txt"), "pear\r\napple\r\n");
  writeFile(dir.file("big.txt"), big);
  chmod(dir.file("small.txt").c_str(), 0644);
  chmod(dir.file("big.txt").c_str(), 0644);
  SetUp();
  const std::string small = "small.txt '" + out.file("small.out") + "'";
  {
    // A run that holds the lock of the directory does not stop one that
    // cannot write it.
    test::CurrentDirectory cwd(dir.path());
    DirectoryLock held;
    const bool holding = held.tryAcquire() == DirectoryLock::State::held;
    test::RunResult r = run(small);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("\nKestrel Complete.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Waiting"), std::string::npos) << r.out;
    if (!holding) std::printf("no run of this user can hold a lock in a 0555 directory\n");
  }
  EXPECT_EQ(readFile(out.file("small.out")), "apple\r\npear\r\n");

  test::RunResult r = run("big.txt '" + out.file("big.out") + "' CRLF '1(10)'");
  EXPECT_EQ(r.exitCode, 5) << r.out;
  EXPECT_NE(r.out.find("\nRuntime error 5: file access denied while creating $SortKey.1\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(test::fileExists(out.file("big.out"))) << "a new destination goes again";
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"big.txt", "small.txt"}));
}

// Two users who may both write the directory (1777) wait for one another;
// the waiting run names the holder, found in the kernel's list of locks,
// since the holder's lock file is private to it.
TEST(SharedDirectoryLockTest, AnotherUsersRunWaitsAndNamesTheHolder) {
  ScratchDir dir;
  chmod(dir.path().c_str(), 01777);
  if (!nobodyCanRunIn(dir.path())) GTEST_SKIP() << "needs root and setpriv to run as another user";
  writeFile(dir.file("in.txt"), "pear\r\napple\r\n");
  chmod(dir.file("in.txt").c_str(), 0644);
  test::CurrentDirectory cwd(dir.path());
  DirectoryLock held;
  ASSERT_EQ(held.tryAcquire(), DirectoryLock::State::held);
  const std::string line = "Waiting for another Kestrel run in this directory (process " +
                           std::to_string(getpid()) + ")...\n";
  BackgroundRun run({"in.txt", "out.txt"}, dir.path(), true);
  ASSERT_TRUE(shows(run, line)) << run.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(test::fileExists(dir.file("out.txt"))) << "nothing is made while it waits";
  held.release();
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(readFile(dir.file("out.txt")), "apple\r\npear\r\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.txt", "out.txt"}));
}

// What a run finds under the lock file's name: an empty file left by a killed
// run is locked and goes with the run; a file with data is locked where it
// stands and stays, and named as the input it is refused as Kestrel's own.
TEST(LockFileTest, OnlyAnEmptyLockFileGoesWithTheRun) {
  struct Case {
    const char* what;
    const char* content;
    const char* input;
    int exitCode;
    bool stays;
  } cases[] = {
      {"an empty leftover", "", "in.txt", 0, false},
      {"a file with data", "user data\n", "in.txt", 0, true},
      {"a file with data as the input", "user data\n", "$Kestrel.Lck", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    writeFile(dir.file("in.txt"), "pear\r\napple\r\n");
    writeFile(dir.file(platform::kLockFileName), c.content);
    test::RunResult r =
        test::runShell(std::string("'" KESTREL_BINARY "' '") + c.input + "' out.txt", dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(readFile(dir.file("out.txt")), "apple\r\npear\r\n");
    } else {
      EXPECT_EQ(r.out,
                "Kestrel   Version 1.03\n\nRuntime error 5: input file $Kestrel.Lck is one "
                "of Kestrel's own files; it is never sorted\n");
    }
    EXPECT_EQ(test::fileExists(dir.file(platform::kLockFileName)), c.stays);
    if (c.stays) {
      EXPECT_EQ(readFile(dir.file(platform::kLockFileName)), c.content);
    }
  }
}

}  // namespace
}  // namespace kestrel
