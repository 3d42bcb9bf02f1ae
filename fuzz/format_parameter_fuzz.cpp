// The format parameter: any text, over any earlier format, with a first
// input file for FIXED whose first CR LF may lie anywhere, the edge of the
// input buffer included. The result, or the abort, must be the model's.
#include <fuzzer/FuzzedDataProvider.h>

#include "cmdline/record_format.h"
#include "fuzz_support.h"
#include "input/fixed_records.h"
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

// The format as the driver completes it: FIXED measures input file 1.
void parse(const std::optional<std::string>& parameter, InputSet& inputs, RecordFormat& format) {
  parseFormatParameter(parameter ? std::optional<std::string_view>(*parameter) : std::nullopt,
                       format);
  if (format.recordLengthFromFile) findFixedRecordLength(inputs, fuzz::workBuffers(), format);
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
  if (parameter) *parameter += in.PickValueInArray(kMarks);
  // Only FIXED reads input file 1; for any other format it stays closed, and
  // a read of it would stop the run.
  std::string upper = parameter.value_or("");
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
  const std::string file = upper == "FIXED" ? firstFile(in) : std::string();

  static InputSet inputs;
  inputs.count = 1;
  static_cast<void>(inputs.files[0].close());  // read only: nothing to lose
  if (upper == "FIXED") {
    const std::string path = fuzz::scratchFile("first");
    fuzz::writeFile(path, file);
    inputs.names[0] = path;
    fuzz::check(inputs.files[0].openExisting(path, platform::Access::readOnly).ok(), "open");
  }

  const fuzz::model::FormatResult expected = fuzz::model::formatParameter(parameter, start, file);
  fuzz::describeInput(
      "format " + (parameter ? "'" + fuzz::printable(*parameter) + "'" : "(absent)") + " over " +
      fuzz::describe(start) + ", input file 1 '" + fuzz::printable(file, 100) + "'");
  RecordFormat format = start;
  if (!fuzz::runAsExpected(expected.code, [&] { parse(parameter, inputs, format); })) return;
  fuzz::check(fuzz::describe(format) == fuzz::describe(expected.format),
              "got " + fuzz::describe(format) + ", expected " + fuzz::describe(expected.format));
  if (upper == "FIXED") {
    fuzz::check(inputs.files[0].position() == 0, "input file 1 is left away from offset 0");
  }
}
