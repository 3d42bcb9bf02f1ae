#include "sort/entry_sort.h"

#include <cstring>

#include "app/errors.h"

namespace kestrel {

namespace {

// Room for waiting ranges. Since the larger part always waits and the part
// sorted next holds at most half of its range, a block of 8,191 entries never
// has more than 14 ranges waiting; the sort gives up at 500.
constexpr int kRangeStackSize = 512;
constexpr int kRangeStackLimit = 500;

// Offset of the first compared byte: the first key byte, or the trailer's
// file number.
inline size_t compareStart(uint16_t entryLength, const TrailerLayout& trailer, bool trailerOnly) {
  return trailerOnly ? size_t{entryLength} - trailer.length() : 0;
}

}  // namespace

bool compareEntries(const uint8_t* entry, const uint8_t* reference, bool wantBefore,
                    uint16_t entryLength, const TrailerLayout& trailer, bool trailerOnly) {
  // memcmp compares as unsigned bytes and stops at the first difference,
  // which is the byte-by-byte order of entries.
  size_t start = compareStart(entryLength, trailer, trailerOnly);
  int order = std::memcmp(entry + start, reference + start, entryLength - start);
  return wantBefore ? order < 0 : order > 0;
}

uint32_t sortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly) {
  struct Range {
    int32_t lo;
    int32_t hi;
  };
  uint8_t pivotEntry[kMaxEntryLength];
  uint8_t swapEntry[kMaxEntryLength];
  Range rangeStack[kRangeStackSize];
  int waiting = 0;
  int mostWaiting = 0;

  const size_t length = entryLength;
  const size_t start = compareStart(entryLength, trailer, trailerOnly);
  const size_t compared = length - start;
  // Entry n (1-based) of the block.
  auto entryAt = [block, length](int32_t n) { return block + size_t(n - 1) * length; };
  // The tests of compareEntries against the pivot, inlined for the scans.
  auto ordersAfterPivot = [&](int32_t n) {
    return std::memcmp(entryAt(n) + start, pivotEntry + start, compared) > 0;
  };
  auto ordersBeforePivot = [&](int32_t n) {
    return std::memcmp(entryAt(n) + start, pivotEntry + start, compared) < 0;
  };

  rangeStack[waiting++] = {int32_t(first), int32_t(last)};
  while (waiting > 0) {
    if (waiting >= kRangeStackLimit) abortRun(error::kInsufficientMemory);
    auto [lo, hi] = rangeStack[--waiting];
    while (lo < hi) {
      const int32_t m = (lo + hi) / 2 + 1;
      std::memcpy(pivotEntry, entryAt(m), length);
      int32_t i = lo - 1;
      int32_t j = hi + 1;
      do {
        // Both scans stop at m without comparing, whatever stands there now.
        do {
          ++i;
        } while (!(i > j || i == m || ordersAfterPivot(i)));
        do {
          --j;
        } while (!(i > j || j == m || ordersBeforePivot(j)));
        if (i < j) {
          std::memcpy(swapEntry, entryAt(i), length);
          std::memcpy(entryAt(i), entryAt(j), length);
          std::memcpy(entryAt(j), swapEntry, length);
        }
      } while (i < j);

      // With i = j both scans stopped at m, which holds the pivot's value
      // and is in its final place.
      Range lower = i == j ? Range{lo, j - 1} : Range{lo, j};
      Range upper = i == j ? Range{i + 1, hi} : Range{i, hi};
      // The smaller part is sorted next, the larger one waits.
      if (waiting == kRangeStackSize) abortRun(error::kInsufficientMemory);
      if (upper.hi - upper.lo < lower.hi - lower.lo) {
        rangeStack[waiting++] = lower;
        lo = upper.lo;
        hi = upper.hi;
      } else {
        rangeStack[waiting++] = upper;
        lo = lower.lo;
        hi = lower.hi;
      }
      if (waiting > mostWaiting) mostWaiting = waiting;
    }
  }
  return uint32_t(mostWaiting);
}

}  // namespace kestrel
