/*
 * Derives the trailer width from the largest position, then the entry length that includes it;
 * writeSlot counts back from that length.
 */
#include "keys/key_entry.h"

namespace kestrel {

TrailerLayout trailerLayoutFor(uint64_t largestPosition) {
  TrailerLayout layout;
  // 2^32 - 1 still fits the 4 starting bytes; 2^32 takes a fifth.
  while (layout.positionBytes < 8 && largestPosition > layout.largestPosition()) {
    ++layout.positionBytes;
  }
  return layout;
}

uint16_t computeEntryLength(const KeySegmentTable& keys, const TrailerLayout& layout) {
  uint32_t length = layout.length();
  for (int i = 0; i < keys.segmentCount; ++i) length += keys.segments[i].length;
  return static_cast<uint16_t>(length);
}

void writeSlot(uint8_t* entry, uint16_t entryLength, uint16_t slot) {
  uint8_t* t = entry + entryLength - 2;
  t[0] = static_cast<uint8_t>(slot);
  t[1] = static_cast<uint8_t>(slot >> 8);
}

}  // namespace kestrel
