#include "app/sort_phase.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/abort.h"
#include "base/break_hook.h"
#include "input/dbase_header.h"
#include "input/record_scanner.h"
#include "keys/key_builder.h"
#include "keys/key_entry.h"
#include "sort/key_buffers.h"
#include "sort/merge_passes.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

namespace {

// How far pass 1 has got, told every kProgressInterval records: the bytes
// of the inputs read so far of all their bytes. An interrupt is looked for
// as often.
class InputProgress {
 public:
  InputProgress(Progress& progress, const SortState& sort) : progress_(progress) {
    for (int k = 0; k < sort.inputCount; ++k) total_ += sort.inputExtents[size_t(k)].stamp.size;
  }
  // A file's records start `start` bytes into the inputs.
  void record(uint64_t start, uint64_t position) {
    if (--untilReport_ > 0) return;
    untilReport_ = kProgressInterval;
    stopIfInterrupted();
    progress_.advanced(std::min(start + position, total_), total_);
  }

 private:
  Progress& progress_;
  uint64_t total_ = 0;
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
void takeHeaderRow(const RunState& state, int f, const ScanState& scan, HeaderRow& header) {
  const std::string_view data(reinterpret_cast<const char*>(scan.record), scan.dataLength);
  if (!header.seen) {
    header.seen = true;
    header.data.assign(data);
  } else if (data != header.data) {
    abortRun(error::kHeaderDiffers, state.inputs.names[size_t(f - 1)]);
  }
}

void passOneScanned(RunState& state, SortState& sort, FieldTable* fields, InputProgress& progress,
                    HeaderRow& header) {
  const RecordFormat& format = state.format;
  uint64_t start = 0;
  for (int f = 1; f <= state.inputs.count; ++f) {
    platform::File& file = state.inputs.file(f);
    orStop(file.seek(0), file);
    ScanState scan;
    uint64_t position = 0;
    bool first = format.hasHeader;
    while (nextRecord(file, format, state.buffers, scan, fields)) {
      if (first) {
        first = false;
        takeHeaderRow(state, f, scan, header);
        position += scan.currentRecordLength;
        continue;
      }
      uint8_t* entry = sort.nextEntry();
      buildRecordKey(scan.record, scan.dataLength, fields, format, state.keys, entry);
      writeTrailer(entry, sort.entryLength, sort.trailer,
                   KeyTrailer{static_cast<uint8_t>(f), position,
                              static_cast<uint16_t>(scan.currentRecordLength)});
      position += scan.currentRecordLength;
      afterEntryAdded(sort);
      progress.record(start, position);
    }
    // The positions just stored are those of the file the survey saw, or
    // the run goes no further.
    checkInputUnchanged(sort, state.inputs, f);
    start += sort.inputExtents[size_t(f - 1)].stamp.size;
  }
}

void passOneNumbered(RunState& state, SortState& sort, InputProgress& progress) {
  const RecordFormat& format = state.format;
  uint64_t start = 0;
  for (int f = 1; f <= state.inputs.count; ++f) {
    platform::File& file = state.inputs.file(f);
    // The records the survey counted; a file that changes meanwhile stops
    // the run once it has been read.
    const uint64_t records = sort.inputExtents[size_t(f - 1)].records;
    for (uint64_t n = 1; n <= records; ++n) {
      uint8_t* entry = sort.nextEntry();
      buildFixedKey(file, n, format, state.keys, entry);
      writeTrailer(entry, sort.entryLength, sort.trailer,
                   KeyTrailer{static_cast<uint8_t>(f), n, 0});
      afterEntryAdded(sort);
      // The bytes read so far: up to the start of the next record.
      progress.record(start, numberedRecordStart(format, n + 1));
    }
    checkInputUnchanged(sort, state.inputs, f);
    start += sort.inputExtents[size_t(f - 1)].stamp.size;
  }
}

}  // namespace

// The break window opens here and stays open until the sorted output is in
// place, which the driver marks once the destination is replaced.
void runSort(RunState& state, Progress& progress) {
  installBreakHook();
  // A request to end the process that came before the sort.
  stopIfInterrupted();
  readDbaseHeader(state.inputs, state.buffers, state.format, state.keys);

  SortState sort;
  surveyInputs(state.inputs, state.format, sort);
  sort.entryLength = computeEntryLength(state.keys, sort.trailer);
  RecordOutput output;
  output.inputs = &state.inputs;
  output.format = &state.format;
  output.outputFile = &state.destination.outputFile;
  output.buffers = state.buffers;
  output.entryLength = sort.entryLength;
  FieldTable fields;
  const bool split = splitsFields(state.format.kind);
  if (split) prepareFieldTable(state.keys, fields);

  setupKeyBuffers(sort, output, progress);
  InputProgress inputProgress(progress, sort);
  HeaderRow header;
  switch (recordAccess(state.format.kind)) {
    case RecordAccess::scanned:
      passOneScanned(state, sort, split ? &fields : nullptr, inputProgress, header);
      break;
    case RecordAccess::numbered:
      passOneNumbered(state, sort, inputProgress);
      break;
  }
  finishPass1(sort);
  if (hasTableHeader(state.format.kind)) {
    copyDbaseHeader(state.inputs, state.buffers, state.format, state.destination.outputFile);
  }
  if (header.seen) {
    // The header row leaves as every record does, with the format's
    // terminator.
    platform::File& out = state.destination.outputFile;
    writeOrStop(out, reinterpret_cast<const uint8_t*>(header.data.data()), header.data.size());
    writeOrStop(out, state.format.terminator.data(), state.format.terminatorLength);
  }
  progress.passFinished(1);
  runPass2(sort, output);
  finishRun(sort, state.inputs, state.format, state.destination);
}

}  // namespace kestrel
