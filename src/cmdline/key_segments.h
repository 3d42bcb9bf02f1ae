// The sort key: the fourth parameter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cmdline/record_format.h"

namespace kestrel {

inline constexpr int kMaxSegments = 8;
inline constexpr int kMaxKeyLength = 1025;    // bytes of key in one entry
inline constexpr int kNumericKeyLength = 12;  // bytes of a numeric segment

struct KeySegment {
  // Byte position (terminated and fixed-length records) or field number
  // (delimited records; dBASE until the header translates it), from 1.
  uint16_t position = 0;
  uint16_t length = 1;
  bool ascending = true;
  bool rightToLeft = false;
  bool caseless = false;
};

struct KeySegmentTable {
  // Slot 1 is segments[0]; slots after segmentCount are never read.
  std::array<KeySegment, kMaxSegments> segments{KeySegment{1, 100, true, false, false}};
  uint8_t segmentCount = 1;
  std::array<bool, kMaxSegments> numeric{};  // delimited field by value
};

// A position or length: an optional '-', then decimal digits or '$' and
// hexadecimal digits (upper case), fitting a signed 32-bit value; nullopt
// for anything else, the empty text included.
std::optional<int64_t> parseKeyNumber(std::string_view text);

// Fills `keys` from parameter 4 (absent: one segment at 1, length 100).
// Aborts with 51, 52 or 53.
void parseKeyParameter(std::optional<std::string_view> parameter, const RecordFormat& format,
                       KeySegmentTable& keys);

}  // namespace kestrel
