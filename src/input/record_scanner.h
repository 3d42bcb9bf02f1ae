// Delivers the records of a terminated (and possibly delimited) input file.
#pragma once

#include <cstdint>
#include <vector>

#include "base/work_buffers.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "platform/files.h"

namespace kestrel {

// Start and length of each field of the current delimited record.
struct FieldTable {
  struct Field {
    uint32_t fieldStart = 0;  // 1-based position in the record
    uint32_t fieldLength = 0;
    // The quoted form: the span is a quoted field's raw text, quotes and
    // all, since its value is no one run of the record's bytes (a doubled
    // quote, or bytes after the closing quote); copyQuotedValue gives it.
    // False: the span is the value.
    bool quoted = false;
  };
  uint32_t fieldCount = 0;  // fields found, at most fields.size()
  // Sized once for the highest field number the key names: a record with
  // more fields keeps every field a segment can name.
  std::vector<Field> fields;
  // Room for the whole value of a quoted field that a numeric segment
  // reads (kWorkBufferSize bytes, where a segment is numeric).
  std::vector<uint8_t> value;
  // The records read through this table, in the classic reading, whose
  // last field opened a quote that no quote closed before the terminator
  // (splitFields): a line break inside quotes, which only the quoted form
  // keeps whole.
  uint64_t quoteLeftOpen = 0;
};

// Sizes the field table, once per run, for the highest field number that a
// key segment names (delimited formats); no record needs more. The table
// has room for a field's value where a segment is numeric.
void prepareFieldTable(const KeySegmentTable& keys, FieldTable& fields);

// Scan state of one input file; reset (to ScanState{}) before its first
// record. The buffer holds the bytes read but not yet consumed from
// `nextStart` to `fillCount`; a record stays where it was read, and the
// unconsumed bytes move to the front only when the buffer is full.
struct ScanState {
  uint32_t fillCount = 0;            // end of the bytes read into the input buffer
  uint32_t currentRecordLength = 0;  // terminator included (also when supplied)
  uint32_t dataLength = 0;           // the record without its terminator
  const uint8_t* record = nullptr;   // the record's first byte
  uint32_t nextStart = 0;            // buffer offset of the next record
  bool endOfFile = false;            // a read has found the end of the file
};

// Delivers the next record of `file`, read from its current position (0 for
// a file just opened): true with `state.record`, `currentRecordLength` and
// `dataLength` set (and `fields` filled when the format is delimited, its
// quoteLeftOpen counting the record where splitFields finds a quote left
// open), valid until the next call; false at the end of the file. In the quoted form a
// record ends at the first terminator outside quotes, and a quote still open
// at the end of the file ends the last record there. A record longer than
// the input buffer aborts with 41.
bool nextRecord(platform::File& file, const RecordFormat& format, const WorkBuffers& buffers,
                ScanState& state, FieldTable* fields);

// What a scan of a mapped file met: a record, the end of the file, a record
// longer than the input buffer (41 in nextRecord), or bytes of the map gone
// (the file cut since it was mapped).
enum class ScanResult : uint8_t { record, end, tooLong, bytesGone };

// True where a proper prefix of the terminator is also a suffix of it
// (#0A0A, #0D0A0D): two of its occurrences may overlap, and a scan that
// starts inside a record may find one that a scan from the file's start
// would not. LF, CR LF and the like cannot.
bool terminatorOverlapsItself(const RecordFormat& format);

// A scan of a mapped file from any thread, through a window of its own:
// the records nextRecord would deliver from the same bytes, with every
// failure returned instead of raised. `state` and `readEnd` belong to the
// scan; a record lies in `window`, valid until the next call.
struct RangeScan {
  const platform::MappedFile* map = nullptr;
  uint64_t fileSize = 0;      // the bytes mapped
  uint8_t* window = nullptr;  // kWorkBufferSize bytes of the scan's own
  uint64_t readEnd = 0;       // file offset just past the window's bytes
  ScanState state;
};

// The first record of the byte range [begin, end) of the file: `start` is
// 0 for begin 0, else the end of the first terminator that ends in the
// range (record); end when none does. bytesGone where the map fails.
// REQUIRES: the terminator does not overlap itself, not the quoted form.
ScanResult findRangeStart(RangeScan& scan, const RecordFormat& format, uint64_t begin, uint64_t end,
                          uint64_t& start);

// Starts the scan at `position`, the start of a record.
void startRangeScan(RangeScan& scan, uint64_t position);

// The next record of the scan, as nextRecord delivers it (`fields` filled
// for a delimited format), or why there is none.
ScanResult nextRangeRecord(RangeScan& scan, const RecordFormat& format, FieldTable* fields);

// The offset of the first LF in `bytes` that lies outside quoted fields,
// the bytes read in the quoted form from a record's start; n where none
// does.
size_t firstUnquotedLineFeed(const uint8_t* bytes, size_t n, const RecordFormat& format);

// Splits `data` into fields by the format's delimiter and quote; stores the
// first fields.size() of them, with their exact lengths. In the quoted form
// a field that starts with a quote is quoted up to the next quote that is
// not doubled: the span is its value without the quotes, or its raw text
// (`quoted`) where the value is no one run of bytes. True where, in the
// classic reading, the record's last field begins with a quote that is
// still open at its end (never in the quoted form, whose records end
// outside quotes).
bool splitFields(const uint8_t* data, uint32_t length, const RecordFormat& format,
                 FieldTable& fields);

// The value of a quoted field from its raw text (starting with the quote):
// each doubled quote inside the quotes is one quote, the enclosing quotes
// are dropped, and bytes after the closing quote are the value's own.
// Writes at most `capacity` bytes to `out` and returns how many it wrote.
uint32_t copyQuotedValue(const uint8_t* raw, uint32_t rawLength, uint8_t quote, uint8_t* out,
                         uint32_t capacity);

}  // namespace kestrel
