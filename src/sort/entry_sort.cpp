#include "sort/entry_sort.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/abort.h"

namespace kestrel {

namespace {

// Room for waiting ranges. Since the larger part always waits and the part
// sorted next holds at most half of its range, a block of 2^31 entries never
// has more than 31 ranges waiting; the sort gives up at 500.
constexpr int kRangeStackSize = 512;
constexpr int kRangeStackLimit = 500;

// Exchanges the `Width` bytes at a and b.
template <size_t Width>
inline void exchangeBytes(uint8_t* a, uint8_t* b) {
  uint8_t x[Width];
  uint8_t y[Width];
  std::memcpy(x, a, Width);
  std::memcpy(y, b, Width);
  std::memcpy(a, y, Width);
  std::memcpy(b, x, Width);
}

// Exchanges the n bytes at a and b, 32 at a time, then the rest in halving
// steps; 3.5 times fewer instructions than three copies through a work entry.
// Always inlined: the fortified copies of the hardened build make it look
// too large to GCC, which then calls it for every exchange of the sort.
[[gnu::always_inline]] inline void exchangeEntries(uint8_t* a, uint8_t* b, size_t n) {
  size_t k = 0;
  for (; k + 32 <= n; k += 32) exchangeBytes<32>(a + k, b + k);
  if (n - k >= 16) {
    exchangeBytes<16>(a + k, b + k);
    k += 16;
  }
  if (n - k >= 8) {
    exchangeBytes<8>(a + k, b + k);
    k += 8;
  }
  if (n - k >= 4) {
    exchangeBytes<4>(a + k, b + k);
    k += 4;
  }
  for (; k < n; ++k) std::swap(a[k], b[k]);
}

// Entry a before entry b.
inline bool entryLess(const EntryOrder& order, const uint8_t* a, const uint8_t* b) {
  const uint64_t wa = order.word(a);
  const uint64_t wb = order.word(b);
  return wa < wb || (wa == wb && order.compareAfterWord(a, b) < 0);
}

// Sorts entries lo..hi of a range by heapsort.
template <typename EntryAt, typename Less>
void heapSortRange(EntryAt entryAt, int32_t lo, int32_t hi, size_t length, Less less) {
  const int32_t n = hi - lo + 1;
  auto at = [&](int32_t k) { return entryAt(lo + k); };  // k from 0
  auto siftDown = [&](int32_t root, int32_t end) {
    for (;;) {
      int32_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && less(at(child), at(child + 1))) ++child;
      if (!less(at(root), at(child))) return;
      exchangeEntries(at(root), at(child), length);
      root = child;
    }
  };
  for (int32_t k = n / 2 - 1; k >= 0; --k) siftDown(k, n);
  for (int32_t end = n - 1; end > 0; --end) {
    exchangeEntries(at(0), at(end), length);
    siftDown(0, end);
  }
}

// How often a range of n entries may be partitioned before heapsort takes
// over: twice the depth of an even split.
int32_t partitionDepthFor(int64_t n) {
  int32_t depth = 0;
  while (n > 1) {
    n >>= 1;
    depth += 2;
  }
  return depth + 2;
}

}  // namespace

uint32_t sortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly) {
  return sortEntriesBy(block, first, last, entryLength,
                       entryOrder(entryLength, trailer, trailerOnly));
}

uint32_t sortEntriesBy(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                       const EntryOrder& order) {
  struct Range {
    int32_t lo;
    int32_t hi;
    int32_t depth;  // partitions left before heapsort
  };
  Range rangeStack[kRangeStackSize];
  int waiting = 0;
  int mostWaiting = 0;

  const size_t length = entryLength;
  // Entry n (1-based) of the block.
  auto entryAt = [block, length](int32_t n) { return block + size_t(n - 1) * length; };
  auto less = [&order](const uint8_t* a, const uint8_t* b) { return entryLess(order, a, b); };

  rangeStack[waiting++] = {int32_t(first), int32_t(last),
                           partitionDepthFor(int64_t(last) - int64_t(first) + 1)};
  while (waiting > 0) {
    if (waiting >= kRangeStackLimit) abortRun(error::kInsufficientMemory);
    auto [lo, hi, depth] = rangeStack[--waiting];
    while (lo < hi) {
      if (depth-- == 0) {
        heapSortRange(entryAt, lo, hi, length, less);
        break;
      }
      const int32_t m = (lo + hi) / 2 + 1;
      // The pivot's value is not copied: exchanges only move it, so its
      // place is followed instead, and its order word is kept at hand.
      const uint8_t* pivot = entryAt(m);
      const uint64_t pivotWord = order.word(pivot);
      int32_t i = lo - 1;
      int32_t j = hi + 1;
      do {
        // Both scans stop at m without comparing, whatever stands there now.
        for (;;) {
          ++i;
          if (i > j || i == m) break;
          const uint8_t* up = entryAt(i);
          const uint64_t word = order.word(up);
          if (word > pivotWord || (word == pivotWord && order.compareAfterWord(up, pivot) > 0))
            break;
        }
        for (;;) {
          --j;
          if (i > j || j == m) break;
          const uint8_t* down = entryAt(j);
          const uint64_t word = order.word(down);
          if (word < pivotWord || (word == pivotWord && order.compareAfterWord(down, pivot) < 0))
            break;
        }
        if (i < j) {
          uint8_t* a = entryAt(i);
          uint8_t* b = entryAt(j);
          exchangeEntries(a, b, length);
          if (pivot == a) {
            pivot = b;
          } else if (pivot == b) {
            pivot = a;
          }
        }
      } while (i < j);

      // With i = j both scans stopped at m, which holds the pivot's value
      // and is in its final place.
      Range lower = i == j ? Range{lo, j - 1, depth} : Range{lo, j, depth};
      Range upper = i == j ? Range{i + 1, hi, depth} : Range{i, hi, depth};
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

void heapSortEntries(uint8_t* block, uint32_t first, uint32_t last, uint16_t entryLength,
                     const TrailerLayout& trailer, bool trailerOnly) {
  if (last <= first) return;
  const size_t length = entryLength;
  const EntryOrder order = entryOrder(entryLength, trailer, trailerOnly);
  auto entryAt = [block, length](int32_t n) { return block + size_t(n - 1) * length; };
  auto less = [&order](const uint8_t* a, const uint8_t* b) { return entryLess(order, a, b); };
  heapSortRange(entryAt, int32_t(first), int32_t(last), length, less);
}

void radixSortEntries(uint8_t* block, uint32_t count, uint16_t entryLength,
                      const TrailerLayout& trailer, uint16_t keyBytes, KeyRebuilder* ties) {
  // A range of entries [lo, hi) that share their first `depth` key bytes.
  struct Range {
    uint32_t lo;
    uint32_t hi;
    uint16_t depth;
  };
  // Ranges this small are sorted by comparison, as are those whose bytes
  // agree for kMostLevels bytes (long equal prefixes gain nothing from
  // further passes), and those past the last key byte the entry holds.
  constexpr uint32_t kSmallRange = 48;
  constexpr uint16_t kMostLevels = 16;
  const size_t length = entryLength;
  const uint16_t levels = std::min(keyBytes, kMostLevels);
  auto entryAt = [block, length](uint32_t k) { return block + size_t{k} * length; };
  const EntryOrder order = entryOrder(entryLength, trailer, false, ties);
  // Stored prefixes: the bytes before the trailer.
  const size_t prefixLength = length - trailer.length();
  constexpr uint32_t kTiedRange = 4;
  auto tiedThroughPrefix = [&](uint32_t lo, uint32_t hi) {
    for (uint32_t k = lo + 1; k < hi; ++k) {
      if (std::memcmp(entryAt(lo), entryAt(k), prefixLength) != 0) return false;
    }
    return true;
  };

  // At most 255 ranges wait for each level under way: 49 KB on the stack
  // (a worker's has 256 KiB), so that a sort allocates nothing. On another
  // thread an allocation could take the reserve that the main thread has
  // just freed for its out-of-memory stop.
  std::array<Range, size_t{255} * kMostLevels + 1> waiting;
  size_t waitingCount = 0;
  auto push = [&waiting, &waitingCount](Range range) { waiting[waitingCount++] = range; };
  push({0, count, 0});
  while (waitingCount > 0) {
    const Range r = waiting[--waitingCount];
    const uint32_t n = r.hi - r.lo;
    if (n <= kSmallRange || r.depth >= levels) {
      // A range tied through the whole stored prefix has its keys built
      // once each, not once for each comparison.
      if (n > 1 && !(ties != nullptr && n >= kTiedRange && tiedThroughPrefix(r.lo, r.hi) &&
                     ties->sortTiedRange(block, r.lo, r.hi))) {
        sortEntriesBy(block, r.lo + 1, r.hi, entryLength, order);
      }
      continue;
    }
    const size_t d = r.depth;
    uint32_t counts[256] = {};
    for (uint32_t k = r.lo; k < r.hi; ++k) ++counts[entryAt(k)[d]];
    if (counts[entryAt(r.lo)[d]] == n) {
      // One byte value throughout: on to the next byte, nothing moved.
      push({r.lo, r.hi, uint16_t(d + 1)});
      continue;
    }
    // Each entry is exchanged straight into the next free place of its
    // byte's bucket (American flag sort): every exchange puts one entry
    // where it belongs.
    uint32_t next[256];
    uint32_t end[256];
    uint32_t at = r.lo;
    for (int b = 0; b < 256; ++b) {
      next[b] = at;
      at += counts[b];
      end[b] = at;
    }
    for (int b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        uint8_t* entry = entryAt(next[b]);
        for (uint8_t v = entry[d]; v != b; v = entry[d]) {
          exchangeEntries(entry, entryAt(next[v]), length);
          ++next[v];
        }
        ++next[b];
      }
    }
    for (int b = 0; b < 256; ++b) {
      if (counts[b] > 1) push({end[b] - counts[b], end[b], uint16_t(d + 1)});
    }
  }
}

}  // namespace kestrel
