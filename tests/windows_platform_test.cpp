// What only the Windows twins of the platform layer do, under Wine as on
// Windows: the console's control events sent to a running kestrel.exe, two
// runs in one directory through the lock file, and the file services'
// mapping onto the Windows API (a new file's DACL, MoveFileExW by handle,
// 64-bit offsets, stamps). What the file services do on every system is
// in files_test.cpp.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory_lock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/wide_names_win32.h"
#include "test_support.h"
#include "test_support_win32.h"

namespace kestrel::test {
namespace {

using platform::wideName;
using Names = std::vector<std::string>;

const std::string kBanner = "Kestrel   Version 1.03\r\n\r\n";
const std::string kWaiting = "Waiting for another Kestrel run in this directory...\r\n";
const std::string kPasses =
    "Pass 1: Input and Sorting: First pass complete.\r\n"
    "Pass 2: Output sorted data: Second pass complete.\r\n"
    "Kestrel Complete.\r\n";
const std::string kInterruptedBlock =
    "\r\nKestrel aborting...\r\nUser interupted.  Ctrl-Break was pressed.\r\nFor help, enter:  " +
    std::string(platform::helpCommand()) + "\r\n";
const std::string kOldDestination = "old\r\n";

// Waits until a run file of a run in `dir` exists: the run is in its sort,
// past its first spill. Up to 60 seconds, against a hang.
bool runFileAppears(const ScratchDir& dir) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    if (anyFileMatches(dir.file("$SortKey.*"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A run of kestrel.exe, sorting in.txt into out.txt in a fresh directory,
// that the console's control events reach.
class ControlEventTest : public ::testing::Test {
 protected:
  // 2 MB: with the tests' key memory of 512 KiB, pass 1 spills key buffers
  // into several run files.
  static constexpr int kLines = 50000;

  void SetUp() override {
    if (const std::string why = attachConsole(); !why.empty()) {
      GTEST_SKIP() << "no console to send control events through: " << why;
    }
  }

  // Held once its banner is read: the blank row after the banner comes
  // out once the run has tried the lock (rows reach a pipe when the cursor
  // has left them), and its next row, pass 1's, only in pass 2. So the run
  // holds the directory and sorts, and cannot end until it is let go.
  static BackgroundKestrel::Options heldInItsSort(bool newProcessGroup = false) {
    return {newProcessGroup, kBanner};
  }

  ScratchDir dir;
};

// Ctrl-C in the sort, sent to every process of the console while the run is
// held past its first run file: it ends the run at its next safe point with
// the abort block and exit code 2, and the run's files go with it.
TEST_F(ControlEventTest, CtrlCInTheSortEndsTheRunAndItsFiles) {
  const std::string input = shuffledLines(kLines, testSeed());
  for (const bool destinationExists : {false, true}) {
    SCOPED_TRACE(destinationExists ? "existing destination" : "new destination");
    for (const auto& name : dir.list()) DeleteFileW(wideName(dir.file(name)).c_str());
    writeFile(dir.file("in.txt"), input);
    if (destinationExists) writeFile(dir.file("out.txt"), kOldDestination);
    BackgroundKestrel run({"in.txt", "out.txt", "CRLF", "1(20)"}, dir.path(), heldInItsSort());
    ASSERT_TRUE(run.waitForOutput(kBanner)) << run.out() << run.err();
    ASSERT_TRUE(runFileAppears(dir)) << run.out() << run.err();
    ASSERT_EQ(sendControlEvent(CTRL_C_EVENT, 0), "");
    run.resumeOutput();
    EXPECT_EQ(run.finish(), 2) << run.out() << run.err();
    const std::string console = run.out();
    ASSERT_GE(console.size(), kInterruptedBlock.size()) << console;
    EXPECT_EQ(console.substr(console.size() - kInterruptedBlock.size()), kInterruptedBlock);
    EXPECT_EQ(console.rfind(kBanner, 0), 0u) << console;
    EXPECT_EQ(console.find("Kestrel Complete."), std::string::npos) << console;
    EXPECT_EQ(dir.list(), destinationExists ? (Names{"in.txt", "out.txt"}) : Names{"in.txt"});
    EXPECT_TRUE(readFile(dir.file("in.txt")) == input) << "the input changed";
    if (destinationExists) {
      EXPECT_EQ(readFile(dir.file("out.txt")), kOldDestination);
    }
  }
}

// Outside the sort, while the run waits for the directory that this test
// holds, Ctrl-C is the console's break: "^C" and exit code 255, and the run
// leaves nothing.
TEST_F(ControlEventTest, CtrlCEndsTheWaitForTheDirectory) {
  writeFile(dir.file("in.txt"), "pear\r\napple\r\nfig\r\n");
  platform::DirectoryLock lock;
  {
    CurrentDirectory cwd(dir.path());
    ASSERT_EQ(lock.tryAcquire(), platform::DirectoryLock::State::held);
  }
  BackgroundKestrel run({"in.txt", "out.txt"}, dir.path(), {});
  // The blank row after the banner comes out with the waiting line, once
  // the lock was found taken.
  ASSERT_TRUE(run.waitForOutput(kBanner)) << run.out() << run.err();
  ASSERT_EQ(sendControlEvent(CTRL_C_EVENT, 0), "");
  EXPECT_EQ(run.finish(), 255) << run.out() << run.err();
  EXPECT_EQ(run.out(), kBanner + kWaiting + "^C\r\n");
  EXPECT_EQ(dir.list(), (Names{"$Kestrel.Lck", "in.txt"}));
  {
    // The lock file is named in the current directory.
    CurrentDirectory cwd(dir.path());
    lock.release();
  }
  EXPECT_EQ(dir.list(), Names{"in.txt"});
}

// Ctrl-Break is absorbed in the sort, which goes on to its end, and is the
// console's break outside it, while a run waits for the directory.
TEST_F(ControlEventTest, CtrlBreakIsAbsorbedInTheSortAndEndsTheWait) {
  if (const std::string why = sendControlEvent(CTRL_BREAK_EVENT, 0); !why.empty()) {
    GTEST_SKIP() << "no Ctrl-Break to send (Wine generates none): " << why;
  }
  const std::string input = shuffledLines(kLines, testSeed() + 1);
  writeFile(dir.file("in.txt"), input);
  BackgroundKestrel sorting({"in.txt", "out.txt", "CRLF", "1(20)"}, dir.path(), heldInItsSort());
  ASSERT_TRUE(sorting.waitForOutput(kBanner)) << sorting.out() << sorting.err();
  ASSERT_TRUE(runFileAppears(dir)) << sorting.out() << sorting.err();
  BackgroundKestrel waiting({"in.txt", "other.txt"}, dir.path(), {});
  ASSERT_TRUE(waiting.waitForOutput(kBanner)) << waiting.out() << waiting.err();
  ASSERT_EQ(sendControlEvent(CTRL_BREAK_EVENT, 0), "");
  EXPECT_EQ(waiting.finish(), 255) << waiting.out() << waiting.err();
  EXPECT_EQ(waiting.out(), kBanner + kWaiting + "^C\r\n");
  sorting.resumeOutput();
  EXPECT_EQ(sorting.finish(), 0) << sorting.out() << sorting.err();
  EXPECT_EQ(sorting.out(), kBanner + kPasses);
  EXPECT_TRUE(readFile(dir.file("out.txt")) == sortedLines(input));
  EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt"}));
}

// A run started in a process group of its own starts with Ctrl-C disabled,
// as Windows starts every such group, and it stays disabled: a Ctrl-C sent
// to its group, or to every process of the console, leaves it sorting to
// its end.
TEST_F(ControlEventTest, InAGroupOfItsOwnCtrlCStaysDisabled) {
  const std::string input = shuffledLines(kLines, testSeed() + 2);
  writeFile(dir.file("in.txt"), input);
  BackgroundKestrel run({"in.txt", "out.txt", "CRLF", "1(20)"}, dir.path(), heldInItsSort(true));
  ASSERT_TRUE(run.waitForOutput(kBanner)) << run.out() << run.err();
  ASSERT_TRUE(runFileAppears(dir)) << run.out() << run.err();
  ASSERT_EQ(sendControlEvent(CTRL_C_EVENT, run.id()), "");
  // Handed out after the first: once this process has it, the run has had
  // both.
  ASSERT_EQ(sendControlEvent(CTRL_C_EVENT, 0), "");
  run.resumeOutput();
  EXPECT_EQ(run.finish(), 0) << run.out() << run.err();
  EXPECT_EQ(run.out(), kBanner + kPasses);
  EXPECT_TRUE(readFile(dir.file("out.txt")) == sortedLines(input));
  EXPECT_EQ(dir.list(), (Names{"in.txt", "out.txt"}));
}

// Two runs in one directory: the second, started while the first holds the
// directory, says that it waits, makes nothing while it does, and sorts once
// the first has finished; both outputs are right, and no lock file stays.
TEST(DirectoryLockWin32, ASecondRunWaitsForTheFirstAndBothSucceed) {
  ScratchDir dir;
  const std::string first = shuffledLines(20000, testSeed() + 3);
  const std::string second = shuffledLines(20000, testSeed() + 4);
  writeFile(dir.file("in1.txt"), first);
  writeFile(dir.file("in2.txt"), second);
  writeFile(dir.file("out2.txt"), kOldDestination);
  BackgroundKestrel run1({"in1.txt", "out1.txt", "CRLF", "1(20)"}, dir.path(), {false, kBanner});
  ASSERT_TRUE(run1.waitForOutput(kBanner)) << run1.out() << run1.err();
  BackgroundKestrel run2({"in2.txt", "out2.txt", "CRLF", "1(20)"}, dir.path(), {false, ""});
  // The waiting line comes out at once when the lock is found taken.
  ASSERT_TRUE(run2.waitForOutput(kBanner + kWaiting)) << run2.out() << run2.err();
  EXPECT_TRUE(fileExists(dir.file("$Kestrel.Lck")));
  EXPECT_EQ(run2.out(), kBanner + kWaiting);
  EXPECT_EQ(readFile(dir.file("out2.txt")), kOldDestination);
  run1.resumeOutput();
  EXPECT_EQ(run1.finish(), 0) << run1.out() << run1.err();
  EXPECT_EQ(run2.finish(), 0) << run2.out() << run2.err();
  EXPECT_EQ(run1.out(), kBanner + kPasses);
  EXPECT_EQ(run2.out(), kBanner + kWaiting + kPasses);
  EXPECT_TRUE(readFile(dir.file("out1.txt")) == sortedLines(first));
  EXPECT_TRUE(readFile(dir.file("out2.txt")) == sortedLines(second));
  EXPECT_EQ(dir.list(), (Names{"in1.txt", "in2.txt", "out1.txt", "out2.txt"}));
}

// ---- Kestrel's own names ----

// The Unix name of `path` under Wine (wine_get_unix_file_name); empty
// elsewhere.
std::string unixNameOf(const std::string& path) {
  using UnixName = char* (*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (!unixName) return {};
  char* name = unixName(wideName(path).c_str());
  if (!name) return {};
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Starts the Unix program `program` (under Wine, whose Z: drive is the Unix
// root) with `arguments` (Unix names, quoted for the Windows command line);
// false when it cannot be started. Wine gives no handle of a Unix process to
// wait on: the callers wait for what it does.
bool startUnixProgram(const std::string& program, const std::string& arguments) {
  std::wstring line = wideName("Z:" + program + " " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// True once `done` is, within five seconds.
bool within5Seconds(const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Makes `name` in `dir` a Unix symbolic link to `target` there, with the ln
// of the system that Wine runs on: Wine 8 makes no link of its own
// (CreateSymbolicLinkW). Under Wine the link then looks like its target.
bool plantUnixLink(const ScratchDir& dir, const std::string& target, const std::string& name) {
  const std::string unixDir = unixNameOf(dir.path());
  return !unixDir.empty() &&
         startUnixProgram("/bin/ln", "-s \"" + target + "\" \"" + unixDir + "/" + name + "\"") &&
         within5Seconds([&] {
           return platform::identityOf(dir.file(name))
               .sameFileAs(platform::identityOf(dir.file(target)));
         });
}

// This process may make a file in `dir`.
bool mayMakeFileIn(const ScratchDir& dir) {
  HANDLE probe = CreateFileW(wideName(dir.file("probe")).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(probe);
  return true;
}

// Gives the directory `dir` the Unix mode `mode` through chmod, under Wine,
// and waits until this process may make files there exactly when `writable`;
// false when that does not come.
bool setUnixMode(const ScratchDir& dir, const char* mode, bool writable) {
  const std::string unixDir = unixNameOf(dir.path());
  return !unixDir.empty() &&
         startUnixProgram("/bin/chmod", std::string(mode) + " \"" + unixDir + "\"") &&
         within5Seconds([&] { return mayMakeFileIn(dir) == writable; });
}

// The environment variable `name` is `value` while the object lives, for
// the runs this process starts.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// What a run finds under the name of its lock file or of its first run file:
// a leftover of a killed run (an empty lock file, a run file of the user's)
// goes; a file with data under the lock file's name is used as the lock and
// stays; a link (under Wine a Unix link, which Windows shows as its target)
// stops the run with 5 before anything is written, and the link and its
// target stay. As on Linux.
TEST(OwnNamesWin32, WhatLiesUnderKestrelsNamesGoesOnlyWhenARunLeftIt) {
  const std::string big = shuffledLines(20000, testSeed() + 7);
  const std::string kept = "user data\n";  // ten bytes
  struct Case {
    const char* what;
    const char* name;
    const char* content;  // nullptr: a Unix link to a canary of `kept`
    int exitCode;
    bool stays;
  } cases[] = {
      {"a file with data as the lock file", "$Kestrel.Lck", "user data\n", 0, true},
      {"an empty lock file left behind", "$Kestrel.Lck", "", 0, false},
      {"a link as the lock file", "$Kestrel.Lck", nullptr, 5, true},
      {"a run file left behind", "$SortKey.1", "stale", 0, false},
      {"a link as the first run file", "$SortKey.1", nullptr, 5, true},
  };
  // With 64 KiB of key memory, the input needs run files.
  ScopedVariable memory(L"KESTREL_MEMORY", L"64K");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    writeFile(dir.file("in.txt"), big);
    const std::string placed = dir.file(c.name);
    if (c.content) {
      writeFile(placed, c.content);
    } else {
      writeFile(dir.file("canary.txt"), kept);
      if (!plantUnixLink(dir, "canary.txt", c.name)) {
        std::printf("%s: skipped (no Unix link can be made here)\n", c.what);
        continue;
      }
    }
    const RunResult r = runKestrel({"in.txt", "out.txt", "CRLF", "1(20)"}, dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(readFile(dir.file("out.txt")) == sortedLines(big)) << r.out;
    } else {
      EXPECT_NE(r.out.find("\r\nRuntime error 5: temporary file " + std::string(c.name) +
                           " exists as a symbolic link; it is left alone\r\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(fileExists(dir.file("out.txt")));
    }
    EXPECT_EQ(fileExists(placed), c.stays);
    if (c.stays) {
      EXPECT_EQ(readFile(placed), c.content ? c.content : kept);
    }
    if (!c.content) {
      EXPECT_EQ(readFile(dir.file("canary.txt")), kept);
    }
  }
}

// The lock file named as the input: the run holds it, uses a file with data
// there as it stands, and refuses it as input as Linux does; the file stays.
TEST(OwnNamesWin32, TheLockFileIsNoInputAndStays) {
  ScratchDir dir;
  writeFile(dir.file("$Kestrel.Lck"), "user data\n");
  const RunResult r = runKestrel({"$Kestrel.Lck", "out.txt"}, dir.path());
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_EQ(r.out, kBanner +
                       "Runtime error 5: input file $Kestrel.Lck is one of Kestrel's own files; it "
                       "is never sorted\r\n");
  EXPECT_EQ(readFile(dir.file("$Kestrel.Lck")), "user data\n");
  EXPECT_EQ(dir.list(), (Names{"$Kestrel.Lck"}));
}

// A current directory the user may not write (mode 0555 through the Unix
// chmod, under Wine): a sort in memory completes without a lock, one that
// needs run files stops at the first with 5, as on Linux.
TEST(OwnNamesWin32, AReadOnlyCurrentDirectoryTakesNoRunFile) {
  ScratchDir dir;
  ScratchDir out;
  const std::string big = shuffledLines(20000, testSeed() + 8);
  writeFile(dir.file("small.txt"), "pear\r\napple\r\n");
  writeFile(dir.file("big.txt"), big);
  if (unixNameOf(dir.path()).empty()) GTEST_SKIP() << "no Unix chmod (Wine only)";
  struct Restore {
    const ScratchDir& dir;
    ~Restore() { setUnixMode(dir, "755", true); }
  } restore{dir};
  if (!setUnixMode(dir, "555", false)) {
    GTEST_SKIP() << "this user writes the directory whatever its mode (root under Wine)";
  }
  RunResult r = runKestrel({"small.txt", out.file("small.out")}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, kBanner + kPasses);
  EXPECT_EQ(readFile(out.file("small.out")), "apple\r\npear\r\n");

  ScopedVariable memory(L"KESTREL_MEMORY", L"64K");
  r = runKestrel({"big.txt", out.file("big.out"), "CRLF", "1(20)"}, dir.path());
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("\r\nRuntime error 5: file access denied while creating $SortKey.1\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fileExists(out.file("big.out")));
  EXPECT_EQ(dir.list(), (Names{"big.txt", "small.txt"}));
}

// ---- The file twin ----

using platform::File;
using platform::IoResult;

// The SID of the user this process runs as.
std::vector<uint8_t> userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> user(size);
  const bool read = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!read) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

// The SIDs that an ACE of the DACL of `name` grants something, but for the
// user's and the local system's, as text; "error N" when it cannot be read.
// (Wine keeps no DACL of a file: it shows the Unix permission bits as ACEs,
// for the owner, the local system, the group and everyone.)
std::string strangersGranted(const std::string& name) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(wideName(name).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "error " + std::to_string(error);
  if (dacl == nullptr) return "everyone (no DACL)";
  const std::vector<uint8_t> user = userSid();
  std::string strangers;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((!user.empty() && EqualSid(sid, const_cast<uint8_t*>(user.data()))) ||
        IsWellKnownSid(sid, WinLocalSystemSid)) {
      continue;
    }
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      strangers += platform::utf8Name(text) + " ";
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  return strangers;
}

// A file made new is the user's alone from its first moment: its DACL grants
// no one else. (files_test.cpp has what createNew does on every system.)
TEST(FilesWin32, CreateNewMakesAPrivateFile) {
  ScratchDir dir;
  File made;
  ASSERT_TRUE(made.createNew(dir.file("new.txt")).ok());
  ASSERT_TRUE(made.write("x", 1).ok());
  ASSERT_TRUE(made.close().ok());
  EXPECT_EQ(strangersGranted(dir.file("new.txt")), "");
}

// A staged file, renamed by its handle within its directory: without
// replacing, a name taken by a file or a directory is refused with 80 and
// both are kept; with replacing, the file under the name is replaced, but not
// while another program holds it open without sharing its deletion (5).
TEST(FilesWin32, StagedFilesRenameByTheirHandleAsAsked) {
  ScratchDir dir;
  writeFile(dir.file("old.txt"), "old\r\n");
  ASSERT_TRUE(CreateDirectoryW(wideName(dir.file("folder")).c_str(), nullptr));
  platform::DirectoryHandle directory;
  std::string entry;
  bool followedLink = false;
  ASSERT_TRUE(directory.openParentOf(dir.file("old.txt"), entry, followedLink).ok());
  EXPECT_EQ(entry, "old.txt");
  File staged;
  EXPECT_EQ(staged.createUnnamedIn(directory, "old.txt").error, platform::kNotSupported);
  ASSERT_TRUE(staged.createNewIn(directory, "new.txt").ok());
  ASSERT_TRUE(staged.write("new\r\n", 5).ok());
  ASSERT_TRUE(staged.flush().ok());
  EXPECT_EQ(staged.linkCount().value, 1u);
  for (const char* taken : {"old.txt", "folder"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(staged.renameIn(directory, "new.txt", taken, File::Replace::no).error,
              platform::kFileExists);
  }
  EXPECT_EQ(readFile(dir.file("new.txt")), "new\r\n");
  EXPECT_EQ(readFile(dir.file("old.txt")), "old\r\n");
  EXPECT_TRUE(platform::isDirectory(dir.file("folder")));

  ASSERT_TRUE(staged.renameIn(directory, "new.txt", "free.txt", File::Replace::no).ok());
  EXPECT_EQ(dir.list(), (Names{"folder", "free.txt", "old.txt"}));

  const HANDLE holder = CreateFileW(wideName(dir.file("old.txt")).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(staged.renameIn(directory, "free.txt", "old.txt", File::Replace::yes).error,
            platform::kAccessDenied);
  CloseHandle(holder);
  EXPECT_EQ(readFile(dir.file("old.txt")), "old\r\n");
  ASSERT_TRUE(staged.renameIn(directory, "free.txt", "old.txt", File::Replace::yes).ok());
  EXPECT_TRUE(directory.inspect("old.txt").identity.sameFileAs(staged.identity()));
  ASSERT_TRUE(staged.close().ok());
  EXPECT_EQ(readFile(dir.file("old.txt")), "new\r\n");
  EXPECT_EQ(dir.list(), (Names{"folder", "old.txt"}));
}

// Positions past 4 GiB reach the file: the offsets' high 32 bits go to the
// system and come back. A sparse file, so that nothing in between is
// written.
TEST(FilesWin32, PositionsPast4GiB) {
  ScratchDir dir;
  const std::string name = dir.file("sparse.bin");
  const HANDLE made = CreateFileW(wideName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  const bool sparse =
      DeviceIoControl(made, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  const DWORD sparseError = GetLastError();
  CloseHandle(made);
  if (!sparse) GTEST_SKIP() << "no sparse files here: error " << sparseError;

  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  const uint64_t across = k4GiB - 2;                // "ABCD" spans the 4 GiB mark
  const uint64_t at5GiB = 5 * (uint64_t{1} << 30);  // ("far" is a macro of windows.h)
  {
    File file;
    ASSERT_TRUE(file.openExisting(name, platform::Access::readWrite).ok());
    ASSERT_TRUE(file.seek(across).ok());
    ASSERT_TRUE(file.write("ABCD", 4).ok());
    ASSERT_TRUE(file.seek(at5GiB).ok());
    ASSERT_TRUE(file.write("EFGH", 4).ok());
    EXPECT_EQ(file.position(), at5GiB + 4);
    const IoResult size = file.size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size.value, at5GiB + 4);
    ASSERT_TRUE(file.close().ok());
  }
  File file;
  ASSERT_TRUE(file.openExisting(name, platform::Access::readOnly).ok());
  struct Read {
    uint64_t at;
    std::string bytes;
  } reads[] = {
      {across, "ABCD"},
      {at5GiB, "EFGH"},
      // Where the bytes would be with the offsets cut to 32 bits.
      {at5GiB - k4GiB, std::string(4, '\0')},
      {k4GiB, std::string("CD\0\0", 4)},
  };
  for (const Read& read : reads) {
    SCOPED_TRACE(read.at);
    std::string got(4, '?');
    ASSERT_TRUE(file.seek(read.at).ok());
    const IoResult r = file.read(got.data(), got.size());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, 4u);
    EXPECT_EQ(got, read.bytes);
  }
  char beyond[4];
  ASSERT_TRUE(file.seek(at5GiB + 4).ok());
  EXPECT_EQ(file.read(beyond, sizeof beyond).value, 0u);
}

// An input's stamp: the sort's own reads and its stop of access-time updates
// (SetFileTime's -1 through a second handle) leave it as it was; an
// attribute set by another program changes it, size and last write time the
// same, where the file system keeps a change time. The system's clock
// advances in ticks of about 15.6 ms, so the attribute is set a tick later.
TEST(FilesWin32, AStampSeesAMetadataChangeButNotTheSortsOwnReads) {
  ScratchDir dir;
  const std::string name = dir.file("in.txt");
  writeFile(name, "pear\r\napple\r\n");
  File file;
  ASSERT_TRUE(file.openExisting(name, platform::Access::readOnly).ok());
  platform::FileStamp before;
  ASSERT_TRUE(file.stamp(before).ok());
  if (before.changed == 0) GTEST_SKIP() << "no change times on this file system";
  char bytes[32];
  ASSERT_TRUE(file.read(bytes, sizeof bytes).ok());
  const bool skipped = file.skipAccessTimeUpdates();
  ASSERT_TRUE(file.seek(0).ok());
  ASSERT_TRUE(file.read(bytes, sizeof bytes).ok());
  platform::FileStamp read;
  ASSERT_TRUE(file.stamp(read).ok());
  EXPECT_TRUE(read == before) << "skipped: " << skipped << ", changed " << before.changed << " -> "
                              << read.changed;

  auto nanosecondsNow = [] {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const int64_t ticks = int64_t((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    return (ticks - 116444736000000000) * 100;
  };
  while (nanosecondsNow() <= before.changed) Sleep(1);
  ASSERT_TRUE(SetFileAttributesW(wideName(name).c_str(), FILE_ATTRIBUTE_READONLY));
  platform::FileStamp marked;
  ASSERT_TRUE(file.stamp(marked).ok());
  EXPECT_EQ(marked.size, before.size);
  EXPECT_EQ(marked.modified, before.modified);
  EXPECT_NE(marked.changed, before.changed);
  ASSERT_TRUE(file.close().ok());
  ASSERT_TRUE(SetFileAttributesW(wideName(name).c_str(), FILE_ATTRIBUTE_NORMAL));
}

}  // namespace
}  // namespace kestrel::test
