#include "cmdline/key_segments.h"

#include <string>

#include "base/abort.h"
#include "cmdline/parameter_text.h"

namespace kestrel {

namespace {

// Positions and lengths are 16-bit fields; a record has no byte or field
// beyond 65535.
constexpr int64_t kLargestField = UINT16_MAX;

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int64_t> parseKeyNumber(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude may reach 2^31 only for a negative number.
  const int64_t largest = kLargestNumber + (negative ? 1 : 0);
  int64_t value = 0;
  for (char c : text) {
    int digit = base == 16 ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    if (value > largest) return std::nullopt;
  }
  return negative ? -value : value;
}

void parseKeyParameter(std::optional<std::string_view> parameter, const RecordFormat& format,
                       KeySegmentTable& keys) {
  keys.numeric.fill(false);
  if (!parameter) {
    keys.segmentCount = 1;
    keys.segments[0] = KeySegment{1, 100, true, false, false};
    return;
  }
  std::string text = upperCased(*parameter);
  std::string_view rest = text;
  keys.segmentCount = 0;
  int64_t keyLength = 0;
  // An empty parameter is one empty segment, which has no position: the
  // table never ends up without a segment.
  do {
    std::string segmentText(takePiece(rest));
    if (keys.segmentCount == kMaxSegments) abortRun(error::kInvalidKeyPosition);
    int slot = keys.segmentCount++;
    KeySegment& segment = keys.segments[slot];
    segment.ascending = true;
    segment.rightToLeft = false;
    segment.caseless = false;

    // A switch takes its '/', its letter and everything up to the next '/'.
    for (size_t slash; (slash = segmentText.find('/')) != std::string::npos;) {
      char letter = slash + 1 < segmentText.size() ? segmentText[slash + 1] : '\0';
      if (letter == 'D') segment.ascending = false;
      if (letter == 'R') segment.rightToLeft = true;
      if (letter == 'I') segment.caseless = true;
      size_t next = segmentText.find('/', slash + 1);
      segmentText.erase(slash, next == std::string::npos ? std::string::npos : next - slash);
    }

    int64_t length = 1;
    size_t open = segmentText.find('(');
    if (open != std::string::npos) {
      size_t close = segmentText.find(')');
      std::string_view lengthText;
      if (close == std::string::npos) {
        lengthText = std::string_view(segmentText).substr(open + 1);
      } else if (close > open) {
        lengthText = std::string_view(segmentText).substr(open + 1, close - open - 1);
      }
      std::optional<int64_t> value = parseKeyNumber(lengthText);
      if (!value || *value < 0 || *value > kLargestField) abortRun(error::kInvalidKeyLength);
      length = *value;
      if (length == 0) {
        if (splitsFields(format.kind)) {
          length = kNumericKeyLength;
          keys.numeric[slot] = true;
        } else if (!hasTableHeader(format.kind)) {
          abortRun(error::kInvalidKeyLength);
        }
      }
      segmentText.erase(open);
    }
    // A dBASE field's width is known only once the table header is read,
    // which checks the key length then.
    keyLength += length;
    if (!hasTableHeader(format.kind) && keyLength > kMaxKeyLength) {
      abortRun(error::kInvalidKeyLength);
    }

    std::optional<int64_t> position = parseKeyNumber(segmentText);
    if (!position || *position < 1 || *position > kLargestField) {
      abortRun(error::kInvalidKeyPosition);
    }
    // Only fixed-length records have their length by now: a table's comes
    // with its header, which checks every field of the key.
    if (format.kind == RecordKind::fixedLength && *position + length - 1 > format.recordLength) {
      abortRun(error::kKeyBeyondRecord);
    }
    segment.position = static_cast<uint16_t>(*position);
    segment.length = static_cast<uint16_t>(length);
  } while (!rest.empty());
}

}  // namespace kestrel
