// The fault seam of the file services, and what a sort does when a file
// operation fails: every operation of a sort of each record format is made to
// fail in turn, in a child process that runs the program's own driver.

#include "platform/file_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "driver_child.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using platform::FileOperation;
using test::ChildRun;
using test::Counts;
using test::Fault;
using test::readFile;
using test::runInChild;
using test::ScratchDir;
using test::writeFile;

constexpr FileOperation kOperations[] = {
    FileOperation::open, FileOperation::create, FileOperation::read,   FileOperation::write,
    FileOperation::seek, FileOperation::close,  FileOperation::remove, FileOperation::rename};

// The seam is the process's own: every case starts from counts of 0 and
// leaves no fault armed, however it ends.
class FileFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clearFileFaults(); }
  void TearDown() override { platform::clearFileFaults(); }

  ScratchDir dir;
  test::CurrentDirectory cwd{dir.path()};
};

TEST_F(FileFaultsTest, TheNthCallOfAKindFailsOnce) {
  platform::injectFileFault(FileOperation::write, 2, platform::kWriteFault);
  platform::injectFileFault(FileOperation::create, 1, platform::kAccessDenied);
  platform::File file;
  platform::IoResult created = file.create("f");
  EXPECT_EQ(created.error, platform::kAccessDenied);
  EXPECT_FALSE(file.isOpen());
  ASSERT_TRUE(file.create("f").ok());
  EXPECT_TRUE(file.write("ab", 2).ok());
  platform::IoResult failed = file.write("cd", 2);
  EXPECT_EQ(failed.error, platform::kWriteFault);
  EXPECT_STREQ(failed.operation, "writing");
  EXPECT_TRUE(file.write("ef", 2).ok());
  EXPECT_TRUE(file.close().ok());
  EXPECT_EQ(readFile("f"), "abef") << "the failed write stored nothing";
  EXPECT_EQ(platform::fileOperationCount(FileOperation::create), 2u);
  EXPECT_EQ(platform::fileOperationCount(FileOperation::write), 3u);
  EXPECT_EQ(platform::fileOperationCount(FileOperation::close), 1u);
  platform::clearFileFaults();
  EXPECT_EQ(platform::fileOperationCount(FileOperation::write), 0u);
}

TEST_F(FileFaultsTest, AShortWriteStoresTheFirstHalfAndReportsAFullDisk) {
  platform::injectFileFault(FileOperation::write, 1, platform::kShortWrite);
  platform::injectFileFault(FileOperation::close, 1, platform::kWriteFault);
  platform::File file;
  ASSERT_TRUE(file.create("f").ok());
  platform::IoResult r = file.write("abcdef", 6);
  EXPECT_EQ(r.error, platform::kDiskFull);
  EXPECT_EQ(r.value, 3u);
  platform::IoResult closed = file.close();
  EXPECT_EQ(closed.error, platform::kWriteFault);
  EXPECT_FALSE(file.isOpen()) << "a failing close still releases the file";
  EXPECT_EQ(readFile("f"), "abc");
}

TEST_F(FileFaultsTest, DeleteAndRenameFailWithoutTouchingTheFile) {
  writeFile("a", "1");
  platform::injectFileFault(FileOperation::remove, 1, platform::kAccessDenied);
  platform::injectFileFault(FileOperation::rename, 1, platform::kDiskFull);
  EXPECT_EQ(platform::deleteFile("a").error, platform::kAccessDenied);
  platform::DirectoryHandle here;
  std::string entry;
  bool followedLink = false;
  ASSERT_TRUE(here.openParentOf("a", entry, followedLink).ok());
  platform::File file;
  ASSERT_TRUE(file.openExisting("a", platform::Access::readOnly).ok());
  EXPECT_EQ(file.renameIn(here, "a", "b", platform::File::Replace::yes).error, platform::kDiskFull);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"a"});
  EXPECT_TRUE(file.renameIn(here, "a", "b", platform::File::Replace::yes).ok());
  EXPECT_TRUE(file.close().ok());
  EXPECT_TRUE(platform::deleteFile("b").ok());
}

// --- The walk -------------------------------------------------------------

struct InputFile {
  std::string name;
  std::string bytes;
};

// One sort, its inputs and the output it must give.
struct Scenario {
  std::string name;
  std::vector<InputFile> inputs;
  std::vector<std::string> args;  // source destination format key
  std::string destination;
  bool destinationExists = false;  // then `oldDestination` is its content
  std::string oldDestination;
  std::string expected;
  // The lengths at which the output holds whole records: the header (or 0),
  // the end of every record, and the end-of-file mark.
  std::vector<size_t> recordEnds;
  // Faults of every run of the scenario (a rename across file systems).
  std::vector<Fault> baseFaults;
};

// The error each kind of operation fails with.
int errorFor(FileOperation op) {
  switch (op) {
    case FileOperation::open:
      return platform::kTooManyOpenFiles;
    case FileOperation::create:
    case FileOperation::remove:
    case FileOperation::rename:
      return platform::kAccessDenied;
    case FileOperation::read:
      return platform::kReadFault;
    case FileOperation::write:
      return platform::kShortWrite;
    case FileOperation::seek:
      return platform::kGeneralFailure;
    case FileOperation::close:
      return platform::kWriteFault;
  }
  return platform::kGeneralFailure;
}

const char* operationText(FileOperation op) {
  switch (op) {
    case FileOperation::open:
      return "opening";
    case FileOperation::create:
      return "creating";
    case FileOperation::read:
      return "reading";
    case FileOperation::write:
      return "writing";
    case FileOperation::seek:
      return "seeking in";
    case FileOperation::close:
      return "closing";
    case FileOperation::remove:
      return "deleting";
    case FileOperation::rename:
      return "renaming";
  }
  return "";
}

std::string abortBlock(const std::string& message) {
  return "\nKestrel aborting...\n" + message + "\nFor help, enter:  kestrel /?\n";
}

// What the run must end with when `fault` fails: an output file that cannot
// be made is code 30, any other failure is the run-time stop with the
// operation's error number; so is an open, which fails for want of file
// handles (an input is then no "File not found", the destination's
// existence test no "Invalid output file").
struct Ending {
  int exitCode;
  std::string message;
};

Ending expectedEnding(const Scenario& s, const Fault& fault) {
  if (fault.operation == FileOperation::create && fault.occurrence == 1) {
    return {30, abortBlock("Invalid output file" + s.destination)};
  }
  const int code = fault.error == platform::kShortWrite ? platform::kDiskFull : fault.error;
  return {code, "Runtime error " + std::to_string(code) + ": " + platform::describeError(code) +
                    " while " + operationText(fault.operation) + " "};
}

// The sorted file on its way to the destination, under a name of its own.
bool isStaged(const std::string& name) {
  return name.find(".kestrel-") != std::string::npos;
}

bool isTemporary(const std::string& name) {
  return isStaged(name) || name.rfind("$SortKey.", 0) == 0;
}

class FaultWalk {
 public:
  FaultWalk(const Scenario& s, bool mapsRefused) : s_(s), mapsRefused_(mapsRefused) {}

  // Lays out the inputs and the old destination in a fresh directory.
  void prepare() {
    for (const auto& name : dir_.list()) unlink(dir_.file(name).c_str());
    for (const auto& in : s_.inputs) writeFile(dir_.file(in.name), in.bytes);
    if (s_.destinationExists && !isInput(s_.destination)) {
      writeFile(dir_.file(s_.destination), s_.oldDestination);
    }
  }

  Counts cleanRun() {
    prepare();
    ChildRun run = runInChild(dir_.path(), s_.args, s_.baseFaults, mapsRefused_);
    EXPECT_EQ(run.exitCode, 0) << run.console;
    EXPECT_NE(run.console.find("\nKestrel Complete.\n"), std::string::npos) << run.console;
    EXPECT_TRUE(readFile(dir_.file(s_.destination)) == s_.expected) << "unsorted output";
    for (const auto& name : dir_.list()) EXPECT_FALSE(isTemporary(name)) << name << " remains";
    expectInputsUnchanged(true);
    uint64_t total = 0;
    for (uint64_t c : run.counts) total += c;
    EXPECT_GT(run.counts[size_t(FileOperation::write)], 0u);
    // Records copied in chunks go out in a few large writes.
    EXPECT_GT(total, mapsRefused_ ? 100u : 20u)
        << "the run performs its file operations through the seam";
    return run.counts;
  }

  // Runs the sort with `fault` armed; empty when it kept every promise, else
  // what it broke.
  std::string runWith(const Fault& fault) {
    prepare();
    std::vector<Fault> faults = s_.baseFaults;
    faults.push_back(fault);
    return check(fault, runInChild(dir_.path(), s_.args, faults, mapsRefused_));
  }

 private:
  bool isInput(const std::string& name) const {
    for (const auto& in : s_.inputs) {
      if (in.name == name) return true;
    }
    return false;
  }

  void expectInputsUnchanged(bool sorted) {
    for (const auto& in : s_.inputs) {
      if (sorted && in.name == s_.destination) continue;
      EXPECT_TRUE(readFile(dir_.file(in.name)) == in.bytes) << in.name << " changed";
    }
  }

  std::string check(const Fault& fault, const ChildRun& run) {
    std::string problems;
    auto expect = [&problems](bool condition, const std::string& problem) {
      if (!condition) problems += "  " + problem + "\n";
    };
    const std::string output = test::fileExists(dir_.file(s_.destination))
                                   ? readFile(dir_.file(s_.destination))
                                   : std::string();
    // Only the close of the sorted file, once it has the destination's name,
    // comes after the replacement (and after the second pass's last row).
    const bool replaced = run.console.find("Second pass complete.") != std::string::npos &&
                          run.console.find("while closing " + s_.destination) != std::string::npos;
    bool inputsUnchanged = true;
    for (const auto& in : s_.inputs) {
      if ((run.exitCode == 0 || replaced) && in.name == s_.destination) continue;
      inputsUnchanged &= readFile(dir_.file(in.name)) == in.bytes;
    }
    expect(inputsUnchanged, "an input changed");
    if (run.exitCode == 0) {
      // Every failure is reported; a run that ends well must have sorted.
      expect(false, "the failure went unreported");
      expect(output == s_.expected, "exit 0 with a wrong output");
    } else {
      const Ending ending = expectedEnding(s_, fault);
      expect(run.exitCode == ending.exitCode, "exit code " + std::to_string(run.exitCode) +
                                                  ", not " + std::to_string(ending.exitCode));
      expect(run.console.find(ending.message) != std::string::npos,
             "no \"" + ending.message + "\"");
      expect(run.console.find("Kestrel Complete.") == std::string::npos,
             "a failed run claims success");
      if (replaced) {
        expect(output == s_.expected, "the destination is not the sorted file");
      } else if (s_.destinationExists) {
        expect(output == s_.oldDestination, "the destination was touched");
      } else {
        // A new destination takes its name only as the run's last step.
        expect(!test::fileExists(dir_.file(s_.destination)), "a new destination exists");
      }
      // The run takes its temporary files with it; only a whole sorted file
      // stays, private, when the replacement itself fails, and the message
      // names it.
      const bool sortedWhole = run.console.find("Second pass complete.") != std::string::npos;
      for (const auto& name : dir_.list()) {
        struct stat st {};
        stat(dir_.file(name).c_str(), &st);
        const bool kept =
            isStaged(name) && sortedWhole && readFile(dir_.file(name)) == s_.expected &&
            (st.st_mode & 0777) == 0600 &&
            run.console.find("the sorted records are in " + name) != std::string::npos;
        expect(isInput(name) || name == s_.destination || kept, "stray file " + name);
      }
    }
    if (problems.empty()) return problems;
    return std::string(platform::fileOperationName(fault.operation)) + " #" +
           std::to_string(fault.occurrence) + " (exit " + std::to_string(run.exitCode) + "):\n" +
           problems + run.console;
  }

  const Scenario& s_;
  const bool mapsRefused_;
  ScratchDir dir_;
};

std::string letters(std::mt19937& random, int minLength, int maxLength) {
  const int length = minLength + int(random() % uint32_t(maxLength - minLength + 1));
  std::string text;
  for (int i = 0; i < length; ++i) text += char('a' + random() % 4);
  return text;
}

std::vector<size_t> lineEnds(const std::string& text, size_t start = 0) {
  std::vector<size_t> ends{start};
  for (size_t at = text.find("\r\n", start); at != std::string::npos;
       at = text.find("\r\n", at + 2)) {
    ends.push_back(at + 2);
  }
  return ends;
}

std::vector<size_t> fixedEnds(size_t header, size_t recordLength, size_t records) {
  std::vector<size_t> ends;
  for (size_t k = 0; k <= records; ++k) ends.push_back(header + k * recordLength);
  ends.push_back(ends.back() + 1);  // the end-of-file mark
  return ends;
}

// Keys of 1,025 bytes: a key buffer holds 63 entries, two hold 126, so a
// few hundred records already make run files.
constexpr char kLongKey[] = "1(1025)";

// How many records a scenario of short records has: with maps, entries
// store a prefix of the long key, and 40,000 records make three run files;
// without them, whole keys, and 300 records a few buffers.
int shortRecordCount(bool mapsRefused) {
  return mapsRefused ? 300 : 40000;
}

// Records ended by CR LF, sorted onto their own file, then the replacement.
Scenario terminatedRecords(bool mapsRefused) {
  std::mt19937 random(test::testSeed());
  std::string bytes;
  const int count = shortRecordCount(mapsRefused);
  for (int i = 0; i < count; ++i) bytes += letters(random, 0, 12) + "\r\n";
  Scenario s;
  s.name = "terminated";
  s.inputs = {{"in.txt", bytes}};
  s.args = {"in.txt", "in.txt", "CRLF", kLongKey};
  s.destination = "in.txt";
  s.destinationExists = true;
  s.oldDestination = bytes;
  s.expected = test::sortedLines(test::crlfRecords(bytes, 1), 1025);
  s.recordEnds = lineEnds(s.expected);
  return s;
}

// Comma-delimited records in two files, by field 1, into a new destination;
// the last record has no CR LF.
Scenario delimitedRecords(bool mapsRefused) {
  std::mt19937 random(test::testSeed() + 1);
  std::string first, second;
  std::vector<test::Record> records;
  const int count = shortRecordCount(mapsRefused);
  for (int i = 0; i < count; ++i) {
    std::string& file = i < count / 2 ? first : second;
    const std::string field = letters(random, 1, 6);
    const std::string line = field + "," + std::to_string(i);
    records.push_back({field, uint8_t(i < count / 2 ? 1 : 2), uint32_t(i), 0});
    records.back().data = line;
    file += line + (i == count - 1 ? "" : "\r\n");
  }
  Scenario s;
  s.name = "delimited";
  s.inputs = {{"a.csv", first}, {"b.csv", second}};
  s.args = {"a.csv+b.csv", "sorted.csv", "COMMA", kLongKey};
  s.destination = "sorted.csv";
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.data.substr(0, a.data.find(',')) < b.data.substr(0, b.data.find(','));
  });
  for (const auto& r : records) s.expected += r.data + "\r\n";
  s.recordEnds = lineEnds(s.expected);
  return s;
}

// Fixed-length records of 1,025 bytes (FIXED: the length is found by reading
// up to the first CR LF) ending in a byte 26, onto an existing destination.
Scenario fixedLengthRecords(bool) {
  std::mt19937 random(test::testSeed() + 2);
  std::vector<std::string> records;
  for (int i = 0; i < 130; ++i) {
    std::string r = letters(random, 1, 6);
    r.resize(1023, char('0' + i % 10));
    records.push_back(r + "\r\n");
  }
  std::string bytes;
  for (const auto& r : records) bytes += r;
  std::stable_sort(records.begin(), records.end());
  Scenario s;
  s.name = "fixed-length";
  s.inputs = {{"in.dat", bytes + "\x1a"}};
  s.args = {"in.dat", "sorted.dat", "FIXED", kLongKey};
  s.destination = "sorted.dat";
  s.destinationExists = true;
  s.oldDestination = "old contents\r\n";
  for (const auto& r : records) s.expected += r;
  s.expected += "\x1a";
  s.recordEnds = fixedEnds(0, 1025, records.size());
  return s;
}

// A dBASE table of four 250-byte character fields, keyed on all four
// (1,000 key bytes), into a new destination.
Scenario dbaseTable(bool) {
  std::mt19937 random(test::testSeed() + 3);
  constexpr int kFields = 4;
  constexpr int kWidth = 250;
  constexpr uint16_t kHeaderLength = 32 + 32 * kFields + 1;
  constexpr uint16_t kRecordLength = 1 + kFields * kWidth;
  std::string header(32, '\0');
  header[0] = 3;
  header[4] = char(140);  // the record count
  header[8] = char(kHeaderLength & 0xFF);
  header[9] = char(kHeaderLength >> 8);
  header[10] = char(kRecordLength & 0xFF);
  header[11] = char(kRecordLength >> 8);
  for (int f = 0; f < kFields; ++f) {
    std::string d(32, '\0');
    d[0] = char('A' + f);
    d[11] = 'C';
    d[16] = char(kWidth);
    header += d;
  }
  header += '\r';
  std::vector<std::string> records;
  for (int i = 0; i < 140; ++i) {
    std::string r = " ";
    for (int f = 0; f < kFields; ++f) {
      std::string field = letters(random, 0, f == 0 ? 3 : 8);
      field.resize(kWidth, ' ');
      r += field;
    }
    records.push_back(r);
  }
  std::string bytes = header;
  for (const auto& r : records) bytes += r;
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.compare(1, a.npos, b, 1) < 0; });
  Scenario s;
  s.name = "dBASE";
  s.inputs = {{"t.dbf", bytes + "\x1a"}};
  s.args = {"t.dbf", "sorted.dbf", "DBASE", "1+2+3+4"};
  s.destination = "sorted.dbf";
  s.expected = header;
  for (const auto& r : records) s.expected += r;
  s.expected += "\x1a";
  s.recordEnds = fixedEnds(kHeaderLength, kRecordLength, records.size());
  s.recordEnds.insert(s.recordEnds.begin(), 0);
  return s;
}

// A scenario, and whether its inputs may be mapped (the final merge copies
// the records in chunks on other threads) or not (it reads and writes them
// one by one).
class FaultWalkTest : public ::testing::TestWithParam<std::tuple<Scenario (*)(bool), bool>> {};

// Every file operation of the sort fails in turn, once. Each run must end
// with its documented code and message and never claim success, leave the
// inputs as they were, and leave an existing destination untouched or a new
// one holding sorted records only.
TEST_P(FaultWalkTest, EveryFileOperationFailsInTurn) {
  const Scenario s = std::get<0>(GetParam())(std::get<1>(GetParam()));
  FaultWalk walk(s, std::get<1>(GetParam()));
  const Counts counts = walk.cleanRun();
  ASSERT_FALSE(HasFailure()) << "the sort fails without a fault";
  uint64_t injected = 0;
  uint64_t survived = 0;
  for (FileOperation op : kOperations) {
    for (uint64_t n = 1; n <= counts[size_t(op)]; ++n) {
      bool isBase = false;
      for (const Fault& b : s.baseFaults) isBase |= b.operation == op && b.occurrence == n;
      if (isBase) continue;
      ++injected;
      const std::string problems = walk.runWith({op, n, errorFor(op)});
      if (problems.empty()) {
        ++survived;
      } else {
        ADD_FAILURE() << problems;
        if (injected - survived >= 5) FAIL() << "stopping after 5 faults that broke a promise";
      }
    }
  }
  std::printf("%s: %llu faults injected, %llu survived\n", s.name.c_str(),
              static_cast<unsigned long long>(injected), static_cast<unsigned long long>(survived));
  EXPECT_EQ(survived, injected);
}

std::string formatName(const ::testing::TestParamInfo<std::tuple<Scenario (*)(bool), bool>>& info) {
  const char* names[] = {"Terminated", "Delimited", "FixedLength", "Dbase"};
  return std::string(names[info.index / 2]) + (std::get<1>(info.param) ? "RecordByRecord" : "");
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FaultWalkTest,
                         ::testing::Combine(::testing::Values(terminatedRecords, delimitedRecords,
                                                              fixedLengthRecords, dbaseTable),
                                            ::testing::Bool()),
                         formatName);

// --- Inputs that change while they are sorted ------------------------------

// The input that the actions below change, as another program would.
std::string changedInput;

struct InputChange {
  const char* name;
  void (*action)();
};

void cutInputToHalf() {
  const std::string bytes = readFile(changedInput);
  writeFile(changedInput, bytes.substr(0, bytes.size() / 2));
}

// The same bytes, but for one, and the same size: only the modification
// time tells.
void rewriteInputInPlace() {
  std::string bytes = readFile(changedInput);
  bytes[0] = bytes[0] == 'a' ? 'b' : 'a';
  writeFile(changedInput, bytes);
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  utimensat(AT_FDCWD, changedInput.c_str(), times, 0);
}

void growInput() {
  writeFile(changedInput, readFile(changedInput) + "late\r\n");
}

// An input changed during pass 1 (when the first run file is made) or
// between the passes (when the first run file is opened again): the run stops
// with 31, writes no sorted file where the destination is, and takes its
// temporary files with it. The input spans a few pages, so that one cut to
// half between the passes has whole pages of its map gone (SIGBUS) when the
// final merge fetches from them.
TEST(ChangedInputTest, StopsTheRunAndLeavesTheDestinationAsItWas) {
  std::mt19937 random(test::testSeed());
  const std::string input = test::randomLines(random, 20000, 120);
  const InputChange changes[] = {{"cut to half", cutInputToHalf},
                                 {"rewritten in place", rewriteInputInPlace},
                                 {"grown", growInput}};
  for (const bool exists : {true, false}) {
    // Opens: the input, the destination's existence test, then the run files.
    const Fault moments[] = {{FileOperation::create, 2, 0},
                             {FileOperation::open, exists ? 3u : 2u, 0}};
    for (const Fault& moment : moments) {
      for (const InputChange& change : changes) {
        SCOPED_TRACE(std::string(change.name) + (exists ? ", existing" : ", new") +
                     " destination, at " + platform::fileOperationName(moment.operation));
        ScratchDir dir;
        writeFile(dir.file("in.txt"), input);
        if (exists) writeFile(dir.file("out.txt"), "old\r\n");
        changedInput = dir.file("in.txt");
        Fault fault = moment;
        fault.action = change.action;
        const ChildRun run =
            runInChild(dir.path(), {"in.txt", "out.txt", "CRLF", kLongKey}, {fault});
        EXPECT_EQ(run.exitCode, 31) << run.console;
        EXPECT_NE(run.console.find("Runtime error 31: input file in.txt changed during the sort\n"),
                  std::string::npos)
            << run.console;
        const std::vector<std::string> left = exists ? std::vector<std::string>{"in.txt", "out.txt"}
                                                     : std::vector<std::string>{"in.txt"};
        EXPECT_EQ(dir.list(), left);
        if (exists) {
          EXPECT_EQ(readFile(dir.file("out.txt")), "old\r\n");
        }
      }
    }
  }
}

// A change of the input that leaves its size and modification time as they
// were. A kernel without fine-grained timestamps gives a change the time of
// its last clock tick: each waits for a tick past the input's last change, so
// that the change time it sets is a new one.
void waitForANewChangeTime() {
  struct stat st;
  if (stat(changedInput.c_str(), &st) != 0) return;
  timespec now;
  do {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec < st.st_ctim.tv_sec ||
           (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));
}

// One byte of a record other, the size the same, and both times put back as
// utime(2) or touch -d would.
void rewriteInputPuttingItsTimesBack() {
  struct stat before;
  if (stat(changedInput.c_str(), &before) != 0) return;
  std::string bytes = readFile(changedInput);
  char& byte = bytes[bytes.size() / 2];
  byte = byte == 'a' ? 'b' : 'a';
  waitForANewChangeTime();
  writeFile(changedInput, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, changedInput.c_str(), times, 0);
}

void makeInputReadOnly() {
  waitForANewChangeTime();
  chmod(changedInput.c_str(), 0400);
}

// Allowed to every owner, and a change of the inode all the same.
void chownInputToItsOwner() {
  struct stat st;
  if (stat(changedInput.c_str(), &st) != 0) return;
  waitForANewChangeTime();
  if (chown(changedInput.c_str(), st.st_uid, st.st_gid) != 0) std::abort();
}

// When an input is changed: in pass 1, when the first run file is made, and
// between the passes, when it is opened again (the opens are the inputs',
// the destination's existence test, then the run files').
std::array<Fault, 2> changeMoments(const Scenario& s) {
  const uint64_t reopen = s.inputs.size() + (s.destinationExists ? 1 : 0) + 1;
  return {Fault{FileOperation::create, 2, 0}, Fault{FileOperation::open, reopen, 0}};
}

// A run of scenario `s` in `dir` that stopped with 31 for its changed input:
// nothing left but the input and an existing destination, that as it was.
void expectStoppedAsChanged(const ChildRun& run, const Scenario& s, const ScratchDir& dir) {
  const std::string& input = s.inputs[0].name;
  EXPECT_EQ(run.exitCode, 31) << run.console;
  EXPECT_NE(
      run.console.find("Runtime error 31: input file " + input + " changed during the sort\n"),
      std::string::npos)
      << run.console;
  const bool separate = s.destinationExists && s.destination != input;
  std::vector<std::string> left{input};
  if (separate) left.push_back(s.destination);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(dir.list(), left);
  if (separate) {
    EXPECT_EQ(readFile(dir.file(s.destination)), s.oldDestination);
  }
}

// Only the input's change time tells these from no change at all; each, in
// pass 1 (when the first run file is made) or between the passes (when it is
// opened again), stops the run with 31 in every record format: a rewrite
// would give records of the old file and the new one mixed, and a chmod or
// a chown (as a backup tool's mark would) stops it alike. An input sorted
// onto itself (terminated), an existing destination (fixed-length) and a new
// one (dBASE).
TEST(ChangedInputTest, AChangeThatOnlyTheChangeTimeShowsStopsTheRun) {
  const InputChange changes[] = {
      {"rewritten at its size, its times put back", rewriteInputPuttingItsTimesBack},
      {"made read-only", makeInputReadOnly},
      {"given to its own owner", chownInputToItsOwner}};
  // The terminated records from maps (entries that store a prefix), the
  // others read without them (whole keys), so that a few records make run
  // files.
  const std::pair<Scenario (*)(bool), bool> scenarios[] = {
      {terminatedRecords, false}, {fixedLengthRecords, true}, {dbaseTable, true}};
  for (const auto& [make, mapsRefused] : scenarios) {
    const Scenario s = make(mapsRefused);
    const std::string& input = s.inputs[0].name;
    for (const Fault& moment : changeMoments(s)) {
      for (const InputChange& change : changes) {
        SCOPED_TRACE(s.name + ", " + change.name + ", at " +
                     platform::fileOperationName(moment.operation));
        ScratchDir dir;
        writeFile(dir.file(input), s.inputs[0].bytes);
        const bool separate = s.destinationExists && s.destination != input;
        if (separate) writeFile(dir.file(s.destination), s.oldDestination);
        changedInput = dir.file(input);
        std::vector<Fault> faults = s.baseFaults;
        faults.push_back(moment);
        faults.back().action = change.action;
        const ChildRun run = runInChild(dir.path(), s.args, faults, mapsRefused);
        expectStoppedAsChanged(run, s, dir);
      }
    }
  }
}

struct Stamp {
  off_t size;
  timespec modified;
  timespec changed;
  bool operator==(const Stamp& o) const {
    return size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

Stamp stampOf(const std::string& name) {
  struct stat st {};
  stat(name.c_str(), &st);
  return Stamp{st.st_size, st.st_mtim, st.st_ctim};
}

// The input mapped shared and writable in the child, as another program
// would map it.
uint8_t* sharedInput = nullptr;
size_t sharedInputSize = 0;

// In the child, before the run opens the input: the map made, and every
// page of it written once, so that the times this gives the file are those
// the run then finds.
void mapTheInputSharedAndWriteEveryPage() {
  const int fd = open(changedInput.c_str(), O_RDWR);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) std::abort();
  sharedInputSize = size_t(st.st_size);
  void* map = mmap(nullptr, sharedInputSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) std::abort();
  sharedInput = static_cast<uint8_t*>(map);
  for (size_t k = 0; k < sharedInputSize; k += 4096) {
    reinterpret_cast<volatile uint8_t*>(sharedInput)[k] = sharedInput[k];
  }
}

constexpr char kTimesChanged[] = "[the write through the map gave the input new times]\n";

// The first byte of every record, where it is one of a, b, c and d, the
// letter on the other side (a for d, b for c): the same size, other keys.
// Where the kernel gave the file new times all the same (it wrote the
// pages back meanwhile, as a busy machine may), says so on the console.
void rewriteKeysThroughTheSharedMap() {
  const Stamp before = stampOf(changedInput);
  bool recordStart = true;
  for (size_t k = 0; k < sharedInputSize; ++k) {
    uint8_t& c = sharedInput[k];
    if (recordStart && c >= 'a' && c <= 'd') c = uint8_t('a' + 'd' - c);
    recordStart = c == '\n';
  }
  if (!(stampOf(changedInput) == before) && write(2, kTimesChanged, sizeof kTimesChanged - 1)) {
  }
}

// Another program writes the input through a shared writable map during the
// sort: the kernel gives the file new modification and change times only
// at the first write to a page since the page was last written back, so
// once that program has written every page, its further writes change
// neither the times nor the size. The keys of the records change all the
// same, in pass 1 (when the first run file is made) or between the passes
// (when it is opened again): the final merge finds a record whose key no
// longer begins with the key bytes of its entry, and the run stops with 31
// rather than write records out of order. From the maps in chunks (stored
// prefixes), and read one by one where no input is mapped (whole keys;
// fixed-length records in batches).
TEST(ChangedInputTest, KeysRewrittenThroughASharedMapStopTheRun) {
  const std::pair<Scenario (*)(bool), bool> scenarios[] = {
      {terminatedRecords, false}, {terminatedRecords, true}, {fixedLengthRecords, true}};
  for (const auto& [make, mapsRefused] : scenarios) {
    const Scenario s = make(mapsRefused);
    const std::string& input = s.inputs[0].name;
    for (const Fault& moment : changeMoments(s)) {
      SCOPED_TRACE(s.name + (mapsRefused ? ", no maps" : ", maps") + ", at " +
                   platform::fileOperationName(moment.operation));
      // A try whose write gave the input new times shows nothing of the
      // key check, and is made again.
      bool unchanged = false;
      for (int attempt = 0; attempt < 3 && !unchanged; ++attempt) {
        ScratchDir dir;
        writeFile(dir.file(input), s.inputs[0].bytes);
        const bool separate = s.destinationExists && s.destination != input;
        if (separate) writeFile(dir.file(s.destination), s.oldDestination);
        changedInput = dir.file(input);
        std::vector<Fault> faults = s.baseFaults;
        faults.push_back({FileOperation::open, 1, 0, mapTheInputSharedAndWriteEveryPage});
        faults.push_back(moment);
        faults.back().action = rewriteKeysThroughTheSharedMap;
        const ChildRun run = runInChild(dir.path(), s.args, faults, mapsRefused);
        unchanged = run.console.find(kTimesChanged) == std::string::npos;
        if (!unchanged) continue;
        expectStoppedAsChanged(run, s, dir);
        if (!separate) {
          EXPECT_NE(readFile(dir.file(input)), s.expected) << "the input was replaced";
        }
      }
      EXPECT_TRUE(unchanged) << "every try's write through the map gave the input new times";
    }
  }
}

}  // namespace
}  // namespace kestrel
