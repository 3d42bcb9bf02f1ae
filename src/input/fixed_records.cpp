#include "input/fixed_records.h"

#include <cstring>

#include "app/errors.h"

namespace kestrel {

uint64_t fixedRecordCount(uint64_t fileSize, const RecordFormat& format) {
  if (format.recordLength == 0) return 0;
  // Counts the records whose first byte lies before the file's last byte: a
  // partial record of two bytes or more is a record, a single byte after the
  // last one (the end-of-file mark) is not. Signed, so that a file shorter
  // than its header gives none instead of wrapping.
  const int64_t length = format.recordLength;
  const int64_t records =
      (static_cast<int64_t>(fileSize) - format.headerLength + length - 2) / length;
  return records > 0 ? static_cast<uint64_t>(records) : 0;
}

bool hasFixedRecord(uint64_t fileSize, const RecordFormat& format, uint64_t recordNumber) {
  return fixedRecordCount(fileSize, format) >= recordNumber;
}

void readFixedSegment(platform::File& file, const RecordFormat& format, uint64_t recordNumber,
                      const KeySegment& segment, uint8_t* place) {
  const size_t length = segment.length;
  if (length == 0) return;
  // A position or record number of 0 names no byte of the file.
  if (segment.position == 0 || recordNumber == 0) {
    std::memset(place, 0, length);
    return;
  }
  const uint64_t offset =
      format.headerLength + (recordNumber - 1) * format.recordLength + (segment.position - 1u);
  orStop(file.seek(offset), file);
  // The segment is read as it lies in the file, into the next record if it
  // reaches past its own; zeros where the file ends.
  const uint64_t got = orStop(file.read(place, length), file);
  std::memset(place + got, 0, length - got);
}

}  // namespace kestrel
