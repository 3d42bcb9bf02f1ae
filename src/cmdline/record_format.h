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

// What the records of the input are. The sort never asks the flags of a
// format what to do with a record: it asks the kind, through the functions
// below, which are the one place that answers for each kind.
enum class RecordKind : uint8_t {
  terminated,   // ended by the terminator: the default format, CRLF, LF, #hex
  delimited,    // terminated, in fields split by delimiter and quote: COMMA, CSV, $ddqq[:term]
  fixedLength,  // every record recordLength bytes: a length, or FIXED
  dBase,        // a dBASE table: recordLength bytes each, after headerLength bytes
};

struct RecordFormat {
  RecordKind kind = RecordKind::terminated;
  // fixedLength and dBase: the length of every record (0 before FIXED or
  // the table's header has set it).
  uint16_t recordLength = 0;
  // FIXED: the length is that of input file 1's first CR LF line, which
  // findFixedRecordLength measures.
  bool recordLengthFromFile = false;
  std::array<uint8_t, 8> terminator{13, 10};
  uint8_t terminatorLength = 2;
  // The default format, COMMA, CSV and "$ddqq" without a terminator: CR LF,
  // or LF where input file 1 shows LF lines, which detectLineEnds decides.
  bool terminatorFromFile = false;
  uint8_t delimiter = ',';
  uint8_t quote = '"';
  uint16_t headerLength = 0;  // bytes before the first record (dBASE only)
  // The header form ("/H"): the first record of each input file is a header
  // row, which takes no part in the sort; the first one is written first.
  bool hasHeader = false;
  // The quoted form of delimited records ("/Q", and CSV): a quote opens a quoted
  // field only as its first byte; inside it a terminator belongs to the
  // field and a doubled quote is one quote of its value (splitFields).
  bool rfcQuotes = false;
};

// How the sort reads, places and writes the records of a kind.
enum class RecordAccess : uint8_t {
  // Found by their terminator: pass 1 scans the input (nextRecord) and
  // builds each key from the record in the input buffer; an entry holds the
  // record's byte offset and its length, terminator included; the output
  // writes the bytes before the terminator's place, then the terminator.
  scanned,
  // Found by their number: pass 1 reads only the key bytes of record n
  // (from 1); an entry holds n; the output gathers the records in batches,
  // fetched in file order into slots of recordLength bytes, zeros where a
  // file ends before its last record does.
  numbered,
};

constexpr RecordAccess recordAccess(RecordKind kind) {
  switch (kind) {
    case RecordKind::terminated:
    case RecordKind::delimited:
      return RecordAccess::scanned;
    case RecordKind::fixedLength:
    case RecordKind::dBase:
      return RecordAccess::numbered;
  }
  return RecordAccess::scanned;
}

// The records are split into fields, and a key segment names a field (by
// its bytes, or by its numeric value).
constexpr bool splitsFields(RecordKind kind) {
  return kind == RecordKind::delimited;
}

// The input starts with a table header, which describes the fields, is
// read before pass 1 and is written, as it is, before the records.
constexpr bool hasTableHeader(RecordKind kind) {
  return kind == RecordKind::dBase;
}

// The byte offset in its file of numbered record `number` (from 1): after
// the header, recordLength bytes for each record before it. Code that only
// ever meets numbered records asks this, with no test of the kind.
constexpr uint64_t numberedRecordStart(const RecordFormat& format, uint64_t number) {
  return format.headerLength + (number - 1) * format.recordLength;
}

// The byte offset in its file of the record an entry places at `position`:
// the position itself for a scanned record, else the start of the record
// of that number.
constexpr uint64_t recordStart(const RecordFormat& format, uint64_t position) {
  switch (recordAccess(format.kind)) {
    case RecordAccess::scanned:
      return position;
    case RecordAccess::numbered:
      return numberedRecordStart(format, position);
  }
  return position;
}

// Whether a final byte 26 of a file can be the end-of-file mark. Not for
// records ended by a terminator whose last byte is 26: there the final 26
// ends or belongs to the last record, and taking it for a mark as well would
// add a record at every sort of the output.
bool usesEndOfFileMark(const RecordFormat& format);

// Fills `format` from parameter 3 (absent: the default format); the line
// ends of the default format, COMMA, CSV and "$ddqq" are left to
// detectLineEnds, and FIXED leaves the record length to
// findFixedRecordLength. A text the rules refuse that is a terminated or
// delimited format with "/H" before or after it (or "/H" alone, the default
// format) is that format with a header row; one that is a delimited format
// with "/Q" before or after it is its quoted form (both marks, in either
// order, each once). Aborts with 40 or 41.
void parseFormatParameter(std::optional<std::string_view> parameter, RecordFormat& format);

// Reads a terminator text ('#' hex pairs, or 'C'/'L' letter pairs; upper
// case) into the format's terminator. Aborts with 40.
void parseTerminatorSpec(std::string_view termText, RecordFormat& format);

// Two characters to one byte: (16 * value(first) + value(second)) mod 256.
uint8_t hexPairValue(char first, char second);

}  // namespace kestrel
