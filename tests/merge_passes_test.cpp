#include "sort/merge_passes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "abort_test_support.h"
#include "base/console_lines.h"
#include "platform/file_faults.h"
#include "platform/process.h"
#include "sort_test_support.h"

namespace kestrel {
namespace {

using test::joinEntries;
using test::Record;
using test::SortRig;

// 1,032-byte entries: a buffer block holds 63, so run files of a few hundred
// entries stream through several reloads.
constexpr size_t kKeyLength = 1025;
constexpr uint16_t kEntryLength = 1032;

struct PlanCase {
  const char* name;
  uint32_t runFiles;
  int bufferCount;
  // Run files written by the intermediate merges, each with the run files
  // it merged, in the order of the merges.
  std::map<uint32_t, std::vector<uint32_t>> intermediate;
};

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> numbers;
  for (uint32_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// The run files that the intermediate merges write, in the order of the
// merges, and what each held when the first run file it merged was deleted:
// the armed file actions run in that order, the kth reading the kth merge's
// file (the deletions may be done on another thread, while the next merge
// writes its own).
std::vector<uint32_t>& runFilesToLookAt() {
  static std::vector<uint32_t> numbers;
  return numbers;
}
std::map<uint32_t, std::string>& runFilesSeen() {
  static std::map<uint32_t, std::string> seen;
  return seen;
}
void lookAtRunFiles() {
  const uint32_t n = runFilesToLookAt()[runFilesSeen().size()];
  runFilesSeen()[n] = test::fileExists(runFileName(n)) ? test::readFile(runFileName(n)) : "";
}

TEST(RunPass2, MergesTheRunFilesAsAQueueAndDeletesEachOnceMerged) {
  const PlanCase cases[] = {
      {"two run files", 2, 2, {}},
      {"as many run files as buffers", 8, 8, {}},
      {"fewer run files than buffers", 3, 8, {}},
      {"five with two buffers", 5, 2, {{6, {1, 2}}, {7, {3, 4}}, {8, {5, 6}}}},
      {"nine with eight buffers", 9, 8, {{10, range(1, 8)}}},
      {"sixteen with eight buffers", 16, 8, {{17, range(1, 8)}, {18, range(9, 16)}}},
  };
  std::mt19937 random(test::testSeed());
  SCOPED_TRACE("seed " + std::to_string(test::testSeed()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SortRig rig;
    const std::string bytes = test::randomLines(random, 60 * int(c.runFiles), 12);
    rig.addInput("in", bytes);
    const std::vector<Record> records = test::crlfRecords(bytes, 1);
    rig.setup(kEntryLength, c.bufferCount);

    // Deal the records out over the run files, each sorted; some get none.
    std::map<uint32_t, std::vector<std::string>> runs;
    std::vector<Record> kept;
    for (uint32_t n = 1; n <= c.runFiles; ++n) runs[n];
    for (const auto& r : records) {
      const uint32_t n = 1 + random() % c.runFiles;
      if (n % 4 == 3) continue;
      runs[n].push_back(r.entry(kKeyLength));
      kept.push_back(r);
    }
    for (auto& [n, entries] : runs) {
      std::sort(entries.begin(), entries.end());
      rig.addRunFile(n, joinEntries(entries));
    }
    rig.sort.runFileCount = c.runFiles;

    // Each intermediate merge's run file is looked at when the first of the
    // run files it merged is deleted.
    platform::clearFileFaults();
    runFilesSeen().clear();
    runFilesToLookAt().clear();
    uint64_t removals = 0;
    for (const auto& [made, sources] : c.intermediate) {
      platform::injectFileAction(platform::FileOperation::remove, removals + 1, lookAtRunFiles);
      runFilesToLookAt().push_back(made);
      removals += sources.size();
    }
    runPass2(rig.sort, rig.out);
    // The second pass ends once the last run files are gone.
    finishRun(rig.sort, rig.inputs, rig.format, rig.destination);
    platform::clearFileFaults();

    const uint32_t total = c.runFiles + uint32_t(c.intermediate.size());
    EXPECT_EQ(rig.sort.runFileCount, total);
    EXPECT_TRUE(rig.runFiles().empty());
    for (const auto& [made, sources] : c.intermediate) {
      SCOPED_TRACE("run file " + std::to_string(made));
      std::vector<std::string> merged;
      for (uint32_t n : sources) merged.insert(merged.end(), runs[n].begin(), runs[n].end());
      std::sort(merged.begin(), merged.end());
      runs[made] = merged;
      EXPECT_TRUE(runFilesSeen()[made] == joinEntries(merged));
    }
    EXPECT_EQ(rig.output(), test::sortedLines(kept, kKeyLength));
  }
}

TEST(AppendEndOfFileMark, OnlyInputFileOneCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::string appended;
    std::string terminator = "\r\n";
  };
  const Case cases[] = {
      {"file 1 ends with the mark", {"a\r\n\x1a", "b\r\n"}, "\x1a"},
      {"only file 2 ends with it", {"a\r\n", "b\r\n\x1a"}, ""},
      {"file 1 empty", {"", "b\r\n\x1a"}, ""},
      {"a mark inside file 1", {"a\x1a\r\n"}, ""},
      {"no input file", {}, ""},
      // A terminator that ends in 26 owns the final 26: no mark to carry.
      {"terminator 26", {"a\x1a"}, "", "\x1a"},
      {"terminator CR 26", {"a\r\x1a", "b\r\n"}, "", "\r\x1a"},
      {"terminator 26 CR", {"a\x1a\r\x1a"}, "\x1a", "\x1a\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SortRig rig;
    for (size_t k = 0; k < c.inputs.size(); ++k) {
      rig.addInput("in" + std::to_string(k + 1), c.inputs[k]);
    }
    rig.format.terminator = {};
    std::copy(c.terminator.begin(), c.terminator.end(), rig.format.terminator.begin());
    rig.format.terminatorLength = uint8_t(c.terminator.size());
    appendEndOfFileMark(rig.inputs, rig.format, rig.destination.outputFile);
    ASSERT_TRUE(rig.destination.outputFile.close().ok());
    EXPECT_EQ(rig.output(), c.appended);
  }
}

TEST(FinishRun, AFileOfOnlyTheMarkGivesTheMark) {
  SortRig rig;
  rig.addInput("in", "\x1a");
  rig.setup(kEntryLength, 2);
  rig.runPass1({});
  rig.runToEnd();
  EXPECT_EQ(rig.output(), "\x1a");
  EXPECT_FALSE(rig.inputs.files[0].isOpen());
  EXPECT_FALSE(rig.destination.outputFile.isOpen());
}

// The two status rows a finished run leaves, whatever labels came between.
// "Kestrel Complete." is the driver's, once the sorted file is in place.
TEST(FinishRunDeathTest, LeavesTheTwoStatusRows) {
  for (int records : {10, 300}) {
    SCOPED_TRACE(records);
    SortRig rig;
    std::mt19937 random(test::testSeed());
    const std::string bytes = test::randomLines(random, records, 12);
    rig.addInput("in", bytes);
    std::vector<std::string> entries;
    for (const auto& r : test::crlfRecords(bytes, 1)) entries.push_back(r.entry(kKeyLength));
    EXPECT_EXIT(test::withConsoleOnStandardError([&] {
                  writeLine("");
                  rig.setup(kEntryLength, 2);
                  rig.runPass1(entries);
                  rig.runToEnd();
                  platform::exitProcess(0);
                }),
                ::testing::ExitedWithCode(0),
                "\nPass 1: Input and Sorting: First pass complete\\. *\n"
                "Pass 2: Output sorted data: Second pass complete\\. *\n$");
  }
}

// A run file that is not as this run wrote it is never merged: the run stops
// before it takes an entry from it, whatever the file now holds.
TEST(RunFileDeathTest, ARunFileChangedSinceItWasWrittenStopsTheRun) {
  const std::string damaged = "Runtime error 31: run file \\$SortKey\\.1 is damaged\n";
  const std::string refused = "Runtime error 5: file access denied while opening \\$SortKey\\.1\n";
  // Rewrites byte `at` of the first entry of run file 1 in place.
  auto patch = [](size_t at, char value) {
    return [at, value] {
      std::string bytes = test::readFile("$SortKey.1");
      bytes[at] = value;
      test::writeFile("$SortKey.1", bytes);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    int code;
    std::string message;
  } cases[] = {
      {"an entry of a file the run does not have", patch(kEntryLength - 7, char(200)), 31, damaged},
      {"an entry of file 0", patch(kEntryLength - 7, 0), 31, damaged},
      {"an entry past the end of its file", patch(kEntryLength - 6, char(0x7f)), 31, damaged},
      {"cut by an entry",
       [] { truncate("$SortKey.1", off_t(test::readFile("$SortKey.1").size() - kEntryLength)); },
       31, damaged},
      {"cut inside an entry", [] { truncate("$SortKey.1", 1); }, 31, damaged},
      {"two entries out of order",
       [] {
         std::string bytes = test::readFile("$SortKey.1");
         std::swap_ranges(bytes.begin(), bytes.begin() + kEntryLength,
                          bytes.begin() + kEntryLength);
         test::writeFile("$SortKey.1", bytes);
       },
       31, damaged},
      {"an entry equal to the one before it",
       [] {
         std::string bytes = test::readFile("$SortKey.1");
         std::copy_n(bytes.begin(), kEntryLength, bytes.begin() + kEntryLength);
         test::writeFile("$SortKey.1", bytes);
       },
       31, damaged},
      {"replaced by a copy",
       [] {
         test::writeFile("copy", test::readFile("$SortKey.1"));
         rename("copy", "$SortKey.1");
       },
       31, damaged},
      {"replaced by a link to a copy",
       [] {
         test::writeFile("copy", test::readFile("$SortKey.1"));
         unlink("$SortKey.1");
         symlink("copy", "$SortKey.1");
       },
       5, refused},
      {"replaced by a FIFO",
       [] {
         unlink("$SortKey.1");
         mkfifo("$SortKey.1", 0600);
       },
       5, refused},
      {"removed", [] { unlink("$SortKey.1"); }, 2,
       "Runtime error 2: file not found while opening \\$SortKey\\.1\n"},
  };
  std::mt19937 random(test::testSeed());
  const std::string bytes = test::randomLines(random, 300, 12);
  std::vector<std::string> entries;
  for (const auto& r : test::crlfRecords(bytes, 1)) entries.push_back(r.entry(kKeyLength));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made here, not in the child that the run ends: the parent's rig takes
    // its scratch directory away again.
    SortRig rig;
    EXPECT_RUN_ENDS(
        {
          rig.addInput("in", bytes);
          rig.setup(kEntryLength, 2);
          rig.runPass1(entries);
          if (rig.sort.runFileCount < 2) std::abort();
          c.change();
          rig.runToEnd();
        },
        c.code, c.message);
  }
}

// The merged run files are deleted on a thread of their own (where the sort
// has threads, as here), and stay listed for removal until the main thread
// takes the deletion back: a deletion that fails, the first of an
// intermediate merge's files or the last of the final merge's, stops the run
// as a deletion on the main thread did, and no run file stays behind.
TEST(RunFileDeathTest, AFailedDeletionOfAMergedRunFileStopsTheRun) {
  std::mt19937 random(test::testSeed());
  const std::string bytes = test::randomLines(random, 1200, 12);
  std::vector<std::string> entries;
  for (const auto& r : test::crlfRecords(bytes, 1)) entries.push_back(r.entry(kKeyLength));
  struct Case {
    const char* name;
    bool last;  // the final merge's last run file, else the first file merged
  };
  for (const Case c : {Case{"the first run file merged", false}, Case{"the last one", true}}) {
    SCOPED_TRACE(c.name);
    SortRig rig;
    // With two buffers each merge takes two run files, so the R files of
    // pass 1 make 2R - 2 in all, every one deleted once merged, the last
    // after the final merge (R is 4 or more here).
    EXPECT_RUN_ENDS(
        {
          rig.addInput("in", bytes);
          rig.setup(kEntryLength, 2);
          if (rig.sort.workers.threadLimit() < 1) rig.sort.workers.limitThreads(1);
          rig.runPass1(entries);
          if (rig.sort.runFileCount < 4) std::abort();
          const uint32_t deletions = 2 * rig.sort.runFileCount - 2;
          platform::clearFileFaults();
          platform::injectFileFault(platform::FileOperation::remove, c.last ? deletions : 1,
                                    platform::kAccessDenied);
          rig.runToEnd();
        },
        5,
        c.last ? "Runtime error 5: file access denied while deleting \\$SortKey\\.[0-9]+\n"
               : "Runtime error 5: file access denied while deleting \\$SortKey\\.1\n");
    EXPECT_TRUE(rig.runFiles().empty());
  }
}

}  // namespace
}  // namespace kestrel
