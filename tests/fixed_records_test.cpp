/*
 * Checks how fixed-length records are counted, how key bytes are read from them, and how a record
 * length is found from a file's first line ending. The count is tested first as arithmetic on a
 * size and a last byte, then on real files in a scratch directory. Segments and whole keys are
 * read from such files by record number and position, both counted from one. The scan for a record
 * length has its own fixture with an input set and a work buffer, and it must leave the input at
 * its start.
 */
#include "input/fixed_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "abort_test_support.h"
#include "keys/key_builder.h"
#include "test_support.h"

namespace kestrel {
namespace {

RecordFormat fixedFormat(uint16_t recordLength, uint16_t headerLength = 0) {
  RecordFormat format;
  format.kind = RecordKind::fixedLength;
  format.recordLength = recordLength;
  format.headerLength = headerLength;
  return format;
}

// Every record whose first byte lies in the file counts, a partial last one
// included; a final 26 is the end-of-file mark, and no record, only where it
// would be a record's first and only byte.
TEST(FixedRecordsTest, RecordCountFromTheFileSizeAndLastByte) {
  struct Case {
    uint16_t recordLength;
    uint16_t headerLength;
    uint64_t fileSize;
    uint64_t endingIn26;       // records when the last byte is 26
    uint64_t endingOtherwise;  // records for any other last byte
  };
  // With records of 10, byte 21 is the first byte of a third record, so a 26 there leaves 2
  // records and any other byte makes 3. At 22 bytes the last byte is the second of its record, so
  // its value no longer matters.
  const std::vector<Case> cases{
      {10, 0, 20, 2, 2},
      {10, 0, 21, 2, 3},
      {10, 0, 22, 3, 3},
      {10, 0, 29, 3, 3},
      {10, 0, 0, 0, 0},
      {10, 0, 1, 0, 1},
      {10, 0, 2, 1, 1},
      {2, 0, 9, 4, 5},
      // Records of one byte: every last byte is a record's first.
      {1, 0, 3, 2, 3},
      {1, 0, 1, 0, 1},
      {1, 0, 0, 0, 0},
      {65535, 0, 65535, 1, 1},
      {65535, 0, 65536, 1, 2},
      // A table's header is skipped; its end-of-file byte is no record.
      {10, 65, 65, 0, 0},
      {10, 65, 66, 0, 1},
      {10, 65, 95, 3, 3},
      {10, 65, 96, 3, 4},
      {10, 65, 97, 4, 4},
      // Files shorter than their header have none: no wrap-around.
      {10, 1000, 0, 0, 0},
      {10, 1000, 999, 0, 0},
      {65535, 65535, 3, 0, 0},
      // Sizes past 4 GiB count exactly.
      {100, 0, 10'000'000'000, 100'000'000, 100'000'000},
      {100, 0, 10'000'000'001, 100'000'000, 100'000'001},
      {7, 0, 7ull << 40, 1ull << 40, 1ull << 40},
      {1, 0, 1ull << 40, (1ull << 40) - 1, 1ull << 40},
  };
  for (const Case& c : cases) {
    const RecordFormat format = fixedFormat(c.recordLength, c.headerLength);
    for (const auto& [lastByte, records] :
         {std::pair<uint8_t, uint64_t>{26, c.endingIn26}, {'x', c.endingOtherwise}}) {
      SCOPED_TRACE(std::to_string(c.recordLength) + "/" + std::to_string(c.headerLength) + "/" +
                   std::to_string(c.fileSize) + ", last byte " + std::to_string(lastByte));
      EXPECT_EQ(fixedRecordCount(c.fileSize, lastByte, format), records);
    }
  }
}

class FixedFileTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because ASSERT_TRUE returns without a value and would not compile in a
  // function that returns one. Each call rewrites the same file name, so a caller that opens again
  // closes the file first.
  platform::File& open(const std::string& bytes) {
    test::writeFile(dir_.file("records"), bytes);
    EXPECT_TRUE(file_.openExisting(dir_.file("records"), platform::Access::readWrite).ok());
    return file_;
  }
  std::string segmentOf(const RecordFormat& format, uint64_t record, uint16_t position,
                        uint16_t length) {
    // Filled with question marks, so that a byte the read leaves untouched cannot pass for the
    // zeros expected past the end of the file.
    std::string place(length, '?');
    readFixedSegment(file_, format, record, KeySegment{position, length, true, false, false},
                     reinterpret_cast<uint8_t*>(place.data()));
    return place;
  }

  test::ScratchDir dir_;
  platform::File file_;
};

// The count of an open file reads its last byte where that byte decides.
TEST_F(FixedFileTest, RecordCountOfAnOpenFile) {
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t recordLength;
    uint16_t headerLength;
    uint64_t records;
  };
  const std::string z = "\x1a";
  // In the partial record case the file has 10 bytes and records start at offsets 0, 4 and 8. The
  // 26 at offset 9 is the third record's second byte, so that record still counts.
  const Case cases[] = {
      {"one-byte records", "cba", 1, 0, 3},
      {"one-byte records, final mark", "cba" + z, 1, 0, 3},
      {"one-byte records, only the mark", z, 1, 0, 0},
      {"a single byte after the last record", "ddccbbaaZ", 2, 0, 5},
      {"a mark after the last record", "ddccbbaa" + z, 2, 0, 4},
      {"a 26 that ends a partial record", "ddccbbaa1" + z, 4, 0, 3},
      {"a 26 that ends a whole record", "dd" + z, 3, 0, 1},
      {"table, final mark", "HHH" + std::string("aabb") + z, 2, 3, 2},
      {"table, a single byte after the last record", "HHHaabbc", 2, 3, 3},
      {"empty", "", 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::File& file = open(c.bytes);
    EXPECT_EQ(fixedRecordCount(file, fixedFormat(c.recordLength, c.headerLength)), c.records);
    ASSERT_TRUE(file.close().ok());
  }
}

TEST_F(FixedFileTest, SegmentsAreReadWhereTheyLie) {
  open("0123456789abcdefghijABCDE");  // 25 bytes, records of 10
  const RecordFormat format = fixedFormat(10);
  // Record 3 starts at offset 20, so position 4 is offset 23: two bytes remain and three zeros
  // fill the rest. The explicit length keeps the zeros in the expected string.
  EXPECT_EQ(segmentOf(format, 3, 4, 5), std::string("DE\0\0\0", 5));
  EXPECT_EQ(segmentOf(format, 1, 4, 5), "34567");
  // A segment past its record takes the next record's first bytes.
  EXPECT_EQ(segmentOf(format, 1, 8, 5), "789ab");
  EXPECT_EQ(segmentOf(format, 2, 1, 10), "abcdefghij");
  // Record 4 would start at offset 30, past the 25 bytes, so the whole segment is zeros.
  EXPECT_EQ(segmentOf(format, 4, 1, 3), std::string(3, '\0'));
  EXPECT_EQ(segmentOf(format, 3000, 2, 3), std::string(3, '\0'));

  // After a header: record 1 begins at the header's end.
  const RecordFormat table = fixedFormat(5, 7);
  EXPECT_EQ(segmentOf(table, 1, 1, 5), "789ab");
  // Offset 7 + 3 * 5 + 1 = 23, again the last two bytes.
  EXPECT_EQ(segmentOf(table, 4, 2, 5), std::string("DE\0\0\0", 5));
  EXPECT_EQ(segmentOf(table, 3, 1, 5), "hijAB");
}

// The default key is longer than these records, so an entry runs on into the next record, and
// after the last record it is filled with zeros.
TEST_F(FixedFileTest, DefaultKeyOverShortRecords) {
  std::string bytes;
  for (char c : std::string("xyz")) bytes += std::string(50, c);
  platform::File& file = open(bytes);
  const RecordFormat format = fixedFormat(50);
  const KeySegmentTable keys;  // position 1, length 100
  std::string entry(100, '?');
  auto* place = reinterpret_cast<uint8_t*>(entry.data());
  buildFixedKey(file, 1, format, keys, place);
  EXPECT_EQ(entry, std::string(50, 'x') + std::string(50, 'y'));
  buildFixedKey(file, 3, format, keys, place);
  EXPECT_EQ(entry, std::string(50, 'z') + std::string(50, '\0'));

  KeySegmentTable switched;
  switched.segmentCount = 2;
  // For record 2 this covers offsets 98 to 100, the bytes y, y, z. They come out in reverse order
  // with every bit inverted.
  switched.segments[0] = {49, 3, false, true, false};
  // Differs from the plain segments of segmentOf only in the last flag, which turns the two y
  // bytes into capitals. Its bytes follow the first segment's directly, giving a key of 3 + 2
  // bytes.
  switched.segments[1] = {2, 2, true, false, true};
  std::string key(5, '?');
  buildFixedKey(file, 2, format, switched, reinterpret_cast<uint8_t*>(key.data()));
  EXPECT_EQ(key, (std::string{char(~'z'), char(~'y'), char(~'y'), 'Y', 'Y'}));
}

// Offsets beyond 4 GiB are reached exactly (a sparse file).
TEST_F(FixedFileTest, OffsetsPastFourGibibytes) {
  const std::string path = dir_.file("records");
  test::writeFile(path, "");
  const uint64_t recordLength = 60000;
  const uint64_t record = (5ull << 30) / recordLength;  // lies past 5 GiB
  // Record 89478 starts at 89477 * 60000 = 5,368,620,000, which does not fit in 32 bits; the
  // 64-bit operands keep the product exact.
  const uint64_t offset = (record - 1) * recordLength;
  std::error_code failed;
  std::filesystem::resize_file(path, offset + 20, failed);
  if (failed) GTEST_SKIP() << "no sparse file: " << failed.message();
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
    std::fputs("far away", f);
    // Closing flushes the text to the file before file_ opens and reads it.
    std::fclose(f);
  }
  ASSERT_TRUE(file_.openExisting(path, platform::Access::readWrite).ok());
  const RecordFormat format = fixedFormat(static_cast<uint16_t>(recordLength));
  EXPECT_EQ(fixedRecordCount(offset + 20, 0, format), record);
  EXPECT_EQ(fixedRecordCount(file_, format), record);
  // Position 5 skips "far" and the space. The two zeros are in the file itself, from its extension
  // to 20 bytes past the offset.
  EXPECT_EQ(segmentOf(format, record, 5, 6), std::string("away\0\0", 6));
}

// The FIXED scan reads input file 1.
class FixedRecordLength : public ::testing::Test {
 protected:
  std::optional<uint16_t> scan(const std::string& contents) {
    std::string name = scratch.file("in.dat");
    test::writeFile(name, contents);
    EXPECT_TRUE(inputs.file(1).openExisting(name, platform::Access::readOnly).ok());
    inputs.count = 1;
    RecordFormat format;
    format.kind = RecordKind::fixedLength;
    format.recordLengthFromFile = true;
    findFixedRecordLength(inputs, buffers, format);
    return format.recordLength;
  }

  test::ScratchDir scratch;
  InputSet inputs;
  // Must stay declared before buffers, whose initializer takes this vector's data pointer; members
  // are initialized in declaration order.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kWorkBufferSize);
  WorkBuffers buffers{buffer.data(), nullptr};
};

// The length counts the line feed itself. In "A\nB\rC\r\n" neither the lone line feed nor the lone
// carriage return ends the record, so the answer is 7. The longest length accepted here is 65534.
TEST_F(FixedRecordLength, IsThePositionOfTheFirstLineFeedAfterACarriageReturn) {
  struct Case {
    std::string contents;
    uint16_t length;
  } cases[] = {
      {"ABC\r\nDEF\r\n", 5},
      {"\r\n", 2},
      {"A\r\r\nB", 4},
      {"A\nB\rC\r\n", 7},
      {std::string(126, 'x') + "\r\n", 128},
      {std::string(127, 'x') + "\r\n", 129},  // the pair spans two blocks
      {std::string(65532, 'x') + "\r\n", 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(scan(c.contents), c.length);
    // The file is read again from its start.
    char first = 0;
    // The scan has read ahead to find the pair, so both the reported position and the next byte
    // read are checked.
    EXPECT_EQ(inputs.file(1).position(), 0u);
    EXPECT_EQ(inputs.file(1).read(&first, 1).value, 1u);
    EXPECT_EQ(first, c.contents[0]);
    ASSERT_TRUE(inputs.file(1).close().ok());
  }
}

// The first four inputs hold no carriage return directly followed by a line feed, one of them
// having the two reversed; the last two hold the pair too far in.
TEST_F(FixedRecordLength, WithoutAShortEnoughFirstRecordIsTooLong) {
  const std::string cases[] = {
      "",
      "ABC",
      "ABC\r",
      "AB\n\rCD",
      std::string(65533, 'x') + "\r\n",  // the LF would stand at 65535
      std::string(70000, 'x') + "\r\n",
  };
  for (const std::string& contents : cases) {
    SCOPED_TRACE(contents.size());
    EXPECT_RUN_ENDS(scan(contents), 41,
                    "Kestrel aborting\\.\\.\\.\nRecord length is too long\\.\n");
  }
}

}  // namespace
}  // namespace kestrel
