// Memory blocks, and the size of the largest one that can still be taken.

#include <algorithm>
#include <cstdlib>

#include "platform/memory.h"

namespace kestrel::platform {

namespace {
size_t largestBlockForTesting = 0;
}

size_t largestAllocatableBlock(size_t limit) {
  if (largestBlockForTesting != 0) return std::min(largestBlockForTesting, limit);
  // Measured by really allocating, so that a process memory limit
  // (ulimit -v) is seen. The search stops at a 4 KiB granularity.
  size_t low = 0;
  size_t high = limit;
  if (void* block = std::malloc(high)) {
    std::free(block);
    return high;
  }
  while (high - low > 4096) {
    size_t middle = low + (high - low) / 2;
    if (void* block = std::malloc(middle)) {
      std::free(block);
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

void* allocateBlock(size_t size) {
  return std::malloc(size);
}

void setLargestBlockForTesting(size_t size) {
  largestBlockForTesting = size;
}

}  // namespace kestrel::platform
