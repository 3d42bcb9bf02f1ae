#include "sort/sort_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

// Eight blocks of entries in a random order, each sorted by a job, on the
// caller's thread alone or on threads of the set: every block ends sorted,
// and a block's entries stay its own.
TEST(SortWorkers, EveryJobSortsItsBlock) {
  std::mt19937 random(test::testSeed());
  constexpr uint16_t kEntryLength = 16;
  for (const int threads : {0, 1, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    SortWorkers workers;
    workers.limitThreads(threads);
    std::vector<std::string> blocks(SortWorkers::kMostJobs);
    std::vector<std::vector<std::string>> expected;
    for (size_t b = 0; b < blocks.size(); ++b) {
      std::vector<std::string> entries;
      for (int i = 0; i < 20000 + int(b); ++i) {
        std::string key(9, '\0');
        for (char& c : key) c = char(random() % 4);
        entries.push_back(test::makeEntry(key, uint8_t(b + 1), uint32_t(i), 0));
      }
      blocks[b] = test::joinEntries(entries);
      std::sort(entries.begin(), entries.end());
      expected.push_back(entries);
    }
    for (auto& block : blocks) {
      workers.submit(SortJob{reinterpret_cast<uint8_t*>(block.data()),
                             uint32_t(block.size() / kEntryLength), kEntryLength, {}});
    }
    workers.waitForAll();
    EXPECT_LE(workers.threads(), threads);
    for (size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_TRUE(test::splitEntries(blocks[b], kEntryLength) == expected[b]) << "block " << b;
    }
  }
}

}  // namespace
}  // namespace kestrel
