#include "sort/input_pass.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/abort.h"
#include "base/break_hook.h"
#include "input/dbase_header.h"
#include "input/record_scanner.h"
#include "keys/key_builder.h"
#include "keys/key_entry.h"
#include "sort/key_buffers.h"

namespace kestrel {

namespace {

// How far pass 1 has got, told every kProgressInterval records: the bytes
// of the inputs read so far of all their bytes. An interrupt is looked for
// as often.
class InputProgress {
 public:
  InputProgress(Progress& progress, const SortState& sort)
      : progress_(progress), total_(surveyedInputBytes(sort)) {}
  // A file's records start `start` bytes into the inputs.
  void record(uint64_t start, uint64_t position) {
    if (--untilReport_ > 0) return;
    untilReport_ = kProgressInterval;
    stopIfInterrupted();
    progress_.advanced(std::min(start + position, total_), total_);
  }

 private:
  Progress& progress_;
  uint64_t total_;
  uint32_t untilReport_ = kProgressInterval;
};

// The header row of a header form: the first record of the first input
// file that has one, which is written first and takes no part in the sort.
struct HeaderRow {
  bool seen = false;
  std::string data;  // without its terminator
};

// The first record of input file `f`, with a header form: kept as the
// header row, or, from a later file, checked against it (code 25 when it
// differs, before anything is written).
void takeHeaderRow(const InputSet& inputs, int f, const ScanState& scan, HeaderRow& header) {
  const std::string_view data(reinterpret_cast<const char*>(scan.record), scan.dataLength);
  if (!header.seen) {
    header.seen = true;
    header.data.assign(data);
  } else if (data != header.data) {
    abortRun(error::kHeaderDiffers, inputs.names[size_t(f - 1)]);
  }
}

// Where pass 1 builds an entry's key: in the entry, or where it stores a
// prefix, in the key room, whose first bytes keepPrefix then copies.
uint8_t* keyPlace(SortState& sort, uint8_t* entry) {
  return sort.storesPrefixes() ? sort.keyRoom.data() : entry;
}
void keepPrefix(const SortState& sort, uint8_t* entry, const uint8_t* key) {
  if (key != entry) std::memcpy(entry, key, sort.prefixLength);
}

// What pass 1 reads from: the inputs, as the format and key describe them.
struct PassInputs {
  InputSet& inputs;
  const RecordFormat& format;
  const KeySegmentTable& keys;
  const WorkBuffers& buffers;
};

void passOneScanned(const PassInputs& in, SortState& sort, FieldTable* fields,
                    InputProgress& progress, HeaderRow& header) {
  const RecordFormat& format = in.format;
  uint64_t start = 0;
  for (int f = 1; f <= in.inputs.count; ++f) {
    platform::File& file = in.inputs.file(f);
    orStop(file.seek(0), file);
    ScanState scan;
    uint64_t position = 0;
    bool first = format.hasHeader;
    while (nextRecord(file, format, in.buffers, scan, fields)) {
      if (first) {
        first = false;
        takeHeaderRow(in.inputs, f, scan, header);
        position += scan.currentRecordLength;
        continue;
      }
      uint8_t* entry = sort.nextEntry();
      uint8_t* key = keyPlace(sort, entry);
      buildRecordKey(scan.record, scan.dataLength, fields, format, in.keys, key);
      keepPrefix(sort, entry, key);
      writeTrailer(entry, sort.entryLength, sort.trailer,
                   KeyTrailer{static_cast<uint8_t>(f), position,
                              static_cast<uint16_t>(scan.currentRecordLength)});
      position += scan.currentRecordLength;
      afterEntryAdded(sort);
      progress.record(start, position);
    }
    // The positions just stored are those of the file the survey saw, or
    // the run goes no further.
    checkInputUnchanged(sort, in.inputs, f);
    start += sort.inputExtents[size_t(f - 1)].stamp.size;
  }
}

void passOneNumbered(const PassInputs& in, SortState& sort, InputProgress& progress) {
  const RecordFormat& format = in.format;
  uint64_t start = 0;
  for (int f = 1; f <= in.inputs.count; ++f) {
    platform::File& file = in.inputs.file(f);
    // The records the survey counted; a file that changes meanwhile stops
    // the run once it has been read.
    const uint64_t records = sort.inputExtents[size_t(f - 1)].records;
    for (uint64_t n = 1; n <= records; ++n) {
      uint8_t* entry = sort.nextEntry();
      uint8_t* key = keyPlace(sort, entry);
      buildFixedKey(file, n, format, in.keys, key);
      keepPrefix(sort, entry, key);
      writeTrailer(entry, sort.entryLength, sort.trailer,
                   KeyTrailer{static_cast<uint8_t>(f), n, 0});
      afterEntryAdded(sort);
      // The bytes read so far: up to the start of the next record.
      progress.record(start, numberedRecordStart(format, n + 1));
    }
    checkInputUnchanged(sort, in.inputs, f);
    start += sort.inputExtents[size_t(f - 1)].stamp.size;
  }
}

}  // namespace

void runPass1(SortState& sort, RecordOutput& output, const KeySegmentTable& keys,
              Progress& progress) {
  const RecordFormat& format = *output.format;
  const PassInputs in{*output.inputs, format, keys, output.buffers};
  // The field table is sized before the key buffers take their memory.
  FieldTable fields;
  const bool split = splitsFields(format.kind);
  if (split) prepareFieldTable(keys, fields);
  chooseEntryShape(sort, output, keys);
  setupKeyBuffers(sort, output, progress);

  InputProgress inputProgress(progress, sort);
  HeaderRow header;
  switch (recordAccess(format.kind)) {
    case RecordAccess::scanned:
      passOneScanned(in, sort, split ? &fields : nullptr, inputProgress, header);
      break;
    case RecordAccess::numbered:
      passOneNumbered(in, sort, inputProgress);
      break;
  }
  finishPass1(sort);
  platform::File& out = *output.outputFile;
  if (hasTableHeader(format.kind)) copyDbaseHeader(in.inputs, in.buffers, format, out);
  if (header.seen) {
    // The header row leaves as every record does, with the format's
    // terminator.
    writeOrStop(out, reinterpret_cast<const uint8_t*>(header.data.data()), header.data.size());
    writeOrStop(out, format.terminator.data(), format.terminatorLength);
  }
  progress.passFinished(1);
}

}  // namespace kestrel
