#include "input/dbase_header.h"

#include "base/abort.h"

namespace kestrel {

namespace {

constexpr size_t kTableHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;
constexpr size_t kTypeOffset = 11;
constexpr size_t kLengthOffset = 16;

uint16_t littleEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The width of a field in the record, or 0 for a type Kestrel cannot key on.
uint32_t fieldWidth(const uint8_t* descriptor) {
  switch (descriptor[kTypeOffset]) {
    case 'C':
    case 'N':
      return descriptor[kLengthOffset];
    case 'L':
      return 1;
    case 'D':
      return 8;
    case 'M':
      return 10;
    default:
      return 0;
  }
}

size_t readFully(platform::File& file, uint8_t* destination, size_t n) {
  return static_cast<size_t>(orStop(file.read(destination, n), file));
}

}  // namespace

void readDbaseHeader(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format,
                     KeySegmentTable& keys) {
  format.headerLength = 0;
  if (!hasTableHeader(format.kind)) return;
  platform::File& table = inputs.file(1);
  orStop(table.seek(0), table);
  if (inputs.count > 1) abortRun(error::kTooManyInputFiles);

  uint8_t* header = buffers.inputBuffer;
  if (readFully(table, header, kTableHeaderSize) < kTableHeaderSize) {
    abortRun(error::kIllegalDbaseFile);
  }
  int version = header[0] % 16;
  if (version != 3 && version != 4) abortRun(error::kIllegalDbaseFile);
  uint16_t headerLength = littleEndian16(header + 8);
  uint16_t recordLength = littleEndian16(header + 10);
  // A header shorter than its own fixed part, or records of no bytes, do not
  // describe a table that can be read.
  if (headerLength < kTableHeaderSize || recordLength == 0) abortRun(error::kIllegalDbaseFile);
  format.headerLength = headerLength;
  format.recordLength = recordLength;

  size_t descriptorBytes = headerLength - kTableHeaderSize;
  if (readFully(table, header, descriptorBytes) < descriptorBytes) {
    abortRun(error::kIllegalDbaseFile);
  }
  size_t descriptorCount = descriptorBytes / kDescriptorSize;

  uint32_t keyLength = 0;
  for (int s = 0; s < keys.segmentCount; ++s) {
    KeySegment& segment = keys.segments[s];
    uint32_t field = segment.position;
    // Field 0, or a field past the last descriptor, names no field.
    if (field == 0 || field > descriptorCount) abortRun(error::kIllegalDbaseFile);
    const uint8_t* descriptor = header + (field - 1) * kDescriptorSize;
    uint32_t width = fieldWidth(descriptor);
    if (width == 0 && descriptor[kTypeOffset] != 'C' && descriptor[kTypeOffset] != 'N') {
      abortRun(error::kIllegalDbaseFile);
    }
    uint32_t position = 2;  // byte 1 of every record is the deletion flag
    for (uint32_t before = 1; before < field; ++before) {
      const uint8_t* d = header + (before - 1) * kDescriptorSize;
      uint32_t w = fieldWidth(d);
      if (w == 0 && d[kTypeOffset] != 'C' && d[kTypeOffset] != 'N') {
        abortRun(error::kIllegalDbaseFile);
      }
      position += w;
    }
    if (position > UINT16_MAX) abortRun(error::kIllegalDbaseFile);
    segment.length = static_cast<uint16_t>(width);
    segment.position = static_cast<uint16_t>(position);
    if (descriptor[kTypeOffset] == 'L') segment.caseless = true;
    keyLength += width;
  }
  // The key entry holds at most this many key bytes, and the sort needs at
  // least one: key fields of width 0 alone would order nothing.
  if (keyLength == 0 || keyLength > kMaxKeyLength) abortRun(error::kIllegalDbaseFile);
  orStop(table.seek(headerLength), table);
}

void copyDbaseHeader(InputSet& inputs, const WorkBuffers& buffers, const RecordFormat& format,
                     platform::File& output) {
  platform::File& table = inputs.file(1);
  orStop(table.seek(0), table);
  size_t got = readFully(table, buffers.inputBuffer, format.headerLength);
  writeOrStop(output, buffers.inputBuffer, got);
}

}  // namespace kestrel
