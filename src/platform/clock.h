// The time the console paces its redraws by.
#pragma once

#include <cstdint>

namespace kestrel::platform {

// Milliseconds from a fixed point of the clock's own (not the time of day):
// the clock never goes back, also when the system's time is set.
uint64_t monotonicMilliseconds();

// Milliseconds the process has spent stopped by a stop typed at its
// terminal (Ctrl-Z, SIGTSTP) since countStoppedTime; 0 where there are no
// such stops.
uint64_t stoppedMilliseconds();
// From here on the stops are counted (initProcess calls it; a SIGTSTP the
// process was started with ignored stays ignored).
void countStoppedTime();

}  // namespace kestrel::platform
