// The file services where only POSIX systems show them: what an early end of
// the process leaves (a forked death test), FIFOs, symbolic links, permission
// bits and the umask, /proc and /dev/full, resource limits, file systems
// without some calls (seccomp), files with no name, a map cut under a copy
// (SIGBUS), and the directory search. The cases that hold on every system are
// in files_test.cpp.

#include "platform/files.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "background_run.h"
#include "files_test_support.h"
#include "platform/directory.h"
#include "platform/process.h"
#include "test_support.h"

namespace kestrel::platform {
namespace {

using test::MappedFileTest;
using test::randomBytes;
using test::readFile;
using test::readString;
using test::ScratchDir;
using test::writeFile;
using test::writeString;

// The death test's child is forked, so it writes into this test's scratch
// directory (on Windows it would start anew, with a directory of its own).
TEST(FileTest, FilesLeftBehindByAnEndOfTheProcessHoldEverythingWritten) {
  ScratchDir dir;
  std::string path = dir.file("partial");
  EXPECT_EXIT(
      {
        File file;
        ASSERT_TRUE(file.create(path).ok());
        ASSERT_TRUE(file.write("written so far", 14).ok());
        exitProcess(40);
      },
      ::testing::ExitedWithCode(40), "");
  EXPECT_EQ(readFile(path), "written so far");
}

// A FIFO is no file to open, and the open does not wait for a writer; a
// name below a missing directory is a missing file, one below a file or too
// long a missing path.
TEST(FileTest, OpenFailuresOfPosixNamesCarryTheirNumbers) {
  ScratchDir dir;
  writeFile(dir.file("plain"), "x");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    Access access;
    int error;
  };
  const Case cases[] = {
      {"fifo", Access::readOnly, kAccessDenied},
      {"fifo", Access::readWrite, kAccessDenied},
      {"nowhere/x", Access::readOnly, kFileNotFound},
      {"plain/x", Access::readOnly, kPathNotFound},
      {std::string(300, 'n'), Access::readOnly, kPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File file;
    IoResult r = file.openExisting(dir.file(c.name), c.access);
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(file.isOpen());
  }
}

// A new file is made private from its first moment, whatever the umask, and
// never in place of a link or a FIFO, which are left as they were.
TEST(FileTest, CreateNewMakesOnlyNewPrivateFiles) {
  ScratchDir dir;
  writeFile(dir.file("plain"), "kept");
  ASSERT_EQ(symlink("plain", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const mode_t mask = umask(0);
  File made;
  const IoResult r = made.createNew(dir.file("new"));
  umask(mask);
  ASSERT_TRUE(r.ok()) << r.error;
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(made.close().ok());
  for (const char* name : {"link", "dangling", "fifo", "new"}) {
    SCOPED_TRACE(name);
    File file;
    EXPECT_EQ(file.createNew(dir.file(name)).error, kFileExists);
    EXPECT_FALSE(file.isOpen());
  }
  EXPECT_EQ(readFile(dir.file("plain")), "kept");
  EXPECT_FALSE(test::fileExists(dir.file("nowhere")));

  // Opening an existing file may refuse to go through a link.
  File file;
  EXPECT_EQ(file.openExisting(dir.file("link"), Access::readOnly, Links::refuse).error,
            kAccessDenied);
  EXPECT_TRUE(file.openExisting(dir.file("link"), Access::readOnly).ok());
}

TEST(FileTest, ReadOnlyOpenAsksForReadAccessOnly) {
  // The running test program cannot be opened for writing, not even by root.
  File self;
  IoResult r = self.openExisting("/proc/self/exe", Access::readWrite);
  EXPECT_EQ(r.error, kAccessDenied);
  ASSERT_TRUE(self.openExisting("/proc/self/exe", Access::readOnly).ok());
  EXPECT_EQ(readString(self, 4),
            "\x7f"
            "ELF");

  ScratchDir dir;
  std::string path = dir.file("locked");
  writeFile(path, "kept");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  File file;
  ASSERT_TRUE(file.openExisting(path, Access::readOnly).ok());
  EXPECT_EQ(readString(file, 10), "kept");
}

TEST(FileTest, AFailedWriteBehindIsReportedByEveryLaterCall) {
  ScratchDir dir;
  std::string path = dir.file("readonly");
  writeFile(path, "0123456789");
  File file;
  ASSERT_TRUE(file.openExisting(path, Access::readOnly).ok());
  EXPECT_TRUE(file.write("ab", 2).ok()) << "held back, not yet written";
  EXPECT_EQ(file.seek(8).error, kWriteFault);
  char byte;
  EXPECT_EQ(file.read(&byte, 1).error, kWriteFault);
  EXPECT_EQ(file.write("c", 1).error, kWriteFault);
  EXPECT_EQ(file.close().error, kWriteFault);
  EXPECT_EQ(readFile(path), "0123456789");
}

TEST(FileTest, AFullDeviceIsADiskFull) {
  File file;
  ASSERT_TRUE(file.openForWriting("/dev/full").ok());
  EXPECT_TRUE(file.write("abc", 3).ok());
  EXPECT_EQ(file.close().error, kDiskFull);
}

// Runs in a death-test child: the limit holds only there, and initProcess
// ignores SIGXFSZ there. Reports the errors of the writes and the close.
void writeUnderFileSizeLimit(const std::string& path, const std::string& chunk) {
  initProcess();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 10000;
  setrlimit(RLIMIT_FSIZE, &limit);
  File file;
  ASSERT_TRUE(file.create(path).ok());
  int first = 0;
  for (int i = 0; i < 3 && first == 0; ++i) first = file.write(chunk.data(), chunk.size()).error;
  int later = file.write(chunk.data(), 1).error;
  int close = file.close().error;
  std::fprintf(stderr, "first=%d later=%d close=%d\n", first, later, close);
  _exit(0);
}

TEST(FileTest, AFileSizeLimitShowsAsAShortWrite) {
  ScratchDir dir;
  std::string path = dir.file("limited");
  const std::string chunk = randomBytes(30000, test::testSeed());
  EXPECT_EXIT(writeUnderFileSizeLimit(path, chunk), ::testing::ExitedWithCode(0),
              "first=101 later=101 close=101");
  EXPECT_EQ(readFile(path), chunk.substr(0, 10000));
}

// Runs in a death-test child, where the limit of open files holds.
void openUntilTheLimit(const std::string& path) {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 16;
  setrlimit(RLIMIT_NOFILE, &limit);
  File files[20];
  int error = 0;
  for (File& file : files) {
    if ((error = file.openExisting(path, Access::readOnly).error) != 0) break;
  }
  std::fprintf(stderr, "error=%d\n", error);
  _exit(0);
}

TEST(FileTest, TooManyOpenFiles) {
  ScratchDir dir;
  std::string path = dir.file("data");
  writeFile(path, "x");
  EXPECT_EXIT(openUntilTheLimit(path), ::testing::ExitedWithCode(0), "error=4");
}

// What renaming without replacing must do, in whatever form it takes: move
// the file to a free name, and leave a taken name (whatever has it) and the
// file itself as they were. Empty when it does, else what went wrong.
std::string renameWithoutReplacingProblems(const ScratchDir& dir) {
  std::string problems;
  auto expect = [&problems](bool condition, const std::string& problem) {
    if (!condition) problems += problem + "\n";
  };
  auto contentOf = [](const std::string& name) {
    return test::fileExists(name) ? readFile(name) : std::string("(none)");
  };
  const std::string from = dir.file("sorted");
  const std::string to = dir.file("new.txt");
  writeFile(dir.file("victim"), "precious");
  writeFile(from, "ours");
  DirectoryHandle directory;
  std::string entry;
  bool followedLink = false;
  if (!directory.openParentOf(from, entry, followedLink).ok()) return "cannot open the directory";
  auto renameWithoutReplacing = [&directory](const std::string&, const std::string&) {
    File file;
    if (!file.openExisting(directory.pathOf("sorted"), Access::readOnly).ok()) {
      return IoResult{0, kFileNotFound, "opening"};
    }
    return file.renameIn(directory, "sorted", "new.txt", File::Replace::no);
  };
  IoResult r = renameWithoutReplacing(from, to);
  expect(r.ok() && !test::fileExists(from) && contentOf(to) == "ours", "a free name is not taken");
  unlink(to.c_str());
  struct Taken {
    const char* what;
    int (*make)(const char* name, const char* victim);
  } kinds[] = {
      {"a file", [](const char* name, const char*) { return (writeFile(name, "theirs"), 0); }},
      {"a link", [](const char* name, const char* victim) { return symlink(victim, name); }},
      {"a dangling link", [](const char* name, const char*) { return symlink("nowhere", name); }},
      {"a directory", [](const char* name, const char*) { return mkdir(name, 0755); }},
  };
  for (const Taken& t : kinds) {
    writeFile(from, "ours");
    if (t.make(to.c_str(), dir.file("victim").c_str()) != 0) {
      expect(false, std::string("cannot make ") + t.what);
      continue;
    }
    struct stat before, after;
    lstat(to.c_str(), &before);
    r = renameWithoutReplacing(from, to);
    lstat(to.c_str(), &after);
    expect(r.error == kFileExists, std::string("not 80 for ") + t.what);
    expect(contentOf(from) == "ours", std::string("the file moved onto ") + t.what);
    expect(after.st_ino == before.st_ino, std::string("replaced ") + t.what);
    rmdir(to.c_str());
    unlink(to.c_str());
  }
  expect(contentOf(dir.file("victim")) == "precious", "written through a link");
  unlink(from.c_str());
  return problems;
}

// Makes the calls `numbers` fail with `error` in this process from now on,
// as a file system without them would. False where the system allows no
// such filter.
bool failSystemCalls(const std::vector<long>& numbers, int error) {
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
  for (long number : numbers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(number), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | unsigned(error)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the file system renames without replacing, where it only links
// (NFS), and where it does neither: each keeps the promise.
TEST(FileTest, RenameWithoutReplacingInEveryFormItTakes) {
  ScratchDir dir;
  EXPECT_EQ(renameWithoutReplacingProblems(dir), "");
  struct Form {
    const char* name;
    std::vector<long> linkCalls;  // fail with EPERM, as without hard links
  } forms[] = {
      {"a link and a removal", {}},
#ifdef SYS_link
      {"a look and a rename", {SYS_link, SYS_linkat}},
#else
      {"a look and a rename", {SYS_linkat}},
#endif
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const pid_t pid = fork();
    if (pid == 0) {
      // No renaming without replacing: renameat2 fails as on NFS.
      if (!failSystemCalls({SYS_renameat2}, EINVAL)) _exit(77);
      if (!form.linkCalls.empty() && !failSystemCalls(form.linkCalls, EPERM)) _exit(77);
      try {
        const std::string problems = renameWithoutReplacingProblems(dir);
        std::fputs(problems.c_str(), stderr);
        _exit(problems.empty() ? 0 : 1);
      } catch (...) {
        _exit(2);  // never goes on as the test program
      }
    }
    const int status = test::exitStatusOf(pid);
    if (status == 77) GTEST_SKIP() << "no seccomp filters here to take renameat2 away";
    EXPECT_EQ(status, 0) << "see the problems above";
  }
}

// A file that cannot be made for want of room, inodes or quota is a full
// disk, as a write that stores nothing is; for want of file handles, 4.
TEST(FileTest, ACreationWithoutRoomIsADiskFull) {
  ScratchDir dir;
  struct Case {
    int posixError;
    int error;
  } cases[] = {{ENOSPC, kDiskFull},
               {EDQUOT, kDiskFull},
               {EMFILE, kTooManyOpenFiles},
               {ENFILE, kTooManyOpenFiles}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posixError);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!failSystemCalls({SYS_openat}, c.posixError)) _exit(77);
      File file;
      _exit(file.createNew(dir.file("new")).error == c.error ? 0 : 1);
    }
    const int status = test::exitStatusOf(pid);
    if (status == 77) GTEST_SKIP() << "no seccomp filters here to make openat fail";
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

// The directory a destination lies in, found by following its links, and
// what a name that no file can have gives.
TEST(DirectoryHandleTest, OpensTheParentOfWhatANameLeadsTo) {
  ScratchDir dir;
  writeFile(dir.file("file"), "x");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  writeFile(dir.file("sub/target"), "t");
  ASSERT_EQ(symlink("sub/target", dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink("link", dir.file("chain").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("sub/new.txt").c_str(), dir.file("ahead").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir.file("loop").c_str()), 0);
  ASSERT_EQ(symlink("sub", dir.file("via").c_str()), 0);
  ASSERT_EQ(symlink("target", dir.file("sub/tlink").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("sub").c_str(), dir.file("abs").c_str()), 0);
  struct Case {
    std::string name;
    int error;
    std::string path;  // of the entry found
    bool followedLink;
  } cases[] = {
      {dir.file("new.txt"), 0, dir.file("new.txt"), false},
      {dir.file("sub/new.txt"), 0, dir.file("sub/new.txt"), false},
      {dir.file("file"), 0, dir.file("file"), false},
      {dir.file("link"), 0, dir.file("sub/target"), true},
      {dir.file("chain"), 0, dir.file("sub/target"), true},
      {dir.file("ahead"), 0, dir.file("sub/new.txt"), true},
      {dir.file("loop"), kAccessDenied, "", false},
      // Links on the way, followed by the walk: the path shows where they lead.
      {dir.file("via/new.txt"), 0, dir.file("sub/new.txt"), false},
      {dir.file("abs/target"), 0, dir.file("sub/target"), false},
      {dir.file("via/../file"), 0, dir.file("sub/../file"), false},
      {dir.file("via/tlink"), 0, dir.file("sub/target"), true},
      {dir.file("link/new.txt"), kPathNotFound, "", false},
      {dir.file("missing/new.txt"), kFileNotFound, "", false},
      {dir.file("file/new.txt"), kPathNotFound, "", false},
      {dir.file("new/"), kAccessDenied, "", false},
      {dir.file("sub/.."), kAccessDenied, "", false},
      {"", kAccessDenied, "", false},
  };
  for (const Case& c : cases) {
    DirectoryHandle directory;
    std::string entry;
    bool followedLink = false;
    const IoResult r = directory.openParentOf(c.name, entry, followedLink);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (!r.ok()) continue;
    EXPECT_EQ(directory.pathOf(entry), c.path) << c.name;
    EXPECT_EQ(followedLink, c.followedLink) << c.name;
  }
}

// A link in a sticky directory that everyone may write is followed only
// when it is the user's own or the directory owner's, whatever the
// system's own setting: the kernel's rule for such directories.
TEST(DirectoryHandleTest, FollowsALinkOfASharedStickyDirectoryOnlyByTheRule) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ScratchDir dir;
  writeFile(dir.file("target"), "t");
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 01777), 0);
  ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
  ASSERT_EQ(mkdir(dir.file("private").c_str(), 0755), 0);
  struct Case {
    const char* directory;
    uid_t linkOwner;
    uid_t directoryOwner;
    int error;
  } cases[] = {
      {"shared", 65534, 0, kAccessDenied},  // another user's link
      {"shared", 0, 0, 0},                  // the user's own
      {"shared", 65534, 65534, 0},          // the directory owner's
      {"private", 65534, 0, 0},             // no directory others share
  };
  for (const Case& c : cases) {
    const std::string link = dir.file(std::string(c.directory) + "/link");
    unlink(link.c_str());
    ASSERT_EQ(symlink(dir.file("target").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    ASSERT_EQ(chown(dir.file(c.directory).c_str(), c.directoryOwner, 0), 0);
    DirectoryHandle directory;
    std::string entry;
    bool followedLink = false;
    EXPECT_EQ(directory.openParentOf(link, entry, followedLink).error, c.error)
        << c.directory << ", link of " << c.linkOwner << ", directory of " << c.directoryOwner;
  }
}

// A staged file: no name until it is given one, private from the start,
// renamed within its directory, with or without replacing.
TEST(DirectoryHandleTest, AFileStagedWithoutANameTakesOneOnlyWhenGiven) {
  ScratchDir dir;
  writeFile(dir.file("old.txt"), "old");
  DirectoryHandle directory;
  std::string entry;
  bool followedLink = false;
  ASSERT_TRUE(directory.openParentOf(dir.file("old.txt"), entry, followedLink).ok());
  File staged;
  const IoResult made = staged.createUnnamedIn(directory, "old.txt");
  if (made.error == kNotSupported) GTEST_SKIP() << "no files without a name on this file system";
  ASSERT_TRUE(made.ok()) << made.error;
  writeString(staged, "sorted");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"old.txt"});
  ASSERT_TRUE(staged.flush().ok());
  ASSERT_TRUE(staged.linkInto(directory, "staged").ok());
  EXPECT_EQ(staged.linkInto(directory, "old.txt").error, kFileExists);
  EXPECT_EQ(staged.linkCount().value, 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("staged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir.file("staged")), "sorted");
  EXPECT_EQ(staged.renameIn(directory, "staged", "old.txt", File::Replace::no).error, kFileExists);
  ASSERT_TRUE(staged.renameIn(directory, "staged", "old.txt", File::Replace::yes).ok());
  EXPECT_EQ(readFile(dir.file("old.txt")), "sorted");
  EXPECT_TRUE(directory.inspect("old.txt").identity.sameFileAs(staged.identity()));
  EXPECT_TRUE(staged.close().ok());
  EXPECT_EQ(dir.list(), std::vector<std::string>{"old.txt"});
}

// --- Maps ---------------------------------------------------------------------

// Another program cuts the file while it is mapped: the pages past its new
// end raise SIGBUS, which fails the copy instead of ending the process, as
// often as it comes; the bytes still there copy as before.
TEST_F(MappedFileTest, ACopyFromACutFileFailsInsteadOfEndingTheProcess) {
  MappedFile map;
  ASSERT_TRUE(map.map(in, bytes.size()));
  ASSERT_EQ(truncate(dir.file("in").c_str(), 100), 0);
  char copy[200];
  for (int time = 0; time < 3; ++time) {
    EXPECT_FALSE(map.copyOut(8192, copy, sizeof copy));
    const IoResult r = out.writeFromMap(map, 4096 * 3, 50, "\n", 1);
    EXPECT_EQ(r.error, kMappedBytesGone);
  }
  ASSERT_TRUE(map.copyOut(0, copy, 100));
  EXPECT_TRUE(std::string(copy, 100) == bytes.substr(0, 100));
  // What the write-behind buffer took before the failure is all there is.
  writeString(out, "end");
  ASSERT_TRUE(out.close().ok());
  EXPECT_EQ(readFile(dir.file("out")), "end");
}

// A batch stops at a piece that lies past the cut and names it: the first
// whose first byte is gone (those are read before any copy), else the first
// whose tail is; a batch of what is still there copies as before, and so
// does the next batch after a failed one.
TEST_F(MappedFileTest, ABatchWithBytesOfACutFileNamesAPieceThatIsGone) {
  MappedFile map;
  ASSERT_TRUE(map.map(in, bytes.size()));
  // The page from 4096 stays, its bytes past 5000 zeros; those from 8192 go.
  ASSERT_EQ(truncate(dir.file("in").c_str(), 5000), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> pieces;  // offset, bytes
    size_t copied;
  };
  const Case cases[] = {
      {"all before the cut", {{4500, 400}, {0, 4096}, {4096, 904}}, 3},
      {"the last piece's first byte is gone", {{0, 10}, {100, 10}, {8192, 10}}, 2},
      {"only a tail is gone", {{0, 10}, {4090, 5000}, {0, 10}}, 1},
      {"a first byte gone after a tail gone", {{4090, 5000}, {12288, 100}}, 1},
      {"the first piece is gone", {{12288, 100}, {0, 10}}, 0},
      {"after a failed batch", {{10, 4990}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> target(16384);
    std::vector<MappedFile::Piece> pieces;
    size_t at = 0;
    for (const auto& [offset, n] : c.pieces) {
      pieces.push_back({&map, offset, target.data() + at, n});
      at += n;
    }
    EXPECT_EQ(MappedFile::copyPieces(pieces.data(), pieces.size()), c.copied);
    if (c.copied < pieces.size()) continue;
    at = 0;
    for (const auto& [offset, n] : c.pieces) {
      EXPECT_TRUE(std::string(target.data() + at, n) == bytes.substr(offset, n));
      at += n;
    }
  }
}

// Outside a copy, SIGBUS keeps its default: it ends the process.
TEST_F(MappedFileTest, ABusErrorOutsideACopyEndsTheProcess) {
  MappedFile map;
  ASSERT_TRUE(map.map(in, bytes.size()));
  char copy[1];
  ASSERT_TRUE(map.copyOut(0, copy, 1));  // the handler is set
  EXPECT_EXIT({ ::kill(::getpid(), SIGBUS); }, ::testing::KilledBySignal(SIGBUS), "");
}

class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"b.txt", "a.txt", "B.txt", "_.txt", "\xc3\xa9.txt", "\xff.txt", ".hidden.txt", "c.dat"}) {
      writeFile(dir.file(name), name);
    }
    ASSERT_EQ(mkdir(dir.file("d.txt").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.txt", dir.file("link.txt").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dead.txt").c_str()), 0);
    ASSERT_EQ(symlink("d.txt", dir.file("dirlink.txt").c_str()), 0);
  }

  std::vector<std::string> find(const std::string& pattern) {
    std::vector<std::string> names;
    IoResult r = findFiles(pattern, names);
    EXPECT_TRUE(r.ok()) << pattern << ": error " << r.error;
    EXPECT_EQ(r.value, names.size());
    return names;
  }

  ScratchDir dir;
};

TEST_F(FindFilesTest, RegularFilesInByteOrder) {
  using Names = std::vector<std::string>;
  // Directories, dangling links and names starting with '.' are never
  // matched; a link to a file counts as the file.
  EXPECT_EQ(find(dir.file("*.txt")),
            (Names{"B.txt", "_.txt", "a.txt", "b.txt", "link.txt", "\xc3\xa9.txt", "\xff.txt"}));
  // '?' is one character: the two bytes of UTF-8 "\xc3\xa9" (e acute), or
  // the one byte of a name that is no UTF-8.
  EXPECT_EQ(find(dir.file("?.txt")),
            (Names{"B.txt", "_.txt", "a.txt", "b.txt", "\xc3\xa9.txt", "\xff.txt"}));
  EXPECT_EQ(find(dir.file("*.TXT")), Names{});
  EXPECT_EQ(find(dir.file("*")).size(), 8u);
  test::CurrentDirectory here(dir.path());
  EXPECT_EQ(find("*.dat"), Names{"c.dat"});
}

TEST_F(FindFilesTest, AMissingDirectoryIsAnError) {
  std::vector<std::string> names{"left over"};
  EXPECT_EQ(findFiles(dir.file("nowhere/*.txt"), names).error, kFileNotFound);
  EXPECT_EQ(findFiles(dir.file("a.txt/*"), names).error, kPathNotFound);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace kestrel::platform
