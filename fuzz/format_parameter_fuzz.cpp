// The format parameter: any text, over any earlier format, with a first
// input file, for FIXED and the formats that take their line ends from it,
// whose first CR LF may lie anywhere, the edge of the input buffer included.
// The result, or the abort, must be the model's.
#include <fuzzer/FuzzedDataProvider.h>

#include "cmdline/record_format.h"
#include "fuzz_support.h"
#include "input/fixed_records.h"
#include "input/line_ends.h"
#include "models.h"

using namespace kestrel;

namespace {

// The first input file: the pattern stretched to a chosen length, its own CR
// bytes blanked when a CR LF is put at a chosen place.
std::string firstFile(FuzzedDataProvider& in) {
  const int mode = in.ConsumeIntegralInRange(0, 3);
  const size_t place = mode == 1   ? 65530 + in.ConsumeIntegralInRange(0, 8)
                       : mode == 2 ? in.ConsumeIntegralInRange(0, 70000)
                                   : 0;
  std::string pattern = in.ConsumeRemainingBytesAsString();
  if (mode == 0 || mode == 3) return pattern;
  if (pattern.empty()) pattern = "x";
  std::string file = pattern;
  while (file.size() < place) file += file;
  file.resize(place);
  for (char& c : file) {
    if (c == '\r') c = 'x';
  }
  return file + "\r\n" + pattern;
}

// The format as the driver completes it: FIXED measures input file 1, and
// the line ends of the default format, COMMA, CSV and "$ddqq" are read from
// it. The file is opened only then: no other format may read it.
void parse(const std::optional<std::string>& parameter, const std::string& path, InputSet& inputs,
           RecordFormat& format) {
  parseFormatParameter(parameter ? std::optional<std::string_view>(*parameter) : std::nullopt,
                       format);
  if (!format.recordLengthFromFile && !format.terminatorFromFile) return;
  fuzz::check(inputs.files[0].openExisting(path, platform::Access::readOnly).ok(), "open");
  if (format.recordLengthFromFile) findFixedRecordLength(inputs, fuzz::workBuffers(), format);
  if (format.terminatorFromFile) detectLineEnds(inputs, fuzz::workBuffers(), format);
}

}  // namespace

void fuzz::testInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RecordFormat start;
  start.recordLength = in.ConsumeIntegral<uint16_t>();
  start.terminatorLength = in.ConsumeIntegralInRange<uint8_t>(1, 8);
  for (int i = 0; i < start.terminatorLength; ++i)
    start.terminator[i] = in.ConsumeIntegral<uint8_t>();
  const bool delimited = in.ConsumeBool();
  start.delimiter = in.ConsumeIntegral<uint8_t>();
  start.quote = in.ConsumeIntegral<uint8_t>();
  const bool dBase = in.ConsumeBool();
  start.kind = dBase                    ? RecordKind::dBase
               : delimited              ? RecordKind::delimited
               : start.recordLength > 0 ? RecordKind::fixedLength
                                        : RecordKind::terminated;
  std::optional<std::string> parameter;
  if (in.ConsumeIntegralInRange(0, 15) != 15) parameter = in.ConsumeRandomLengthString(80);
  // The marks, often enough that they meet every kind of format.
  static const char* const kMarks[] = {"", "/Q", "/H/Q", "/Q/H", "/H"};
  if (parameter) *parameter = in.PickValueInArray(kMarks) + *parameter;
  if (parameter) *parameter += in.PickValueInArray(kMarks);
  const std::string file = firstFile(in);
  const std::string path = fuzz::scratchFile("first");
  fuzz::writeFile(path, file);
  static InputSet inputs;
  inputs.count = 1;
  inputs.names[0] = path;
  static_cast<void>(inputs.files[0].close());  // read only: nothing to lose

  const fuzz::model::FormatResult expected = fuzz::model::formatParameter(parameter, start, {file});
  fuzz::describeInput(
      "format " + (parameter ? "'" + fuzz::printable(*parameter) + "'" : "(absent)") + " over " +
      fuzz::describe(start) + ", input file 1 '" + fuzz::printable(file, 100) + "'");
  RecordFormat format = start;
  if (!fuzz::runAsExpected(expected.code, [&] { parse(parameter, path, inputs, format); })) return;
  fuzz::check(fuzz::describe(format) == fuzz::describe(expected.format),
              "got " + fuzz::describe(format) + ", expected " + fuzz::describe(expected.format));
  if (inputs.files[0].isOpen()) {
    fuzz::check(inputs.files[0].position() == 0, "input file 1 is left away from offset 0");
  }
}
