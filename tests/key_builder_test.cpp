/*
 * Checks, byte by byte, the sort keys built from records: segments cut from byte positions or
 * fields, padded with zeros, then upper-cased, complemented or reversed as their switches ask,
 * with a separate form for numeric fields. Most tests hand a record and a segment list to a helper
 * that sizes the key, builds it into a guarded buffer and returns it for comparison. Delimited
 * records first pass through a field table, prepared from the segments and then filled from the
 * record. The last test compares keys built from a shortened segment table with the start of the
 * full key.
 */
#include "keys/key_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keys/key_entry.h"
#include "test_support.h"

namespace kestrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

KeySegment segment(uint16_t position, uint16_t length, const std::string& switches = "") {
  KeySegment s{position, length, true, false, false};
  if (switches.find('D') != std::string::npos) s.ascending = false;
  if (switches.find('R') != std::string::npos) s.rightToLeft = true;
  if (switches.find('I') != std::string::npos) s.caseless = true;
  return s;
}

// The segments keep their order, which is also their order in the key. The copy has no bounds
// check, so the list must fit the table's segment array.
KeySegmentTable tableOf(const std::vector<KeySegment>& segments) {
  KeySegmentTable keys;
  keys.segmentCount = static_cast<uint8_t>(segments.size());
  std::copy(segments.begin(), segments.end(), keys.segments.begin());
  return keys;
}

// The key bytes of a terminated record (its data, without terminator).
Bytes terminatedKey(const std::string& data, const KeySegmentTable& keys) {
  // The entry length includes a trailer behind the key, so its length is taken off to leave the
  // key bytes alone.
  const uint16_t keyLength = computeEntryLength(keys, TrailerLayout{}) - TrailerLayout{}.length();
  Bytes entry(keyLength + 16, 0xEE);  // bytes behind the key must stay untouched
  buildRecordKey(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                 nullptr, RecordFormat{}, keys, entry.data());
  EXPECT_TRUE(
      std::all_of(entry.begin() + keyLength, entry.end(), [](uint8_t b) { return b == 0xEE; }));
  entry.resize(keyLength);
  return entry;
}

Bytes delimitedKey(const std::string& data, const KeySegmentTable& keys, bool rfcQuotes = false) {
  RecordFormat format;
  format.kind = RecordKind::delimited;
  format.rfcQuotes = rfcQuotes;
  // The table is prepared from the key's segments before the record is split into it, and the key
  // builder then reads the fields from it, so these three calls must keep their order.
  FieldTable fields;
  prepareFieldTable(keys, fields);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  splitFields(bytes, static_cast<uint32_t>(data.size()), format, fields);
  const uint16_t keyLength = computeEntryLength(keys, TrailerLayout{}) - TrailerLayout{}.length();
  Bytes entry(keyLength + 16, 0xEE);  // bytes behind the key must stay untouched
  buildRecordKey(bytes, static_cast<uint32_t>(data.size()), &fields, format, keys, entry.data());
  EXPECT_TRUE(
      std::all_of(entry.begin() + keyLength, entry.end(), [](uint8_t b) { return b == 0xEE; }));
  entry.resize(keyLength);
  return entry;
}

Bytes quotedKey(const std::string& data, const KeySegmentTable& keys) {
  return delimitedKey(data, keys, true);
}

Bytes withZeros(const std::string& s, size_t zeros) {
  Bytes b = bytesOf(s);
  b.insert(b.end(), zeros, 0);
  return b;
}

TEST(KeyBuilderTest, ByteRangesOfTerminatedRecords) {
  struct Case {
    KeySegment segment;
    Bytes key;
  };
  // With ten data bytes, position 8 and length 5 give HIJ and two zeros, and position 11, the
  // first past the end, gives zeros only.
  const std::vector<Case> cases{
      {segment(3, 4), bytesOf("CDEF")},      {segment(8, 5), withZeros("HIJ", 2)},
      {segment(10, 1), bytesOf("J")},        {segment(11, 3), withZeros("", 3)},
      {segment(60000, 2), withZeros("", 2)}, {segment(1, 1025), withZeros("ABCDEFGHIJ", 1015)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminatedKey("ABCDEFGHIJ", tableOf({c.segment})), c.key)
        << "position " << c.segment.position << " length " << c.segment.length;
  }
  // The default key: 30 data bytes and 70 zeros.
  const std::string thirty(30, 'q');
  EXPECT_EQ(terminatedKey(thirty, KeySegmentTable{}), withZeros(thirty, 70));
}

TEST(KeyBuilderTest, FieldsOfDelimitedRecords) {
  struct Case {
    std::string data;
    KeySegment segment;
    Bytes key;
  };
  // In a delimited record the position is a field number, and the length cuts or pads that field:
  // bcd gives bc at length 2. A missing fourth field and an empty one after a trailing comma both
  // give zeros. A comma inside quotes does not split the field, even without the quoted form.
  const std::vector<Case> cases{
      {"a,bcd,e", segment(2, 2), bytesOf("bc")},
      {"a,bcd,e", segment(2, 5), withZeros("bcd", 2)},
      {"a,bcd,e", segment(4, 3), withZeros("", 3)},
      {"a,bcd,e,", segment(4, 3), withZeros("", 3)},
      {"\"x,y\",z", segment(1, 4), withZeros("x,y", 1)},
      {"a," + std::string(300, 'f') + "g,b", segment(2, 301), bytesOf(std::string(300, 'f') + "g")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delimitedKey(c.data, tableOf({c.segment})), c.key) << c.data;
  }

  // A field far beyond 255, in a record with more fields than that.
  std::string many;
  for (int i = 1; i <= 400; ++i) many += (i > 1 ? "," : "") + std::string("f") + std::to_string(i);
  // Field 300 is f300 padded to five bytes. It comes before field 2 because the key follows the
  // order of the segments, not that of the fields.
  EXPECT_EQ(delimitedKey(many, tableOf({segment(300, 5), segment(2, 2)})),
            (Bytes{'f', '3', '0', '0', 0, 'f', '2'}));
}

// The quoted form: a field's key bytes are its value, cut or padded to the
// segment's length like any field's.
TEST(KeyBuilderTest, QuotedFieldsGiveTheirValues) {
  struct Case {
    std::string data;
    KeySegment segment;
    Bytes key;
  };
  // The edge cases: a doubled quote counts as one byte, text after the closing quote joins the
  // value, a line break inside quotes is data, an unclosed quote runs to the end of the record,
  // and a quote within an unquoted field stays as it is.
  const std::vector<Case> cases{
      {R"("""Alberto H. Santana"" <ahs4 # case.edu>",1)", segment(1, 22),
       bytesOf("\"Alberto H. Santana\" <")},
      {R"(x,"a""b")", segment(2, 5), withZeros("a\"b", 2)},
      {R"(x,"a""b")", segment(2, 2), bytesOf("a\"")},
      {R"(x,"a""b")", segment(2, 1), bytesOf("a")},
      {R"("ab"cd,x)", segment(1, 6), withZeros("abcd", 2)},
      {"\"a\r\nb\",x", segment(1, 4), bytesOf("a\r\nb")},
      {R"("",x)", segment(1, 2), withZeros("", 2)},
      {R"(x,"abc)", segment(2, 4), withZeros("abc", 1)},
      {R"(a"b,x)", segment(1, 3), bytesOf("a\"b")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quotedKey(c.data, tableOf({c.segment})), c.key) << c.data;
  }
  // /D, /R and /I work on the value.
  EXPECT_EQ(quotedKey(R"("a""b",x)", tableOf({segment(1, 4, "RI")})), (Bytes{0, 'B', '"', 'A'}));
}

TEST(KeyBuilderTest, NumericQuotedFieldsReadTheirValues) {
  KeySegmentTable keys = tableOf({segment(1, 12)});
  // The numeric flags lie in an array beside the segments, so index 0 marks the first segment.
  keys.numeric[0] = true;
  struct Case {
    std::string quoted;
    std::string plain;  // the same value, unquoted
  };
  const std::vector<Case> cases{
      {R"("-1"2,x)", "-12,x"},
      {R"("1.5",x)", "1.5,x"},
      {R"(" 2"5 ,x)", " 25 ,x"},
      {R"("",x)", ",x"},
      // A long value: its numeric reading counts every digit before the point.
      {"\"1\"" + std::string(200, '0') + ".5,x", "1" + std::string(200, '0') + ".5,x"},
  };
  // The expected key comes from the unquoted spelling built without the quoted form, so this test
  // holds no numeric key bytes of its own.
  for (const Case& c : cases) {
    EXPECT_EQ(quotedKey(c.quoted, keys), delimitedKey(c.plain, keys)) << c.quoted;
  }
}

TEST(KeyBuilderTest, Transformations) {
  struct Case {
    const char* text;
    const char* switches;
    Bytes result;
  };
  // Folding changes only a to z: the neighbours { and `, and the high byte 0x81, stay. It comes
  // before the complement: a becomes A, 0x41, and then 0xBE, the same as for A. Reversal is tried
  // on both odd and even lengths.
  const std::vector<Case> cases{
      {"AB", "D", {0xBE, 0xBD}},
      {"ABC", "R", bytesOf("CBA")},
      {"ABCD", "R", bytesOf("DCBA")},
      {"aZ{\x81", "I", bytesOf("AZ{\x81")},
      {"az`@", "I", bytesOf("AZ`@")},
      {"AB", "DR", {0xBD, 0xBE}},
      {"a", "DI", {0xBE}},
      {"A", "DI", {0xBE}},
      {"ab", "IR", bytesOf("BA")},
  };
  for (const Case& c : cases) {
    Bytes bytes = bytesOf(c.text);
    const std::string s = c.switches;
    // The bytes are changed in place. The first flag means ascending, so it is true when D is
    // absent, while the other two are true when their letter is present.
    transformSegment(bytes.data(), static_cast<uint32_t>(bytes.size()),
                     s.find('D') == std::string::npos, s.find('R') != std::string::npos,
                     s.find('I') != std::string::npos);
    EXPECT_EQ(bytes, c.result) << c.text << " /" << c.switches;
  }
}

TEST(KeyBuilderTest, SegmentsWithSwitches) {
  // '12(4)/D+4(2)/R/I': an entry of 4 + 2 + 7 bytes.
  const KeySegmentTable keys = tableOf({segment(12, 4, "D"), segment(4, 2, "RI")});
  // The default trailer takes 7 of these 13 bytes, so the key compared below has 6.
  EXPECT_EQ(computeEntryLength(keys, TrailerLayout{}), 13);
  const std::string data = "abcdefghijklmnopq";
  // Position 12 is l, so the first segment is the complement of lmno; the second takes de,
  // upper-cases it and reverses it to ED.
  EXPECT_EQ(terminatedKey(data, keys),
            (Bytes{uint8_t(~'l'), uint8_t(~'m'), uint8_t(~'n'), uint8_t(~'o'), 'E', 'D'}));

  // Descending zero padding becomes 255: a shorter record sorts after the
  // longer one that begins like it.
  EXPECT_EQ(terminatedKey("AB", tableOf({segment(1, 3, "D")})), (Bytes{0xBE, 0xBD, 0xFF}));
}

// Segments that start past entry position 255 and are longer than 256 and
// 510 bytes are built whole.
TEST(KeyBuilderTest, LongKeysAreBuiltExactly) {
  std::string data(1100, ' ');
  // The letters repeat every 26 bytes. Since 256 is no multiple of 26, a position or length that
  // wrapped at 256 would give different bytes. All are lower case, which the subtraction of 32
  // below relies on.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const KeySegmentTable keys =
      tableOf({segment(1, 300), segment(301, 600, "DRI"), segment(901, 125, "R")});
  Bytes expected = bytesOf(data.substr(0, 300));
  Bytes middle = bytesOf(data.substr(300, 600));
  for (uint8_t& b : middle) b = static_cast<uint8_t>(~(b - 32));
  // Inserting from the back gives the right-to-left order, after each byte was upper-cased and
  // complemented.
  expected.insert(expected.end(), middle.rbegin(), middle.rend());
  const std::string last = data.substr(900, 125);
  expected.insert(expected.end(), last.rbegin(), last.rend());
  EXPECT_EQ(terminatedKey(data, keys), expected);

  // A segment past the end of the data, after 1,000 bytes of key.
  EXPECT_EQ(
      terminatedKey(data.substr(0, 1010), tableOf({segment(1, 1000), segment(1001, 25, "R")})),
      [&] {
        Bytes b = bytesOf(data.substr(0, 1000));
        // Only 10 of the segment's 25 bytes exist. The 15 zeros are padded on before the reversal,
        // so they end up in front of the reversed tail.
        b.insert(b.end(), 15, 0);
        const std::string tail = data.substr(1000, 10);
        b.insert(b.end(), tail.rbegin(), tail.rend());
        return b;
      }());
}

TEST(KeyBuilderTest, NumericFieldsOrderByValueWhateverTheSwitches) {
  KeySegmentTable keys = tableOf({segment(2, 12, "D"), segment(1, 1)});
  keys.numeric[0] = true;
  const Bytes negative = delimitedKey("x,-42", keys);
  // The first byte is 1 for a negative number and 2 for a positive one, so -42 sorts before 1,000
  // although the segment is descending. The negative number's other bytes are complemented, so
  // that larger magnitudes sort first: the digit 4, 0x34, becomes 0xCB.
  EXPECT_EQ(negative,
            (Bytes{0x01, 0x7F, 0xCB, 0xCD, 0xCF, 0xCF, 0xCF, 0xCF, 0xCF, 0xCF, 0xCF, 0xCF, 'x'}));
  const Bytes positive = delimitedKey("y,\"1,000\"", keys);
  EXPECT_EQ(positive, (Bytes{0x02, 0x83, '1', ',', '0', '0', '0', '0', '0', '0', '0', '0', 'y'}));
  // A missing field sorts like an empty one.
  EXPECT_EQ(delimitedKey("z", keys), delimitedKey("z,", keys));
  // Zero puts a missing number below the negative ones, which begin with 1.
  EXPECT_EQ(delimitedKey("z", keys)[0], 0);

  // /R reverses the bytes after the complement.
  keys.segments[0].rightToLeft = true;
  Bytes reversed = delimitedKey("x,-42", keys);
  // The key's last byte, x, belongs to the second segment, so the backward comparison skips it and
  // covers the 12 numeric bytes.
  EXPECT_TRUE(std::equal(reversed.begin(), reversed.begin() + 12, negative.rbegin() + 1));
}

// The segments of a key's first bytes alone (what the final merge checks a
// record against) build the whole key's first bytes, whatever the segments:
// plain, complemented, caseless, right to left (kept whole, since its first
// byte is the record's last), numeric, fields.
TEST(KeyBuilderTest, APrefixTableBuildsTheWholeKeysFirstBytes) {
  struct Case {
    const char* name;
    RecordKind kind;
    std::vector<KeySegment> segments;
    bool numericFirst;
    std::string data;
  };
  const std::vector<Case> cases{
      {"one plain segment", RecordKind::terminated, {segment(1, 100)}, false, "hello world"},
      {"switches",
       RecordKind::terminated,
       {segment(3, 9, "DI"), segment(1, 20, "R")},
       false,
       "abcdefghijklmnopqrstuvwxyz"},
      {"right to left first",
       RecordKind::terminated,
       {segment(2, 12, "R"), segment(1, 4)},
       false,
       "0123456789abcdef"},
      {"fields",
       RecordKind::delimited,
       {segment(2, 7), segment(1, 9, "D")},
       false,
       "first,second,third"},
      {"a numeric field", RecordKind::delimited, {segment(2, 12), segment(1, 5)}, true, "x,-12.5"},
  };
  for (const Case& c : cases) {
    KeySegmentTable keys = tableOf(c.segments);
    keys.numeric[0] = c.numericFirst;
    RecordFormat format;
    format.kind = c.kind;
    FieldTable fields;
    // Stays null for terminated records, whose segments are read straight from the data.
    FieldTable* split = nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(c.data.data());
    const auto n = static_cast<uint32_t>(c.data.size());
    if (c.kind == RecordKind::delimited) {
      prepareFieldTable(keys, fields);
      splitFields(data, n, format, fields);
      split = &fields;
    }
    const uint16_t keyLength = computeEntryLength(keys, TrailerLayout{}) - TrailerLayout{}.length();
    Bytes whole(keyLength, 0);
    buildRecordKey(data, n, split, format, keys, whole.data());
    // The lengths fall inside and beyond the first segment: with one of 12 bytes, 13 takes in a
    // single byte of the second.
    for (uint32_t prefix : {1u, 5u, 8u, 13u, uint32_t(keyLength)}) {
      if (prefix > keyLength) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(prefix) + " bytes");
      const KeySegmentTable prefixKeys = keyPrefixTable(keys, prefix);
      // The buffer has room for the whole key, because a right-to-left segment is built whole even
      // for a prefix of 1 byte. The 0xEE fill shows up a byte that was left unwritten where the
      // key needs a padding zero.
      Bytes key(keyLength, 0xEE);
      buildRecordKey(data, n, split, format, prefixKeys, key.data());
      // Only the prefix is compared, since the shortened table may write more bytes than were
      // asked for.
      EXPECT_EQ(Bytes(key.begin(), key.begin() + prefix),
                Bytes(whole.begin(), whole.begin() + prefix));
    }
  }
}

}  // namespace
}  // namespace kestrel
