// The clock with GetTickCount64: milliseconds since the system started,
// which never go back.

#include <windows.h>

#include "platform/clock.h"

namespace kestrel::platform {

uint64_t monotonicMilliseconds() {
  return GetTickCount64();
}

// A Windows console stops no process.
uint64_t stoppedMilliseconds() {
  return 0;
}

void countStoppedTime() {}

}  // namespace kestrel::platform
