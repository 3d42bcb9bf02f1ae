#include "keys/key_builder.h"

#include <algorithm>
#include <cstring>

#include "input/fixed_records.h"
#include "keys/numeric_field.h"

namespace kestrel {

namespace {

// Fills `length` bytes of `place` with the first bytes of the source, and
// zeros where the source has fewer.
void copyPadded(uint8_t* place, size_t length, const uint8_t* source, size_t available) {
  const size_t n = std::min(length, available);
  if (n > 0) std::memcpy(place, source, n);
  std::memset(place + n, 0, length - n);
}

}  // namespace

void buildRecordKey(const uint8_t* data, uint32_t dataLength, FieldTable* fields,
                    const RecordFormat& format, const KeySegmentTable& keys, uint8_t* entry) {
  // The running position is a plain offset: a segment may start anywhere in
  // a key of up to 1,025 bytes.
  uint8_t* place = entry;
  for (int i = 0; i < keys.segmentCount; ++i) {
    const KeySegment& segment = keys.segments[i];
    bool ascending = segment.ascending;
    if (splitsFields(format.kind)) {
      // A missing field and an empty one give the same key bytes.
      const uint8_t* text = data;
      uint32_t textLength = 0;
      bool quoted = false;
      const uint32_t field = segment.position;
      if (fields != nullptr && field >= 1 && field <= fields->fieldCount) {
        text = data + fields->fields[field - 1].fieldStart - 1;
        textLength = fields->fields[field - 1].fieldLength;
        quoted = fields->fields[field - 1].quoted;
      }
      const bool numeric = i < kMaxSegments && keys.numeric[i];
      if (quoted && numeric) {
        // The whole value, since its numeric reading may look at any byte.
        uint8_t* value = fields->value.data();
        textLength = copyQuotedValue(text, textLength, format.quote, value,
                                     static_cast<uint32_t>(fields->value.size()));
        text = value;
      }
      if (numeric) {
        // The order is by value: the bytes are complemented exactly when the
        // value is negative, whatever /D says. REQUIRES: length 12.
        ascending = !encodeNumericField(text, textLength, place);
      } else if (quoted) {
        const uint32_t n = copyQuotedValue(text, textLength, format.quote, place, segment.length);
        std::memset(place + n, 0, segment.length - n);
      } else {
        copyPadded(place, segment.length, text, textLength);
      }
    } else if (segment.position >= 1 && segment.position <= dataLength) {
      // The terminator is not part of `data`, so it never enters a key.
      copyPadded(place, segment.length, data + segment.position - 1,
                 dataLength - (segment.position - 1u));
    } else {
      std::memset(place, 0, segment.length);
    }
    transformSegment(place, segment.length, ascending, segment.rightToLeft, segment.caseless);
    place += segment.length;
  }
}

KeySegmentTable keyPrefixTable(const KeySegmentTable& keys, uint32_t prefixLength) {
  KeySegmentTable prefix = keys;
  uint32_t built = 0;
  int count = 0;
  while (count < keys.segmentCount && built < prefixLength) {
    KeySegment& segment = prefix.segments[size_t(count)];
    const bool numeric = count < kMaxSegments && keys.numeric[size_t(count)];
    built += segment.length;
    if (!numeric && !segment.rightToLeft && built > prefixLength) {
      segment.length = uint16_t(segment.length - (built - prefixLength));
    }
    ++count;
  }
  prefix.segmentCount = uint8_t(count);
  return prefix;
}

void buildFixedKey(platform::File& file, uint64_t recordNumber, const RecordFormat& format,
                   const KeySegmentTable& keys, uint8_t* entry) {
  uint8_t* place = entry;
  for (int i = 0; i < keys.segmentCount; ++i) {
    const KeySegment& segment = keys.segments[i];
    readFixedSegment(file, format, recordNumber, segment, place);
    transformSegment(place, segment.length, segment.ascending, segment.rightToLeft,
                     segment.caseless);
    place += segment.length;
  }
}

bool buildMappedFixedKey(const platform::MappedFile& map, uint64_t fileSize, uint64_t recordNumber,
                         const RecordFormat& format, const KeySegmentTable& keys, uint8_t* entry) {
  bool whole = true;
  uint8_t* place = entry;
  for (int i = 0; i < keys.segmentCount; ++i) {
    const KeySegment& segment = keys.segments[i];
    const size_t length = segment.length;
    size_t got = 0;
    // As readFixedSegment reads it: a position or record number of 0 names
    // no byte of the file.
    if (length > 0 && segment.position != 0 && recordNumber != 0) {
      const uint64_t at = numberedRecordStart(format, recordNumber) + (segment.position - 1u);
      const uint64_t end = std::min(fileSize, map.size());
      got = at >= end ? 0 : size_t(std::min<uint64_t>(length, end - at));
      if (got > 0 && !map.copyOut(at, place, got)) {
        whole = false;
        got = 0;
      }
    }
    std::memset(place + got, 0, length - got);
    transformSegment(place, segment.length, segment.ascending, segment.rightToLeft,
                     segment.caseless);
    place += segment.length;
  }
  return whole;
}

void transformSegment(uint8_t* bytes, uint32_t length, bool ascending, bool rightToLeft,
                      bool caseless) {
  uint8_t* end = bytes + length;
  if (caseless) {
    // ASCII letters only: bytes above 127 are left as they are.
    for (uint8_t* p = bytes; p < end; ++p) {
      if (*p >= 'a' && *p <= 'z') *p = static_cast<uint8_t>(*p - ('a' - 'A'));
    }
  }
  if (!ascending) {
    for (uint8_t* p = bytes; p < end; ++p) *p = static_cast<uint8_t>(~*p);
  }
  if (rightToLeft) std::reverse(bytes, end);
}

}  // namespace kestrel
