// Memory blocks, and the size of the largest one that can still be taken:
// the part every system shares (malloc and the C++ library's new-handler).

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/files.h"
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

// What an out-of-memory report needs: the run-time error line and the end of
// the process, a few strings and the console's rows. The reserve and the stop
// belong to the thread that set the stop (the main thread, which alone ends
// the run): no other thread reads or frees them.
constexpr size_t kReserveSize = size_t{64} * 1024;
void* reserve = nullptr;
void (*outOfMemoryStop)() = nullptr;
// Whether this thread is the one that set the stop.
thread_local bool stopsOnThisThread = false;

// The stop could not be made: the line goes to standard error, and the
// files the run made go with the process all the same (their removal
// allocates nothing).
[[noreturn]] void lastResort() {
  removeRegisteredFiles();
  detail::outOfMemoryLastResort();
}

void newFailed() {
  // On any other thread the allocation fails as the C++ library's own
  // would: the job that asked records the failure for the main thread,
  // which stops the run at its next safe point.
  if (!stopsOnThisThread) throw std::bad_alloc();
  // A second failure: the stop itself has run out.
  if (reserve == nullptr) lastResort();
  std::free(reserve);
  reserve = nullptr;
  outOfMemoryStop();
  lastResort();
}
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

void setOutOfMemoryStop(void (*stop)()) {
  stopsOnThisThread = true;
  outOfMemoryStop = stop;
  if (!reserve) reserve = std::malloc(kReserveSize);
  std::set_new_handler(newFailed);
}

void setLargestBlockForTesting(size_t size) {
  largestBlockForTesting = size;
}

}  // namespace kestrel::platform
