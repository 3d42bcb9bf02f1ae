// How the input divides into records: the third parameter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrel {

inline constexpr uint8_t kCarriageReturn = 13;
inline constexpr uint8_t kLineFeed = 10;

// Byte 26 (Ctrl-Z) as a file's last byte: the end-of-file mark of DOS text
// files and dBASE tables, which belongs to no record.
inline constexpr uint8_t kEndOfFileMark = 26;

struct RecordFormat {
  // 0: records end with the terminator; above 0: every record is this long.
  uint16_t recordLength = 0;
  // FIXED: the length is that of input file 1's first CR LF line, which
  // findFixedRecordLength measures.
  bool recordLengthFromFile = false;
  std::array<uint8_t, 8> terminator{13, 10};
  uint8_t terminatorLength = 2;
  // The default format: CR LF, or LF where input file 1 shows LF lines,
  // which detectLineEnds decides.
  bool terminatorFromFile = false;
  bool delimited = false;
  uint8_t delimiter = ',';
  uint8_t quote = '"';
  bool isDBase = false;
  uint16_t headerLength = 0;  // bytes before the first record (dBASE only)
  // The header form ("/H"): the first record of each input file is a header
  // row, which takes no part in the sort; the first one is written first.
  bool hasHeader = false;
};

// Whether a final byte 26 of a file can be the end-of-file mark. Not for
// records ended by a terminator whose last byte is 26: there the final 26
// ends or belongs to the last record, and taking it for a mark as well would
// add a record at every sort of the output.
bool usesEndOfFileMark(const RecordFormat& format);

// Fills `format` from parameter 3 (absent: the default format, whose line
// ends detectLineEnds decides); FIXED leaves the record length to
// findFixedRecordLength. A text the rules refuse that is a terminated or
// delimited format with "/H" before or after it (or "/H" alone, the default
// format) is that format with a header row. Aborts with 40 or 41.
void parseFormatParameter(std::optional<std::string_view> parameter, RecordFormat& format);

// Reads a terminator text ('#' hex pairs, or 'C'/'L' letter pairs; upper
// case) into the format's terminator. Aborts with 40.
void parseTerminatorSpec(std::string_view termText, RecordFormat& format);

// Two characters to one byte: (16 * value(first) + value(second)) mod 256.
uint8_t hexPairValue(char first, char second);

}  // namespace kestrel
