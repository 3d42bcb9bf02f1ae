#include "input/record_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "platform/console.h"
#include "test_support.h"

namespace kestrel {
namespace {

using FieldList = std::vector<std::pair<uint32_t, uint32_t>>;  // (start, length)

RecordFormat delimitedFormat(uint8_t delimiter = ',', uint8_t quote = '"') {
  RecordFormat format;
  format.kind = RecordKind::delimited;
  format.delimiter = delimiter;
  format.quote = quote;
  return format;
}

FieldTable tableFor(uint32_t capacity) {
  FieldTable table;
  table.fields.resize(capacity);
  return table;
}

FieldList fieldsOf(const FieldTable& table) {
  FieldList list;
  for (uint32_t i = 0; i < table.fieldCount; ++i) {
    list.emplace_back(table.fields[i].fieldStart, table.fields[i].fieldLength);
  }
  return list;
}

FieldList split(const std::string& data, const RecordFormat& format, uint32_t capacity = 257) {
  FieldTable table = tableFor(capacity);
  table.fieldCount = 99;
  splitFields(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
              format, table);
  return fieldsOf(table);
}

TEST(SplitFieldsTest, Table) {
  struct Case {
    const char* name;
    std::string data;
    FieldList fields;
  };
  const std::vector<Case> cases{
      {"empty record: one empty field", "", {{1, 0}}},
      {"plain fields", "a,bcd,e", {{1, 1}, {3, 3}, {7, 1}}},
      {"quoted field with a comma", "\"Smith, J\",42", {{2, 8}, {12, 2}}},
      {"doubled quotes toggle twice", "\"a\"\"b\",", {{5, 1}, {8, 0}}},
      {"quote in mid-field", "ab\"cd\"ef,", {{4, 4}, {10, 0}}},
      {"two delimiters in a row", "a,,b", {{1, 1}, {3, 0}, {4, 1}}},
      {"trailing delimiter", "a,b,", {{1, 1}, {3, 1}, {5, 0}}},
      {"open quote swallows the rest", "a,\"b,c", {{1, 1}}},
      {"empty quotes", "\"\",x", {{2, 0}, {4, 1}}},
      {"closing quote at the end", "x,\"yz\"", {{1, 1}, {4, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.data, delimitedFormat()), c.fields) << c.name;
  }
}

// The classic reading tells of a record whose last field opened a quote
// that no quote closed: the first part of a quoted field cut by a line
// break. The part after the break, whose quote stands inside its field, is
// not one; neither is any record of the quoted form. The field table's
// size does not change the answer.
TEST(SplitFieldsTest, AQuoteLeftOpenAtTheEnd) {
  struct Case {
    const char* data;
    bool open;
  };
  const Case cases[] = {
      {"3,\"win", true}, {"line\",4", false},  {"a,\"b\"", false}, {"\"say \"\"hi\"\"", true},
      {"\"a\"\"", true}, {"a,b\"c", false},    {"\"a,b", true},    {"\"a\",\"b,c", true},
      {"", false},       {"a,\"b\",\"", true},
  };
  for (const Case& c : cases) {
    for (uint32_t capacity : {0u, 1u, 257u}) {
      FieldTable table = tableFor(capacity);
      const std::string data = c.data;
      const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
      const auto length = static_cast<uint32_t>(data.size());
      EXPECT_EQ(splitFields(bytes, length, delimitedFormat(), table), c.open)
          << data << " in " << capacity << " fields";
      RecordFormat quoted = delimitedFormat();
      quoted.rfcQuotes = true;
      EXPECT_FALSE(splitFields(bytes, length, quoted, table)) << data;
    }
  }
}

RecordFormat quotedForm(uint8_t delimiter = ',', uint8_t quote = '"') {
  RecordFormat format = delimitedFormat(delimiter, quote);
  format.rfcQuotes = true;
  return format;
}

// The values of the fields of the quoted form, as a reader sees them.
std::vector<std::string> valuesOf(const std::string& data, const FieldTable& table,
                                  const RecordFormat& format) {
  std::vector<std::string> values;
  for (uint32_t i = 0; i < table.fieldCount; ++i) {
    const FieldTable::Field& field = table.fields[i];
    EXPECT_LE(field.fieldStart - 1 + field.fieldLength, data.size());
    const char* raw = data.data() + field.fieldStart - 1;
    if (!field.quoted) {
      values.emplace_back(raw, field.fieldLength);
      continue;
    }
    std::string value(field.fieldLength, '\0');
    const uint32_t n =
        copyQuotedValue(reinterpret_cast<const uint8_t*>(raw), field.fieldLength, format.quote,
                        reinterpret_cast<uint8_t*>(value.data()), field.fieldLength);
    value.resize(n);
    values.push_back(value);
  }
  return values;
}

std::vector<std::string> quotedValues(const std::string& data, const RecordFormat& format) {
  FieldTable table = tableFor(257);
  splitFields(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
              format, table);
  return valuesOf(data, table, format);
}

// The quoted form reads each field as Python's csv module does (checked
// against it): a quote opens quotes only as a field's first byte, a doubled
// quote inside them is one quote, and bytes after the closing quote belong
// to the value.
TEST(SplitFieldsTest, QuotedFormValues) {
  using Values = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string data;
    Values values;
  };
  const std::vector<Case> cases{
      {"doubled quotes at start, middle and end", R"("""x",a""b,"c""","d""e")",
       Values{"\"x", "a\"\"b", "c\"", "d\"e"}},
      {"doubled quotes only", R"("""""",x)", Values{"\"\"", "x"}},
      {"empty quoted field", R"("",z)", Values{"", "z"}},
      {"a delimiter and a line break inside quotes", "\"a,b\r\nc\",d", Values{"a,b\r\nc", "d"}},
      {"a quote in mid-field is a byte", R"(a"b",c)", Values{"a\"b\"", "c"}},
      {"a blank before the quote: no quoted field", R"( "a",b)", Values{" \"a\"", "b"}},
      {"bytes after the closing quote", R"("ab"cd,x)", Values{"abcd", "x"}},
      {"after them a quote is a byte", R"("ab"cd"ef,g)", Values{"abcd\"ef", "g"}},
      {"a doubled quote after the closing quote stays", R"("a"b""c,d)", Values{"ab\"\"c", "d"}},
      {"a quote open at the end", R"(x,"ab""c)", Values{"x", "ab\"c"}},
      {"a lone quote at the end", "x,\"", Values{"x", ""}},
      {"a closing quote at the end", R"(x,"yz")", Values{"x", "yz"}},
      {"a doubled quote just before the end", R"("ab"")", Values{"ab\""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quotedValues(c.data, quotedForm()), c.values) << c.name;
  }
  // A field whose value is one run of its bytes keeps that run, so the key
  // builder copies it as it does any field.
  FieldTable table = tableFor(4);
  const std::string data = R"("a,b",c,"d""e")";
  splitFields(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
              quotedForm(), table);
  EXPECT_EQ(fieldsOf(table), (FieldList{{2, 3}, {7, 1}, {9, 6}}));
  EXPECT_FALSE(table.fields[0].quoted);
  EXPECT_TRUE(table.fields[2].quoted);
  // Another delimiter and quote; a quote equal to the delimiter is a quote
  // at a field's start and inside quotes.
  EXPECT_EQ(quotedValues("'a;''b';c'd", quotedForm(';', '\'')), (Values{"a;'b", "c'd"}));
  EXPECT_EQ(quotedValues("a|b||c", quotedForm('|', '|')), (Values{"a", "b", "c"}));
}

TEST(SplitFieldsTest, QuotedValueCopiesKeepToTheirRoom) {
  const std::string raw = R"("a""b"cd)";  // a"bcd
  for (uint32_t capacity : {0u, 1u, 2u, 3u, 5u, 9u}) {
    std::string out(10, '#');
    const uint32_t n =
        copyQuotedValue(reinterpret_cast<const uint8_t*>(raw.data()), uint32_t(raw.size()), '"',
                        reinterpret_cast<uint8_t*>(out.data()), capacity);
    EXPECT_EQ(out.substr(0, n), std::string("a\"bcd").substr(0, capacity));
    EXPECT_EQ(out.substr(n), std::string(10 - n, '#')) << capacity;
  }
}

TEST(SplitFieldsTest, CustomDelimiterAndQuote) {
  EXPECT_EQ(split("'a;b';c", delimitedFormat(';', '\'')), (FieldList{{2, 3}, {7, 1}}));
  // A quote byte is a quote even when it equals the delimiter.
  EXPECT_EQ(split("a|b|c", delimitedFormat('|', '|')), (FieldList{{3, 2}}));
  EXPECT_EQ(split("a|b", delimitedFormat('|', '|')), FieldList{});
}

TEST(SplitFieldsTest, ExactLengthsAndCounts) {
  // A field longer than 255 bytes keeps its length.
  const std::string longField(70000, 'x');
  EXPECT_EQ(split("a," + longField + ",b", delimitedFormat()),
            (FieldList{{1, 1}, {3, 70000}, {70004, 1}}));

  // 300 fields: the table sized for field 300 holds all of them.
  std::string many;
  for (int i = 1; i <= 300; ++i) many += (i > 1 ? "," : "") + std::to_string(i % 10);
  const FieldList all = split(many, delimitedFormat(), 300);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all[299], (std::pair<uint32_t, uint32_t>{599, 1}));

  // A smaller table keeps the fields it has room for, never wraps.
  EXPECT_EQ(split(many, delimitedFormat(), 2), (FieldList{{1, 1}, {3, 1}}));
  EXPECT_EQ(split("a,b", delimitedFormat(), 3), (FieldList{{1, 1}, {3, 1}}));
  EXPECT_EQ(split("a,b", delimitedFormat(), 0), FieldList{});
}

TEST(SplitFieldsTest, TableSizedForTheHighestFieldNamed) {
  KeySegmentTable keys;
  keys.segmentCount = 3;
  keys.segments[0] = {4, 5, true, false, false};
  keys.segments[1] = {300, 12, true, false, false};
  keys.segments[2] = {2, 1, true, false, false};
  keys.segments[3] = {900, 1, true, false, false};  // not in use
  FieldTable table;
  prepareFieldTable(keys, table);
  EXPECT_EQ(table.fields.size(), 300u);
  EXPECT_EQ(table.fieldCount, 0u);
}

// Scans a file's bytes with nextRecord.
class ScannerTest : public ::testing::Test {
 protected:
  struct Record {
    Record(uint64_t offset, uint32_t length, std::string data, FieldList fields = {})
        : offset(offset), length(length), data(std::move(data)), fields(std::move(fields)) {}
    uint64_t offset;
    uint32_t length;  // currentRecordLength
    std::string data;
    FieldList fields;
    bool operator==(const Record&) const = default;
  };

  ScannerTest() : bufferBytes_(kWorkBufferSize) { buffers_.inputBuffer = bufferBytes_.data(); }

  std::vector<Record> scan(const std::string& bytes, const RecordFormat& format) {
    const std::string path = dir_.file("input.txt");
    test::writeFile(path, bytes);
    platform::File file;
    EXPECT_TRUE(file.openExisting(path, platform::Access::readWrite).ok());
    FieldTable table = tableFor(splitsFields(format.kind) ? 257 : 0);
    ScanState state;
    std::vector<Record> records;
    uint64_t offset = 0;
    while (
        nextRecord(file, format, buffers_, state, splitsFields(format.kind) ? &table : nullptr)) {
      EXPECT_EQ(state.dataLength + format.terminatorLength, state.currentRecordLength);
      records.push_back({offset, state.currentRecordLength,
                         std::string(reinterpret_cast<const char*>(state.record), state.dataLength),
                         splitsFields(format.kind) ? fieldsOf(table) : FieldList{}});
      offset += state.currentRecordLength;
    }
    // One more call still finds the end.
    EXPECT_FALSE(nextRecord(file, format, buffers_, state, nullptr));
    return records;
  }

  static RecordFormat terminatedBy(const std::string& terminator) {
    RecordFormat format;
    format.terminatorLength = static_cast<uint8_t>(terminator.size());
    for (size_t i = 0; i < terminator.size(); ++i) format.terminator[i] = terminator[i];
    return format;
  }

  test::ScratchDir dir_;
  std::vector<uint8_t> bufferBytes_;
  WorkBuffers buffers_;
};

TEST_F(ScannerTest, TerminatedRecords) {
  struct Case {
    const char* name;
    std::string terminator;
    std::string bytes;
    std::vector<Record> records;
  };
  const std::string z = "\x1A";
  const std::vector<Case> cases{
      {"two lines", "\r\n", "A\r\nB\r\n", {{0, 3, "A"}, {3, 3, "B"}}},
      {"last line without terminator", "\r\n", "A\r\nB", {{0, 3, "A"}, {3, 3, "B"}}},
      {"Ctrl-Z in place of the last terminator", "\r\n", "A\r\nB" + z, {{0, 3, "A"}, {3, 3, "B"}}},
      {"Ctrl-Z after the last line", "\r\n", "A\r\n" + z, {{0, 3, "A"}}},
      {"empty file", "\r\n", "", {}},
      {"only a Ctrl-Z", "\r\n", z, {}},
      {"Ctrl-Z that is not the last byte",
       "\r\n",
       z + "\r\n" + z + "x",
       {{0, 3, z}, {3, 4, z + "x"}}},
      {"lone CR is data", "\r\n", "A\rB\r\n", {{0, 5, "A\rB"}}},
      {"CR CR LF ends at its LF", "\r\n", "A\r\r\nB\r\n", {{0, 4, "A\r"}, {4, 3, "B"}}},
      {"empty lines", "\r\n", "\r\n\r\nx\r\n", {{0, 2, ""}, {2, 2, ""}, {4, 3, "x"}}},
      {"one-byte terminator", "|", "a|b|", {{0, 2, "a"}, {2, 2, "b"}}},
      {"LF only", "\n", "x\ny\n\nz", {{0, 2, "x"}, {2, 2, "y"}, {4, 1, ""}, {5, 2, "z"}}},
      {"overlapping partial match", "ABABAC", "xABABABACyABABAC", {{0, 9, "xAB"}, {9, 7, "y"}}},
      {"eight-byte terminator",
       "12345678",
       "a1234567812345678b123456781234567",
       {{0, 9, "a"}, {9, 8, ""}, {17, 9, "b"}, {26, 15, "1234567"}}},
      {"terminator of equal bytes", "\n\n\n", "a\n\n\n\nb\n\n\n", {{0, 4, "a"}, {4, 5, "\nb"}}},
      // A terminator that ends in 26 owns a final 26: it is no end-of-file mark.
      {"terminator 26, ending the file", z, "b" + z + "a" + z, {{0, 2, "b"}, {2, 2, "a"}}},
      {"terminator 26, last record without it", z, "b" + z + "a", {{0, 2, "b"}, {2, 2, "a"}}},
      {"terminator 26, only a 26", z, z, {{0, 1, ""}}},
      {"terminator CR 26, ending the file", "\r" + z, "a\r" + z, {{0, 3, "a"}}},
      {"terminator CR 26, a final 26 is data",
       "\r" + z,
       "b\r" + z + "a" + z,
       {{0, 3, "b"}, {3, 4, "a" + z}}},
      {"terminator 26 CR, a final 26 is the mark",
       z + "\r",
       "a" + z + "\rb" + z,
       {{0, 3, "a"}, {3, 3, "b"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan(c.bytes, terminatedBy(c.terminator)), c.records) << c.name;
  }
}

TEST_F(ScannerTest, DelimitedRecords) {
  const RecordFormat format = delimitedFormat();
  EXPECT_EQ(
      scan("\"Smith, J\",42\r\n\r\n", format),
      (std::vector<Record>{{0, 15, "\"Smith, J\",42", {{2, 8}, {12, 2}}}, {15, 2, "", {{1, 0}}}}));
  // A terminator inside quotes still ends the record.
  EXPECT_EQ(scan("\"a\r\nb\"\r\n", format),
            (std::vector<Record>{{0, 4, "\"a", {}}, {4, 4, "b\"", {}}}));
  EXPECT_EQ(scan("a,bc", format), (std::vector<Record>{{0, 6, "a,bc", {{1, 1}, {3, 2}}}}));
  EXPECT_EQ(scan("a,b,", format), (std::vector<Record>{{0, 6, "a,b,", {{1, 1}, {3, 1}, {5, 0}}}}));

  // Ended by 26: the file's final 26 ends the last record.
  RecordFormat ctrlZ = format;
  ctrlZ.terminator = {26};
  ctrlZ.terminatorLength = 1;
  EXPECT_EQ(
      scan("b,2\x1A\"a\",1\x1A", ctrlZ),
      (std::vector<Record>{{0, 4, "b,2", {{1, 1}, {3, 1}}}, {4, 6, "\"a\",1", {{2, 1}, {5, 1}}}}));
}

// The quoted form: a record ends at the first terminator outside quotes,
// and the quote state starts afresh with each record.
TEST_F(ScannerTest, QuotedRecords) {
  struct Case {
    const char* name;
    std::string terminator;
    std::string bytes;
    std::vector<Record> records;
  };
  const std::vector<Case> cases{
      {"CR LF inside quotes",
       "\r\n",
       "\"a\r\nb\",1\r\nc,2\r\n",
       {{0, 10, "\"a\r\nb\",1", {{2, 4}, {8, 1}}}, {10, 5, "c,2", {{1, 1}, {3, 1}}}}},
      {"LF inside quotes, LF records",
       "\n",
       "x,\"a\n\nb\"\n\"\n\"\n",
       {{0, 9, "x,\"a\n\nb\"", {{1, 1}, {4, 4}}}, {9, 4, "\"\n\"", {{2, 1}}}}},
      {"a doubled quote before a line break",
       "\r\n",
       "\"a\"\"\r\n\"\r\nb\r\n",
       {{0, 9, "\"a\"\"\r\n\"", {{1, 7}}}, {9, 3, "b", {{1, 1}}}}},
      {"a terminator right after the closing quote",
       "\r\n",
       "\"a\"\r\n\"b\"",
       {{0, 5, "\"a\"", {{2, 1}}}, {5, 5, "\"b\"", {{2, 1}}}}},
      {"a quote in mid-field opens no quotes",
       "\r\n",
       "a\"b\r\nc\",1\r\n",
       {{0, 5, "a\"b", {{1, 3}}}, {5, 6, "c\",1", {{1, 2}, {4, 1}}}}},
      {"after the closing quote a quote opens none",
       "\r\n",
       "\"a\"b\"\r\nc\r\n",
       {{0, 7, "\"a\"b\"", {{1, 5}}}, {7, 3, "c", {{1, 1}}}}},
      {"a quote open at the end of the file",
       "\r\n",
       "x\r\n\"a\r\nb",
       {{0, 3, "x", {{1, 1}}}, {3, 7, "\"a\r\nb", {{2, 4}}}}},
      {"a final Ctrl-Z in open quotes is the mark", "\r\n", "\"a\x1A", {{0, 4, "\"a", {{2, 1}}}}},
      {"a terminator that starts with the quote",
       "\"\n",
       "\"a\"\nb\"\n",
       {{0, 7, "\"a\"\nb", {{1, 5}}}}},
  };
  for (const Case& c : cases) {
    RecordFormat format = quotedForm();
    format.terminatorLength = static_cast<uint8_t>(c.terminator.size());
    std::copy(c.terminator.begin(), c.terminator.end(), format.terminator.begin());
    EXPECT_EQ(scan(c.bytes, format), c.records) << c.name;
  }
}

// A record of the quoted form may hold line breaks up to the limit of
// 65,535 bytes, terminator included; one byte more is too long (41), as
// is an unclosed quote early in a large file.
TEST_F(ScannerTest, QuotedRecordsUpToTheBufferSize) {
  std::string value;
  while (value.size() < kWorkBufferSize - 4) value += "line\r\n";
  value.resize(kWorkBufferSize - 4);  // with the quotes and CR LF: 65,535
  const std::string record = "\"" + value + "\"";
  std::vector<Record> records = scan("a\r\n" + record + "\r\nb\r\n", quotedForm());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].length, kWorkBufferSize);
  EXPECT_EQ(records[1].data, record);
  EXPECT_EQ(records[2].data, "b");
  // The last record, its quote open at the end: the terminator supplied counts.
  records = scan("a\r\n\"" + value + "x", quotedForm());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].length, kWorkBufferSize);

  auto scanAndAbort = [this](const std::string& bytes) {
    platform::resetConsoleForTesting(2, false, 80, 25);
    scan(bytes, quotedForm());
  };
  const auto tooLongExit = ::testing::ExitedWithCode(error::kRecordTooLong);
  const char* message = "Kestrel aborting...\nRecord length is too long\\.";
  EXPECT_EXIT(scanAndAbort("a\r\n\"x" + value + "\"\r\nb\r\n"), tooLongExit, message);
  EXPECT_EXIT(scanAndAbort("a\r\n\"" + value + "xy"), tooLongExit, message);
  std::string lines = "\"open\r\n";
  while (lines.size() < 3 * kWorkBufferSize) lines += "a,b\r\n";
  EXPECT_EXIT(scanAndAbort(lines), tooLongExit, message);
}

// Records of every size, across many refills and moves of the buffer,
// against a plain split of the whole file.
TEST_F(ScannerTest, RandomFilesMatchAPlainSplit) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const std::string& terminator :
       {std::string("\r\n"), std::string("\n"), std::string("ab")}) {
    std::string bytes;
    for (int i = 0; i < 400; ++i) {
      const int kind = random() % 10;
      const size_t length = kind == 0 ? random() % 60000 : kind == 1 ? 0 : random() % 300;
      // Bytes that make partial terminators, and the end-of-file mark; a
      // long record holds no terminator, so that it spans many refills.
      const char choices[] = {'x', '\r', 'a', '\x1A', 'b', '\n'};
      const int choiceCount = kind == 0 ? 4 : 6;
      for (size_t k = 0; k < length; ++k) bytes += choices[random() % choiceCount];
      bytes += terminator;
    }
    bytes += "tail";

    std::vector<Record> expected;
    size_t from = 0;
    for (;;) {
      const size_t at = bytes.find(terminator, from);
      if (at == std::string::npos) break;
      const size_t length = at + terminator.size() - from;
      expected.push_back({from, static_cast<uint32_t>(length), bytes.substr(from, at - from)});
      from += length;
    }
    expected.push_back({from, static_cast<uint32_t>(4 + terminator.size()), "tail"});
    EXPECT_EQ(scan(bytes, terminatedBy(terminator)), expected) << "terminator " << terminator;
  }
}

// Where two occurrences of the terminator may overlap, a scan that starts
// inside a record cannot tell where records start: pass 1 reads such files
// from the start only.
TEST_F(ScannerTest, TerminatorsThatOverlapThemselves) {
  const struct {
    std::string terminator;
    bool overlaps;
  } cases[] = {{"\n", false},      {"\r\n", false},  {"\n\n", true}, {"\r\n\r", true},
               {"\r\n\r\n", true}, {",\"\n", false}, {"abca", true}, {"abcab", true},
               {"aab", false},     {"abb", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(terminatorOverlapsItself(terminatedBy(c.terminator)), c.overlaps)
        << "terminator " << c.terminator;
  }
}

TEST_F(ScannerTest, RecordsUpToTheBufferSize) {
  // Terminator included, a record may fill the buffer exactly.
  const std::string full(kWorkBufferSize - 2, 'x');
  std::vector<Record> records = scan("ab\r\n" + full + "\r\nc", terminatedBy("\r\n"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].length, kWorkBufferSize);
  EXPECT_EQ(records[1].data, full);
  EXPECT_EQ(records[2].offset, 4 + kWorkBufferSize);

  // A last record without terminator whose length with it fills the buffer.
  records = scan("ab\r\n" + full, terminatedBy("\r\n"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].length, kWorkBufferSize);
  // A trailing end-of-file mark leaves it the same.
  records = scan("ab\r\n" + full + "\x1A", terminatedBy("\r\n"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].length, kWorkBufferSize);
  // A file that fills the buffer exactly and ends in a Ctrl-Z: without it,
  // its one record and a one-byte terminator fit.
  records = scan(std::string(kWorkBufferSize - 1, 'x') + "\x1A", terminatedBy("="));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].length, kWorkBufferSize);
  EXPECT_EQ(records[0].data, std::string(kWorkBufferSize - 1, 'x'));
}

TEST_F(ScannerTest, RecordLongerThanTheBufferStopsTheRun) {
  const std::string tooLong(kWorkBufferSize - 1, 'x');
  // The abort block goes to standard error, where the death test reads it.
  auto scanAndAbort = [this](const std::string& bytes, const std::string& terminator) {
    platform::resetConsoleForTesting(2, false, 80, 25);
    scan(bytes, terminatedBy(terminator));
  };
  const auto tooLongExit = ::testing::ExitedWithCode(error::kRecordTooLong);
  const char* message = "Kestrel aborting...\nRecord length is too long\\.";
  EXPECT_EXIT(scanAndAbort("ab\r\n" + tooLong + "\r\nc\r\n", "\r\n"), tooLongExit, message);
  EXPECT_EXIT(scanAndAbort(std::string(200000, 'x'), "\n"), tooLongExit, message);
  // The last record without terminator: its length counts the terminator.
  EXPECT_EXIT(scanAndAbort("ab\r\n" + tooLong, "\r\n"), tooLongExit, message);
  // A final 26 that the terminator owns counts: without it the record and
  // its terminator would just fit.
  EXPECT_EXIT(scanAndAbort(std::string(kWorkBufferSize - 2, 'x') + "\x1A", "\r\x1A"), tooLongExit,
              message);
}

}  // namespace
}  // namespace kestrel
