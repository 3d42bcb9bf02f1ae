/*
 * Checks how a key parameter such as 12(4)/D+4(2)/R/I becomes a table of sort segments, and which
 * code and message end a run whose parameter is unusable. Accepted and refused parameters sit in
 * two tables; both go through segmentsOf, which builds a record format, parses, and copies the
 * table out in a comparable, printable form. The record layout matters because it decides whether
 * length 0 is allowed and which limits apply. The number parser beneath is tested by itself at the
 * end.
 */
#include "cmdline/key_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abort_test_support.h"

namespace kestrel {
namespace {

enum class Layout { terminated, delimited, dBase, fixed80 };

// Layout::terminated matches no branch and so stands for a default-constructed RecordFormat. Only
// fixed80 sets a record length, the bound that code 53 is tested against.
RecordFormat formatFor(Layout layout) {
  RecordFormat format;
  if (layout == Layout::delimited) format.kind = RecordKind::delimited;
  if (layout == Layout::dBase) format.kind = RecordKind::dBase;
  if (layout == Layout::fixed80) {
    format.kind = RecordKind::fixedLength;
    format.recordLength = 80;
  }
  return format;
}

// The member order matters: the tables fill segments by position, so {5, 3, false} is a descending
// segment. Members left out mean ascending with no other switch.
struct Segment {
  int position;
  int length;
  bool ascending = true;
  bool rightToLeft = false;
  bool caseless = false;
  bool numeric = false;
  bool operator==(const Segment&) const = default;
};

// Lets a failed comparison print segments much as they are typed: {5, 12, false, false, false,
// true} shows as 5(12)/D #.
std::ostream& operator<<(std::ostream& out, const Segment& s) {
  return out << s.position << "(" << s.length << ")" << (s.ascending ? "" : "/D")
             << (s.rightToLeft ? "/R" : "") << (s.caseless ? "/I" : "") << (s.numeric ? " #" : "");
}

// The table is taken by value, so a test can pass one already filled by an earlier parse and keep
// its own unchanged.
std::vector<Segment> segmentsOf(std::optional<std::string_view> parameter, Layout layout,
                                KeySegmentTable keys = {}) {
  parseKeyParameter(parameter, formatFor(layout), keys);
  std::vector<Segment> result;
  // Entries past segmentCount are ignored. The numeric flag lives in an array parallel to the
  // segments, so both are read at the same index.
  for (int i = 0; i < keys.segmentCount; ++i) {
    const KeySegment& s = keys.segments[i];
    result.push_back(
        {s.position, s.length, s.ascending, s.rightToLeft, s.caseless, keys.numeric[i]});
  }
  return result;
}

struct KeyCase {
  const char* parameter;
  Layout layout;
  std::vector<Segment> segments;
};

const Segment kDescending5 = {5, 1, false};

// A segment without a length gets 1. Outside dBase the lengths may total 1025, and a delimited
// 5(0) counts as its 12 bytes: 1013 + 12 just fits. A fixed record must hold the last key byte:
// 78(3) ends at 78 + 3 - 1 = 80. One trailing plus is dropped, even after the eighth segment.
const KeyCase kKeys[] = {
    {"5", Layout::terminated, {{5, 1}}},
    {"12(4)/D+4(2)/R/I", Layout::terminated, {{12, 4, false}, {4, 2, true, true, true}}},
    {"5/d", Layout::terminated, {kDescending5}},
    {"5/X", Layout::terminated, {{5, 1}}},
    {"5/", Layout::terminated, {{5, 1}}},
    {"5/DESC", Layout::terminated, {kDescending5}},
    {"5/D/D", Layout::terminated, {kDescending5}},
    {"5/D(3)", Layout::terminated, {kDescending5}},  // the switch takes "(3)" with it
    {"5(3)/D", Layout::terminated, {{5, 3, false}}},
    {"5(3", Layout::terminated, {{5, 3}}},
    {"5(3)X", Layout::terminated, {{5, 3}}},
    {"5(3)(4)", Layout::terminated, {{5, 3}}},
    {"5(0)", Layout::delimited, {{5, 12, true, false, false, true}}},
    {"2+5(0)/D", Layout::delimited, {{2, 1}, {5, 12, false, false, false, true}}},
    {"5(0)", Layout::dBase, {{5, 0}}},
    {"5+", Layout::terminated, {{5, 1}}},
    {"5/D+6", Layout::terminated, {kDescending5, {6, 1}}},
    {"78(3)", Layout::fixed80, {{78, 3}}},
    {"80", Layout::fixed80, {{80, 1}}},
    {"79(3)", Layout::terminated, {{79, 3}}},
    {"79(3)", Layout::delimited, {{79, 3}}},
    {"$A(2)", Layout::terminated, {{10, 2}}},
    {"$a($A)", Layout::terminated, {{10, 10}}},
    {"1+2+3+4+5+6+7+8",
     Layout::terminated,
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
    {"1+2+3+4+5+6+7+8+",
     Layout::terminated,
     {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
    {"65535", Layout::terminated, {{65535, 1}}},
    {"1(1025)", Layout::terminated, {{1, 1025}}},
    {"1(1000)+2000(25)", Layout::terminated, {{1, 1000}, {2000, 25}}},
    {"1(1013)+3(0)", Layout::delimited, {{1, 1013}, {3, 12, true, false, false, true}}},
    // dBASE field widths replace these lengths when the header is read.
    {"1(2000)+2(65535)", Layout::dBase, {{1, 2000}, {2, 65535}}},
};

TEST(KeyParameter, ParametersGiveTheirSegments) {
  for (const KeyCase& c : kKeys) {
    SCOPED_TRACE(c.parameter);
    EXPECT_EQ(segmentsOf(c.parameter, c.layout), c.segments);
  }
}

TEST(KeyParameter, AbsentParameterIsTheFirstHundredBytes) {
  KeySegmentTable keys;
  // Leaves two numeric segments in the table, so the next parse must reset both the count and the
  // first numeric flag to give a plain 1(100).
  parseKeyParameter("5(0)+7(0)", formatFor(Layout::delimited), keys);
  EXPECT_EQ(segmentsOf(std::nullopt, Layout::delimited, keys), (std::vector<Segment>{{1, 100}}));
}

struct RefusedKey {
  const char* parameter;
  Layout layout;
  int code;
};

// Many rows break one limit by the smallest step: 1014 + 12 = 1026 bytes, a ninth segment, or
// 79(3) ending at byte 81 of 80. Rows with two faults fix the order of the checks: within a
// segment the length comes first, then the position, then the record end.
const RefusedKey kRefused[] = {
    {"5()", Layout::terminated, 52},
    {"(3)", Layout::terminated, 51},
    {"/D", Layout::terminated, 51},
    {"X(3)", Layout::terminated, 51},
    {"X(Y)", Layout::terminated, 52},  // the length is read before the position
    {")5(3", Layout::terminated, 52},  // the ')' before the '(' leaves no length
    {"5(0)", Layout::terminated, 52},
    {"5(0)", Layout::fixed80, 52},
    {"+5", Layout::terminated, 51},
    {"5++6", Layout::terminated, 51},
    {"", Layout::terminated, 51},
    {"79(3)", Layout::fixed80, 53},
    {"81", Layout::fixed80, 53},
    {"79(3)+X", Layout::fixed80, 53},  // segments are checked from left to right
    {"5+X(Y)", Layout::terminated, 52},
    {"a(2)/i", Layout::terminated, 51},
    {"5 ", Layout::terminated, 51},
    {"1+2+3+4+5+6+7+8+9", Layout::terminated, 51},
    {"0", Layout::terminated, 51},
    {"0", Layout::dBase, 51},
    {"-1", Layout::terminated, 51},
    {"-$1", Layout::terminated, 51},
    {"65536", Layout::terminated, 51},
    {"$FFFFFFFF", Layout::terminated, 51},
    {"99999999999", Layout::terminated, 51},
    {"-", Layout::terminated, 51},
    {"$", Layout::terminated, 51},
    {"5(-1)", Layout::terminated, 52},
    {"5(-1)", Layout::dBase, 52},
    {"5(65536)", Layout::dBase, 52},
    {"5($)", Layout::terminated, 52},
    {"1(1026)", Layout::terminated, 52},
    {"1(1026)", Layout::delimited, 52},
    {"1(1000)+2(26)", Layout::terminated, 52},
    {"1(1014)+3(0)", Layout::delimited, 52},
    {"0(2000)", Layout::terminated, 52},   // too long before a bad position
    {"65535(1000)", Layout::fixed80, 53},  // the end is computed without wrapping
};

TEST(KeyParameterDeathTest, UnusableSegmentsAbort) {
  for (const RefusedKey& c : kRefused) {
    SCOPED_TRACE(c.parameter);
    // The message is matched as a regular expression, hence the escaped full stop.
    const char* message = c.code == 51   ? "Invalid value for key position\\."
                          : c.code == 52 ? "Invalid value for key length\\."
                                         : "Key goes beyond end of record\\.";
    EXPECT_RUN_ENDS(segmentsOf(c.parameter, c.layout), c.code, message);
  }
}

TEST(KeyParameter, NumbersAreSigned32BitDecimalOrHex) {
  // The value is empty where the text must be refused. Zero and negative numbers parse here,
  // although key positions refuse them; that range check belongs to parseKeyParameter. A minus
  // goes before the dollar sign: -$10 is -16, while $-1 is refused.
  struct Number {
    const char* text;
    std::optional<int64_t> value;
  } numbers[] = {
      {"0", 0},
      {"007", 7},
      {"-12", -12},
      {"$1F", 31},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"$7FFFFFFF", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"$80000000", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"$G", std::nullopt},
      {"1A", std::nullopt},
      {"--1", std::nullopt},
      {"$-1", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Number& n : numbers) EXPECT_EQ(parseKeyNumber(n.text), n.value) << n.text;
}

}  // namespace
}  // namespace kestrel
