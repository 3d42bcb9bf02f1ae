// The entry order, and the in-place sort of a block of entries.
#pragma once

#include <cstdint>

#include "keys/key_entry.h"
#include "sort/entry_order.h"

namespace kestrel {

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
// The same sort by any order of entries (entryOrder), such as one that
// rebuilds the keys of tied stored prefixes.
uint32_t sortEntriesBy(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                       const EntryOrder& order);

// The same order as sortEntries over all `count` entries of `block`, from
// the first key byte: a radix sort by the first `keyBytes` key bytes the
// entries hold (their stored prefix, or their whole key), whose small or
// long-tied ranges are finished by sortEntries. Far fewer moves of whole
// entries than a sort by comparisons alone.
void radixSortEntries(uint8_t* block, uint32_t count, uint16_t entryLength,
                      const TrailerLayout& trailer, uint16_t keyBytes,
                      KeyRebuilder* ties = nullptr);

// The same order by heapsort: slower on every input, but never slow.
void heapSortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly);

}  // namespace kestrel
