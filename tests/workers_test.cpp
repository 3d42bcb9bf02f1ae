#include "sort/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include "sort/entry_sort.h"
#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

struct Block {
  std::string bytes;
  uint16_t entryLength = 0;
};

void sortBlock(void* context, uint32_t) {
  auto& block = *static_cast<Block*>(context);
  sortEntries(reinterpret_cast<uint8_t*>(block.bytes.data()), 1,
              uint32_t(block.bytes.size() / block.entryLength), block.entryLength, {}, false);
}

// As many blocks of entries in a random order as may wait at once, each
// sorted by a job, on the caller's thread alone or on threads of the set:
// every block ends sorted, and a block's entries stay its own.
TEST(Workers, EveryJobSortsItsBlock) {
  std::mt19937 random(test::testSeed());
  constexpr uint16_t kEntryLength = 16;
  for (const int threads : {0, 1, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Workers workers;
    workers.limitThreads(threads);
    std::vector<Block> blocks(Workers::kMostJobs);
    std::vector<std::vector<std::string>> expected;
    for (size_t b = 0; b < blocks.size(); ++b) {
      std::vector<std::string> entries;
      for (int i = 0; i < 20000 + int(b); ++i) {
        std::string key(9, '\0');
        for (char& c : key) c = char(random() % 4);
        entries.push_back(test::makeEntry(key, uint8_t(b + 1), uint32_t(i), 0));
      }
      blocks[b] = Block{test::joinEntries(entries), kEntryLength};
      std::sort(entries.begin(), entries.end());
      expected.push_back(entries);
    }
    for (auto& block : blocks) workers.submit(WorkerJob{sortBlock, &block, 0});
    workers.waitForAll();
    EXPECT_LE(workers.threads(), threads);
    for (size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_TRUE(test::splitEntries(blocks[b].bytes, kEntryLength) == expected[b])
          << "block " << b;
    }
  }
}

// Four times as many jobs as may wait at once, submitted in one go while the
// threads are busy (the final merge's chunks hand over a part for each
// thread, several chunks at a time): every job runs once, none is lost or
// run twice, the submitter waiting for room in the queue where it is full.
TEST(Workers, MoreJobsThanTheQueueHoldsEachRunOnce) {
  for (const int threads : {1, 7}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Workers workers;
    workers.limitThreads(threads);
    std::array<std::atomic<int>, 4 * Workers::kMostJobs> runs{};
    auto job = [](void* context, uint32_t part) {
      auto& counts = *static_cast<std::array<std::atomic<int>, 4 * Workers::kMostJobs>*>(context);
      // Long enough that the queue fills behind the first jobs.
      volatile uint64_t spin = 0;
      for (int k = 0; k < 200000; ++k) spin = spin + 1;
      counts[part].fetch_add(1, std::memory_order_relaxed);
    };
    for (uint32_t p = 0; p < runs.size(); ++p) workers.submit(WorkerJob{job, &runs, p});
    workers.waitForAll();
    for (size_t p = 0; p < runs.size(); ++p) EXPECT_EQ(runs[p].load(), 1) << "job " << p;
  }
}

}  // namespace
}  // namespace kestrel
