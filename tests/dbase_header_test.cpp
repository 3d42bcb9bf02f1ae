/*
 * Checks how a dBase table header turns field numbers in the sort key into byte positions and
 * widths, and which tables are refused. makeTable builds a header in memory, and TableRun writes
 * it to a scratch file, opens that as the single input and puts the field numbers where positions
 * will later stand. readDbaseHeader then rewrites the key segments and the record format in place,
 * so the tests compare the same objects before and after the call. Refusals end the process, so
 * they are tested by exit code in a death test. Copying the header comes after reading it, because
 * the copy takes the format that reading filled in.
 */
#include "input/dbase_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

using test::CurrentDirectory;
using test::ScratchDir;
using test::writeFile;

struct FieldSpec {
  char type;
  uint8_t length;
};

// A table header (version, lengths, one descriptor per field, 0x0D) followed
// by `recordBytes`. The record length is that the descriptors give: a length
// of 0 for a logical, date or memo field is its type's usual width.
std::string makeTable(const std::vector<FieldSpec>& fields, uint8_t version = 3,
                      const std::string& recordBytes = "") {
  // 32 bytes of table header, 32 for each descriptor and 1 for the closing 0x0D: two fields give
  // 32 + 64 + 1 = 97.
  uint16_t headerLength = static_cast<uint16_t>(32 + 32 * fields.size() + 1);
  // Starts at 1 for the byte that precedes the first field in a record, which is why the first
  // field stands at position 2.
  uint16_t recordLength = 1;
  for (const auto& f : fields) {
    // Other types have no usual width, so a length of 0 adds nothing to the record, as the cases
    // with a C, N or F field of width 0 need.
    const int usual = f.type == 'L' ? 1 : f.type == 'D' ? 8 : f.type == 'M' ? 10 : 0;
    recordLength += f.length == 0 ? usual : f.length;
  }
  std::string table(32, '\0');
  table[0] = static_cast<char>(version);
  // Both lengths are stored low byte first: 289 goes out as 0x21, 0x01.
  table[8] = static_cast<char>(headerLength & 0xFF);
  table[9] = static_cast<char>(headerLength >> 8);
  table[10] = static_cast<char>(recordLength & 0xFF);
  table[11] = static_cast<char>(recordLength >> 8);
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string d(32, '\0');
    d[0] = static_cast<char>('A' + i);
    d[11] = fields[i].type;
    d[16] = static_cast<char>(fields[i].length);
    table += d;
  }
  table += '\r';
  return table + recordBytes;
}

struct TableRun {
  // Declared first, so it is destroyed last, after the input file opened inside it.
  ScratchDir dir;
  InputSet inputs;
  WorkBuffers buffers;
  RecordFormat format;
  KeySegmentTable keys;
  std::vector<uint8_t> input = std::vector<uint8_t>(kWorkBufferSize);

  TableRun(const std::string& table, const std::vector<uint16_t>& keyFields) {
    writeFile(dir.file("t.dbf"), table);
    inputs.count = 1;
    inputs.names[0] = dir.file("t.dbf");
    EXPECT_TRUE(inputs.files[0].openExisting(inputs.names[0], platform::Access::readOnly).ok());
    // Points into this object's own vector, so input must not be resized while the buffers are in
    // use.
    buffers.inputBuffer = input.data();
    format.kind = RecordKind::dBase;
    keys.segmentCount = static_cast<uint8_t>(keyFields.size());
    // Before the header is read, a segment's position holds the field number, counted from 1, and
    // its length is 0; readDbaseHeader replaces both.
    for (size_t i = 0; i < keyFields.size(); ++i) keys.segments[i] = KeySegment{keyFields[i], 0};
  }
};

TEST(DbaseHeader, TranslatesFieldNumbersIntoPositionsAndWidths) {
  TableRun run(makeTable({{'C', 10}, {'N', 5}, {'D', 0}, {'L', 0}}), {1, 3, 4, 2});
  // Field 3 is made descending to show that the translation keeps a direction set earlier.
  run.keys.segments[1].ascending = false;
  readDbaseHeader(run.inputs, run.buffers, run.format, run.keys);
  EXPECT_EQ(run.format.headerLength, 32 + 4 * 32 + 1);
  EXPECT_EQ(run.format.recordLength, 1 + 10 + 5 + 8 + 1);
  struct Expected {
    uint16_t position, length;
    bool ascending, caseless;
  };
  // Listed in key order 1, 3, 4, 2, not in table order. C takes bytes 2 to 11, N 12 to 16, D 17 to
  // 24 and L byte 25; the logical field alone becomes caseless.
  const Expected expected[] = {
      {2, 10, true, false}, {17, 8, false, false}, {25, 1, true, true}, {12, 5, true, false}};
  for (int s = 0; s < 4; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(run.keys.segments[s].position, expected[s].position);
    EXPECT_EQ(run.keys.segments[s].length, expected[s].length);
    EXPECT_EQ(run.keys.segments[s].ascending, expected[s].ascending);
    EXPECT_EQ(run.keys.segments[s].caseless, expected[s].caseless);
  }
  // Reading leaves the file at the first record, where the header ends.
  EXPECT_EQ(run.inputs.files[0].position(), run.format.headerLength);
}

// Every field takes the bytes its descriptor gives: a float field as an N
// field, and a logical, date or memo field of another width than its usual
// one (FoxPro writes memo fields of 4 bytes) places the fields after it.
TEST(DbaseHeader, DescriptorLengthsPlaceEveryField) {
  struct Case {
    const char* name;
    std::vector<FieldSpec> fields;
    uint16_t keyField, position, length;
  };
  // The fields start at 2, 12, 16, 17, 25, 45, 50 and 52. Assuming the usual 10 bytes for the memo
  // field would shift those after it by 6.
  const std::vector<FieldSpec> table = {{'C', 10}, {'M', 4}, {'L', 0}, {'D', 8},
                                        {'F', 20}, {'N', 5}, {'L', 2}, {'C', 3}};
  const Case cases[] = {
      {"after a memo field of 4 bytes", table, 3, 16, 1},
      {"a date field", table, 4, 17, 8},
      {"a float field", table, 5, 25, 20},
      {"after a float field", table, 6, 45, 5},
      {"a logical field of 2 bytes", table, 7, 50, 2},
      {"after a logical field of 2 bytes", table, 8, 52, 3},
      {"a float field of width 0", {{'F', 0}, {'C', 2}}, 2, 2, 2},
      {"a memo field of 10 bytes", {{'M', 10}, {'F', 8}}, 2, 12, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableRun run(makeTable(c.fields), {c.keyField});
    readDbaseHeader(run.inputs, run.buffers, run.format, run.keys);
    EXPECT_EQ(run.keys.segments[0].position, c.position);
    EXPECT_EQ(run.keys.segments[0].length, c.length);
    EXPECT_EQ(run.keys.segments[0].caseless, c.fields[c.keyField - 1].type == 'L');
  }
}

TEST(DbaseHeader, VersionsWithLowBitsThreeOrFourAreAccepted) {
  // 131 is 0x83: the high bit is set, but the low four bits are still 3.
  for (uint8_t version : {3, 4, 131}) {
    TableRun run(makeTable({{'C', 4}}, version), {1});
    readDbaseHeader(run.inputs, run.buffers, run.format, run.keys);
    EXPECT_EQ(run.keys.segments[0].length, 4) << int{version};
  }
}

TEST(DbaseHeader, OtherFormatsKeepNoHeader) {
  TableRun run(makeTable({{'C', 4}}), {1});
  run.format.kind = RecordKind::terminated;
  // A stale value, to show that the call resets the length to 0 for another record kind.
  run.format.headerLength = 99;
  readDbaseHeader(run.inputs, run.buffers, run.format, run.keys);
  EXPECT_EQ(run.format.headerLength, 0);
}

struct RefusedTable {
  const char* name;
  std::string table;
  std::vector<uint16_t> keyFields;
};

// Overwrites just the two length fields, so that a table can contradict its own descriptors.
std::string withLengths(std::string table, uint16_t headerLength, uint16_t recordLength) {
  table[8] = static_cast<char>(headerLength & 0xFF);
  table[9] = static_cast<char>(headerLength >> 8);
  table[10] = static_cast<char>(recordLength & 0xFF);
  table[11] = static_cast<char>(recordLength >> 8);
  return table;
}

class DbaseHeaderRefused : public ::testing::TestWithParam<RefusedTable> {};

TEST_P(DbaseHeaderRefused, AbortsWithIllegalDbaseFile) {
  const RefusedTable& c = GetParam();
  // Built outside the death test: a table that can't be written or opened fails here and is not
  // mistaken for a refusal.
  TableRun run(c.table, c.keyFields);
  EXPECT_EXIT(readDbaseHeader(run.inputs, run.buffers, run.format, run.keys),
              ::testing::ExitedWithCode(24), "");
}

// Version 139 has low four bits 11, though its low three are 3, so it shows that four bits count.
// The truncated table ends at byte 70, inside the second descriptor, which spans 64 to 95. In
// KeyFieldBeyondTheRecord the third field covers bytes 10 to 12 of a record said to have 10. The
// five long fields make a key of 1275 bytes. The names become test names, so they must be unique
// and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Tables, DbaseHeaderRefused,
    ::testing::Values(
        RefusedTable{"VersionLowBitsEleven", makeTable({{'C', 4}}, 139), {1}},
        RefusedTable{"VersionLowBitsFive", makeTable({{'C', 4}}, 245), {1}},
        RefusedTable{"ShorterThanTableHeader", std::string(20, '\3'), {1}},
        RefusedTable{"TruncatedDescriptors", makeTable({{'C', 4}, {'C', 4}}).substr(0, 70), {1}},
        RefusedTable{"KeyFieldOfTypeI", makeTable({{'C', 4}, {'I', 4}}), {2}},
        RefusedTable{"TypeGBeforeKeyField", makeTable({{'G', 10}, {'C', 4}}), {2}},
        RefusedTable{"KeyFieldOfLowerCaseType", makeTable({{'c', 4}}), {1}},
        // The descriptors place the key field past the end of the record.
        RefusedTable{"KeyFieldBeyondTheRecord",
                     withLengths(makeTable({{'C', 4}, {'M', 4}, {'C', 3}}), 129, 10),
                     {3}},
        RefusedTable{"FieldZero", makeTable({{'C', 4}}), {0}},
        RefusedTable{"FieldPastLastDescriptor", makeTable({{'C', 4}}), {2}},
        RefusedTable{"HeaderLengthBelow32", withLengths(makeTable({{'C', 4}}), 16, 5), {1}},
        RefusedTable{"RecordLengthZero", withLengths(makeTable({{'C', 4}}), 65, 0), {1}},
        RefusedTable{"KeyLongerThanAnEntryHolds",
                     makeTable({{'C', 255}, {'C', 255}, {'C', 255}, {'C', 255}, {'C', 255}}),
                     {1, 2, 3, 4, 5}},
        RefusedTable{"KeyOfNoBytes", makeTable({{'C', 0}, {'N', 0}, {'C', 4}}), {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of TypeGBeforeKeyField: an unknown type matters when it is the key field or
// stands before it, since the key's position depends on the fields in front.
TEST(DbaseHeader, AFieldOfUnknownTypeAfterTheKeyFieldDoesNoHarm) {
  TableRun run(makeTable({{'C', 4}, {'I', 4}}), {1});
  readDbaseHeader(run.inputs, run.buffers, run.format, run.keys);
  EXPECT_EQ(run.keys.segments[0].position, 2);
}

TEST(DbaseHeader, TwoInputFilesAreTooMany) {
  TableRun run(makeTable({{'C', 4}}), {1});
  // Only the count changes; no second file is opened. Exit code 23 tells this refusal from the 24
  // of a bad table.
  run.inputs.count = 2;
  EXPECT_EXIT(readDbaseHeader(run.inputs, run.buffers, run.format, run.keys),
              ::testing::ExitedWithCode(23), "");
}

TEST(DbaseHeader, CopyWritesTheHeaderByteForByte) {
  // Two records of 8 bytes (1 + 4 + 3) and a closing 0x1A follow the 97-byte header, so a copy
  // that ran on past the header would show.
  std::string table = makeTable({{'C', 4}, {'N', 3}}, 3, std::string(" abcd123 wxyz999\x1a"));
  TableRun run(table, {1});
  readDbaseHeader(run.inputs, run.buffers, run.format, run.keys);
  platform::File out;
  ASSERT_TRUE(out.create(run.dir.file("out.dbf")).ok());
  copyDbaseHeader(run.inputs, run.buffers, run.format, out);
  // Closed before the file is read back, so that a failure to finish writing is caught here.
  ASSERT_TRUE(out.close().ok());
  EXPECT_EQ(test::readFile(run.dir.file("out.dbf")), table.substr(0, run.format.headerLength));
}

}  // namespace
}  // namespace kestrel
