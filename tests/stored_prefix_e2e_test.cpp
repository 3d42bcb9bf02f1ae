// Entries that store only the first bytes of a long key: where their
// prefixes tie, the rest of the key is built again from the mapped records.
// Pass 1 picks the prefix from a sample of the first records of the first
// input: each case's first input therefore begins with 70 KB of records
// that share little, so that the prefix stays short, and the records after
// them tie. Every case is sorted twice, from maps (stored prefixes) and with maps
// refused (whole keys in every entry, the order every other test checks
// against GNU sort), and the two outputs must be the same bytes. The
// records share long stretches of key, so that nearly every comparison is a
// tie; the larger cases spill into run files, so that the merges meet ties
// too.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "driver_child.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::readFile;
using test::ScratchDir;
using test::writeFile;

struct TieCase {
  const char* name;
  std::vector<std::string> args;  // format and key
  // Record k of `count`, without its terminator; `random` varies it. With
  // k < 0, a record that shares little with the others.
  std::string (*record)(std::mt19937& random, int k);
  int count;
};

// 40 to 55 random printable bytes.
std::string diverse(std::mt19937& random) {
  std::uniform_int_distribution<int> length(40, 55);
  std::uniform_int_distribution<int> byte('!', '~');
  std::string s(size_t(length(random)), ' ');
  for (char& c : s) c = char(byte(random));
  return s;
}

std::string letters(std::mt19937& random, int minLength, int maxLength) {
  std::uniform_int_distribution<int> length(minLength, maxLength);
  std::uniform_int_distribution<int> letter('a', 'c');
  std::string s(size_t(length(random)), ' ');
  for (char& c : s) c = char(letter(random));
  return s;
}

const std::string kShared(40, 'p');

// The first 40 bytes the same, the rest short and from three letters: many
// keys are equal in full, and keep their input order.
std::string sharedPrefix(std::mt19937& random, int k) {
  if (k < 0) return diverse(random);
  return kShared + letters(random, 0, 3);
}

// Keys that end inside the shared stretch, at its end, or just past it; and
// zero bytes of their own where shorter records are padded with zeros.
std::string paddingAgainstZeros(std::mt19937& random, int k) {
  if (k < 0) return diverse(random);
  std::string r = kShared.substr(0, size_t(20 + k % 25));
  if (k % 3 == 0) r += std::string(size_t(k % 7), '\0');
  return r + (k % 5 == 0 ? letters(random, 0, 2) : "");
}

// Letters of both cases past the shared stretch, for /I.
std::string mixedCase(std::mt19937& random, int k) {
  if (k < 0) return diverse(random);
  std::string tail = letters(random, 1, 4);
  if (k % 2 == 0) {
    for (char& c : tail) c = char(c - 'a' + 'A');
  }
  return kShared + tail;
}

// The same stretch at the end of the record, for /R; the records differ in
// their first bytes, which a right-to-left key reads last.
std::string sharedSuffix(std::mt19937& random, int k) {
  if (k < 0) return diverse(random);
  return letters(random, 0, 4) + kShared;
}

// Delimited rows: a value field, a name that shares 40 bytes, in quotes
// with doubled quotes past the shared stretch (for the quoted form).
std::string quotedRow(std::mt19937& random, int k) {
  if (k < 0) {
    std::string name = diverse(random);
    std::replace(name.begin(), name.end(), '"', 'q');
    return "0,\"" + name + "\"";
  }
  std::string name = kShared + letters(random, 0, 2);
  if (k % 4 == 0) name += "\"\"q";
  return std::to_string(k % 17 - 8) + ",\"" + name + "\"";
}

// Fixed-length records of 60 bytes that share 40.
std::string fixedRecord(std::mt19937& random, int k) {
  std::string r = k < 0 ? diverse(random) : kShared + letters(random, 0, 20);
  r.resize(58, '.');
  return r;
}

const TieCase kCases[] = {
    {"EqualPrefixes", {"CRLF", "1(100)"}, sharedPrefix, 600},
    {"EqualPrefixesSpilled", {"CRLF", "1(100)"}, sharedPrefix, 20000},
    {"PaddingAgainstZeroBytes", {"CRLF", "1(60)"}, paddingAgainstZeros, 900},
    {"DescendingAroundThePadding", {"CRLF", "1(60)/D"}, paddingAgainstZeros, 900},
    {"RightToLeftAroundThePadding", {"CRLF", "1(60)/R"}, paddingAgainstZeros, 900},
    {"RightToLeftSharedSuffix", {"CRLF", "1(44)/R"}, sharedSuffix, 12000},
    {"CaselessPastThePrefix", {"CRLF", "1(50)/I"}, mixedCase, 3000},
    {"SegmentsPastThePrefix", {"CRLF", "30(20)/D+1(45)"}, sharedPrefix, 3000},
    {"NumericThenQuotedName", {"COMMA/Q", "1(0)+2(50)"}, quotedRow, 12000},
    {"FixedLength", {"60", "1(60)"}, fixedRecord, 12000},
};

class StoredPrefixTest : public ::testing::TestWithParam<TieCase> {};

TEST_P(StoredPrefixTest, SortsAsWholeKeysDo) {
  const TieCase& c = GetParam();
  std::mt19937 random(test::testSeed());
  const bool fixed = c.args[0] == "60";
  // Two inputs, so that equal keys are ordered by file as well as by place.
  std::string first;
  std::string second;
  while (first.size() < 70000) first += c.record(random, -1) + "\r\n";
  for (int k = 0; k < c.count; ++k) {
    (k % 3 == 0 ? second : first) += c.record(random, k) + "\r\n";
    if (fixed) {
      ASSERT_EQ((k % 3 == 0 ? second : first).size() % 60, 0u);
    }
  }
  ScratchDir dir;
  writeFile(dir.file("a.txt"), first);
  writeFile(dir.file("b.txt"), second);
  std::vector<std::string> args = {"a.txt+b.txt", "prefixes.txt"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const test::ChildRun fromMaps = test::runInChild(dir.path(), args, {});
  ASSERT_EQ(fromMaps.exitCode, 0) << fromMaps.console;
  args[1] = "whole.txt";
  const test::ChildRun whole = test::runInChild(dir.path(), args, {}, true);
  ASSERT_EQ(whole.exitCode, 0) << whole.console;
  const std::string sorted = readFile(dir.file("whole.txt"));
  EXPECT_EQ(sorted.size(), first.size() + second.size());
  EXPECT_TRUE(readFile(dir.file("prefixes.txt")) == sorted) << "the orders differ";
}

INSTANTIATE_TEST_SUITE_P(Ties, StoredPrefixTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel
