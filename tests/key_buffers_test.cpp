/*
 * Checks how a sort sizes the buffers for its key entries and what its first pass does as they
 * fill. The plan is tested from memory and budget figures alone. Setup is then tested through a
 * SortRig, with the largest free block forced or two buffers requested beforehand. The Pass1
 * fixture goes further: it adds an input, sets up two buffers and feeds the entries through pass
 * 1, so that a test can inspect buffers and run files before runToEnd finishes the sort.
 */
#include "sort/key_buffers.h"

#include <gtest/gtest.h>

#include "sort_test_support.h"

namespace kestrel {
namespace {

using test::Record;
using test::SortRig;

// Several rows step one byte across a threshold. With kReserve taken off, 2 * kUnit - 1 bytes give
// no buffers and 2 * kUnit give two. A block one byte short of the room for threads gives eight
// large buffers without them; one byte more gives two buffers with them, so concurrency outranks
// the number and size of buffers.
TEST(PlanKeyBuffers, TakesTheBudgetBesideRoomForTheRunFilesBuffersAndThreads) {
  constexpr size_t kUnit = 65536;
  constexpr size_t kReserve = 32768;
  constexpr size_t kRoom = kRunFileRoom;
  constexpr size_t kBoth = kRunFileRoom + kConcurrencyRoom;
  constexpr size_t kBudget = size_t{48} << 20;
  struct Case {
    size_t largestBlock;
    size_t budget;
    int count;
    size_t bufferBytes;
    bool concurrent;
  };
  // The budget is divided by kUnit and rounded down, so 3 * kUnit + 100 gives three buffers. A
  // budget of 0 still gives two, so a small budget alone does not stop a sort.
  const Case cases[] = {
      // Fewer than two buffers; two, with or without the room beside them.
      {kReserve + 2 * kUnit - 1, kBudget, 0, 0, false},
      {kReserve + 2 * kUnit, kBudget, 2, 65535, false},
      {kReserve + kRoom + 2 * kUnit - 1, kBudget, 2, 65535, false},
      // More buffers only beside the room for the run files' buffers; other
      // threads only beside their room too.
      {kReserve + kRoom + 3 * kUnit, kBudget, 3, 65535, false},
      {kReserve + kRoom + 8 * kUnit, kBudget, 8, 65535, false},
      {kReserve + kBoth + 2 * kUnit - 1, kBudget, 8, (kBoth + 2 * kUnit - 1 - kRoom) / 8, false},
      {kReserve + kBoth + 2 * kUnit, kBudget, 2, 65535, true},
      {kReserve + kBoth + 8 * kUnit, kBudget, 8, 65535, true},
      // Buffers beyond 65,535 bytes only where eight of them fit.
      {40000000, kBudget, 8, (40000000 - kReserve - kBoth) / 8, true},
      {size_t{1} << 30, kBudget, 8, kBudget / 8, true},
      // The budget bounds the buffers as the free memory does.
      {size_t{1} << 30, 128 * 1024, 2, 65535, true},
      {size_t{1} << 30, 3 * kUnit + 100, 3, 65535, true},
      {size_t{1} << 30, 0, 2, 65535, true},
      {size_t{1} << 30, 640 * 1024, 8, 80 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.largestBlock) + " " + std::to_string(c.budget));
    const KeyBufferPlan plan = planKeyBuffers(c.largestBlock, c.budget);
    EXPECT_EQ(plan.count, c.count);
    // A count of 0 means that the sort cannot run, so the other two members carry no promise then.
    if (c.count > 0) {
      EXPECT_EQ(plan.bufferBytes, c.bufferBytes);
      EXPECT_EQ(plan.concurrent, c.concurrent);
    }
  }
}

// The result 0 covers a null pointer, malformed text, a literal 0 and a size past the limit alike.
// The limit of 8 GiB is inclusive: 8G is accepted, and 8589934593, one byte more, is refused. The
// twenty-digit number does not fit 64 bits, so a parser that let it wrap could return a plausible
// size.
TEST(PlanKeyBuffers, MemorySizesAsTheEnvironmentGivesThem) {
  struct Case {
    const char* text;
    size_t bytes;
  };
  const Case cases[] = {
      {"1000000", 1000000},
      {"64K", 65536},
      {"64k", 65536},
      {"3M", 3 << 20},
      {"2g", size_t{2} << 30},
      {"8G", size_t{8} << 30},
      {"9G", 0},
      {"8589934593", 0},
      {"", 0},
      {"M", 0},
      {"-5M", 0},
      {" 5M", 0},
      {"5MB", 0},
      {"5 M", 0},
      {"0", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMemorySize(c.text), c.bytes);
  }
  EXPECT_EQ(parseMemorySize(nullptr), 0u);
}

TEST(SetupKeyBuffers, TakesTheBuffersThePlanGives) {
  for (int count : {2, 3, 8}) {
    SCOPED_TRACE(count);
    SortRig rig;
    rig.sort.entryLength = 107;
    platform::setLargestBlockForTesting(test::largestBlockFor(count));
    setupKeyBuffers(rig.sort, rig.out, *rig.progress);
    EXPECT_EQ(rig.sort.bufferCount, count);
    // 65,535 / 107 rounds down to 612: entries are counted whole, and the last 51 bytes stay
    // unused.
    EXPECT_EQ(rig.sort.entriesPerBuffer, 612u);
    EXPECT_EQ(rig.sort.fillingBuffer, 0);
    EXPECT_EQ(rig.sort.runFileCount, 0u);
  }
}

// The entry count is 65,535 divided by the entry length, rounded down. The batch capacity is 1
// without a record length. With one, the smaller of two limits wins: 82-byte records would fit 799
// times, so the 753 entries decide, while 10-byte records fit 6,553 times, fewer than the 7,281
// entries.
TEST(SetupKeyBuffers, EntriesPerBufferAndBatchCapacity) {
  struct Case {
    uint16_t entryLength;
    uint16_t recordLength;
    uint32_t entriesPerBuffer;
    uint32_t batchCapacity;
  };
  const Case cases[] = {
      {107, 0, 612, 1}, {8, 0, 8191, 1}, {17, 0, 3855, 1}, {87, 82, 753, 753}, {9, 10, 7281, 6553},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entryLength);
    SortRig rig;
    rig.useRecordLength(c.recordLength);
    rig.setup(c.entryLength, 2);
    EXPECT_EQ(rig.sort.entriesPerBuffer, c.entriesPerBuffer);
    EXPECT_EQ(rig.out.batch.batchCapacity, c.batchCapacity);
    EXPECT_EQ(rig.out.batch.batchCount, 0u);
    // Every buffer is usable to its last byte.
    rig.sort.keyBuffers[1][c.entriesPerBuffer * c.entryLength - 1] = 1;
  }
}

// The largest size, 163,839, is one byte less than the 32,768 held back plus two units of 65,536,
// so it pins the exact threshold. The exit happens in a child process, whose message must reach
// standard error to be matched.
TEST(SetupKeyBuffersDeathTest, FewerThanTwoBuffersIsInsufficientMemory) {
  for (size_t largestBlock : {163839, 150000, 30000}) {
    SCOPED_TRACE(largestBlock);
    SortRig rig;
    rig.sort.entryLength = 107;
    platform::setLargestBlockForTesting(largestBlock);
    EXPECT_EXIT(test::withConsoleOnStandardError(
                    [&] { setupKeyBuffers(rig.sort, rig.out, *rig.progress); }),
                ::testing::ExitedWithCode(10), "Insufficient memory\\.");
  }
}

// Pass 1 with a long key: 63 entries of 1,032 bytes fill a buffer, so two
// buffers hold 126 entries.
constexpr size_t kKeyLength = 1025;
// The 1,025 key bytes and the 7-byte trailer. 65,535 / 1,032 rounds down to the 63 entries below.
constexpr uint16_t kEntryLength = 1032;
constexpr uint32_t kPerBuffer = 63;
constexpr uint32_t kCapacity = 2 * kPerBuffer;

// Constructing it runs pass 1 over random lines, and the rig then stands between pass 1 and the
// rest of the sort. The records are kept to work out the expected results independently.
struct Pass1 {
  SortRig rig;
  std::vector<Record> records;

  explicit Pass1(int count) {
    // The count is mixed into the seed, so each size gets other data and a failure can be repeated
    // from the test seed.
    std::mt19937 random(test::testSeed() + uint32_t(count));
    std::string bytes = test::randomLines(random, count, 12);
    rig.addInput("in", bytes);
    records = test::crlfRecords(bytes, 1);
    rig.setup(kEntryLength, 2);
    std::vector<std::string> entries;
    for (const auto& r : records) entries.push_back(r.entry(kKeyLength));
    rig.runPass1(entries);
  }

  // The entries of records first .. first + count - 1 (from 0), sorted.
  std::string sortedEntries(size_t first, size_t count) const {
    std::vector<std::string> entries;
    for (size_t i = first; i < first + count; ++i) entries.push_back(records[i].entry(kKeyLength));
    // Strings compare as unsigned bytes, the order a memcmp of the entries gives, so bytes above
    // 127 sort last here too.
    std::sort(entries.begin(), entries.end());
    return test::joinEntries(entries);
  }
};

// A buffer is left when it fills, not when the next entry arrives: after 63 records buffer 1 is
// already being filled and holds 0 entries. 125 is the largest count that stays in memory, because
// entry 126 fills the last buffer and causes a spill.
TEST(Pass1, EverythingFitsInMemory) {
  struct Case {
    int records;
    int fillingBuffer;
    uint32_t lastCount;
  };
  // No record; one buffer; one record more than a buffer; one short of all.
  const Case cases[] = {{0, 0, 0}, {63, 1, 0}, {64, 1, 1}, {125, 1, 62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    Pass1 pass(c.records);
    EXPECT_EQ(pass.rig.sort.runFileCount, 0u);
    EXPECT_TRUE(pass.rig.runFiles().empty());
    EXPECT_EQ(pass.rig.sort.fillingBuffer, c.fillingBuffer);
    EXPECT_EQ(pass.rig.sort.entryCount[size_t(c.fillingBuffer)], c.lastCount);
    if (c.records >= 63) {
      // The full buffer was sorted when it filled.
      std::string first(reinterpret_cast<char*>(pass.rig.sort.keyBuffers[0]),
                        kPerBuffer * kEntryLength);
      // Comparing inside EXPECT_TRUE keeps 65,016 bytes of binary out of a failure message.
      EXPECT_TRUE(first == pass.sortedEntries(0, kPerBuffer));
    }
    pass.rig.runToEnd();
    EXPECT_EQ(pass.rig.output(), test::sortedLines(pass.records, kKeyLength));
    EXPECT_TRUE(pass.rig.runFiles().empty());
  }
}

TEST(Pass1, SpillsIntoRunFilesOfAllBuffers) {
  // Filling every buffer exactly leaves an empty last run file.
  for (int count : {126, 127, 3 * 126 + 5, 4 * 126}) {
    SCOPED_TRACE(count);
    Pass1 pass(count);
    // The last run file is written even if nothing is left for it: 126 records give 126 / 126 + 1
    // = 2 files, and 383 give 4, the last with 5 entries.
    const uint32_t runs = uint32_t(count) / kCapacity + 1;
    ASSERT_EQ(pass.rig.sort.runFileCount, runs);
    for (uint32_t n = 1; n <= runs; ++n) {
      SCOPED_TRACE(n);
      const size_t first = (n - 1) * kCapacity;
      // Zero for the last file when the count is a multiple of 126, so that file must then be
      // empty.
      const size_t held = std::min<size_t>(kCapacity, size_t(count) - first);
      EXPECT_TRUE(test::readFile(runFileName(n)) == pass.sortedEntries(first, held));
    }
    pass.rig.runToEnd();
    EXPECT_EQ(pass.rig.output(), test::sortedLines(pass.records, kKeyLength));
    EXPECT_TRUE(pass.rig.runFiles().empty());
  }
}

// 127 records are one more than the buffers hold, so pass 1 needs both run file 1 and run file 2,
// and a clash with either name is reached.
TEST(Pass1DeathTest, ARunFileNeverOverwritesAnInputOrTheOutput) {
  std::mt19937 random(test::testSeed());
  const std::string bytes = test::randomLines(random, 127, 12);
  {
    SortRig rig;
    rig.addInput("$SortKey.1", bytes);
    rig.setup(kEntryLength, 2);
    std::vector<std::string> entries;
    for (const auto& r : test::crlfRecords(bytes, 1)) entries.push_back(r.entry(kKeyLength));
    EXPECT_EXIT(test::withConsoleOnStandardError([&] { rig.runPass1(entries); }),
                ::testing::ExitedWithCode(5),
                "input file \\$SortKey\\.1 would be overwritten by a run file");
    // The child process works on the same disk, so this shows that the input was refused before a
    // byte of it was changed.
    EXPECT_EQ(test::readFile("$SortKey.1"), bytes);
  }
  {
    SortRig rig;
    rig.addInput("in", bytes);
    // The output must exist under the clashing name before pass 1 starts, or there would be
    // nothing to collide with.
    ASSERT_TRUE(rig.destination.outputFile.create("$SortKey.2").ok());
    rig.setup(kEntryLength, 2);
    std::vector<std::string> entries;
    for (const auto& r : test::crlfRecords(bytes, 1)) entries.push_back(r.entry(kKeyLength));
    // Run file 1 is written; run file 2 would be the output.
    EXPECT_EXIT(test::withConsoleOnStandardError([&] { rig.runPass1(entries); }),
                ::testing::ExitedWithCode(5),
                "output file \\$SortKey\\.2 would be overwritten by a run file");
  }
}

}  // namespace
}  // namespace kestrel
