#include "base/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

// The merges as the sort makes them, one run file at a time: the oldest
// `width` waiting merged into one more, while more than `width` wait.
uint64_t mergedOneByOne(const std::vector<uint64_t>& runFiles, int width) {
  std::deque<uint64_t> queue(runFiles.begin(), runFiles.end());
  uint64_t merged = 0;
  while (queue.size() > size_t(width)) {
    uint64_t entries = 0;
    for (int k = 0; k < width; ++k) {
      entries += queue.front();
      queue.pop_front();
    }
    merged += entries;
    queue.push_back(entries);
  }
  return merged;
}

std::vector<RunFileGroup> eachAlone(const std::vector<uint64_t>& runFiles) {
  std::vector<RunFileGroup> groups;
  for (uint64_t entries : runFiles) groups.push_back({entries, 1});
  return groups;
}

TEST(EntriesMergedIntoRunFiles, ExamplesByHand) {
  struct Case {
    const char* name;
    std::vector<RunFileGroup> queue;
    int width;
    uint64_t merged;
  };
  const Case cases[] = {
      {"none", {}, 2, 0},
      {"as many as the width: the final merge takes them", {{10, 8}}, 8, 0},
      {"one more than the width", {{10, 3}}, 2, 20},
      {"four by two: two merges, then the final one", {{1, 4}}, 2, 4},
      {"seven by three", {{10, 7}}, 3, 60},
      {"groups of several sizes",
       {{5, 1}, {10, 2}, {0, 0}, {1, 2}},
       2,
       (5 + 10) + (10 + 1) + (1 + 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entriesMergedIntoRunFiles(c.queue, c.width), c.merged);
  }
}

// Groups of equal run files give what the merges one by one give, at every
// width and count, with a last run file of its own size as pass 1 leaves it.
TEST(EntriesMergedIntoRunFiles, GroupsCountAsTheMergesOneByOne) {
  for (int width = 2; width <= 8; ++width) {
    for (uint64_t count = 0; count <= 200; ++count) {
      SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(count) + " run files");
      std::vector<uint64_t> files(count, 1000);
      EXPECT_EQ(entriesMergedIntoRunFiles({{1000, count}}, width), mergedOneByOne(files, width));
      files.push_back(123);
      EXPECT_EQ(entriesMergedIntoRunFiles({{1000, count}, {123, 1}}, width),
                mergedOneByOne(files, width));
    }
  }
  // The suite's seed, so that a failure replays (KESTREL_TEST_SEED).
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 100; ++round) {
    std::vector<uint64_t> files(random() % 300);
    for (uint64_t& f : files) f = random() % 5000;
    const int width = 2 + int(random() % 7);
    EXPECT_EQ(entriesMergedIntoRunFiles(eachAlone(files), width), mergedOneByOne(files, width));
  }
  // A million run files, counted by groups as the merges one by one count
  // them.
  EXPECT_EQ(entriesMergedIntoRunFiles({{100, 1000000}}, 8),
            mergedOneByOne(std::vector<uint64_t>(1000000, 100), 8));
}

}  // namespace
}  // namespace kestrel
