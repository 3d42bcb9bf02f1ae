// The key entry: key bytes followed by a trailer that says where the record
// lies.
//
//   key bytes | fileNumber (1) | recordPosition (4 to 8, MSB first) | lengthOrSlot (2, LSB first)
//
// recordPosition is 4 bytes (a 7-byte trailer) unless an input of the run
// holds positions beyond 32 bits; then it takes as many bytes as they need,
// for every entry of that run.
#pragma once

#include <cstdint>

#include "cmdline/key_segments.h"

namespace kestrel {

// The width of the trailer for one run; decided once, before pass 1, from
// the largest record position its inputs can give.
struct TrailerLayout {
  uint16_t positionBytes = 4;  // recordPosition, 4 to 8

  uint16_t length() const { return uint16_t(positionBytes + 3); }
  // The largest recordPosition the layout holds.
  uint64_t largestPosition() const {
    return positionBytes >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * positionBytes)) - 1;
  }
};

// The narrowest layout, never below the 7-byte trailer, whose recordPosition
// holds `largestPosition`.
TrailerLayout trailerLayoutFor(uint64_t largestPosition);

struct KeyTrailer {
  uint8_t fileNumber = 0;
  uint64_t recordPosition = 0;  // byte offset (terminated) or record number (fixed)
  uint16_t lengthOrSlot = 0;    // record length (terminated) or batch slot (fixed)
};

// The trailer's length plus the sum of the segment lengths. REQUIRES: the
// key is at most kMaxKeyLength bytes (checked where the segments are set).
uint16_t computeEntryLength(const KeySegmentTable& keys, const TrailerLayout& layout);

// lengthOrSlot is the entry's last two bytes, whatever the layout.
void writeSlot(uint8_t* entry, uint16_t entryLength, uint16_t slot);

// The trailer's fields into the entry's last layout.length() bytes; inline,
// as pass 1 calls it for every record.
// REQUIRES: trailer.recordPosition <= layout.largestPosition().
inline void writeTrailer(uint8_t* entry, uint16_t entryLength, const TrailerLayout& layout,
                         const KeyTrailer& trailer) {
  // recordPosition is stored most significant byte first, so that a
  // byte-wise comparison orders records of one file by their place in it.
  // Its four low bytes stand at fixed places; the loop over the bytes above
  // them runs only for the wide layouts, so the 7-byte trailer costs what it
  // always cost.
  uint8_t* t = entry + entryLength - layout.length();
  const int highBytes = layout.positionBytes - 4;
  const uint64_t p = trailer.recordPosition;
  t[0] = trailer.fileNumber;
  for (int i = 0; i < highBytes; ++i) {
    t[1 + i] = static_cast<uint8_t>(p >> (32 + 8 * (highBytes - 1 - i)));
  }
  uint8_t* low = t + 1 + highBytes;
  low[0] = static_cast<uint8_t>(p >> 24);
  low[1] = static_cast<uint8_t>(p >> 16);
  low[2] = static_cast<uint8_t>(p >> 8);
  low[3] = static_cast<uint8_t>(p);
  low[4] = static_cast<uint8_t>(trailer.lengthOrSlot);
  low[5] = static_cast<uint8_t>(trailer.lengthOrSlot >> 8);
}

// The trailer's fields of the entry; inline, as the record output calls it
// for every record.
inline KeyTrailer readTrailer(const uint8_t* entry, uint16_t entryLength,
                              const TrailerLayout& layout) {
  const uint8_t* t = entry + entryLength - layout.length();
  const int highBytes = layout.positionBytes - 4;
  KeyTrailer trailer;
  trailer.fileNumber = t[0];
  uint64_t p = 0;
  for (int i = 0; i < highBytes; ++i) p = p << 8 | t[1 + i];
  const uint8_t* low = t + 1 + highBytes;
  p = p << 32 | (uint64_t{low[0]} << 24) | (uint64_t{low[1]} << 16) | (uint64_t{low[2]} << 8) |
      uint64_t{low[3]};
  trailer.recordPosition = p;
  trailer.lengthOrSlot = static_cast<uint16_t>(low[4] | (low[5] << 8));
  return trailer;
}

}  // namespace kestrel
