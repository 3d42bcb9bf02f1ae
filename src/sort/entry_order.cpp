/*
 * Sizes the key part of an entry, sets up how two entries are compared, and rebuilds whole keys
 * from mapped records where stored prefixes tie. compareTie fetches both keys through a two-slot
 * cache, while sortTiedRange builds each key of a range once and sorts indices. Both end in
 * rebuild, which needs prepare to have run and shares one record buffer and field table, so a
 * rebuilder serves one thread at a time.
 */
#include "sort/entry_order.h"

#include <algorithm>
#include <new>

#include "base/work_buffers.h"
#include "keys/key_builder.h"

namespace kestrel {

// With a 7-byte trailer, keys up to 25 bytes stay whole (25 + 7 = 32), and a 40-byte key stores
// its first 25.
uint16_t storedKeyLength(uint16_t keyLength, const TrailerLayout& trailer) {
  if (keyLength + trailer.length() <= kCompactEntryLength) return keyLength;
  return uint16_t(kCompactEntryLength - trailer.length());
}

uint16_t prefixLengthFor(uint32_t sharedBytes, uint16_t keyLength, const TrailerLayout& trailer) {
  constexpr uint32_t kMargin = 4;
  const uint32_t least = storedKeyLength(keyLength, trailer);
  uint32_t prefix = std::max(least, sharedBytes + 1 + kMargin);
  // Rounds up until prefix and trailer together are a multiple of eight; the outer % 8 adds
  // nothing when they already are. With 30 shared bytes and a 7-byte trailer, 35 becomes 41 (41 +
  // 7 = 48). The cap below comes last, so a 38-byte key gives a 45-byte entry.
  prefix += (8 - (prefix + trailer.length()) % 8) % 8;
  return uint16_t(std::min<uint32_t>(prefix, keyLength));
}

void KeyRebuilder::prepare(const TieSource& source) {
  source_ = &source;
  record_.assign(kWorkBufferSize, 0);
  for (Slot& slot : slots_) {
    // A trailer from an earlier source could equal one of the new source, so no cached key may
    // survive.
    slot.valid = false;
    slot.key.assign(source.keyLength, 0);
  }
  if (splitsFields(source.format->kind)) prepareFieldTable(*source.keys, fields_);
  changedFile_ = 0;
}

void KeyRebuilder::rebuild(const uint8_t* entry, uint8_t* key) {
  const TieSource& source = *source_;
  const RecordFormat& format = *source.format;
  const KeyTrailer t = readTrailer(entry, source.entryLength, source.trailer);
  const platform::MappedFile& map = (*source.maps)[size_t(t.fileNumber - 1)];
  bool whole = map.isMapped();
  if (whole && recordAccess(format.kind) == RecordAccess::numbered) {
    whole = buildMappedFixedKey(map, map.size(), t.recordPosition, format, *source.keys, key);
  } else if (whole) {
    // The record's data, as pass 1 read it: its stored length counts the
    // terminator, supplied or not.
    const uint32_t n = t.lengthOrSlot - std::min<uint32_t>(t.lengthOrSlot, format.terminatorLength);
    whole = t.recordPosition + n <= map.size() && map.copyOut(t.recordPosition, record_.data(), n);
    if (whole) {
      FieldTable* fields = splitsFields(format.kind) ? &fields_ : nullptr;
      if (fields != nullptr) splitFields(record_.data(), n, format, *fields);
      buildRecordKey(record_.data(), n, fields, format, *source.keys, key);
    }
  }
  // A failed rebuild still leaves a defined key, so the comparison under way can finish;
  // changedFile_ keeps the last input that failed.
  if (!whole) {
    std::fill_n(key, source.keyLength, uint8_t{0});
    changedFile_ = t.fileNumber;
  }
}

const uint8_t* KeyRebuilder::keyOf(const uint8_t* entry, int slot) {
  const size_t trailerLength = source_->trailer.length();
  const uint8_t* trailer = entry + source_->entryLength - trailerLength;
  for (Slot& cached : slots_) {
    // The trailer gives the record's file and place, so equal trailer bytes mean the same key. A
    // hit may come from either slot; the slot asked for matters only on a miss.
    if (cached.valid && std::memcmp(cached.trailer.data(), trailer, trailerLength) == 0) {
      return cached.key.data();
    }
  }
  Slot& fresh = slots_[size_t(slot)];
  rebuild(entry, fresh.key.data());
  std::memcpy(fresh.trailer.data(), trailer, trailerLength);
  fresh.valid = true;
  return fresh.key.data();
}

int KeyRebuilder::compareTie(const uint8_t* a, const uint8_t* b) {
  const TieSource& source = *source_;
  const size_t trailerLength = source.trailer.length();
  const size_t trailerAt = source.entryLength - trailerLength;
  // The same record (an entry compared with itself) needs no rebuilding.
  const int byTrailer = std::memcmp(a + trailerAt, b + trailerAt, trailerLength);
  if (byTrailer == 0) return 0;
  const uint8_t* keyA = keyOf(a, 0);
  // The second key must not take the first one's slot.
  const uint8_t* keyB = keyA == slots_[1].key.data() ? keyOf(b, 0) : keyOf(b, 1);
  const int byKey = std::memcmp(keyA + source.prefixLength, keyB + source.prefixLength,
                                size_t{source.keyLength} - source.prefixLength);
  return byKey != 0 ? byKey : byTrailer;
}

namespace {

// The bytes of a rebuilder's tie room.
constexpr size_t kTieRoomBytes = size_t{512} << 10;

}  // namespace

bool KeyRebuilder::sortTiedRange(uint8_t* block, uint32_t lo, uint32_t hi) {
  const TieSource& source = *source_;
  const size_t n = hi - lo;
  const size_t keyLength = source.keyLength;
  const size_t entryLength = source.entryLength;
  // Each entry needs room for its key, a copy of itself and a 4-byte index: with a 100-byte key
  // and a 48-byte entry that is 152 bytes, so at most 3449 entries fit. On false, radixSortEntries
  // sorts the range by comparison instead.
  if (n * (keyLength + entryLength + sizeof(uint32_t)) > kTieRoomBytes) return false;
  if (!tieRoom_) tieRoom_.reset(new (std::nothrow) uint8_t[kTieRoomBytes]);
  if (!tieRoom_) return false;
  // The order first, where the room's alignment holds for it.
  auto* order = reinterpret_cast<uint32_t*>(tieRoom_.get());
  uint8_t* keys = tieRoom_.get() + n * sizeof(uint32_t);
  uint8_t* entries = keys + n * keyLength;
  uint8_t* first = block + size_t{lo} * entryLength;
  std::memcpy(entries, first, n * entryLength);
  for (size_t k = 0; k < n; ++k) {
    buildKey(entries + k * entryLength, keys + k * keyLength);
    order[k] = uint32_t(k);
  }
  const size_t restAt = source.prefixLength;
  const size_t restLength = keyLength - restAt;
  const size_t trailerAt = entryLength - source.trailer.length();
  std::sort(order, order + n, [&](uint32_t a, uint32_t b) {
    const int byKey =
        std::memcmp(keys + a * keyLength + restAt, keys + b * keyLength + restAt, restLength);
    if (byKey != 0) return byKey < 0;
    return std::memcmp(entries + a * entryLength + trailerAt, entries + b * entryLength + trailerAt,
                       entryLength - trailerAt) < 0;
  });
  for (size_t k = 0; k < n; ++k) {
    // Reads from the copy, since an earlier step may have overwritten the entry's old place in the
    // block.
    std::memcpy(first + k * entryLength, entries + size_t{order[k]} * entryLength, entryLength);
  }
  return true;
}

EntryOrder entryOrder(uint16_t entryLength, const TrailerLayout& trailer, bool trailerOnly,
                      KeyRebuilder* ties) {
  const size_t start = trailerOnly ? size_t{entryLength} - trailer.length() : 0;
  // A stored prefix is compared up to its end; the rest of its key, and the
  // trailer after it, by the tie rule.
  const size_t end = ties != nullptr && !trailerOnly ? size_t{entryLength} - trailer.length()
                                                     : size_t{entryLength};
  const size_t compared = end - start;
  EntryOrder order;
  if (ties != nullptr && !trailerOnly) order.ties = ties;
  if (compared >= 8) {
    order.wordAt = start;
    order.restAt = start + 8;
    order.restLength = compared - 8;
  } else {
    // Only the 7-byte trailer is shorter than a word; every entry has at
    // least one key byte before it.
    order.wordAt = size_t{entryLength} - 8;
    // For a 7-byte trailer in a 32-byte entry the word starts at byte 24, and the shift by 8
    // clears its top byte, the last key byte, which must not affect the order.
    order.mask = ~uint64_t{0} >> (8 * (8 - compared));
    order.restAt = entryLength;
  }
  return order;
}

}  // namespace kestrel
