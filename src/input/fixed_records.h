// Access to fixed-length records (and dBASE records after their header).
#pragma once

#include <cstdint>

#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "platform/files.h"

namespace kestrel {

// The number of records of a file of `fileSize` bytes: a record exists when
// its first byte lies before the file's last byte.
uint64_t fixedRecordCount(uint64_t fileSize, const RecordFormat& format);

bool hasFixedRecord(uint64_t fileSize, const RecordFormat& format, uint64_t recordNumber);

// Reads the segment's bytes of record `recordNumber` (from 1) into `place`,
// zeros where the file ends.
void readFixedSegment(platform::File& file, const RecordFormat& format, uint64_t recordNumber,
                      const KeySegment& segment, uint8_t* place);

}  // namespace kestrel
