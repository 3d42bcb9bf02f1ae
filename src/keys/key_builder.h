// Turns a record into the key bytes of its entry.
#pragma once

#include <cstdint>

#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "input/record_scanner.h"
#include "platform/files.h"

namespace kestrel {

// Writes the key bytes of a terminated or delimited record (its data
// without terminator) into `entry`, every segment transformed: a byte range
// or a field, zeros where the record has none, or for a numeric slot the
// field's 12-byte value encoding. `fields` describes the record when the
// format is delimited; the value of a quoted field is decoded (into the
// table's room for it, for a numeric segment).
void buildRecordKey(const uint8_t* data, uint32_t dataLength, FieldTable* fields,
                    const RecordFormat& format, const KeySegmentTable& keys, uint8_t* entry);

// The segments that build the first `prefixLength` bytes of the keys of
// `keys`, and no more: those before, the one they end in cut to them
// (whole where its bytes depend on all of it: numeric, right to left).
// Its keys begin with the same bytes as those of `keys`.
KeySegmentTable keyPrefixTable(const KeySegmentTable& keys, uint32_t prefixLength);

// Writes the key bytes of fixed-length record `recordNumber` of `file`, read
// segment by segment from the file.
void buildFixedKey(platform::File& file, uint64_t recordNumber, const RecordFormat& format,
                   const KeySegmentTable& keys, uint8_t* entry);

// The same key bytes, from the first `fileSize` bytes of the file as mapped
// (segment by segment, into the next record where a segment reaches past
// its own, zeros where the file ends). False when the file no longer holds
// bytes of its map: `entry` then holds zeros where they would be.
bool buildMappedFixedKey(const platform::MappedFile& map, uint64_t fileSize, uint64_t recordNumber,
                         const RecordFormat& format, const KeySegmentTable& keys, uint8_t* entry);

// The /I, /D and /R steps, in this order, over `length` bytes.
void transformSegment(uint8_t* bytes, uint32_t length, bool ascending, bool rightToLeft,
                      bool caseless);

}  // namespace kestrel
