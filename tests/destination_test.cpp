#include "cmdline/destination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "abort_test_support.h"
#include "background_run.h"
#include "base/console_lines.h"
#include "driver_child.h"
#include "interrupt_test_support.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recording_progress.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::fileExists;
using test::readFile;
using test::writeFile;
using Names = std::vector<std::string>;

mode_t modeOf(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 ? st.st_mode : 0;
}

mode_t linkModeOf(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool isRoot() {
  return geteuid() == 0;
}

// The sorted file on its way to a destination, under a name of its own.
bool isStaged(const std::string& name) {
  return name.find(".kestrel-") != std::string::npos;
}

// The staged files of `directory`.
Names stagedFiles(const test::ScratchDir& scratch, const std::string& directory = ".") {
  Names staged;
  for (const std::string& name : scratch.list(directory)) {
    if (isStaged(name)) staged.push_back(name);
  }
  return staged;
}

// The current directory is a scratch directory; `inputs` and `destination`
// are the records of one run. The staged file has no name where the file
// system allows it; cases that take the parameter also run where it has
// one from the start.
class DestinationTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::refuseUnnamedFilesForTesting(named()); }
  // The files a case made as the program makes them stay registered for
  // removal at the end of the process, which is this whole test program:
  // they go now, so that no later case's file of the same name and number
  // is taken for them.
  void TearDown() override {
    platform::removeRegisteredFiles();
    platform::refuseUnnamedFilesForTesting(false);
  }

  bool named() const { return GetParam(); }

  void open(const std::string& destinationName, const std::string& inputList = {}) {
    if (!inputList.empty()) buildInputSet(inputList, inputs);
    openDestination(destinationName, inputs, destination);
  }

  // What the end of the run does: the sorted records are written, the
  // inputs are closed, the output file is flushed, and a regular destination
  // is replaced, reporting to `reports`.
  void finish(const std::string& records) { finish(records, progress); }
  void finish(const std::string& records, Progress& reports) {
    ASSERT_TRUE(destination.outputFile.write(records.data(), records.size()).ok());
    for (platform::File& file : inputs.files) ASSERT_TRUE(file.close().ok());
    if (destination.viaTemporary) {
      ASSERT_TRUE(destination.outputFile.flush().ok());
      replaceDestination(destination, reports);
    } else {
      ASSERT_TRUE(destination.outputFile.close().ok());
    }
  }

  // While the sort runs: where the file system allows, no name leads to the
  // sorted file; else one private name beside the destination, in
  // `directory`.
  void expectStagedUnreachable(const std::string& directory = ".") {
    const Names staged = stagedFiles(scratch, directory);
    if (!named()) {
      EXPECT_EQ(staged, Names{});
      return;
    }
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(modeOf(directory + "/" + staged[0]) & 07777, 0600u);
  }

  // After a failed last step: the one file of the current directory that
  // keeps the sorted records "sorted", private. Removed, so that the next
  // case starts without it.
  void expectRecordsKeptPrivately() {
    const Names kept = stagedFiles(scratch);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), "sorted");
    EXPECT_EQ(modeOf(kept[0]) & 07777, 0600u);
    unlink(kept[0].c_str());
  }

  test::ScratchDir scratch;
  test::CurrentDirectory here{scratch.path()};
  InputSet inputs;
  DestinationState destination;
  test::RecordingProgress progress;
};

INSTANTIATE_TEST_SUITE_P(Staged, DestinationTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A new destination takes its name only when it holds the whole sorted
// output, and the permissions of any new file of the user's only then: no
// partial file ever stands under the name.
TEST_P(DestinationTest, NewDestinationTakesItsNameOnlyAtTheEnd) {
  mkdir("sub", 0755);
  for (const std::string& name : Names{"new.txt", "sub/new.txt", scratch.file("abs.txt")}) {
    SCOPED_TRACE(name);
    open(name);
    EXPECT_TRUE(destination.viaTemporary);
    EXPECT_EQ(destination.destinationName, name);
    EXPECT_FALSE(fileExists(name));
    expectStagedUnreachable(name.rfind("sub/", 0) == 0 ? "sub" : ".");
    finish("sorted");
    EXPECT_EQ(readFile(name), "sorted");
    EXPECT_EQ(modeOf(name) & 07777, newFileMode());
    EXPECT_EQ(stagedFiles(scratch), Names{});
    EXPECT_EQ(stagedFiles(scratch, "sub"), Names{});
  }
}

// A name that another program takes while the sort runs is never replaced,
// whatever it holds: the run stops with 80 and keeps the sorted records,
// private, beside it.
TEST_P(DestinationTest, ANameTakenDuringTheSortIsLeftAlone) {
  writeFile("victim.txt", "precious");
  struct Case {
    const char* what;
    void (*take)();
  } cases[] = {
      {"by a file", [] { writeFile("new.txt", "theirs"); }},
      {"by a link", [] { symlink("victim.txt", "new.txt"); }},
      {"by a dangling link", [] { symlink("nowhere.txt", "new.txt"); }},
      {"by a directory", [] { mkdir("new.txt", 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_RUN_ENDS(
        {
          open("new.txt");
          c.take();
          finish("sorted");
        },
        80,
        "^Runtime error 80: destination new\\.txt appeared during the sort; the sorted records "
        "are in new\\.txt\\.kestrel-[0-9a-f]{8}\n$");
    c.take();
    const mode_t kind = linkModeOf("new.txt") & S_IFMT;
    EXPECT_NE(kind, 0u);
    expectRecordsKeptPrivately();
    if (S_ISREG(kind)) {
      EXPECT_EQ(readFile("new.txt"), "theirs");
    }
    rmdir("new.txt");
    unlink("new.txt");
  }
  EXPECT_EQ(readFile("victim.txt"), "precious");
  EXPECT_EQ(scratch.list(), Names{"victim.txt"});
}

// A new file gets the group a file made in its directory would get: that
// directory's when it passes its group on (set-group-ID), else the user's,
// whatever the current directory passes on.
TEST_P(DestinationTest, NewDestinationGetsTheGroupOfItsDirectory) {
  if (!isRoot()) GTEST_SKIP() << "needs root to give directories another group";
  const gid_t other = 65534;
  ASSERT_EQ(mkdir("shared", 0775), 0);
  ASSERT_EQ(chown("shared", uid_t(-1), other), 0);
  ASSERT_EQ(chmod("shared", 02775), 0);
  mkdir("plain", 0755);
  open("shared/new.txt");
  finish("sorted");
  struct stat st;
  ASSERT_EQ(stat("shared/new.txt", &st), 0);
  EXPECT_EQ(st.st_gid, other);

  // The current directory passes its group on, the destination's does not.
  ASSERT_EQ(chown(".", uid_t(-1), other), 0);
  ASSERT_EQ(chmod(".", 02775), 0);
  open("plain/new.txt");
  finish("sorted");
  ASSERT_EQ(stat("plain/new.txt", &st), 0);
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_EQ(st.st_mode & 07777, newFileMode());
}

TEST_P(DestinationTest, ExistingDestinationIsReplacedAtTheEndWithItsPermissions) {
  for (mode_t mode : {0600, 0640, 0604, 0755}) {
    SCOPED_TRACE(mode);
    writeFile("out.txt", "old content");
    chmod("out.txt", mode);
    open("out.txt");
    EXPECT_TRUE(destination.viaTemporary);
    EXPECT_EQ(readFile("out.txt"), "old content");
    // The sorted records are nobody else's business while the sort runs.
    expectStagedUnreachable();
    finish("sorted");
    EXPECT_EQ(readFile("out.txt"), "sorted");
    EXPECT_EQ(modeOf("out.txt") & 07777, mode);
    EXPECT_EQ(scratch.list(), Names{"out.txt"});
  }
}

TEST_P(DestinationTest, FileSortedOntoItself) {
  writeFile("data.txt", "b\r\na\r\n");
  open("data.txt", "data.txt");
  EXPECT_TRUE(destination.viaTemporary);
  char old[16];
  EXPECT_EQ(inputs.file(1).read(old, sizeof old).value, 6u);  // the input is intact
  finish("a\r\nb\r\n");
  EXPECT_EQ(readFile("data.txt"), "a\r\nb\r\n");
  EXPECT_EQ(scratch.list(), Names{"data.txt"});
}

// The sorted file is made in the destination's directory: nothing of it is
// ever in the current directory.
TEST_P(DestinationTest, DestinationInAnotherDirectory) {
  mkdir("sub", 0755);
  writeFile("sub/out.txt", "old");
  open("sub/out.txt");
  EXPECT_EQ(scratch.list(), Names{"sub"});
  expectStagedUnreachable("sub");
  finish("sorted");
  EXPECT_EQ(readFile("sub/out.txt"), "sorted");
  EXPECT_EQ(scratch.list(), Names{"sub"});
  EXPECT_EQ(scratch.list("sub"), Names{"out.txt"});
}

// "$Sorted.Out" is a name like any other: a file that an earlier version of
// Kestrel left under it is neither used nor removed, and it may be a
// destination.
TEST_P(DestinationTest, ASortedOutFileIsAnOrdinaryFile) {
  writeFile("$Sorted.Out", "stale records");
  writeFile("out.txt", "old");
  open("out.txt");
  finish("sorted");
  EXPECT_EQ(readFile("$Sorted.Out"), "stale records");
  open("$Sorted.Out");
  finish("sorted");
  EXPECT_EQ(readFile("$Sorted.Out"), "sorted");
  EXPECT_EQ(scratch.list(), (Names{"$Sorted.Out", "out.txt"}));
}

// Another link to the sorted file, made before it takes the destination's
// mode and owner, stops the run: the sorted records stay, private.
TEST_P(DestinationTest, ASecondLinkToTheSortedFileStopsTheRun) {
  if (!named()) GTEST_SKIP() << "a file with no name can get no second link";
  writeFile("out.txt", "old");
  chmod("out.txt", 0644);
  EXPECT_RUN_ENDS(
      {
        open("out.txt");
        if (link(destination.directory.pathOf(destination.stagedName).c_str(), "second") != 0) {
          std::abort();
        }
        finish("sorted");
      },
      5,
      "^Runtime error 5: the sorted file out\\.txt\\.kestrel-[0-9a-f]{8} has a second link; the "
      "sorted records are in out\\.txt\\.kestrel-[0-9a-f]{8}\n$");
  EXPECT_EQ(readFile("out.txt"), "old");
  EXPECT_EQ(readFile("second"), "sorted");
  EXPECT_EQ(modeOf("second") & 07777, 0600u);
}

TEST_P(DestinationTest, LinkedDestinationReplacesTheFileLinkedTo) {
  mkdir("real", 0755);
  writeFile("real/data.txt", "old");
  ASSERT_EQ(symlink("real/data.txt", "link.txt"), 0);
  open("link.txt");
  finish("sorted");
  EXPECT_EQ(readFile("real/data.txt"), "sorted");
  EXPECT_TRUE(S_ISLNK(linkModeOf("link.txt")));

  // A link that names an open file, as /dev/stdin does: the file is
  // replaced, never the link.
  writeFile("real/input.txt", "old");
  ASSERT_EQ(symlink("/proc/self/fd/0", "my-stdin"), 0);
  EXPECT_EXIT(
      {
        int fd = ::open("real/input.txt", O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) std::abort();
        open("my-stdin", "real/input.txt");
        finish("sorted");
        platform::exitProcess(destination.viaTemporary ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile("real/input.txt"), "sorted");
  EXPECT_TRUE(S_ISLNK(linkModeOf("my-stdin")));
  EXPECT_EQ(scratch.list(), (Names{"link.txt", "my-stdin", "real"}));
}

TEST_P(DestinationTest, FifoIsWrittenDirectlyAndStaysAFifo) {
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  int reader = ::open("pipe", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  open("pipe");
  EXPECT_FALSE(destination.viaTemporary);
  finish("sorted");
  char data[16];
  EXPECT_EQ(read(reader, data, sizeof data), 6);
  close(reader);
  EXPECT_TRUE(S_ISFIFO(modeOf("pipe")));
  EXPECT_EQ(scratch.list(), Names{"pipe"});
}

// The binary with a FIFO as its destination that nobody reads yet.
class FifoWithoutReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(scratch.file("in.txt"), "pear\r\napple\r\nfig\r\n");
    ASSERT_EQ(mkfifo(scratch.file("pipe").c_str(), 0600), 0);
  }

  // True once the run sleeps between two tries of the open (in ppoll, seen
  // in /proc/PID/syscall). Gives up after 30 seconds.
  static bool waitsForAReader(pid_t pid) {
    const std::string sleeping = std::to_string(SYS_ppoll) + " ";
    for (int attempt = 0; attempt < 3000; ++attempt) {
      std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
      std::string line;
      if (std::getline(syscall, line) && line.rfind(sleeping, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::ScratchDir scratch;
};

TEST_F(FifoWithoutReaderTest, AReaderThatComesLaterGetsTheSortedRecords) {
  test::BackgroundRun run({"in.txt", "pipe"}, scratch.path());
  ASSERT_TRUE(waitsForAReader(run.pid)) << run.output();
  // Blocks until the run's next try opens the FIFO for writing.
  const int reader = ::open(scratch.file("pipe").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string records;
  char chunk[256];
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) records.append(chunk, size_t(n));
  close(reader);
  EXPECT_EQ(records, "apple\r\nfig\r\npear\r\n");
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(run.output(),
            "Kestrel   Version 1.03\n\n"
            "Waiting for a reader of pipe...\n"
            "Pass 1: Input and Sorting: First pass complete.\n"
            "Pass 2: Output sorted data: Second pass complete.\n"
            "Kestrel Complete.\n");
  EXPECT_TRUE(S_ISFIFO(modeOf(scratch.file("pipe"))));
}

// Ctrl-C ends the wait as it does before the sort ("^C", 255); SIGTERM and
// SIGHUP end it with the abort block and 128 + the signal's number.
TEST_F(FifoWithoutReaderTest, AnInterruptEndsTheWaitAndFreesTheDirectory) {
  const std::string& interrupted = test::kInterruptedBlock;
  struct Case {
    int signal;
    int exitCode;
    std::string end;
  } cases[] = {{SIGINT, 255, "^C\n"}, {SIGTERM, 143, interrupted}, {SIGHUP, 129, interrupted}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    test::BackgroundRun run({"in.txt", "pipe"}, scratch.path());
    ASSERT_TRUE(waitsForAReader(run.pid)) << run.output();
    kill(run.pid, c.signal);
    EXPECT_EQ(run.finish(), c.exitCode);
    EXPECT_EQ(run.output(),
              "Kestrel   Version 1.03\n\n"
              "Waiting for a reader of pipe...\n" +
                  c.end);
    EXPECT_EQ(scratch.list(), (Names{"in.txt", "pipe"}));
  }
  // The directory's lock went with the run: the next one is not held up.
  test::RunResult next = test::runKestrel({"in.txt", "out.txt"}, scratch.path());
  EXPECT_EQ(next.exitCode, 0) << next.out;
  EXPECT_EQ(readFile(scratch.file("out.txt")), "apple\r\nfig\r\npear\r\n");
}

TEST_P(DestinationTest, DeviceIsWrittenDirectlyAndStaysADevice) {
  // A null device of our own: a faulty build must never get at /dev/null.
  if (mknod("null", S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod not permitted";
  open("null");
  EXPECT_FALSE(destination.viaTemporary);
  finish("sorted");
  EXPECT_TRUE(S_ISCHR(modeOf("null")));
  EXPECT_EQ(scratch.list(), Names{"null"});
}

TEST_P(DestinationTest, UnusableDestinationsAbort) {
  mkdir("dir", 0755);
  writeFile("old.txt", "old");
  ASSERT_EQ(symlink("nowhere.txt", "dangling"), 0);
  writeFile("$SortKey.2", "old records");
  ASSERT_EQ(symlink("dir/../$SortKey.2", "to-run-file"), 0);
  struct Case {
    std::string destination;
    std::string inputs;
    std::string message;
  } cases[] = {
      {"dir", "", "\nInvalid output filedir\n"},
      {"dir/", "", "\nInvalid output filedir/\n"},
      {"nodir/out.txt", "", "\nInvalid output filenodir/out\\.txt\n"},
      {"", "", "\nInvalid output file\n"},
      // A directory that takes no new file, not even root's: found before
      // the sort, not after it.
      {"/proc/kestrel-out.txt", "", "\nInvalid output file/proc/kestrel-out\\.txt\n"},
      // A new file would be made through the link, or in no directory.
      {"dangling", "", "\nInvalid output filedangling\n"},
      {"old.txt/new.txt", "", "\nInvalid output fileold\\.txt/new\\.txt\n"},
      {"newdir/", "", "\nInvalid output filenewdir/\n"},
      // Kestrel's own names in the current directory, however they are reached.
      {"$SortKey.1", "", "\nInvalid output file\\$SortKey\\.1\n"},
      {"./$SortKey.12", "", "\nInvalid output file\\./\\$SortKey\\.12\n"},
      {"dir/../$SortKey.3", "", "\nInvalid output filedir/\\.\\./\\$SortKey\\.3\n"},
      {"$Kestrel.Lck", "", "\nInvalid output file\\$Kestrel\\.Lck\n"},
      {"to-run-file", "", "\nInvalid output fileto-run-file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " from " + c.inputs);
    EXPECT_RUN_ENDS(open(c.destination, c.inputs), 30, c.message);
  }
  EXPECT_EQ(readFile("old.txt"), "old");
  EXPECT_EQ(scratch.list(), (Names{"$SortKey.2", "dangling", "dir", "old.txt", "to-run-file"}));
  EXPECT_FALSE(fileExists("nowhere.txt"));
  EXPECT_EQ(readFile("$SortKey.2"), "old records");
}

// The sorted file that cannot be made beside the destination is code 30,
// unless what is missing is no fault of the name: file handles (4), room on
// the disk or inodes (101), memory (203).
TEST_P(DestinationTest, AStagedFileThatCannotBeMadeEndsByWhatIsMissing) {
  struct Case {
    int error;
    int code;
    std::string message;
  } cases[] = {
      {platform::kAccessDenied, 30, "\nInvalid output fileout\\.txt\n"},
      {platform::kTooManyOpenFiles, 4,
       "^Runtime error 4: too many open files while creating out\\.txt\n$"},
      {platform::kDiskFull, 101, "^Runtime error 101: disk full while creating out\\.txt\n$"},
      {platform::kOutOfMemory, 203,
       "^Runtime error 203: out of memory while creating out\\.txt\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_RUN_ENDS(
        {
          platform::clearFileFaults();
          platform::injectFileFault(platform::FileOperation::create, 1, c.error);
          open("out.txt");
        },
        c.code, c.message);
  }
  EXPECT_EQ(scratch.list(), Names{});
}

TEST_P(DestinationTest, ReadOnlyDestinationAborts) {
  if (isRoot()) GTEST_SKIP() << "root may write any file";
  writeFile("locked.txt", "old");
  chmod("locked.txt", 0444);
  EXPECT_RUN_ENDS(open("locked.txt"), 30, "\nInvalid output filelocked\\.txt\n");
  EXPECT_EQ(readFile("locked.txt"), "old");
  EXPECT_EQ(scratch.list(), Names{"locked.txt"});

  // A directory the user may not write takes no staged file either.
  mkdir("closed", 0755);
  writeFile("closed/out.txt", "old");
  chmod("closed", 0555);
  EXPECT_RUN_ENDS(open("closed/out.txt"), 30, "\nInvalid output fileclosed/out\\.txt\n");
  EXPECT_RUN_ENDS(open("closed/new.txt"), 30, "\nInvalid output fileclosed/new\\.txt\n");
  chmod("closed", 0755);
  EXPECT_EQ(readFile("closed/out.txt"), "old");
  EXPECT_EQ(scratch.list("closed"), Names{"out.txt"});
}

// Standard output as the destination: the records are the only data on it,
// and the console's rows go to standard error.
TEST_P(DestinationTest, StandardOutputAsAPipe) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 1) < 0) std::abort();
        close(ends[1]);
        open("/proc/self/fd/1");
        writeLine("a console row");
        finish("sorted");
        close(1);
        char data[64];
        ssize_t n = read(ends[0], data, sizeof data);
        bool clean = !destination.viaTemporary && std::string(data, n > 0 ? n : 0) == "sorted";
        platform::exitProcess(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "a console row");
  EXPECT_EQ(scratch.list(), Names{});
}

// Standard output a file: written through standard output as it stands,
// from where the shell left it, never cut or opened again.
TEST_P(DestinationTest, StandardOutputAsAFileIsWrittenWhereItStands) {
  struct Case {
    const char* what;
    int flags;
    off_t at;
    const char* after;
  } cases[] = {
      {"as > leaves it", O_WRONLY | O_TRUNC, 0, "sorted"},
      {"as >> leaves it", O_WRONLY | O_APPEND, 0, "earlier outputsorted"},
      {"after what the shell wrote before", O_WRONLY, 8, "earlier sorted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("captured.txt", "earlier output");
    EXPECT_EXIT(
        {
          int fd = ::open("captured.txt", c.flags);
          if (fd < 0 || lseek(fd, c.at, SEEK_SET) < 0 || dup2(fd, 1) < 0) std::abort();
          open("/proc/self/fd/1");
          writeLine("a console row");
          finish("sorted");
          platform::exitProcess(destination.viaTemporary ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "a console row");
    EXPECT_EQ(readFile("captured.txt"), c.after);
    EXPECT_EQ(scratch.list(), Names{"captured.txt"});
  }

  // ... but never when it is an input still to be read.
  EXPECT_RUN_ENDS(
      {
        int fd = ::open("captured.txt", O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0) std::abort();
        open("/dev/stdout", "captured.txt");
      },
      30, "Invalid output file/dev/stdout");
  EXPECT_EQ(readFile("captured.txt"), "earlier sorted");
}

// A step of the replacement that fails keeps the destination as it was and
// the sorted records, private, under the name the message gives.
TEST_P(DestinationTest, FailedReplacementKeepsBothFiles) {
  static constexpr char kChanged[] =
      "^Runtime error 31: destination out\\.txt changed during the sort; the sorted records are "
      "in out\\.txt\\.kestrel-[0-9a-f]{8}\n$";
  struct Case {
    const char* what;
    void (*change)();
    int code;
    const char* stop;
  } cases[] = {
      {"the destination vanished", [] { unlink("out.txt"); }, 31, kChanged},
      {"the destination became a directory",
       [] {
         unlink("out.txt");
         mkdir("out.txt", 0755);
         writeFile("out.txt/keep", "kept");
       },
       31, kChanged},
      {"the destination became a link",
       [] {
         unlink("out.txt");
         symlink("victim.txt", "out.txt");
       },
       31, kChanged},
      {"the destination is another file",
       [] {
         rename("out.txt", "moved.txt");
         writeFile("out.txt", "new");
       },
       31, kChanged},
  };
  writeFile("victim.txt", "precious");
  chmod("victim.txt", 0600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile("out.txt", "old");
    EXPECT_RUN_ENDS(
        {
          open("out.txt");
          c.change();
          finish("sorted");
        },
        c.code, c.stop);
    expectRecordsKeptPrivately();
    unlink("out.txt/keep");
    rmdir("out.txt");
    if (fileExists("moved.txt")) {
      EXPECT_EQ(readFile("out.txt"), "new");
      EXPECT_EQ(readFile("moved.txt"), "old");
      unlink("moved.txt");
    }
    unlink("out.txt");
  }
  EXPECT_EQ(readFile("victim.txt"), "precious");
  EXPECT_EQ(modeOf("victim.txt") & 07777, 0600u);
}

// The destination's directory removed during the sort: the sorted records
// are kept, private, in the current directory, and the stop names them.
TEST_P(DestinationTest, ADestinationDirectoryRemovedDuringTheSortKeepsTheRecordsHere) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing destination" : "a new destination");
    mkdir("sub", 0755);
    if (existing) writeFile("sub/out.txt", "old");
    EXPECT_RUN_ENDS(
        {
          open("sub/out.txt");
          for (const std::string& name : scratch.list("sub")) unlink(("sub/" + name).c_str());
          if (rmdir("sub") != 0) std::abort();
          finish("sorted");
        },
        2,
        "^Runtime error 2: file not found while renaming sub/out\\.txt; the sorted records are "
        "in out\\.txt\\.kestrel-[0-9a-f]{8}\n$");
    expectRecordsKeptPrivately();
    EXPECT_EQ(scratch.list(), Names{});
  }
}

// A destination on another file system than the current directory is
// written there: nothing is copied, and nothing of it is ever here.
class OtherFileSystemTest : public DestinationTest {
 protected:
  void SetUp() override {
    DestinationTest::SetUp();
    if (access("/dev/shm", W_OK | X_OK) != 0) {
      GTEST_SKIP() << "no /dev/shm that this user may write, for a second file system";
    }
    other = std::make_unique<test::ScratchDir>("/dev/shm");
    struct stat here, there;
    if (stat(".", &here) != 0 || stat(other->path().c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
      GTEST_SKIP() << "no second file system";
    }
    target = other->file("out.txt");
    writeFile(target, "old");
    chmod(target.c_str(), 0640);
  }

  std::unique_ptr<test::ScratchDir> other;
  std::string target;
};

INSTANTIATE_TEST_SUITE_P(Staged, OtherFileSystemTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST_P(OtherFileSystemTest, DestinationIsWrittenInItsOwnDirectory) {
  open(target);
  EXPECT_TRUE(destination.viaTemporary);
  EXPECT_EQ(other->list().size(), named() ? 2u : 1u);
  finish("sorted");
  EXPECT_EQ(readFile(target), "sorted");
  EXPECT_EQ(modeOf(target) & 07777, 0640u);
  EXPECT_EQ(other->list(), Names{"out.txt"});
  EXPECT_EQ(scratch.list(), Names{});

  const std::string created = other->file("new.txt");
  open(created);
  EXPECT_FALSE(fileExists(created));
  finish("sorted");
  EXPECT_EQ(readFile(created), "sorted");
  EXPECT_EQ(modeOf(created) & 07777, newFileMode());
  EXPECT_EQ(other->list(), (Names{"new.txt", "out.txt"}));
  EXPECT_EQ(scratch.list(), Names{});
}

// Its directory removed there during the sort: the records are copied into
// the current directory, since no link reaches across file systems.
TEST_P(OtherFileSystemTest, ARemovedDirectoryThereKeepsTheRecordsHereByACopy) {
  const std::string gone = other->file("sub");
  mkdir(gone.c_str(), 0755);
  EXPECT_RUN_ENDS(
      {
        open(gone + "/out.txt");
        for (const std::string& name : other->list("sub")) unlink((gone + "/" + name).c_str());
        if (rmdir(gone.c_str()) != 0) std::abort();
        finish("sorted");
      },
      2,
      "^Runtime error 2: file not found while renaming .*/sub/out\\.txt; the sorted records "
      "are in out\\.txt\\.kestrel-[0-9a-f]{8}\n$");
  expectRecordsKeptPrivately();
  EXPECT_EQ(scratch.list(), Names{});
}

// The copy reports how far it has got, in bytes of the sorted file, every
// 4 MiB and at its end, after the step that saves the destination.
TEST_P(OtherFileSystemTest, TheCopyReportsHowFarItHasGot) {
  const std::string gone = other->file("sub");
  mkdir(gone.c_str(), 0755);
  const std::string records((size_t{9} << 20) + 5, 'r');
  EXPECT_RUN_ENDS(
      {
        test::RecordingProgress reports(true);
        open(gone + "/out.txt");
        for (const std::string& name : other->list("sub")) unlink((gone + "/" + name).c_str());
        if (rmdir(gone.c_str()) != 0) std::abort();
        finish(records, reports);
      },
      2,
      "^step " + std::to_string(int(SortStep::savingDestination)) +
          "\nat 0/9437189\nat 4194304/9437189\nat 8388608/9437189\nat 9437189/9437189\n"
          "Runtime error 2: file not found while renaming .*; the sorted records are in "
          "out\\.txt\\.kestrel-[0-9a-f]{8}\n$");
  const Names kept = stagedFiles(scratch);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(readFile(kept[0]) == records);
  unlink(kept[0].c_str());
}

// Runs of the program as a user runs it.
class DestinationRunTest : public ::testing::Test {
 protected:
  test::RunResult run(const std::vector<std::string>& args) {
    return test::runKestrel(args, scratch.path());
  }
  std::string file(const std::string& name) { return readFile(scratch.file(name)); }

  test::ScratchDir scratch;
  const std::string unsorted = "pear\r\napple\r\nfig\r\n";
  const std::string sorted = "apple\r\nfig\r\npear\r\n";
};

TEST_F(DestinationRunTest, NewExistingAndTheInputItself) {
  writeFile(scratch.file("in.txt"), unsorted);
  writeFile(scratch.file("old.txt"), "old");
  chmod(scratch.file("old.txt").c_str(), 0640);
  for (const char* destination : {"new.txt", "old.txt", "in.txt"}) {
    SCOPED_TRACE(destination);
    test::RunResult r = run({"in.txt", destination});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(file(destination), sorted);
  }
  EXPECT_EQ(modeOf(scratch.file("old.txt")) & 07777, 0640u);
  // A new file is private while the sort writes it, and then has the
  // permissions of any new file of the user's.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf(scratch.file("new.txt")) & 07777, 0666u & ~mask);
  EXPECT_EQ(scratch.list(), (Names{"in.txt", "new.txt", "old.txt"}));
}

// An abort after the output file was made takes it away again: nothing of
// the run remains, and an existing destination keeps its content.
TEST_F(DestinationRunTest, ErrorInFormatOrKeyLeavesNoOutputFile) {
  writeFile(scratch.file("in.txt"), unsorted);
  writeFile(scratch.file("old.txt"), "old");
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"in.txt", "new.txt", "X"}, 40},
      {{"in.txt", "new.txt", "CRLF", "0"}, 51},
      {{"in.txt", "old.txt", "80", "79(3)"}, 53},
      {{"in.txt", "old.txt", "CRLF", "5()"}, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    EXPECT_EQ(run(c.args).exitCode, c.code);
    EXPECT_EQ(scratch.list(), (Names{"in.txt", "old.txt"}));
    EXPECT_EQ(file("old.txt"), "old");
  }
  EXPECT_EQ(file("in.txt"), unsorted);
}

// Throughout a run with run files the new destination's name stays free:
// at its first and last write, when the last input is closed, as the
// sorted file is given a name beside it and as the rename that gives it the
// destination's name starts.
TEST_F(DestinationRunTest, ANewDestinationHasNoFileUnderItsNameUntilTheEnd) {
  std::string input;
  for (int i = 0; i < 300; ++i) input += std::to_string((i * 7919) % 300) + "\r\n";
  writeFile(scratch.file("in.txt"), input);
  const std::vector<std::string> args = {"in.txt", "new.txt", "CRLF", "1(1025)"};
  const test::ChildRun clean = test::runInChild(scratch.path(), args, {});
  ASSERT_EQ(clean.exitCode, 0) << clean.console;
  const std::string sortedInput = file("new.txt");
  using platform::FileOperation;
  const test::Fault moments[] = {
      {FileOperation::write, 1, 0},
      {FileOperation::write, clean.counts[size_t(FileOperation::write)], 0},
      {FileOperation::close, clean.counts[size_t(FileOperation::close)] - 1, 0},
      {FileOperation::open, clean.counts[size_t(FileOperation::open)], 0},
      {FileOperation::rename, 1, 0},
      {FileOperation::rename, 2, 0},
  };
  for (test::Fault moment : moments) {
    SCOPED_TRACE(std::string(platform::fileOperationName(moment.operation)) + " #" +
                 std::to_string(moment.occurrence));
    unlink(scratch.file("new.txt").c_str());
    moment.action = [] {
      if (fileExists("new.txt")) _exit(99);
    };
    const test::ChildRun r = test::runInChild(scratch.path(), args, {moment});
    EXPECT_EQ(r.exitCode, 0) << r.console;
    EXPECT_EQ(file("new.txt"), sortedInput);
    EXPECT_EQ(modeOf(scratch.file("new.txt")) & 07777, newFileMode());
  }
  EXPECT_EQ(scratch.list(), (Names{"in.txt", "new.txt"}));
}

TEST_F(DestinationRunTest, StandardOutputCarriesOnlyTheRecords) {
  writeFile(scratch.file("in.txt"), unsorted);
  test::RunResult r = test::runShell(
      std::string("'") + KESTREL_BINARY + "' in.txt /proc/self/fd/1 | cat > piped.txt",
      scratch.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(file("piped.txt"), sorted);
  EXPECT_NE(r.err.find("Kestrel Complete."), std::string::npos) << r.err;

  // Standard output a file: runKestrel captures it in one.
  r = run({"in.txt", "/dev/stdout"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, sorted);
  EXPECT_NE(r.err.find("Kestrel Complete."), std::string::npos) << r.err;
  EXPECT_EQ(scratch.list(), (Names{"in.txt", "piped.txt"}));
}

// Standard output as the destination, under every name it has, is written
// from where the shell left it: appended to where opened with >>, after what
// the commands before wrote, as GNU sort writes its standard output (the
// oracle).
TEST_F(DestinationRunTest, StandardOutputIsWrittenWhereTheShellLeftIt) {
  if (!test::haveCommand("sort")) GTEST_SKIP() << "needs GNU sort";
  writeFile(scratch.file("two.txt"), "b\na\n");
  const std::string kestrel = std::string("'") + KESTREL_BINARY + "'";
  struct Case {
    const char* what;
    const char* command;  // NAME for the destination, RUN for the sort
  } cases[] = {
      {"appended to with >>", "echo old > f; RUN 2>/dev/null >> f"},
      {"after and before other commands' lines",
       "{ echo HEADER; RUN 2>/dev/null; echo FOOTER; } > f"},
      {"appended to after other commands' lines",
       "echo old > f; { echo HEADER; RUN 2>/dev/null; echo FOOTER; } >> f"},
  };
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + name);
      auto command = [&](const std::string& run) {
        std::string text = c.command;
        text.replace(text.find("RUN"), 3, run);
        return text;
      };
      ASSERT_EQ(test::runShell(command("sort two.txt"), scratch.path()).exitCode, 0);
      const std::string expected = file("f");
      const test::RunResult r =
          test::runShell(command(kestrel + " two.txt " + name + " LF"), scratch.path());
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(file("f"), expected);
    }
  }
  EXPECT_EQ(scratch.list(), (Names{"f", "two.txt"}));
}

// How soon a run ends once its pipe's reader went: the next write of the
// final merge, then the end of the process. Under the sanitizers every step
// takes many times as long (about 1.2 s measured under ThreadSanitizer).
#if defined(KESTREL_ADDRESS_SANITIZER) || defined(__SANITIZE_THREAD__)
constexpr auto kReaderGoneBound = std::chrono::seconds(5);
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr auto kReaderGoneBound = std::chrono::seconds(5);
#else
constexpr auto kReaderGoneBound = std::chrono::seconds(1);
#endif
#else
constexpr auto kReaderGoneBound = std::chrono::seconds(1);
#endif

// A pipe's reader that goes away ends the run at its next write, with the
// write's run-time stop, and the directory is free for the next run: the
// run never holds a read end of the pipe itself, nor of a FIFO. (`kestrel
// big.txt /dev/stdout | head -1`.)
TEST_F(DestinationRunTest, AReaderThatGoesAwayEndsTheRunAtOnce) {
  // 400,000 lines of 40 bytes, 16 MB: many times what a pipe holds.
  writeFile(scratch.file("big.txt"), test::shuffledLines(400000, test::testSeed()));
  ASSERT_EQ(mkfifo(scratch.file("pipe").c_str(), 0600), 0);
  for (const char* name : {"/dev/stdout", "/proc/self/fd/1", "pipe"}) {
    SCOPED_TRACE(name);
    const bool fifo = std::string(name) == "pipe";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string err = scratch.file("err.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fifo ? log : ends[1], 1);
      close(ends[0]);
      close(ends[1]);
      dup2(log, 2);
      if (chdir(scratch.path().c_str()) != 0) _exit(126);
      execl(KESTREL_BINARY, KESTREL_BINARY, "big.txt", name, "CRLF", "1(20)", nullptr);
      _exit(127);
    }
    close(ends[1]);
    // A FIFO's reader: the open waits for the run's.
    if (fifo) {
      close(ends[0]);
      ends[0] = ::open(scratch.file("pipe").c_str(), O_RDONLY);
      ASSERT_GE(ends[0], 0);
    }
    // The first line, as head -1 reads it, then the reader goes.
    std::string first;
    char byte = 0;
    while (read(ends[0], &byte, 1) == 1 && byte != '\n') first += byte;
    const auto gone = std::chrono::steady_clock::now();
    close(ends[0]);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - gone < std::chrono::seconds(10)) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - gone);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the run went on for 10 s after its reader went";
    std::printf("%s: ended %lld ms after the reader went\n", name,
                static_cast<long long>(took.count()));
    EXPECT_LT(took, kReaderGoneBound);
    EXPECT_EQ(first.size(), 39u);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 29) << status;
    EXPECT_NE(readFile(err).find(std::string("\nRuntime error 29: write fault while writing ") +
                                 name + "\n"),
              std::string::npos)
        << readFile(err);
    unlink(err.c_str());
    EXPECT_EQ(scratch.list(), (Names{"big.txt", "pipe"})) << "the run left a file";
  }
  // The lock went with the run.
  writeFile(scratch.file("in.txt"), unsorted);
  const test::RunResult next = run({"in.txt", "out.txt"});
  EXPECT_EQ(next.exitCode, 0) << next.out;
}

// ---- The destination moved or replaced during the sort ----

// A run whose destination's path leads elsewhere by the end, or whose
// destination's name holds another file, stops with the sorted records kept,
// private, where the run put them, and the message says where; what the
// path leads to now is left alone. The change comes at the first write of
// the sorted records.
class DestinationChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(scratch.file("in.txt"), "pear\r\napple\r\nfig\r\n");
    mkdir(scratch.file("d1").c_str(), 0755);
    mkdir(scratch.file("d2").c_str(), 0755);
  }

  // Runs `kestrel in.txt destination` with `change` at the first write.
  test::ChildRun runChanging(const std::string& destination, void (*change)()) {
    const test::Fault moment{platform::FileOperation::write, 1, 0, change};
    return test::runInChild(scratch.path(), {"in.txt", destination}, {moment});
  }

  // The one file holding the sorted records, private, that the stop named
  // (in `directory` of the scratch area), removed.
  void expectKept(const test::ChildRun& r, const std::string& typed, const std::string& directory) {
    EXPECT_EQ(r.exitCode, 31) << r.console;
    const std::string stop = "Runtime error 31: destination " + typed +
                             " changed during the sort; the sorted records are in ";
    const size_t at = r.console.find(stop);
    ASSERT_NE(at, std::string::npos) << r.console;
    const std::string kept =
        r.console.substr(at + stop.size(), r.console.find('\n', at) - at - stop.size());
    const std::string path = kept[0] == '/' ? kept : scratch.file(kept);
    EXPECT_EQ(path.substr(0, path.find_last_of('/')), scratch.file(directory)) << kept;
    EXPECT_EQ(readFile(path), "apple\r\nfig\r\npear\r\n");
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
    EXPECT_EQ(r.console.find("Kestrel Complete."), std::string::npos) << r.console;
    unlink(path.c_str());
  }

  test::ScratchDir scratch;
};

TEST_F(DestinationChangeTest, TheDirectoryRenamed) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "an existing destination" : "a new destination");
    if (existing) writeFile(scratch.file("d1/out.txt"), "old");
    const test::ChildRun r = runChanging("d1/out.txt", [] { rename("d1", "moved"); });
    expectKept(r, "d1/out.txt", "moved");
    EXPECT_EQ(fileExists(scratch.file("moved/out.txt")), existing);
    if (existing) {
      EXPECT_EQ(readFile(scratch.file("moved/out.txt")), "old");
    }
    EXPECT_FALSE(fileExists(scratch.file("d1")));
    rename(scratch.file("moved").c_str(), scratch.file("d1").c_str());
    unlink(scratch.file("d1/out.txt").c_str());
  }
  // A directory put in the place of the one renamed is not the one opened.
  writeFile(scratch.file("d1/out.txt"), "old");
  const test::ChildRun r = runChanging("d1/out.txt", [] {
    rename("d1", "moved");
    mkdir("d1", 0755);
    writeFile("d1/out.txt", "another");
  });
  expectKept(r, "d1/out.txt", "moved");
  EXPECT_EQ(readFile(scratch.file("d1/out.txt")), "another");
  EXPECT_EQ(readFile(scratch.file("moved/out.txt")), "old");
}

TEST_F(DestinationChangeTest, ALinkOnThePathSwitched) {
  struct Case {
    const char* what;
    const char* typed;
    void (*link)();
    void (*change)();
  } cases[] = {
      {"the directory's link", "via/out.txt", [] { symlink("d1", "via"); },
       [] {
         unlink("via");
         symlink("d2", "via");
       }},
      {"the destination's own link", "out.txt", [] { symlink("d1/out.txt", "out.txt"); },
       [] {
         unlink("out.txt");
         symlink("d2/out.txt", "out.txt");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(scratch.file("d1/out.txt"), "old");
    writeFile(scratch.file("d2/out.txt"), "theirs");
    const test::CurrentDirectory here(scratch.path());
    c.link();
    const test::ChildRun r = runChanging(c.typed, c.change);
    expectKept(r, c.typed, "d1");
    EXPECT_EQ(readFile(scratch.file("d1/out.txt")), "old");
    EXPECT_EQ(readFile(scratch.file("d2/out.txt")), "theirs");
    unlink(scratch.file("via").c_str());
    unlink(scratch.file("out.txt").c_str());
  }
}

// An ACL, and the user's own extended attributes, of an existing destination
// stay with it: getfacl shows the same ACL after the sort.
TEST_F(DestinationRunTest, AnExistingDestinationKeepsItsAclAndAttributes) {
  if (!test::haveCommand("setfacl") || !test::haveCommand("getfacl")) {
    GTEST_SKIP() << "needs setfacl and getfacl (the acl package)";
  }
  writeFile(scratch.file("in.txt"), unsorted);
  writeFile(scratch.file("out.txt"), "old");
  chmod(scratch.file("out.txt").c_str(), 0640);
  if (test::runShell("setfacl -m u:65534:rw-,g:65534:r-- out.txt", scratch.path()).exitCode != 0) {
    GTEST_SKIP() << "the file system of " << scratch.path() << " keeps no ACLs";
  }
  const bool attributes =
      setxattr(scratch.file("out.txt").c_str(), "user.kestrel.test", "kept", 4, 0) == 0;
  const std::string before = test::runShell("getfacl -n out.txt", scratch.path()).out;
  ASSERT_NE(before.find("user:65534:rw-"), std::string::npos) << before;
  const test::RunResult r = run({"in.txt", "out.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(file("out.txt"), sorted);
  EXPECT_EQ(test::runShell("getfacl -n out.txt", scratch.path()).out, before);
  EXPECT_EQ(modeOf(scratch.file("out.txt")) & 07777, 0660u);  // the ACL's mask is rw-
  if (attributes) {
    char value[16] = {};
    EXPECT_EQ(getxattr(scratch.file("out.txt").c_str(), "user.kestrel.test", value, sizeof value),
              4);
    EXPECT_EQ(std::string(value), "kept");
  } else {
    std::printf("the file system keeps no user.* attributes: only the ACL was tried\n");
  }
  EXPECT_EQ(scratch.list(), (Names{"in.txt", "out.txt"}));
}

}  // namespace
}  // namespace kestrel
