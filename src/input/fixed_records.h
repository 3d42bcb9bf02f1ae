// Access to fixed-length records (and dBASE records after their header).
#pragma once

#include <cstdint>

#include "base/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "platform/files.h"

namespace kestrel {

// FIXED (format.recordLengthFromFile): sets the record length to the position
// of the first CR LF's LF in input file 1, read into the input buffer, and
// puts the file back at its start. Aborts with 41 when there is none within
// 65,534 bytes.
void findFixedRecordLength(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format);

// The number of records of a file of `fileSize` bytes that ends with
// `lastByte`: a record exists where its first byte lies in the file after the
// header, except that a final byte 26 that would be a record's first and only
// byte is the end-of-file mark.
uint64_t fixedRecordCount(uint64_t fileSize, uint8_t lastByte, const RecordFormat& format);

// The record count of an open file: its size, and its last byte where that
// byte may be the end-of-file mark (one seek and one read, then). Stops the
// run when the file cannot be read; leaves its position anywhere.
uint64_t fixedRecordCount(platform::File& file, const RecordFormat& format);

// Whether a final byte 26 of a file of `fileSize` bytes is the end-of-file
// mark rather than data: it is, but where it ends a whole record of two bytes
// or more. (Where it would be a record's only byte, it is also no record.)
bool finalByteMayBeMark(uint64_t fileSize, const RecordFormat& format);

// Reads the segment's bytes of record `recordNumber` (from 1) into `place`,
// zeros where the file ends.
void readFixedSegment(platform::File& file, const RecordFormat& format, uint64_t recordNumber,
                      const KeySegment& segment, uint8_t* place);

}  // namespace kestrel
