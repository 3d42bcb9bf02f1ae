// The one entry order, and the in-place sort of a block of entries.
#pragma once

#include <cstdint>

#include "keys/key_entry.h"

namespace kestrel {

// True when `entry` orders after `reference` (wantBefore false) or before it
// (wantBefore true), comparing unsigned bytes from the first key byte, or
// from the trailer's file number (where `trailer` puts it) when `trailerOnly`.
bool compareEntries(const uint8_t* entry, const uint8_t* reference, bool wantBefore,
                    uint16_t entryLength, const TrailerLayout& trailer, bool trailerOnly);

// Sorts entries first..last (1-based) of `block` ascending, in place,
// without recursion. Aborts with 10 when its range stack overflows. Returns
// the largest number of ranges that waited on the stack at one time.
uint32_t sortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly);

}  // namespace kestrel
