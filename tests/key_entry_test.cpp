#include "keys/key_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

const TrailerLayout kNarrow{};  // the 7-byte trailer

TEST(KeyEntryTest, EntryLengthIsTrailerPlusSegmentLengths) {
  KeySegmentTable defaults;
  EXPECT_EQ(computeEntryLength(defaults, kNarrow), 107);
  EXPECT_EQ(computeEntryLength(defaults, TrailerLayout{5}), 108);

  KeySegmentTable keys;
  keys.segmentCount = 2;
  keys.segments[0] = {12, 4, false, false, false};
  keys.segments[1] = {4, 2, true, true, true};
  keys.segments[2] = {1, 500, true, false, false};  // behind segmentCount: not counted
  EXPECT_EQ(computeEntryLength(keys, kNarrow), 13);

  // The longest key: 1,025 bytes in eight segments.
  KeySegmentTable longest;
  longest.segmentCount = 8;
  for (int i = 0; i < 8; ++i) longest.segments[i] = {1, 128, true, false, false};
  longest.segments[7].length = 129;
  EXPECT_EQ(computeEntryLength(longest, kNarrow), 1032);
  EXPECT_EQ(computeEntryLength(longest, TrailerLayout{8}), 1036);  // and the 11-byte trailer
}

// The trailer keeps 7 bytes while the positions fit 32 bits, and grows by a
// byte for every further 8 bits.
TEST(KeyEntryTest, TrailerLayoutIsTheNarrowestThatHoldsThePositions) {
  struct Case {
    uint64_t largest;
    uint16_t positionBytes;
  };
  const Case cases[] = {
      {0, 4},
      {(uint64_t{1} << 31) + 100, 4},  // just over 2 GiB
      {UINT32_MAX, 4},
      {uint64_t{1} << 32, 5},  // 4 GiB
      {(uint64_t{1} << 40) - 1, 5},
      {uint64_t{1} << 40, 6},
      {uint64_t{1} << 56, 8},
      {UINT64_MAX, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.largest);
    TrailerLayout layout = trailerLayoutFor(c.largest);
    EXPECT_EQ(layout.positionBytes, c.positionBytes);
    EXPECT_EQ(layout.length(), c.positionBytes + 3);
    EXPECT_GE(layout.largestPosition(), c.largest);
  }
  EXPECT_EQ(TrailerLayout{}.largestPosition(), UINT32_MAX);
  EXPECT_EQ(TrailerLayout{5}.largestPosition(), (uint64_t{1} << 40) - 1);
}

TEST(KeyEntryTest, TrailerBytesAndRoundTrip) {
  std::array<uint8_t, 107> entry;
  entry.fill(0xAA);
  writeTrailer(entry.data(), 107, kNarrow, {3, 291, 300});
  // The key bytes in front are untouched.
  EXPECT_TRUE(std::all_of(entry.begin(), entry.begin() + 100, [](uint8_t b) { return b == 0xAA; }));
  const std::array<uint8_t, 7> expected{3, 0x00, 0x00, 0x01, 0x23, 0x2C, 0x01};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), entry.begin() + 100));

  KeyTrailer back = readTrailer(entry.data(), 107, kNarrow);
  EXPECT_EQ(back.fileNumber, 3);
  EXPECT_EQ(back.recordPosition, 291u);
  EXPECT_EQ(back.lengthOrSlot, 300);

  writeTrailer(entry.data(), 107, kNarrow, {8, 0x89ABCDEFu, 0xFFFF});
  back = readTrailer(entry.data(), 107, kNarrow);
  EXPECT_EQ(back.fileNumber, 8);
  EXPECT_EQ(back.recordPosition, 0x89ABCDEFu);
  EXPECT_EQ(back.lengthOrSlot, 0xFFFF);

  writeSlot(entry.data(), 107, 0x1234);
  EXPECT_EQ(entry[105], 0x34);
  EXPECT_EQ(entry[106], 0x12);
  EXPECT_EQ(readTrailer(entry.data(), 107, kNarrow).recordPosition, 0x89ABCDEFu);
}

// A wide trailer keeps the order of its fields: the position's extra bytes
// stand in front, the length (or slot) stays the last two bytes.
TEST(KeyEntryTest, WideTrailerBytesAndRoundTrip) {
  std::array<uint8_t, 12> entry;
  entry.fill(0xAA);
  writeTrailer(entry.data(), 12, TrailerLayout{5}, {2, 0x100000123u, 300});
  const std::array<uint8_t, 12> expected{0xAA, 0xAA, 0xAA, 0xAA, 2,    0x01,
                                         0x00, 0x00, 0x01, 0x23, 0x2C, 0x01};
  EXPECT_EQ(entry, expected);
  writeSlot(entry.data(), 12, 0x0102);
  EXPECT_EQ(entry[10], 0x02);
  EXPECT_EQ(entry[11], 0x01);

  for (uint16_t width = 4; width <= 8; ++width) {
    const TrailerLayout layout{width};
    const uint16_t length = uint16_t(1 + layout.length());
    for (uint64_t position : {uint64_t{0}, uint64_t{0x01020304}, layout.largestPosition(),
                              layout.largestPosition() >> 1}) {
      SCOPED_TRACE(std::to_string(width) + " bytes, position " + std::to_string(position));
      std::array<uint8_t, 16> e;
      e.fill(0xAA);
      writeTrailer(e.data(), length, layout, {7, position, 0xBEEF});
      EXPECT_EQ(e[0], 0xAA);
      EXPECT_EQ(e[1], 7);
      EXPECT_TRUE(std::all_of(e.begin() + length, e.end(), [](uint8_t b) { return b == 0xAA; }));
      const KeyTrailer back = readTrailer(e.data(), length, layout);
      EXPECT_EQ(back.fileNumber, 7);
      EXPECT_EQ(back.recordPosition, position);
      EXPECT_EQ(back.lengthOrSlot, 0xBEEF);
    }
  }
}

// Entries with equal key bytes compare, as byte strings, in input order:
// by file, then by place in the file; the length never decides. This holds
// for every trailer width, positions beyond 32 bits included.
TEST(KeyEntryTest, EqualKeysOrderByFileThenPositionAtEveryWidth) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (uint16_t width = 4; width <= 8; ++width) {
    SCOPED_TRACE(std::to_string(width) + "-byte positions");
    const TrailerLayout layout{width};
    const uint16_t length = uint16_t(3 + layout.length());
    struct Place {
      uint8_t file;
      uint64_t position;
      uint16_t length;
    };
    // Edges of every byte of the position, and random positions.
    std::vector<Place> places;
    for (int shift = 0; shift < 8 * width; shift += 8) {
      const uint64_t edge = uint64_t{1} << shift;
      for (uint64_t p : {edge - 1, edge, edge + 1}) {
        places.push_back({uint8_t(1 + places.size() % 8), p, uint16_t(random())});
      }
    }
    for (int i = 0; i < 200; ++i) {
      places.push_back(
          {uint8_t(1 + random() % 2), random() & layout.largestPosition(), uint16_t(random())});
    }
    std::vector<std::vector<uint8_t>> entries;
    for (const Place& p : places) {
      std::vector<uint8_t> e(length);
      e[0] = 'K', e[1] = 'E', e[2] = 'Y';
      writeTrailer(e.data(), length, layout, {p.file, p.position, p.length});
      entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(), [length](const auto& a, const auto& b) {
      return std::memcmp(a.data(), b.data(), length) < 0;
    });
    std::vector<std::pair<int, uint64_t>> order;
    for (const auto& e : entries) {
      KeyTrailer t = readTrailer(e.data(), length, layout);
      order.emplace_back(t.fileNumber, t.recordPosition);
    }
    std::vector<std::pair<int, uint64_t>> expected;
    for (const Place& p : places) expected.emplace_back(p.file, p.position);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(order, expected);
  }
}

}  // namespace
}  // namespace kestrel
