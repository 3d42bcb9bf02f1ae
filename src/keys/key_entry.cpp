#include "keys/key_entry.h"

namespace kestrel {

uint16_t computeEntryLength(const KeySegmentTable& keys) {
  uint32_t length = kTrailerLength;
  for (int i = 0; i < keys.segmentCount; ++i) length += keys.segments[i].length;
  return static_cast<uint16_t>(length);
}

void writeTrailer(uint8_t* entry, uint16_t entryLength, const KeyTrailer& trailer) {
  uint8_t* t = entry + entryLength - kTrailerLength;
  t[0] = trailer.fileNumber;
  // Most significant byte first, so that a byte-wise comparison orders
  // records of one file by their place in it.
  t[1] = static_cast<uint8_t>(trailer.recordPosition >> 24);
  t[2] = static_cast<uint8_t>(trailer.recordPosition >> 16);
  t[3] = static_cast<uint8_t>(trailer.recordPosition >> 8);
  t[4] = static_cast<uint8_t>(trailer.recordPosition);
  writeSlot(entry, entryLength, trailer.lengthOrSlot);
}

KeyTrailer readTrailer(const uint8_t* entry, uint16_t entryLength) {
  const uint8_t* t = entry + entryLength - kTrailerLength;
  KeyTrailer trailer;
  trailer.fileNumber = t[0];
  trailer.recordPosition =
      (uint32_t{t[1]} << 24) | (uint32_t{t[2]} << 16) | (uint32_t{t[3]} << 8) | uint32_t{t[4]};
  trailer.lengthOrSlot = static_cast<uint16_t>(t[5] | (t[6] << 8));
  return trailer;
}

void writeSlot(uint8_t* entry, uint16_t entryLength, uint16_t slot) {
  uint8_t* t = entry + entryLength - 2;
  t[0] = static_cast<uint8_t>(slot);
  t[1] = static_cast<uint8_t>(slot >> 8);
}

}  // namespace kestrel
