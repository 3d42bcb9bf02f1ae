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
// The exponent byte of a value other than zero: 1 to 255, so that the
// place of the point runs from -125 to 129.
inline constexpr int kLeastPlace = 1 - kExponentBase;
inline constexpr int kMostPlace = 255 - kExponentBase;

bool isDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// The written exponent of a number in exponent form: `text` after the sign
// is digits with at most one point and at least one digit, then 'e' or 'E',
// an optional sign and digits, and nothing else. Sets `mantissaEnd` to the
// 'e' and `power` to the exponent's value, held within a bound far past any
// place the encoding keeps.
bool readExponentForm(const uint8_t* begin, const uint8_t* end, const uint8_t*& mantissaEnd,
                      int& power) {
  // Most fields are plain numbers: looked at from its end, a text that is
  // no exponent form shows it within its last digits, before the whole
  // text is read (the encoding of 200,000 plain amounts took 25.8 million
  // instructions so, 31.9 million with the whole text read first; 19.5
  // million before exponent forms were understood).
  const uint8_t* last = end;
  while (last > begin && isDigit(last[-1])) --last;
  if (last == end || last == begin) return false;
  if (last[-1] == '+' || last[-1] == '-') --last;
  if (last == begin || (last[-1] != 'e' && last[-1] != 'E')) return false;

  const uint8_t* p = begin;
  bool digit = false;
  bool point = false;
  for (; p < end && (isDigit(*p) || (*p == '.' && !point)); ++p) {
    if (*p == '.') {
      point = true;
    } else {
      digit = true;
    }
  }
  if (!digit || p == end || (*p != 'e' && *p != 'E')) return false;
  mantissaEnd = p++;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end) return false;
  constexpr int kBound = 100000;
  int value = 0;
  for (; p < end; ++p) {
    if (!isDigit(*p)) return false;
    value = std::min(kBound, value * 10 + (*p - '0'));
  }
  power = negative ? -value : value;
  return true;
}

// The 12 bytes of a value in exponent form, [begin, mantissaEnd) being its
// mantissa without the sign: the bytes that the same value written as a
// plain decimal gets. The place of the point is that of the mantissa's
// first significant digit moved by `power`; a place beyond the exponent
// byte is held at the largest or smallest magnitude the encoding can hold.
void encodeExponentForm(const uint8_t* begin, const uint8_t* mantissaEnd, int power, uint8_t* out) {
  while (begin < mantissaEnd && *begin == '0') ++begin;
  const void* point = std::memchr(begin, '.', static_cast<size_t>(mantissaEnd - begin));
  const uint8_t* pointAt = point != nullptr ? static_cast<const uint8_t*>(point) : mantissaEnd;
  const uint8_t* afterPoint = point != nullptr ? pointAt + 1 : mantissaEnd;
  // The significant digits are [begin, pointAt) then [afterPoint, mantissaEnd).
  int place = static_cast<int>(pointAt - begin);
  if (place == 0) {
    begin = afterPoint;
    while (begin < mantissaEnd && *begin == '0') ++begin;
    place = -static_cast<int>(begin - afterPoint);
    pointAt = afterPoint = begin;
  }
  uint8_t* digits = out + 2;
  std::memset(digits, '0', kDigitCount);
  if (begin == mantissaEnd) {
    out[1] = 0;  // zero, whatever its exponent
    return;
  }
  place += power;
  if (place > kMostPlace) {
    out[1] = 255;
    std::memset(digits, '9', kDigitCount);
    return;
  }
  if (place < kLeastPlace) {
    out[1] = 1;
    digits[0] = '1';
    return;
  }
  out[1] = static_cast<uint8_t>(kExponentBase + place);
  const size_t taken = std::min<size_t>(static_cast<size_t>(pointAt - begin), kDigitCount);
  if (taken > 0) std::memcpy(digits, begin, taken);
  const size_t more =
      std::min<size_t>(static_cast<size_t>(mantissaEnd - afterPoint), kDigitCount - taken);
  if (more > 0) std::memcpy(digits + taken, afterPoint, more);
}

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
  // A number in exponent form (1e-05, -2.5E+3) gets the bytes of its value;
  // every other text is encoded as the steps below say, character by
  // character.
  const uint8_t* mantissaEnd = nullptr;
  int power = 0;
  if (begin < end && readExponentForm(begin, end, mantissaEnd, power)) {
    encodeExponentForm(begin, mantissaEnd, power, out);
    return negative;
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
