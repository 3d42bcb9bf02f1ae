// Small models of Kestrel's rules, written from its documented behaviour and
// independently of the code under test: the fuzz targets compare the code's
// results with them. A code of 0 is success; any other is the abort (or
// run-time stop) the model expects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"

namespace kestrel::fuzz::model {

inline constexpr size_t kLongestRecord = 65535;  // terminator included

// Parameter 3, read over `start` (the format before the call), and
// completed from the inputs: FIXED reads input file 1, and the formats that
// take their line ends from the data read each input's first bytes.
struct FormatResult {
  int code = 0;
  RecordFormat format;
};
FormatResult formatParameter(std::optional<std::string_view> parameter, const RecordFormat& start,
                             const std::vector<std::string>& inputs);

// Parameter 4, read over `start` for the given format.
struct KeyResult {
  int code = 0;
  KeySegmentTable keys;
};
KeyResult keyParameter(std::optional<std::string_view> parameter, const RecordFormat& format,
                       const KeySegmentTable& start);

// The records of a terminated file, in file order; a final Ctrl-Z is no
// data unless the terminator ends in one.
struct Record {
  size_t offset = 0;      // of the first byte in the file
  size_t dataLength = 0;  // without the terminator
  size_t length = 0;      // with the terminator, counted also where the file has none
  bool terminated = false;
};
struct ScanResult {
  int code = 0;  // 41: a record does not fit the input buffer
  std::vector<Record> records;
};
ScanResult scanRecords(std::string_view file, std::string_view terminator);

// The quoted form's delimiter and quote.
struct Quoting {
  uint8_t delimiter = ',';
  uint8_t quote = '"';
};
// The records of a delimited file in the quoted form: a record ends at the
// first terminator that starts outside quotes, afresh in each file.
ScanResult scanQuotedRecords(std::string_view file, std::string_view terminator, Quoting quoting);

// The fields of delimited data; `start` is 1-based in the data.
struct Field {
  size_t start = 0;
  size_t length = 0;
};
std::vector<Field> splitFields(std::string_view data, uint8_t delimiter, uint8_t quote);

// The values of the fields of delimited data in the quoted form, as a CSV
// reader sees them: quotes open only at a field's first byte, a doubled
// quote inside them is one, and what follows the closing quote is kept.
std::vector<std::string> quotedFieldValues(std::string_view data, Quoting quoting);

// The 12 bytes of a numeric field before the complement of a negative value.
struct NumericKey {
  std::array<uint8_t, 12> bytes{};
  bool negative = false;
};
NumericKey numericKey(std::string_view text);

// The dBASE header: the format and key after it, for `inputCount` inputs of
// which `table` is the first.
struct DbaseResult {
  int code = 0;
  RecordFormat format;
  KeySegmentTable keys;
};
DbaseResult dbaseHeader(std::string_view table, int inputCount, const RecordFormat& format,
                        const KeySegmentTable& keys);

// A whole run of `kestrel inputs destination [format [key]]` with the given
// number of key buffers: its exit code and, for 0, the output file.
struct SortCase {
  std::vector<std::string> inputs;  // contents of input files 1, 2, ...
  std::optional<std::string> format;
  std::optional<std::string> key;
  int keyBuffers = 2;
};
struct SortResult {
  int code = 0;
  bool help = false;  // the usage page: no file is written
  std::string output;
};
SortResult sort(const SortCase& run);

}  // namespace kestrel::fuzz::model
