#include "base/progress.h"

#include <algorithm>
#include <cstddef>

namespace kestrel {

uint64_t entriesMergedIntoRunFiles(std::vector<RunFileGroup> queue, int width) {
  if (width < 2) return 0;
  const uint64_t group = uint64_t(width);
  uint64_t waiting = 0;
  for (const RunFileGroup& g : queue) waiting += g.count;
  uint64_t merged = 0;
  size_t front = 0;  // the queue's first group with run files waiting
  auto skipEmpty = [&] {
    while (front < queue.size() && queue[front].count == 0) ++front;
  };
  skipEmpty();
  while (waiting > group) {
    const RunFileGroup first = queue[front];
    // The merges in a row that take run files of the first group only, each
    // while more than `width` run files wait; one of equal run files stands
    // for many.
    const uint64_t most = (waiting - group - 1) / (group - 1) + 1;
    const uint64_t merges = std::min(first.count / group, most);
    if (merges > 0) {
      queue[front].count -= merges * group;
      merged += merges * group * first.entries;
      waiting -= merges * (group - 1);
      queue.push_back({group * first.entries, merges});
    } else {
      // One merge that takes the rest of the first group and more.
      uint64_t entries = 0;
      for (uint64_t taken = 0; taken < group; skipEmpty()) {
        RunFileGroup& g = queue[front];
        const uint64_t take = std::min(g.count, group - taken);
        entries += take * g.entries;
        g.count -= take;
        taken += take;
      }
      merged += entries;
      waiting -= group - 1;
      queue.push_back({entries, 1});
    }
    skipEmpty();
  }
  return merged;
}

}  // namespace kestrel
