// The header of a dBASE III/IV table: record layout and field positions.
#pragma once

#include "base/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "platform/files.h"

namespace kestrel {

// Sets headerLength to 0, and for a dBASE table reads and checks its header:
// headerLength and recordLength from the table, every key segment's field
// number turned into its byte position and width, both from the
// descriptors' length bytes (logical fields caseless). Fields of type C, N,
// F, L, D and M are known; a key field, or one before it, of another type,
// or a key field that does not lie within the record, is 24. Leaves input
// file 1 at the first record. Aborts with 23 or 24.
void readDbaseHeader(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format,
                     KeySegmentTable& keys);

// Writes the table's header, byte for byte, at the start of the output.
void copyDbaseHeader(InputSet& inputs, const WorkBuffers& buffers, const RecordFormat& format,
                     platform::File& output);

}  // namespace kestrel
