// The time the console paces its redraws by.
#pragma once

#include <cstdint>

namespace kestrel::platform {

// Milliseconds from a fixed point of the clock's own (not the time of day):
// the clock never goes back, also when the system's time is set.
uint64_t monotonicMilliseconds();

}  // namespace kestrel::platform
