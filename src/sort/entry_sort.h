// The entry order, and the in-place sort of a block of entries.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "keys/key_entry.h"

namespace kestrel {

// The 8 bytes at `bytes` as one number that orders as the bytes do, compared
// as unsigned bytes from the first: one comparison of two such words decides
// eight bytes of the entry order at once.
inline uint64_t orderWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Sorts entries first..last (1-based) of `block` ascending, in place,
// without recursion: by unsigned bytes from the first key byte, or, when
// `trailerOnly`, from the trailer's file number (where `trailer` puts it).
// Aborts with 10 when its range stack overflows. Returns the largest number
// of ranges that waited on the stack at one time.
// A range partitioned more often than twice the depth of even splits is
// sorted by heapSortEntries instead, so that no input takes more than
// n log n steps.
uint32_t sortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly);

// The same order by heapsort: slower on every input, but never slow.
void heapSortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly);

}  // namespace kestrel
