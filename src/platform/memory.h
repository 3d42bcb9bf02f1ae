// Memory blocks for the work and key buffers.
#pragma once

#include <cstddef>

namespace kestrel::platform {

// The size of the largest block that can still be allocated, measured by
// allocating, but never more than `limit`.
size_t largestAllocatableBlock(size_t limit);
// Allocates a block kept until the process ends; nullptr when it fails.
void* allocateBlock(size_t size);

// Tests set the size largestAllocatableBlock reports; 0 measures again.
void setLargestBlockForTesting(size_t size);

}  // namespace kestrel::platform
