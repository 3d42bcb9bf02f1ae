// The key entry: key bytes followed by a 7-byte trailer that says where the
// record lies.
//
//   key bytes | fileNumber (1) | recordPosition (4, MSB first) | lengthOrSlot (2, LSB first)
#pragma once

#include <cstdint>

#include "cmdline/key_segments.h"

namespace kestrel {

inline constexpr uint16_t kTrailerLength = 7;

struct KeyTrailer {
  uint8_t fileNumber = 0;
  uint32_t recordPosition = 0;  // byte offset (terminated) or record number (fixed)
  uint16_t lengthOrSlot = 0;    // record length (terminated) or batch slot (fixed)
};

// 7 plus the sum of the segment lengths. REQUIRES: the key is at most
// kMaxKeyLength bytes (checked where the segments are set).
uint16_t computeEntryLength(const KeySegmentTable& keys);

void writeTrailer(uint8_t* entry, uint16_t entryLength, const KeyTrailer& trailer);
KeyTrailer readTrailer(const uint8_t* entry, uint16_t entryLength);
void writeSlot(uint8_t* entry, uint16_t entryLength, uint16_t slot);

}  // namespace kestrel
