// Memory blocks for the work and key buffers.
#pragma once

#include <cstddef>

namespace kestrel::platform {

// The size of the largest block that can still be allocated, measured by
// allocating, but never more than `limit`.
size_t largestAllocatableBlock(size_t limit);
// The machine's physical memory in bytes; 0 when the system does not say.
size_t physicalMemorySize();
// Allocates a block kept until the process ends; nullptr when it fails.
void* allocateBlock(size_t size);

// Makes an operator new that cannot allocate on the calling thread (the
// main thread) call `stop`, which must not return, after giving back a
// reserve kept for that moment, so that `stop` can still write its report.
// Should that fail too, the files registered for removal are removed,
// "Runtime error 203: out of memory" goes to standard error and the process
// ends with 203 at once. On every other thread such a new throws
// std::bad_alloc, which the work run there catches and leaves, as its
// failure, to the main thread: no other thread ever stops the run.
void setOutOfMemoryStop(void (*stop)());

// Tests set the size largestAllocatableBlock reports; 0 measures again.
void setLargestBlockForTesting(size_t size);

namespace detail {
// Each system's twin: writes "Runtime error 203: out of memory" to standard
// error without allocating and ends the process with 203.
[[noreturn]] void outOfMemoryLastResort();
}  // namespace detail

}  // namespace kestrel::platform
