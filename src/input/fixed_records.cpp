#include "input/fixed_records.h"

#include <algorithm>
#include <cstring>

#include "base/abort.h"

namespace kestrel {

namespace {

constexpr size_t kFixedScanBlock = 128;
// The first record of a FIXED file, CR LF included, must leave one byte of
// the input buffer free: 65534 is the longest length the scan accepts.
constexpr size_t kLongestFixedRecord = 65534;

// The file's last byte would be the first byte of a record: the one place
// where it can be the end-of-file mark. With records of one byte, every
// last byte is.
bool lastByteStartsRecord(uint64_t fileSize, const RecordFormat& format) {
  return recordAccess(format.kind) == RecordAccess::numbered && fileSize > format.headerLength &&
         (fileSize - format.headerLength - 1) % format.recordLength == 0;
}

}  // namespace

void findFixedRecordLength(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format) {
  platform::File& file = inputs.file(1);
  uint8_t* buffer = buffers.inputBuffer;
  size_t filled = 0;
  size_t cr = 0;  // offset of the byte that may be the CR of the first CR LF
  for (;;) {
    // The LF of the pair at cr stands at cr + 2, counted from 1.
    for (; cr + 1 < filled && cr + 2 <= kLongestFixedRecord; ++cr) {
      if (buffer[cr] == kCarriageReturn && buffer[cr + 1] == kLineFeed) {
        format.recordLength = static_cast<uint16_t>(cr + 2);
        orStop(file.seek(0), file);
        return;
      }
    }
    if (cr + 2 > kLongestFixedRecord) abortRun(error::kRecordTooLong);
    size_t want = std::min(kFixedScanBlock, kWorkBufferSize - filled);
    uint64_t got = orStop(file.read(buffer + filled, want), file);
    if (got == 0) abortRun(error::kRecordTooLong);
    filled += static_cast<size_t>(got);
  }
}

bool finalByteMayBeMark(uint64_t fileSize, const RecordFormat& format) {
  if (fileSize <= format.headerLength) return false;
  return format.recordLength == 1 || (fileSize - format.headerLength) % format.recordLength != 0;
}

uint64_t fixedRecordCount(uint64_t fileSize, uint8_t lastByte, const RecordFormat& format) {
  if (recordAccess(format.kind) != RecordAccess::numbered || fileSize <= format.headerLength) {
    return 0;
  }
  // A partial last record is a record, a single byte after the last whole
  // one included: only the end-of-file mark is not.
  const uint64_t records = (fileSize - format.headerLength - 1) / format.recordLength + 1;
  const bool endsWithMark = lastByte == kEndOfFileMark && lastByteStartsRecord(fileSize, format);
  return endsWithMark ? records - 1 : records;
}

uint64_t fixedRecordCount(platform::File& file, const RecordFormat& format) {
  const uint64_t size = orStop(file.size(), file);
  // Any other last byte leaves the count as it is: no read for it.
  uint8_t last = 0;
  if (lastByteStartsRecord(size, format)) {
    orStop(file.seek(size - 1), file);
    // A file cut short since its size was taken leaves `last` 0: the byte
    // counts as a record, read as a zero like any byte the file lost.
    orStop(file.read(&last, 1), file);
  }
  return fixedRecordCount(size, last, format);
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
  orStop(file.seek(numberedRecordStart(format, recordNumber) + (segment.position - 1u)), file);
  // The segment is read as it lies in the file, into the next record if it
  // reaches past its own; zeros where the file ends.
  const uint64_t got = orStop(file.read(place, length), file);
  std::memset(place + got, 0, length - got);
}

}  // namespace kestrel
