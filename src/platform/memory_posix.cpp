// Memory blocks, and the size of the largest one that can still be taken.

#include <algorithm>
#include <cstdlib>

#include "platform/memory.h"

namespace kestrel::platform {

namespace {
size_t largestBlockForTesting = 0;

// The probes call malloc through a volatile pointer: a compiler may drop a
// malloc whose block is only tested and freed and take it as a success
// (clang -O2 does), which would hide every memory limit.
void* allocateProbe(size_t size) {
  return std::malloc(size);
}
void* (*const volatile probeAllocate)(size_t) = allocateProbe;
}  // namespace

size_t largestAllocatableBlock(size_t limit) {
  if (largestBlockForTesting != 0) return std::min(largestBlockForTesting, limit);
  // Measured by really allocating, so that a process memory limit
  // (ulimit -v) is seen. The search stops at a 4 KiB granularity.
  size_t low = 0;
  size_t high = limit;
  if (void* block = probeAllocate(high)) {
    std::free(block);
    return high;
  }
  while (high - low > 4096) {
    size_t middle = low + (high - low) / 2;
    if (void* block = probeAllocate(middle)) {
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
