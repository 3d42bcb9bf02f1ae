// The key parameter: any text, for terminated, delimited, fixed-length and
// dBASE formats, over a table left in any state. The table, or the abort,
// must be the model's, and a table that is accepted keeps within the limits
// that the key builder and the sort rely on.
#include <fuzzer/FuzzedDataProvider.h>

#include "cmdline/key_segments.h"
#include "fuzz_support.h"
#include "models.h"

using namespace kestrel;

namespace {

void parse(const std::optional<std::string>& parameter, const RecordFormat& format,
           KeySegmentTable& keys) {
  parseKeyParameter(parameter ? std::optional<std::string_view>(*parameter) : std::nullopt, format,
                    keys);
}

void checkLimits(const KeySegmentTable& keys, const RecordFormat& format, bool defaultKey) {
  const std::string where = "the key " + fuzz::describe(keys) + ": ";
  fuzz::check(keys.segmentCount >= 1 && keys.segmentCount <= 8, where + "segment count");
  int64_t keyLength = 0;
  for (int s = 0; s < keys.segmentCount; ++s) {
    const KeySegment& segment = keys.segments[s];
    keyLength += segment.length;
    fuzz::check(segment.position >= 1, where + "position 0");
    fuzz::check(!keys.numeric[s] || (format.kind == RecordKind::delimited && segment.length == 12),
                where + "numeric segment");
    fuzz::check(segment.length > 0 || format.kind == RecordKind::dBase, where + "length 0");
    // The default key is not held against the record length.
    if (format.kind == RecordKind::fixedLength && !defaultKey) {
      fuzz::check(segment.position + segment.length - 1 <= format.recordLength,
                  where + "beyond the record");
    }
  }
  for (int s = keys.segmentCount; s < 8; ++s) fuzz::check(!keys.numeric[s], where + "numeric flag");
  fuzz::check(format.kind == RecordKind::dBase || keyLength <= kMaxKeyLength,
              where + "key too long");
}

}  // namespace

void fuzz::testInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RecordFormat format;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 1:
      format.kind = RecordKind::delimited;
      break;
    case 2:
      format.kind = RecordKind::fixedLength;
      format.recordLength = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(1, 300)
                                             : in.ConsumeIntegralInRange<uint16_t>(1, 65535);
      break;
    case 3:
      format.kind = RecordKind::dBase;
      break;
    default:
      break;
  }
  // Whatever an earlier call left in the table.
  KeySegmentTable start;
  start.segmentCount = in.ConsumeIntegralInRange<uint8_t>(1, 8);
  for (KeySegment& segment : start.segments) {
    segment = KeySegment{in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint16_t>(),
                         in.ConsumeBool(), in.ConsumeBool(), in.ConsumeBool()};
  }
  for (auto&& numeric : start.numeric) numeric = in.ConsumeBool();
  std::optional<std::string> parameter;
  if (in.ConsumeIntegralInRange(0, 15) != 15) parameter = in.ConsumeRemainingBytesAsString();

  const fuzz::model::KeyResult expected = fuzz::model::keyParameter(parameter, format, start);
  fuzz::describeInput("key " + (parameter ? "'" + fuzz::printable(*parameter) + "'" : "(absent)") +
                      " with " + fuzz::describe(format) + " over " + fuzz::describe(start));
  KeySegmentTable keys = start;
  if (!fuzz::runAsExpected(expected.code, [&] { parse(parameter, format, keys); })) return;
  fuzz::check(fuzz::describe(keys) == fuzz::describe(expected.keys),
              "got " + fuzz::describe(keys) + ", expected " + fuzz::describe(expected.keys));
  checkLimits(keys, format, !parameter);
}
