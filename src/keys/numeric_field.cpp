#include "keys/numeric_field.h"

#include <algorithm>
#include <cstring>

#include "cmdline/key_segments.h"

namespace kestrel {

namespace {

inline constexpr uint8_t kSignEmpty = 0;
inline constexpr uint8_t kSignPositive = 2;  // zero included
inline constexpr uint8_t kSignNegative = 254;
inline constexpr int kExponentBase = 126;
inline constexpr int kDigitCount = 10;

}  // namespace

bool encodeNumericField(const uint8_t* text, uint32_t length, uint8_t* out) {
  const uint8_t* begin = text;
  const uint8_t* end = text + length;
  // Only blanks are trimmed: other white space counts as a digit.
  while (end > begin && end[-1] == ' ') --end;
  while (begin < end && *begin == ' ') ++begin;

  bool negative = false;
  if (begin == end) {
    out[0] = kSignEmpty;
  } else if (*begin == '-') {
    out[0] = kSignNegative;
    negative = true;
    ++begin;
  } else {
    out[0] = kSignPositive;  // a leading '+' stays and counts as a digit
  }
  while (begin < end && *begin == '0') ++begin;

  // The significant text is [begin, pointAt) followed by [afterPoint, end):
  // the first decimal point is left out of it.
  const uint8_t* pointAt = end;
  const uint8_t* afterPoint = end;
  int exponent = 0;  // 0 for zero and for an empty field
  if (begin < end && *begin == '.') {
    ++begin;
    int zeros = 0;
    for (; begin < end && *begin == '0'; ++begin) ++zeros;
    // Below 1: fewer leading zeros after the point is a larger value. The
    // exponent is one byte, taken modulo 256: past 125 zeros it wraps, and
    // such a value loses its place in the order.
    if (begin < end) exponent = (kExponentBase - zeros) & 0xFF;
    pointAt = end;
  } else if (begin < end) {
    const void* point = std::memchr(begin, '.', static_cast<size_t>(end - begin));
    if (point != nullptr) {
      pointAt = static_cast<const uint8_t*>(point);
      afterPoint = pointAt + 1;
    }
    // 126 plus the characters before the point, modulo 256: past 129 of
    // them the exponent wraps below the small numbers.
    exponent = static_cast<int>((kExponentBase + (pointAt - begin)) & 0xFF);
  }
  out[1] = static_cast<uint8_t>(exponent);

  uint8_t* digits = out + 2;
  std::memset(digits, '0', kDigitCount);
  size_t taken = std::min<size_t>(static_cast<size_t>(pointAt - begin), kDigitCount);
  if (taken > 0) std::memcpy(digits, begin, taken);
  const size_t more = std::min<size_t>(static_cast<size_t>(end - afterPoint), kDigitCount - taken);
  if (more > 0) std::memcpy(digits + taken, afterPoint, more);
  static_assert(2 + kDigitCount == kNumericKeyLength);
  return negative;
}

}  // namespace kestrel
