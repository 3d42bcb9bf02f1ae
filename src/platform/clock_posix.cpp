// The monotonic clock: CLOCK_MONOTONIC, which the C library reads without a
// system call on Linux.

#include <time.h>

#include "platform/clock.h"

namespace kestrel::platform {

uint64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

}  // namespace kestrel::platform
