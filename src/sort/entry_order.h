// The order of key entries, and the rebuilt keys behind entries that hold
// only the first bytes of a long key.
//
// An entry is the key's bytes, or where the key is longer than a compact
// entry holds, its first `prefixLength` bytes (the stored prefix), followed
// by the trailer. Two entries order as their whole keys would, then by their
// trailers (file, then place in it): where two stored prefixes are equal and
// the key goes on beyond them, the rest of both keys is built again from the
// records, which the run keeps mapped.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "input/record_scanner.h"
#include "keys/key_entry.h"
#include "platform/files.h"

namespace kestrel {

struct InputExtent;

// The 8 bytes at `bytes` as one number that orders as the bytes do, compared
// as unsigned bytes from the first: one comparison of two such words decides
// eight bytes of the entry order at once.
inline uint64_t orderWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// The shortest entry of a long key: its stored prefix and its trailer. Keys
// that fit whole stay whole.
inline constexpr uint16_t kCompactEntryLength = 32;

// The fewest key bytes an entry stores of a key of `keyLength` bytes: all of
// them where the entry stays within kCompactEntryLength, else what fits
// beside the trailer.
uint16_t storedKeyLength(uint16_t keyLength, const TrailerLayout& trailer);

// The stored prefix for keys whose neighbours in key order share
// `sharedBytes` bytes (ahead of all but the odd one): a few bytes more, so
// that nearly every comparison is decided inside it, and the entry's length
// a multiple of eight; at least storedKeyLength's, and where it would come
// to the whole key, the whole key.
uint16_t prefixLengthFor(uint32_t sharedBytes, uint16_t keyLength, const TrailerLayout& trailer);

// What rebuilding a key takes: the records' format and key, the mapped
// inputs, and where the stored prefix ends.
struct TieSource {
  const RecordFormat* format = nullptr;
  const KeySegmentTable* keys = nullptr;
  const std::array<platform::MappedFile, InputSet::kMaxFiles>* maps = nullptr;
  uint16_t entryLength = 0;
  TrailerLayout trailer;
  uint16_t prefixLength = 0;  // key bytes stored in the entry
  uint16_t keyLength = 0;     // key bytes in all
};

// The keys of tied entries, built again from their records. One per thread:
// it keeps the record it reads and the last two keys it built (the pivot of
// a partition, the leader of a merge are compared again and again).
class KeyRebuilder {
 public:
  // Takes its rooms (a record, two keys, a field table) for `source`, which
  // must outlive it.
  void prepare(const TieSource& source);

  // For two entries whose stored prefixes are equal: negative, zero or
  // positive as a orders before, equal to or after b, by the rest of their
  // keys, then by their trailers.
  int compareTie(const uint8_t* a, const uint8_t* b);

  // The whole key of the entry's record into `key` (keyLength bytes).
  void buildKey(const uint8_t* entry, uint8_t* key) { rebuild(entry, key); }

  // The input (from 1) whose bytes were gone from its map when a key was
  // rebuilt, 0 if none: that key was taken as zeros, and the run must stop
  // with the changed input once the thread that asked is done.
  int changedFile() const { return changedFile_; }

  // Sorts entries [lo, hi) of `block`, whose stored prefixes are all
  // equal, by building each one's key once (into the tie room, taken on
  // first use) and ordering them by the rest of their keys, then their
  // trailers. False, with nothing moved, where the range is too large for
  // the room.
  bool sortTiedRange(uint8_t* block, uint32_t lo, uint32_t hi);

 private:
  struct Slot {
    std::array<uint8_t, 8 + 3> trailer{};  // the entry's trailer bytes, 0 unused
    bool valid = false;
    std::vector<uint8_t> key;
  };
  const uint8_t* keyOf(const uint8_t* entry, int slot);
  void rebuild(const uint8_t* entry, uint8_t* key);

  const TieSource* source_ = nullptr;
  FieldTable fields_;
  std::vector<uint8_t> record_;
  // The keys, entries and order of a tied range (sortTiedRange): left
  // untouched, and so costing no memory, where nothing ties.
  std::unique_ptr<uint8_t[]> tieRoom_;
  std::array<Slot, 2> slots_;
  int changedFile_ = 0;
};

// How entries compare: one order word (the first eight compared bytes, or
// for a 7-byte trailer alone the word that ends with it, masked to the
// trailer's bytes), then the bytes after it, then, for a stored prefix of a
// longer key, the tie rule of KeyRebuilder. Nearly every comparison of a
// sort or a merge is decided by the words alone.
struct EntryOrder {
  size_t wordAt = 0;
  uint64_t mask = ~uint64_t{0};
  size_t restAt = 0;
  size_t restLength = 0;
  KeyRebuilder* ties = nullptr;  // for stored prefixes: restAt + restLength ends the prefix

  uint64_t word(const uint8_t* entry) const { return orderWord(entry + wordAt) & mask; }
  // For two entries with the same word: negative, zero or positive as a
  // orders before, equal to or after b.
  int compareAfterWord(const uint8_t* a, const uint8_t* b) const {
    const int c = restLength == 0 ? 0 : std::memcmp(a + restAt, b + restAt, restLength);
    return c != 0 || ties == nullptr ? c : ties->compareTie(a, b);
  }
  int compare(const uint8_t* a, const uint8_t* b) const {
    const uint64_t wa = word(a);
    const uint64_t wb = word(b);
    return wa != wb ? (wa < wb ? -1 : 1) : compareAfterWord(a, b);
  }
};

// The order of entries of `entryLength` bytes: from the first key byte, or,
// when `trailerOnly`, from the trailer's file number. `ties`, for entries
// that store a prefix of a longer key, rebuilds the rest where prefixes tie
// (never with `trailerOnly`).
EntryOrder entryOrder(uint16_t entryLength, const TrailerLayout& trailer, bool trailerOnly,
                      KeyRebuilder* ties = nullptr);

}  // namespace kestrel
