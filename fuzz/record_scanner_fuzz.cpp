// The record scanner and its field splitting: random data in one or two
// files, any terminator of 1 to 8 bytes, any delimiter and quote, a field
// table of any size, and records up to and past the size of the input
// buffer. Every record must be the model's: the records tile the file, each
// ends at the first terminator, the last one loses a final Ctrl-Z (unless the
// terminator ends in one), and the fields are where the model puts them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

#include "fuzz_support.h"
#include "input/record_scanner.h"
#include "models.h"

using namespace kestrel;

namespace {

constexpr char kCtrlZ = 26;

struct Scan {
  RecordFormat format;
  size_t fieldCapacity = 1;
  std::vector<std::string> files;
};

// Builds the data: mapped onto a small alphabet of the interesting bytes so
// that terminators, delimiters and quotes are frequent, and stretched to
// reach the size of the input buffer.
std::string makeData(FuzzedDataProvider& in, const RecordFormat& format) {
  const bool smallAlphabet = in.ConsumeBool();
  const int stretch = in.ConsumeIntegralInRange(0, 3);
  const size_t target = stretch == 1   ? 65535 - 10 + in.ConsumeIntegralInRange(0, 20)
                        : stretch == 2 ? in.ConsumeIntegralInRange(0, 200000)
                                       : 0;
  const bool endMark = in.ConsumeBool();
  std::string data = in.ConsumeRemainingBytesAsString();
  if (smallAlphabet) {
    std::string alphabet(reinterpret_cast<const char*>(format.terminator.data()),
                         format.terminatorLength);
    alphabet += {char(format.delimiter), char(format.quote), 'a', 'b', kCtrlZ};
    for (char& c : data) c = alphabet[uint8_t(c) % alphabet.size()];
  }
  if (stretch == 0) return data;
  if (data.empty()) data = "x";
  std::string stretched = data;
  while (stretched.size() < target) stretched += stretched;
  stretched.resize(target);
  // One long record: no terminator at all, maybe an end-of-file mark.
  if (stretch == 1) {
    for (char& c : stretched) {
      if (c == char(format.terminator[0])) c = 'x';
    }
    if (endMark && !stretched.empty()) stretched.back() = kCtrlZ;
  }
  return stretched;
}

// The table holds the first `count` fields, each within the record.
template <typename Fail>
void checkFieldTable(std::string_view recordData, const FieldTable& fields, size_t count,
                     Fail fail) {
  if (fields.fieldCount != count) {
    fail("'" + fuzz::printable(recordData) + "' has " + std::to_string(fields.fieldCount) +
         " fields, expected " + std::to_string(count));
  }
  for (size_t f = 0; f < count; ++f) {
    const FieldTable::Field& got = fields.fields[f];
    if (got.fieldStart < 1 || got.fieldStart - 1 + got.fieldLength > recordData.size()) {
      fail("a field lies outside the record");
    }
  }
}

// The quoted form: the values of the fields the table holds are the
// model's.
template <typename Fail>
void checkQuotedFields(std::string_view recordData, const Scan& scan, const FieldTable& fields,
                       Fail fail) {
  const std::vector<std::string> all =
      fuzz::model::quotedFieldValues(recordData, {scan.format.delimiter, scan.format.quote});
  const size_t count = std::min(all.size(), scan.fieldCapacity);
  checkFieldTable(recordData, fields, count, fail);
  for (size_t f = 0; f < count; ++f) {
    const FieldTable::Field& got = fields.fields[f];
    std::string value(recordData.substr(got.fieldStart - 1, got.fieldLength));
    if (got.quoted) {
      const uint32_t n = copyQuotedValue(
          reinterpret_cast<const uint8_t*>(recordData.data()) + got.fieldStart - 1, got.fieldLength,
          scan.format.quote, reinterpret_cast<uint8_t*>(value.data()), got.fieldLength);
      value.resize(n);
    }
    if (value != all[f]) {
      fail("'" + fuzz::printable(recordData) + "' field " + std::to_string(f + 1) + " is '" +
           fuzz::printable(value) + "', expected '" + fuzz::printable(all[f]) + "'");
    }
  }
}

// Scans `path` and compares every record with the model's.
void scanFile(const std::string& path, const std::string& file, const Scan& scan,
              const std::vector<fuzz::model::Record>& expected, FieldTable& fields) {
  const uint8_t* buffer = fuzz::workBuffers().inputBuffer;
  platform::File input;
  fuzz::check(input.openExisting(path, platform::Access::readOnly).ok(), "open");
  ScanState state;
  const std::string terminator(reinterpret_cast<const char*>(scan.format.terminator.data()),
                               scan.format.terminatorLength);
  for (size_t i = 0;; ++i) {
    const bool more = nextRecord(input, scan.format, fuzz::workBuffers(), state,
                                 splitsFields(scan.format.kind) ? &fields : nullptr);
    // The report is built only when a check fails.
    auto fail = [&](const std::string& what) {
      fuzz::failInput("record " + std::to_string(i + 1) + " of a file of " +
                      std::to_string(file.size()) + " bytes, terminator '" +
                      fuzz::printable(terminator) + "': " + what);
    };
    if (i == expected.size()) {
      if (more) fail("delivered beyond the last record");
      return;
    }
    if (!more) fail("missing");
    const fuzz::model::Record& r = expected[i];
    if (state.currentRecordLength != r.length || state.dataLength != r.dataLength) {
      fail("length " + std::to_string(state.currentRecordLength) + "/" +
           std::to_string(state.dataLength) + ", expected " + std::to_string(r.length) + "/" +
           std::to_string(r.dataLength));
    }
    const size_t held = r.terminated ? r.length : r.dataLength;
    if (state.record < buffer || state.record + held > buffer + kWorkBufferSize) {
      fail("lies outside the input buffer");
    }
    if (std::memcmp(state.record, file.data() + r.offset, held) != 0) {
      fail("bytes differ from the file's at offset " + std::to_string(r.offset));
    }
    if (!splitsFields(scan.format.kind)) continue;
    const std::string_view recordData(file.data() + r.offset, r.dataLength);
    if (scan.format.rfcQuotes) {
      checkQuotedFields(recordData, scan, fields, fail);
      continue;
    }
    const std::vector<fuzz::model::Field> all =
        fuzz::model::splitFields(recordData, scan.format.delimiter, scan.format.quote);
    const size_t count = std::min(all.size(), scan.fieldCapacity);
    checkFieldTable(recordData, fields, count, fail);
    for (size_t f = 0; f < count; ++f) {
      const FieldTable::Field& got = fields.fields[f];
      if (got.fieldStart != all[f].start || got.fieldLength != all[f].length) {
        fail("'" + fuzz::printable(recordData) + "' field " + std::to_string(f + 1) + " is (" +
             std::to_string(got.fieldStart) + ", " + std::to_string(got.fieldLength) +
             "), expected (" + std::to_string(all[f].start) + ", " + std::to_string(all[f].length) +
             ")");
      }
    }
  }
}

}  // namespace

void fuzz::testInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Scan scan;
  RecordFormat& format = scan.format;
  format.terminatorLength = in.ConsumeIntegralInRange<uint8_t>(1, 8);
  for (int i = 0; i < format.terminatorLength; ++i)
    format.terminator[i] = in.ConsumeIntegral<uint8_t>();
  format.kind = in.ConsumeBool() ? RecordKind::delimited : RecordKind::terminated;
  format.rfcQuotes = format.kind == RecordKind::delimited && in.ConsumeBool();
  format.delimiter = in.ConsumeIntegral<uint8_t>();
  format.quote = in.ConsumeIntegral<uint8_t>();
  scan.fieldCapacity = in.ConsumeIntegralInRange<size_t>(1, 300);
  const size_t split = in.ConsumeIntegral<uint32_t>();
  const bool twoFiles = in.ConsumeBool();
  const std::string all = makeData(in, format);
  if (twoFiles) {
    const size_t at = all.empty() ? 0 : split % (all.size() + 1);
    scan.files = {all.substr(0, at), all.substr(at)};
  } else {
    scan.files = {all};
  }

  // The table is sized for the highest field number a key names.
  KeySegmentTable keys;
  keys.segmentCount = 1;
  keys.segments[0].position = static_cast<uint16_t>(scan.fieldCapacity);
  static FieldTable fields;
  prepareFieldTable(keys, fields);

  const std::string terminator(reinterpret_cast<const char*>(format.terminator.data()),
                               format.terminatorLength);
  std::string shown = "terminator '" + fuzz::printable(terminator) + "'";
  if (splitsFields(format.kind)) {
    shown += ", delimiter " + std::to_string(format.delimiter) + ", quote " +
             std::to_string(format.quote) + ", " + std::to_string(scan.fieldCapacity) + " fields";
  }
  for (const std::string& file : scan.files) shown += ", file '" + fuzz::printable(file, 100) + "'";
  fuzz::describeInput(shown);
  std::vector<std::string> paths;
  std::vector<fuzz::model::ScanResult> expected;
  int expectedCode = 0;
  for (size_t f = 0; f < scan.files.size(); ++f) {
    paths.push_back(fuzz::scratchFile("scan" + std::to_string(f + 1)));
    fuzz::writeFile(paths.back(), scan.files[f]);
    expected.push_back(format.rfcQuotes
                           ? fuzz::model::scanQuotedRecords(scan.files[f], terminator,
                                                            {format.delimiter, format.quote})
                           : fuzz::model::scanRecords(scan.files[f], terminator));
    if (expected.back().code != 0) {
      expectedCode = expected.back().code;
      break;
    }
  }
  auto scanAll = [&] {
    for (size_t f = 0; f < expected.size(); ++f) {
      scanFile(paths[f], scan.files[f], scan, expected[f].records, fields);
    }
  };
  fuzz::runAsExpected(expectedCode, scanAll);
}
