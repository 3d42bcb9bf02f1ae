#include "sort/record_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

#include "abort_test_support.h"
#include "platform/file_faults.h"
#include "sort_test_support.h"

namespace kestrel {
namespace {

using test::makeEntry;
using test::SortRig;
using test::writeFile;

const uint8_t* bytesOf(const std::string& entry) {
  return reinterpret_cast<const uint8_t*>(entry.data());
}

uint64_t outputSize(SortRig& rig) {
  return rig.destination.outputFile.size().value;
}

// Numbered records (fixed-length, dBASE) fill a batch; scanned ones go out
// one by one.
TEST(BatchCapacity, TheSmallerOfRecordAndEntryRoom) {
  struct Case {
    RecordKind kind;
    uint16_t recordLength;
    uint16_t entryLength;
    uint32_t capacity;
  };
  const Case cases[] = {
      {RecordKind::fixedLength, 82, 87, 753}, {RecordKind::fixedLength, 10, 9, 6553},
      {RecordKind::terminated, 0, 107, 1},    {RecordKind::delimited, 0, 107, 1},
      {RecordKind::fixedLength, 1, 8, 8191},  {RecordKind::dBase, 1000, 8, 65},
  };
  for (const auto& c : cases) {
    RecordFormat format;
    format.kind = c.kind;
    format.recordLength = c.recordLength;
    EXPECT_EQ(batchCapacity(format, c.entryLength), c.capacity)
        << c.recordLength << " " << c.entryLength;
  }
}

TEST(WriteVariableRecord, WritesTheStoredBytesAndEndsEveryRecordWithItsTerminator) {
  struct Case {
    const char* name;
    std::string terminator;
    std::string file;
    uint32_t position;
    uint16_t length;
    std::string written;
  };
  const std::string lf = "\n";
  const std::string crlf = "\r\n";
  const std::string eight = "<<END>>!";
  const Case cases[] = {
      {"a record in the middle", crlf, std::string(300, 'x') + "0123456789\r\nrest\r\n", 300, 12,
       "0123456789\r\n"},
      {"last record without terminator", crlf, "x\r\nABCDEFGHIJ", 3, 12, "ABCDEFGHIJ\r\n"},
      {"last record before an end-of-file mark", crlf, "x\r\nABCDEFGHIJ\x1a", 3, 12,
       "ABCDEFGHIJ\r\n"},
      {"eight-byte terminator", eight, "xy", 0, 10, "xy" + eight},
      {"one-byte terminator, no end-of-file mark", lf, "a\nABC", 2, 4, "ABC\n"},
      // The mark stands where the terminator belongs; it must not end up
      // inside the output, joined to the record after it.
      {"one-byte terminator before an end-of-file mark", lf, "a\nABC\x1a", 2, 4, "ABC\n"},
  };
  // From a map of the input (the final merge's road) and by reads (where
  // the input cannot be mapped).
  for (const bool mapped : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mapped ? ", mapped" : ", read"));
      SortRig rig;
      rig.addInput("one", "unused");
      rig.addInput("two", c.file);
      rig.format.terminatorLength = uint8_t(c.terminator.size());
      std::copy(c.terminator.begin(), c.terminator.end(), rig.format.terminator.begin());
      const std::string entry = makeEntry("key", 2, c.position, c.length);
      rig.out.entryLength = uint16_t(entry.size());
      if (mapped) mapInputs(rig.out);
      ASSERT_EQ(rig.out.maps[1].isMapped(), mapped);
      // Bytes left over from an earlier record must not show.
      std::fill(rig.inputBuffer.begin(), rig.inputBuffer.end(), uint8_t('#'));
      emitRecord(rig.out, bytesOf(entry));
      ASSERT_TRUE(rig.destination.outputFile.close().ok());
      EXPECT_EQ(rig.output(), c.written);
    }
  }
}

// Fixed-length records: record n of a file holds its file and number.
std::string fixedRecords(int file, int count, size_t recordLength) {
  std::string bytes;
  for (int n = 1; n <= count; ++n) {
    std::string record = "f" + std::to_string(file) + "r" + std::to_string(n) + ":";
    record.resize(recordLength, char('a' + n % 26));
    bytes += record;
  }
  return bytes;
}

std::string fixedRecord(const std::string& file, uint32_t number, size_t recordLength,
                        size_t headerLength = 0) {
  return file.substr(headerLength + (number - 1) * recordLength, recordLength);
}

TEST(OutputBatch, ThousandRecordsAreWrittenInTwoBlocksInMergeOrder) {
  SortRig rig;
  constexpr size_t kRecordLength = 82;
  constexpr uint16_t kEntryLength = 87;
  const std::string file = fixedRecords(1, 1000, kRecordLength);
  rig.addInput("in", file);
  rig.useRecordLength(kRecordLength);
  rig.setup(kEntryLength, 2);
  ASSERT_EQ(rig.out.batch.batchCapacity, 753u);

  // The merge hands the records over in some key order; here a shuffle.
  std::vector<uint32_t> order(1000);
  std::iota(order.begin(), order.end(), 1u);
  std::shuffle(order.begin(), order.end(), std::mt19937(test::testSeed()));
  std::string expected;
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string entry = makeEntry(std::string(80, 'k'), 1, order[k], 0xBEEF);
    emitRecord(rig.out, bytesOf(entry));
    expected += fixedRecord(file, order[k], kRecordLength);
    if (k + 1 == 753) {
      EXPECT_EQ(rig.out.batch.batchCount, 0u);
      EXPECT_EQ(outputSize(rig), 61746u);
    }
  }
  EXPECT_EQ(rig.out.batch.batchCount, 247u);
  EXPECT_EQ(outputSize(rig), 61746u);
  flushBatch(rig.out);
  EXPECT_EQ(rig.out.batch.batchCount, 0u);
  EXPECT_EQ(outputSize(rig), 82000u);
  ASSERT_TRUE(rig.destination.outputFile.close().ok());
  EXPECT_TRUE(rig.output() == expected);
}

TEST(OutputBatch, InterleavedFilesKeepTheMergeOrder) {
  SortRig rig;
  constexpr size_t kRecordLength = 20;
  constexpr size_t kHeaderLength = 33;  // a dBASE table: records follow the header
  std::string files[2];
  for (int f = 0; f < 2; ++f) {
    files[f] = std::string(kHeaderLength, 'H') + fixedRecords(f + 1, 40, kRecordLength);
    rig.addInput("in" + std::to_string(f + 1), files[f]);
  }
  rig.useRecordLength(kRecordLength);
  rig.format.headerLength = kHeaderLength;
  rig.setup(10, 2);

  std::mt19937 random(test::testSeed());
  std::vector<std::pair<int, uint32_t>> order;
  for (int f = 2; f >= 1; --f) {
    for (uint32_t n = 1; n <= 40; ++n) order.emplace_back(f, n);
  }
  std::shuffle(order.begin(), order.end(), random);
  std::string expected;
  for (const auto& [file, number] : order) {
    const std::string entry = makeEntry("abc", uint8_t(file), number);
    emitRecord(rig.out, bytesOf(entry));
    expected += fixedRecord(files[file - 1], number, kRecordLength, kHeaderLength);
  }
  flushBatch(rig.out);
  // The records were fetched file by file, front to back: the batch's
  // entries now stand in that order.
  std::string area(reinterpret_cast<const char*>(rig.batchEntryArea.data()), order.size() * 10);
  std::vector<std::pair<int, uint32_t>> fetched;
  for (const auto& entry : test::splitEntries(area, 10)) {
    fetched.emplace_back(test::entryFile(entry), test::entryPosition(entry));
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(fetched, order);
  ASSERT_TRUE(rig.destination.outputFile.close().ok());
  EXPECT_TRUE(rig.output() == expected);
}

TEST(OutputBatch, AShortLastRecordIsPaddedWithZeros) {
  struct Case {
    const char* name;
    std::string tail;
    std::string written;
  };
  const Case cases[] = {
      {"ended by an end-of-file mark", "ABCDE\x1a", std::string("ABCDE\0\0\0\0\0", 10)},
      {"without end-of-file mark", "ABCDEF", std::string("ABCDEF\0\0\0\0", 10)},
      {"a single byte", "Q", std::string("Q\0\0\0\0\0\0\0\0\0", 10)},
  };
  for (const bool mapped : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mapped ? ", mapped" : ", read"));
      SortRig rig;
      rig.addInput("in", "0123456789" + c.tail);
      rig.useRecordLength(10);
      rig.setup(8, 2);
      if (mapped) mapInputs(rig.out);
      ASSERT_EQ(rig.out.maps[0].isMapped(), mapped);
      std::fill(rig.inputBuffer.begin(), rig.inputBuffer.end(), uint8_t('#'));
      for (uint32_t number : {2, 1}) {
        const std::string entry = makeEntry("k", 1, number);
        emitRecord(rig.out, bytesOf(entry));
      }
      flushBatch(rig.out);
      ASSERT_TRUE(rig.destination.outputFile.close().ok());
      EXPECT_EQ(rig.output(), c.written + "0123456789");
    }
  }
}

// A record that its input no longer holds as pass 1 found it (the file was
// cut, or grew, since) stops the run instead of being written as zeros or as
// other bytes.
TEST(RecordOutputDeathTest, ARecordOfAChangedInputStopsTheRun) {
  struct Case {
    const char* name;
    uint16_t recordLength;  // 0: CR LF records
    std::string before;     // the input as pass 1 found it
    std::string after;      // the input when the record is fetched
    std::string entry;
  };
  const Case cases[] = {
      {"terminated, cut short", 0, "pear\r\napple\r\n", "pear\r\nap", makeEntry("k", 1, 6, 7)},
      {"terminated, cut before the record", 0, "pear\r\napple\r\n", "pe", makeEntry("k", 1, 6, 7)},
      {"last terminated record, grown", 0, "pear\r\napple", "pear\r\napple\r\n",
       makeEntry("k", 1, 6, 7)},
      {"fixed-length, cut short", 4, "AAAABBBB", "AAAABB", makeEntry("k", 1, 2)},
      {"fixed-length, grown", 4, "AAAABB", "AAAABBBB", makeEntry("k", 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made here, not in the child that the run ends: the parent's rig takes
    // its scratch directory away again.
    SortRig rig;
    EXPECT_RUN_ENDS(
        {
          rig.useRecordLength(c.recordLength);
          rig.addInput("in", c.before);
          rig.setup(uint16_t(c.entry.size()), 2);
          writeFile("in", c.after);
          emitRecord(rig.out, bytesOf(c.entry));
          flushBatch(rig.out);
        },
        31, "Runtime error 31: input file in changed during the sort\n");
  }
}

// Lines of a few pages: a cut to the first line leaves whole pages of the
// map past the file's new end, where a fetch from the map meets SIGBUS.
std::string pagesOfLines() {
  std::mt19937 random(test::testSeed());
  return test::randomLines(random, 600, 40);
}

// Entries for every record of `bytes`: CR LF lines, or fixed-length records
// of `recordLength` bytes, keyed by their first 8 bytes.
std::vector<std::string> entriesFor(const std::string& bytes, uint16_t recordLength) {
  std::vector<std::string> entries;
  if (recordLength == 0) {
    for (const test::Record& r : test::crlfRecords(bytes, 1)) entries.push_back(r.entry(8));
    return entries;
  }
  for (uint32_t n = 1; n <= bytes.size() / recordLength; ++n) {
    std::string key = bytes.substr((n - 1) * recordLength, 8);
    entries.push_back(makeEntry(key, 1, n));
  }
  return entries;
}

// Makes `bytes` the rig's one input, "in", and runs pass 1 over an entry for
// each of its records.
void runPass1Over(SortRig& rig, const std::string& bytes, uint16_t recordLength) {
  rig.useRecordLength(recordLength);
  rig.addInput("in", bytes);
  const std::vector<std::string> entries = entriesFor(bytes, recordLength);
  rig.setup(uint16_t(entries[0].size()), 2);
  rig.runPass1(entries);
}

// An input cut by another program between pass 1 and pass 2: the fetches
// from its map meet pages that are gone, and the run stops there with 31 (no
// crash, and before the end of the run's own check of the inputs).
TEST(RecordOutputDeathTest, AnInputCutBetweenThePassesStopsTheFetchesFromItsMap) {
  const std::string lines = pagesOfLines();
  ASSERT_GT(lines.size(), 3u * 4096);
  for (const uint16_t recordLength : {0, 10}) {
    SCOPED_TRACE(recordLength == 0 ? "terminated" : "fixed-length");
    SortRig rig;  // the parent's, as above
    EXPECT_RUN_ENDS(
        {
          runPass1Over(rig, lines, recordLength);
          writeFile("in", lines.substr(0, 20));
          rig.progress->passFinished(1);
          runPass2(rig.sort, rig.out);
        },
        31, "Runtime error 31: input file in changed during the sort\n");
  }
}

class RefusedMapsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::refuseMapsForTesting(false); }
};

// Where the system maps no input, the records are read from the files, and
// the sort gives the same bytes.
TEST_F(RefusedMapsTest, TheRecordsAreReadInstead) {
  const std::string lines = pagesOfLines();
  for (const uint16_t recordLength : {0, 10}) {
    SCOPED_TRACE(recordLength == 0 ? "terminated" : "fixed-length");
    std::string outputs[2];
    for (const bool refused : {false, true}) {
      platform::refuseMapsForTesting(refused);
      SortRig rig;
      runPass1Over(rig, lines, recordLength);
      rig.runToEnd();
      outputs[refused] = rig.output();
    }
    EXPECT_TRUE(outputs[0] == outputs[1]);
    std::string expected =
        recordLength == 0 ? test::sortedLines(test::crlfRecords(lines, 1), 8) : "";
    if (recordLength > 0) {
      std::vector<std::string> records;
      for (size_t at = 0; at + recordLength <= lines.size(); at += recordLength) {
        records.push_back(lines.substr(at, recordLength));
      }
      std::stable_sort(records.begin(), records.end(),
                       [](const std::string& a, const std::string& b) {
                         return a.substr(0, 8) < b.substr(0, 8);
                       });
      for (const auto& r : records) expected += r;
    }
    EXPECT_TRUE(outputs[1] == expected);
  }
}

// An empty input is never mapped, but holds no record either: the records
// of the others are still copied in chunks, in a few large writes, not one
// write for each.
TEST(ChunkedOutput, AnEmptyInputLeavesTheRecordsCopiedInChunks) {
  const std::string lines = pagesOfLines();
  SortRig rig;
  if (rig.sort.workers.threadLimit() < 1) GTEST_SKIP() << "one processor: no other thread";
  rig.addInput("empty", "");
  rig.addInput("in", lines);
  std::vector<std::string> entries;
  const std::vector<test::Record> records = test::crlfRecords(lines, 2);
  for (const test::Record& r : records) entries.push_back(r.entry(8));
  rig.setup(uint16_t(entries[0].size()), 2);
  rig.runPass1(entries);
  const uint64_t writesBefore = platform::fileOperationCount(platform::FileOperation::write);
  rig.runToEnd();
  const uint64_t writes =
      platform::fileOperationCount(platform::FileOperation::write) - writesBefore;
  EXPECT_LT(writes, 10u) << "the records went out one by one";
  EXPECT_TRUE(rig.output() == test::sortedLines(records, 8));
}

// Lines enough for five chunks of the final merge (16,384 records each).
std::string chunksOfLines() {
  std::mt19937 random(test::testSeed());
  return test::randomLines(random, 5 * 16384 - 100, 10);
}

// The copy jobs write the chunks, the last of a chunk's jobs each time, and
// the chunks go out in merge order however the jobs finish; a write that
// fails on a job's thread stops the run on the main thread with the message
// and code of a failed write, whichever chunk it was: the first, one while
// two others are under way, the last.
TEST(ChunkedOutputDeathTest, TheJobsWriteTheChunksInOrderAndAFailedWriteStopsTheRun) {
  const std::string lines = chunksOfLines();
  const std::vector<test::Record> records = test::crlfRecords(lines, 1);
  std::vector<std::string> entries;
  for (const test::Record& r : records) entries.push_back(r.entry(8));
  {
    SortRig rig;
    if (rig.sort.workers.threadLimit() < 1) GTEST_SKIP() << "one processor: no other thread";
    rig.addInput("in", lines);
    rig.setup(uint16_t(entries[0].size()), 8);
    rig.runPass1(entries);
    const uint64_t writesBefore = platform::fileOperationCount(platform::FileOperation::write);
    rig.runToEnd();
    EXPECT_EQ(platform::fileOperationCount(platform::FileOperation::write) - writesBefore, 5u);
    EXPECT_TRUE(rig.output() == test::sortedLines(records, 8));
  }
  for (const uint64_t chunk : {1, 3, 5}) {
    for (const int error : {platform::kShortWrite, platform::kWriteFault}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", error " + std::to_string(error));
      const int code = error == platform::kShortWrite ? platform::kDiskFull : error;
      SortRig rig;  // the parent's: it takes the scratch directory away again
      EXPECT_RUN_ENDS(
          {
            rig.addInput("in", lines);
            rig.setup(uint16_t(entries[0].size()), 8);
            rig.runPass1(entries);
            const uint64_t writes = platform::fileOperationCount(platform::FileOperation::write);
            platform::injectFileFault(platform::FileOperation::write, writes + chunk, error);
            rig.runToEnd();
          },
          code, "Runtime error " + std::to_string(code) + ": .* while writing out\n");
    }
  }
}

// Writes `bytes` at `offset` of an existing file, leaving a hole before.
void writeAt(const std::string& name, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << name;
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  EXPECT_EQ(::close(fd), 0);
}

// With a 5-byte recordPosition, records are fetched from beyond 4 GiB (sparse
// files): a terminated record by its byte offset, fixed-length records by
// numbers beyond 32 bits, re-sorted in the batch by their wide trailers.
TEST(WideTrailer, RecordsBeyond32BitPositions) {
  constexpr uint64_t kFar = 5ull << 30;
  {
    SortRig rig;
    rig.addInput("lines", "NEAR\r\n");
    writeAt("lines", kFar, "FAR AWAY\r\n");
    rig.survey();
    rig.out.trailer = TrailerLayout{5};
    rig.out.entryLength = 9;
    for (const std::string& entry : {makeEntry("k", 1, kFar, 10, 5), makeEntry("k", 1, 0, 6, 5)}) {
      ASSERT_EQ(entry.size(), 9u);
      emitRecord(rig.out, bytesOf(entry));
    }
    ASSERT_TRUE(rig.destination.outputFile.close().ok());
    EXPECT_EQ(rig.output(), "FAR AWAY\r\nNEAR\r\n");
  }

  SortRig rig;
  constexpr size_t kRecordLength = 4;
  constexpr uint64_t kBeyond = (uint64_t{1} << 32) + 1;  // record numbers from here on
  rig.addInput("one", "ONE1");
  writeAt("one", (kBeyond - 1) * kRecordLength, "ONE2ONE3");
  rig.addInput("two", "TWO1");
  writeAt("two", (kBeyond - 1) * kRecordLength, "TWO2");
  rig.useRecordLength(kRecordLength);
  rig.sort.trailer = TrailerLayout{5};
  rig.setup(11, 2);
  ASSERT_EQ(rig.out.trailer.positionBytes, 5);
  const std::vector<std::pair<int, uint64_t>> mergeOrder{
      {1, kBeyond + 1}, {2, 1}, {1, 1}, {2, kBeyond}, {1, kBeyond}};
  for (const auto& [file, number] : mergeOrder) {
    emitRecord(rig.out, bytesOf(makeEntry("key", uint8_t(file), number, 0, 5)));
  }
  flushBatch(rig.out);
  ASSERT_TRUE(rig.destination.outputFile.close().ok());
  EXPECT_EQ(rig.output(), "ONE3TWO1ONE1TWO2ONE2");
  // Fetched file by file, front to back.
  std::vector<std::pair<int, uint64_t>> fetched;
  for (size_t k = 0; k < mergeOrder.size(); ++k) {
    const KeyTrailer t = readTrailer(rig.batchEntryArea.data() + k * 11, 11, rig.out.trailer);
    fetched.emplace_back(t.fileNumber, t.recordPosition);
  }
  std::vector<std::pair<int, uint64_t>> fileOrder = mergeOrder;
  std::sort(fileOrder.begin(), fileOrder.end());
  EXPECT_EQ(fetched, fileOrder);
}

}  // namespace
}  // namespace kestrel
