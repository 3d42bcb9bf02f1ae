#include "input/dbase_header.h"

#include <optional>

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

// The width of a field in the record: its descriptor's length byte, which
// places the fields after it as every dBASE reader places them (FoxPro
// writes memo fields of 4 bytes). A logical, date or memo field whose byte
// is 0 has its type's usual width. Nullopt for a type Kestrel cannot key on.
std::optional<uint32_t> fieldWidth(const uint8_t* descriptor) {
  const uint32_t length = descriptor[kLengthOffset];
  switch (descriptor[kTypeOffset]) {
    case 'C':
    case 'N':
    case 'F':  // a float: text as in N fields, sorted by its bytes alike
      return length;
    case 'L':
      return length == 0 ? 1 : length;
    case 'D':
      return length == 0 ? 8 : length;
    case 'M':
      return length == 0 ? 10 : length;
    default:
      return std::nullopt;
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
    uint32_t position = 2;  // byte 1 of every record is the deletion flag
    for (uint32_t before = 1; before < field; ++before) {
      const std::optional<uint32_t> w = fieldWidth(header + (before - 1) * kDescriptorSize);
      if (!w) abortRun(error::kIllegalDbaseFile);
      position += *w;
    }
    const uint8_t* descriptor = header + (field - 1) * kDescriptorSize;
    const std::optional<uint32_t> fieldBytes = fieldWidth(descriptor);
    if (!fieldBytes) abortRun(error::kIllegalDbaseFile);
    const uint32_t width = *fieldBytes;
    // A key field must lie within the record, or its key would be read from
    // the next one (a field of width 0 reads nothing).
    if (position > UINT16_MAX || position + width - 1 > recordLength) {
      abortRun(error::kIllegalDbaseFile);
    }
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
