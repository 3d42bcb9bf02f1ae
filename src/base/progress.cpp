#include "base/progress.h"

#include <cstddef>
#include <numeric>

namespace kestrel {

uint64_t entriesMergedIntoRunFiles(std::vector<uint64_t> runFileEntries, int width) {
  if (width < 2) return 0;
  const size_t group = size_t(width);
  uint64_t merged = 0;
  // The queue of run files waiting: those from `next` to the end.
  for (size_t next = 0; runFileEntries.size() - next > group; next += group) {
    const auto first = runFileEntries.begin() + std::ptrdiff_t(next);
    const uint64_t entries = std::accumulate(first, first + std::ptrdiff_t(group), uint64_t{0});
    merged += entries;
    runFileEntries.push_back(entries);
  }
  return merged;
}

}  // namespace kestrel
