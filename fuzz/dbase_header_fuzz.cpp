// The dBASE header reader: tables built from the input (any version byte,
// field types and widths, header and record lengths, cut short or with a
// byte changed) or raw bytes, with keys naming any field. The translated
// format and key, or the abort, must be the model's, the table must be left
// at its first record, and the header copy must be the table's first
// headerLength bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "input/dbase_header.h"
#include "models.h"

using namespace kestrel;

namespace {

// Stores the value low byte first, as the header holds its numbers, and drops what lies above 16
// bits: 0x0141 becomes 41 01.
void put16(std::string& bytes, size_t at, size_t value) {
  bytes[at] = char(value & 0xFF);
  bytes[at + 1] = char((value >> 8) & 0xFF);
}

std::string makeTable(FuzzedDataProvider& in) {
  // A draw from spent input gives the low end of its range, so the cases tested with == 7 stay off
  // once the bytes run out.
  if (in.ConsumeIntegralInRange(0, 7) == 7) return in.ConsumeRandomLengthString(600);
  static const uint8_t kVersions[] = {3, 4, 0x83, 0x8B, 0xF5, 0x30, 0x04, 0x13};
  const uint8_t version =
      in.ConsumeBool() ? in.PickValueInArray(kVersions) : in.ConsumeIntegral<uint8_t>();
  const int fieldCount = in.ConsumeIntegralInRange(0, 12);
  // A 32-byte fixed part, 32 bytes for each field and one closing byte: two fields give 97.
  std::string table(32 + 32 * size_t(fieldCount) + 1, '\0');
  table[0] = char(version);
  // Each record opens with a one-byte deletion flag, which no descriptor counts.
  size_t recordLength = 1;
  for (int f = 0; f < fieldCount; ++f) {
    static const char kTypes[] = {'C', 'N', 'L', 'D', 'M', 'F', 'c', '\0'};
    const size_t at = 32 + 32 * size_t(f);
    const char type = in.ConsumeIntegralInRange(0, 7) == 7 ? char(in.ConsumeIntegral<uint8_t>())
                                                           : in.PickValueInArray(kTypes);
    const uint8_t width = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(0, 12)
                                           : in.ConsumeIntegral<uint8_t>();
    table[at] = char('A' + f);
    table[at + 11] = type;
    table[at + 16] = char(width);
    // The descriptor's width places the fields; 0 is a logical, date or
    // memo field's usual width.
    const size_t usual = type == 'L' ? 1 : type == 'D' ? 8 : type == 'M' ? 10 : 0;
    // A D field of width 0 adds 8 here while its descriptor still says 0; a C field of width 0
    // adds nothing.
    recordLength += width == 0 ? usual : width;
  }
  table.back() = 13;
  size_t headerLength = table.size();
  // A drawn headerLength changes only the stored number: the records still follow the closing byte
  // directly. A drawn recordLength also sets the size of the records written below.
  if (in.ConsumeIntegralInRange(0, 7) == 7) headerLength = in.ConsumeIntegral<uint16_t>();
  if (in.ConsumeIntegralInRange(0, 7) == 7) recordLength = in.ConsumeIntegral<uint16_t>();
  put16(table, 8, headerLength);
  put16(table, 10, recordLength);
  const int records = in.ConsumeIntegralInRange(0, 4);
  for (int r = 0; r < records; ++r) {
    // Fewer bytes come back when the input runs short, so resize pads the record with blanks to
    // the length that put16 stored.
    std::string record = in.ConsumeBytesAsString(recordLength & 0xFFFF);
    record.resize(recordLength & 0xFFFF, ' ');
    table += record;
  }
  if (in.ConsumeBool()) table += char(26);
  // The damage comes after the whole table is built, so it can hit any byte, the stored lengths
  // and the end mark included.
  if (in.ConsumeIntegralInRange(0, 7) == 7 && !table.empty()) {
    table[in.ConsumeIntegralInRange<size_t>(0, table.size() - 1)] =
        char(in.ConsumeIntegral<uint8_t>());
  }
  if (in.ConsumeIntegralInRange(0, 7) == 7) {
    table.resize(in.ConsumeIntegralInRange<size_t>(0, table.size()));
  }
  return table;
}

}  // namespace

void fuzz::testInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RecordFormat format;
  format.kind = in.ConsumeIntegralInRange(0, 15) != 15 ? RecordKind::dBase : RecordKind::terminated;
  const int inputCount = in.ConsumeIntegralInRange(0, 15) == 15 ? 2 : 1;
  KeySegmentTable keys;
  keys.segmentCount = in.ConsumeIntegralInRange<uint8_t>(1, 8);
  for (int s = 0; s < keys.segmentCount; ++s) {
    const uint16_t field = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 13)
                                            : in.ConsumeIntegral<uint16_t>();
    // Braces evaluate their initialisers left to right, so the same input gives the same key; a
    // child that replays the input depends on that.
    keys.segments[s] = KeySegment{field, in.ConsumeIntegral<uint16_t>(), in.ConsumeBool(),
                                  in.ConsumeBool(), false};
  }
  const std::string table = makeTable(in);

  // Static, so files opened for an earlier input may still be open here; the loop closes each one
  // before opening it on the new table.
  static InputSet inputs;
  const std::string path = fuzz::scratchFile("table.dbf");
  fuzz::writeFile(path, table);
  inputs.count = inputCount;
  for (int f = 0; f < inputCount; ++f) {
    inputs.names[f] = path;
    static_cast<void>(inputs.files[f].close());  // read only: nothing to lose
    fuzz::check(inputs.files[f].openExisting(path, platform::Access::readOnly).ok(), "open");
  }

  // The model works from the table in memory and the untouched format and keys; readDbaseHeader
  // gets the copies f and k to translate in place.
  const fuzz::model::DbaseResult expected =
      fuzz::model::dbaseHeader(table, inputCount, format, keys);
  fuzz::describeInput("table '" + fuzz::printable(table, 120) + "' with " + fuzz::describe(keys) +
                      ", " + std::to_string(inputCount) + " inputs" +
                      (format.kind == RecordKind::dBase ? "" : " (not dBASE)"));
  RecordFormat f = format;
  KeySegmentTable k = keys;
  auto read = [&] { readDbaseHeader(inputs, fuzz::workBuffers(), f, k); };
  // A nonzero expected code runs the reader in a child, whose changes to f and k are not seen
  // here, so nothing is left to compare.
  if (!fuzz::runAsExpected(expected.code, read)) return;
  fuzz::check(fuzz::describe(f) == fuzz::describe(expected.format),
              "format " + fuzz::describe(f) + ", expected " + fuzz::describe(expected.format));
  fuzz::check(fuzz::describe(k) == fuzz::describe(expected.keys),
              "key " + fuzz::describe(k) + ", expected " + fuzz::describe(expected.keys));
  if (format.kind != RecordKind::dBase) return;
  // Checked before copyDbaseHeader uses the inputs, so this is the position that readDbaseHeader
  // left.
  fuzz::check(inputs.files[0].position() == f.headerLength, "the table is not at its first record");

  platform::File output;
  const std::string outputPath = fuzz::scratchFile("header.out");
  fuzz::check(output.create(outputPath).ok(), "create");
  copyDbaseHeader(inputs, fuzz::workBuffers(), f, output);
  fuzz::check(output.close().ok(), "close");
  fuzz::check(fuzz::readFile(outputPath) == table.substr(0, f.headerLength),
              "the header copy differs from the table's header");
}
