/*
 * Checks the in-place sort of fixed-length entries, each a key followed by a trailer with a file
 * number and a record position. A helper joins a list of entries into one block, sorts it by
 * quicksort or heapsort and splits it again, so that tests can compare whole lists. The trailer
 * decides between equal keys, which therefore come out in input order without a stable algorithm;
 * trailer-only order leaves the key out. Small cases fix the order by hand, and the last test
 * compares large generated blocks with std::sort.
 */
#include "sort/entry_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::joinEntries;
using test::makeEntry;
using test::splitEntries;

// Byte 200 becomes a negative char where char is signed, so a signed comparison would put it
// before 65.
std::string key1(int byte) {
  return std::string(1, char(byte));
}

// Sorts the entries as one block and returns them in their new order; by
// heapsort alone with `heap`.
std::vector<std::string> sorted(const std::vector<std::string>& entries, bool trailerOnly,
                                uint32_t* mostWaiting = nullptr, TrailerLayout trailer = {},
                                bool heap = false) {
  // The list must not be empty and its entries must share one length, as the first one's is used
  // for all. The sort works in this copy, so the caller's list keeps its order and can be sorted
  // again.
  std::string block = joinEntries(entries);
  const size_t length = entries.front().size();
  auto* bytes = reinterpret_cast<uint8_t*>(block.data());
  const auto count = uint32_t(entries.size());
  if (heap) {
    // Entries are numbered from 1 and the last is included, so 1 to count is the whole block.
    heapSortEntries(bytes, 1, count, uint16_t(length), trailer, trailerOnly);
  } else {
    const uint32_t waited = sortEntries(bytes, 1, count, uint16_t(length), trailer, trailerOnly);
    if (mostWaiting) *mostWaiting = waited;
  }
  return splitEntries(block, length);
}

// The keys are read as unsigned bytes, so that 200 comes back as 200 and not as -56.
std::vector<int> firstKeyBytes(const std::vector<std::string>& entries) {
  std::vector<int> keys;
  for (const auto& e : entries) keys.push_back(uint8_t(e[0]));
  return keys;
}

struct OrderCase {
  const char* name;
  std::string entry;
  std::string reference;
  bool trailerOnly;
  int order;  // entry before (-1), equal to (0) or after (+1) the reference
  // Must agree with the width given to makeEntry for both entries, or the sort would look for the
  // trailer in the wrong place.
  uint16_t positionBytes = 4;
};

// The order the sort gives two entries, from either starting order.
TEST(EntryOrder, UnsignedBytesKeyFirstThenTrailer) {
  const OrderCase cases[] = {
      {"identical", makeEntry("AB", 1, 5, 9), makeEntry("AB", 1, 5, 9), false, 0},
      {"unsigned bytes", makeEntry(key1(200), 1, 0), makeEntry(key1(65), 1, 0), false, +1},
      {"first differing byte decides", makeEntry("AZ", 2, 0), makeEntry("BA", 1, 0), false, -1},
      {"equal keys: file number", makeEntry("K", 1, 300), makeEntry("K", 2, 0), false, -1},
      {"equal keys: position, most significant byte first", makeEntry("K", 2, 0x100),
       makeEntry("K", 2, 0xFF), false, +1},
      {"trailer only: file before key", makeEntry("Z", 1, 9), makeEntry("A", 2, 0), true, -1},
      {"trailer only: keys play no part", makeEntry("Z", 3, 7), makeEntry("A", 3, 8), true, -1},
      {"trailer only: position", makeEntry("A", 3, 8), makeEntry("Z", 3, 7), true, +1},
      // A 5-byte position: the trailer starts one byte earlier.
      {"wide trailer only: file before key", makeEntry("Z", 1, 9, 0, 5), makeEntry("A", 2, 0, 0, 5),
       true, -1, 5},
      {"wide trailer only: position beyond 32 bits", makeEntry("A", 3, uint64_t{1} << 32, 0, 5),
       makeEntry("Z", 3, UINT32_MAX, 0, 5), true, +1, 5},
      {"wide trailer: equal keys, position beyond 32 bits",
       makeEntry("K", 3, uint64_t{1} << 32, 0, 5), makeEntry("K", 3, 5, 0, 5), false, +1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrailerLayout trailer{c.positionBytes};
    // A sort that exchanged nothing would pass one starting order of two unequal entries, but not
    // both.
    for (const auto& given :
         {std::vector{c.entry, c.reference}, std::vector{c.reference, c.entry}}) {
      const std::vector<std::string> got = sorted(given, c.trailerOnly, nullptr, trailer);
      if (c.order < 0) {
        EXPECT_TRUE(got == (std::vector{c.entry, c.reference}));
      } else if (c.order > 0) {
        EXPECT_TRUE(got == (std::vector{c.reference, c.entry}));
      } else {
        EXPECT_TRUE(got == given || got == (std::vector{given[1], given[0]}));
      }
    }
  }
}

TEST(SortEntries, SmallBlocks) {
  EXPECT_EQ(sorted({makeEntry("Q", 1, 0)}, false), std::vector{makeEntry("Q", 1, 0)});

  // The pivot is entry 3 (key 4); the exchange with entry 4 moves the
  // pivot's value away from the middle, and the next upward scan passes it.
  std::vector<std::string> four;
  for (int key : {1, 2, 4, 3}) four.push_back(makeEntry(key1(key), 1, uint32_t(key)));
  EXPECT_EQ(firstKeyBytes(sorted(four, false)), (std::vector{1, 2, 3, 4}));

  EXPECT_EQ(firstKeyBytes(sorted({makeEntry(key1(200), 1, 0), makeEntry(key1(65), 1, 1)}, false)),
            (std::vector{65, 200}));
}

TEST(SortEntries, EqualKeysKeepTheirInputOrder) {
  // File 1 comes first in spite of its higher position, 300 against 0, because the file number is
  // compared before the position.
  const std::vector<std::string> expected = {makeEntry("same", 1, 300), makeEntry("same", 2, 0),
                                             makeEntry("same", 2, 57)};
  EXPECT_EQ(sorted({expected[2], expected[0], expected[1]}, false), expected);
  EXPECT_EQ(sorted({expected[1], expected[2], expected[0]}, false), expected);
}

TEST(SortEntries, TrailerOnlyOrdersByFileThenPosition) {
  // The keys already ascend from A to E, so a sort that looked at them would change nothing. By
  // trailer the order is D (1, 2), B (1, 7), A (2, 1), E (2, 3), C (2, 65536); C would come before
  // A if only the low 16 bits of its position counted.
  const std::vector<std::string> entries = {makeEntry("A", 2, 1, 0), makeEntry("B", 1, 7, 1),
                                            makeEntry("C", 2, 0x10000, 2), makeEntry("D", 1, 2, 3),
                                            makeEntry("E", 2, 3, 4)};
  const std::vector<std::string> expected = {entries[3], entries[1], entries[0], entries[4],
                                             entries[2]};
  EXPECT_EQ(sorted(entries, true), expected);
}

// Blocks of 65,535 bytes and blocks of a large key buffer, in the shapes
// that trouble a quicksort: the result, of the quicksort and of the heapsort
// it falls back to, must equal a plain sort of the byte strings, and the
// larger part always waiting keeps the range stack shallow.
TEST(SortEntries, BlocksOfEveryShape) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // One generator serves all shapes and both block sizes in turn, so a seed repeats a failure only
  // while the shapes and the draws before it stay the same.
  std::mt19937 random(seed);

  struct Shape {
    const char* name;
    uint16_t keyLength;
    // Gives the byte, 0 to 255, that fills the key of entry `index` out of `count`. The lambdas
    // below capture nothing, which lets them convert to this plain pointer.
    int (*key)(int index, int count, std::mt19937& random);
    bool trailerOnly = false;
    uint16_t positionBytes = 4;
  };
  const Shape shapes[] = {
      {"ascending", 1, [](int i, int n, std::mt19937&) { return i * 256 / n; }},
      {"descending", 1, [](int i, int n, std::mt19937&) { return 255 - i * 256 / n; }},
      {"random", 1, [](int, int, std::mt19937& r) { return int(r() % 256); }},
      {"few distinct keys", 1, [](int, int, std::mt19937& r) { return int(r() % 3); }},
      {"all keys equal", 1, [](int, int, std::mt19937&) { return 7; }},
      {"organ pipe", 1, [](int i, int n, std::mt19937&) { return (i < n / 2 ? i : n - i) % 256; }},
      {"random, long key", 1025, [](int, int, std::mt19937& r) { return int(r() % 256); }},
      {"random, exactly 65535 bytes", 10, [](int, int, std::mt19937& r) { return int(r() % 4); }},
      {"random, trailer only", 1, [](int, int, std::mt19937& r) { return int(r() % 256); }, true},
      {"few keys of 5 bytes", 5, [](int, int, std::mt19937& r) { return int(r() % 4); }},
      {"long key, trailer only", 300, [](int, int, std::mt19937& r) { return int(r() % 4); }, true},
      // Positions around 2^32, in 5 and 8 bytes; the longest entry there is.
      {"wide, few distinct keys", 4, [](int, int, std::mt19937& r) { return int(r() % 3); }, false,
       5},
      {"wide, trailer only", 1, [](int, int, std::mt19937& r) { return int(r() % 256); }, true, 5},
      {"widest, longest key", 1025, [](int, int, std::mt19937& r) { return int(r() % 2); }, false,
       8},
  };
  for (const size_t blockBytes : {size_t{65535}, size_t{1} << 20})
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", block of " + std::to_string(blockBytes) + " bytes");
      const TrailerLayout trailer{shape.positionBytes};
      const uint16_t entryLength = uint16_t(shape.keyLength + trailer.length());
      const int count = int(blockBytes / entryLength);
      std::vector<std::string> entries;
      // Record positions in a shuffled order, so that equal keys start out of
      // input order; entries of two files.
      std::vector<uint64_t> positions(static_cast<size_t>(count));
      // Puts wide positions on both sides of 2^32: before the shuffle, index count / 2 gets
      // exactly 2^32, and from there on a fifth byte is needed. Being 37 apart, all positions
      // differ, so no two entries are equal and only one order is right.
      const uint64_t base = shape.positionBytes > 4 ? (uint64_t{1} << 32) - 37 * (count / 2) : 0;
      for (int i = 0; i < count; ++i) positions[size_t(i)] = base + uint64_t(i) * 37;
      std::shuffle(positions.begin(), positions.end(), random);
      for (int i = 0; i < count; ++i) {
        std::string key(shape.keyLength, char(shape.key(i, count, random)));
        // Longer keys repeat one byte up to the last, which is random: keys with the same fill
        // differ only there, so the comparison has to reach the end of the key.
        if (shape.keyLength > 1) key.back() = char(random() % 256);
        entries.push_back(makeEntry(key, uint8_t(1 + i % 2), positions[size_t(i)],
                                    uint16_t(random()), shape.positionBytes));
      }
      std::vector<std::string> expected = entries;
      // Trailer-only order starts comparing behind the key. std::string compares its chars as
      // unsigned bytes, as the sort must.
      const size_t from = shape.trailerOnly ? size_t{shape.keyLength} : 0;
      std::sort(expected.begin(), expected.end(),
                [from](const std::string& a, const std::string& b) {
                  return a.compare(from, std::string::npos, b, from, std::string::npos) < 0;
                });
      uint32_t mostWaiting = 0;
      EXPECT_TRUE(sorted(entries, shape.trailerOnly, &mostWaiting, trailer) == expected);
      // Going on with the smaller part at least halves the range each time, so the depth stays
      // within log2 of the entry count. A block of 2^20 bytes holds fewer than 2^20 entries, hence
      // 20; 65,535 bytes hold fewer than 2^14 entries of five bytes or more, hence 14.
      EXPECT_LE(mostWaiting, blockBytes > 65535 ? 20u : 14u);
      // The heapsort is called directly, so it is tested on every shape whether or not the
      // quicksort falls back to it there.
      EXPECT_TRUE(sorted(entries, shape.trailerOnly, nullptr, trailer, true) == expected);
    }
}

}  // namespace
}  // namespace kestrel
