#include "keys/key_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kestrel {
namespace {

TEST(KeyEntryTest, EntryLengthIsTrailerPlusSegmentLengths) {
  KeySegmentTable defaults;
  EXPECT_EQ(computeEntryLength(defaults), 107);

  KeySegmentTable keys;
  keys.segmentCount = 2;
  keys.segments[0] = {12, 4, false, false, false};
  keys.segments[1] = {4, 2, true, true, true};
  keys.segments[2] = {1, 500, true, false, false};  // behind segmentCount: not counted
  EXPECT_EQ(computeEntryLength(keys), 13);

  // The longest key: 1,025 bytes in eight segments.
  KeySegmentTable longest;
  longest.segmentCount = 8;
  for (int i = 0; i < 8; ++i) longest.segments[i] = {1, 128, true, false, false};
  longest.segments[7].length = 129;
  EXPECT_EQ(computeEntryLength(longest), 1032);
}

TEST(KeyEntryTest, TrailerBytesAndRoundTrip) {
  std::array<uint8_t, 107> entry;
  entry.fill(0xAA);
  writeTrailer(entry.data(), 107, {3, 291, 300});
  // The key bytes in front are untouched.
  EXPECT_TRUE(std::all_of(entry.begin(), entry.begin() + 100, [](uint8_t b) { return b == 0xAA; }));
  const std::array<uint8_t, 7> expected{3, 0x00, 0x00, 0x01, 0x23, 0x2C, 0x01};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), entry.begin() + 100));

  KeyTrailer back = readTrailer(entry.data(), 107);
  EXPECT_EQ(back.fileNumber, 3);
  EXPECT_EQ(back.recordPosition, 291u);
  EXPECT_EQ(back.lengthOrSlot, 300);

  writeTrailer(entry.data(), 107, {8, 0x89ABCDEFu, 0xFFFF});
  back = readTrailer(entry.data(), 107);
  EXPECT_EQ(back.fileNumber, 8);
  EXPECT_EQ(back.recordPosition, 0x89ABCDEFu);
  EXPECT_EQ(back.lengthOrSlot, 0xFFFF);

  writeSlot(entry.data(), 107, 0x1234);
  EXPECT_EQ(entry[105], 0x34);
  EXPECT_EQ(entry[106], 0x12);
  EXPECT_EQ(readTrailer(entry.data(), 107).recordPosition, 0x89ABCDEFu);
}

// Entries with equal key bytes compare, as byte strings, in input order:
// by file, then by place in the file; the length never decides.
TEST(KeyEntryTest, EqualKeysOrderByFileThenPosition) {
  constexpr uint16_t kLength = 10;
  struct Place {
    uint8_t file;
    uint32_t position;
    uint16_t length;
  };
  const std::vector<Place> places{{2, 57, 1}, {1, 300, 9}, {2, 0, 500}, {1, 0x01000000, 1}};
  std::vector<std::array<uint8_t, kLength>> entries;
  for (const Place& p : places) {
    std::array<uint8_t, kLength> e{'K', 'E', 'Y'};
    writeTrailer(e.data(), kLength, {p.file, p.position, p.length});
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::memcmp(a.data(), b.data(), kLength) < 0;
  });
  std::vector<std::pair<int, uint32_t>> order;
  for (const auto& e : entries) {
    KeyTrailer t = readTrailer(e.data(), kLength);
    order.emplace_back(t.fileNumber, t.recordPosition);
  }
  const std::vector<std::pair<int, uint32_t>> expected{{1, 300}, {1, 0x01000000}, {2, 0}, {2, 57}};
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace kestrel
