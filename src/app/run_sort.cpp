#include <algorithm>
#include <string>

#include "app/break_hook.h"
#include "app/driver.h"
#include "app/errors.h"
#include "app/status.h"
#include "app/temporary_files.h"
#include "input/dbase_header.h"
#include "input/fixed_records.h"
#include "input/record_scanner.h"
#include "keys/key_builder.h"
#include "keys/key_entry.h"
#include "platform/process.h"
#include "sort/key_buffers.h"
#include "sort/merge_passes.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

namespace {

void passOneTerminated(RunState& state, SortState& sort, FieldTable* fields) {
  const RecordFormat& format = state.format;
  for (int f = 1; f <= state.inputs.count; ++f) {
    platform::File& file = state.inputs.file(f);
    orStop(file.seek(0), file);
    ScanState scan;
    uint64_t position = 0;
    while (nextRecord(file, format, state.buffers, scan, fields)) {
      uint8_t* entry = sort.nextEntry();
      buildRecordKey(scan.record, scan.dataLength, fields, format, state.keys, entry);
      writeTrailer(entry, sort.entryLength, sort.trailer,
                   KeyTrailer{static_cast<uint8_t>(f), position,
                              static_cast<uint16_t>(scan.currentRecordLength)});
      position += scan.currentRecordLength;
      ++sort.entryCount[sort.currentBuffer - 1];
      afterEntryAdded(sort);
    }
    // The positions just stored are those of the file the survey saw, or
    // the run goes no further.
    checkInputUnchanged(sort, state.inputs, f);
  }
}

void passOneFixed(RunState& state, SortState& sort) {
  const RecordFormat& format = state.format;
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
      ++sort.entryCount[sort.currentBuffer - 1];
      afterEntryAdded(sort);
    }
    checkInputUnchanged(sort, state.inputs, f);
  }
}

// The break window spans the whole sort: a sort that was started completes
// or fails on its own terms.
void runSort(RunState& state) {
  installBreakHook();
  readDbaseHeader(state.inputs, state.buffers, state.format, state.keys);

  // Every run keeps these for the rest of the process.
  static SortState sort;
  surveyInputs(state.inputs, state.format, sort);
  sort.entryLength = computeEntryLength(state.keys, sort.trailer);
  static RecordOutput output;
  output.inputs = &state.inputs;
  output.format = &state.format;
  output.outputFile = &state.destination.outputFile;
  output.buffers = state.buffers;
  output.entryLength = sort.entryLength;
  static FieldTable fields;
  if (state.format.delimited) prepareFieldTable(state.keys, fields);

  setupKeyBuffers(sort, output);
  if (state.format.recordLength == 0) {
    passOneTerminated(state, sort, state.format.delimited ? &fields : nullptr);
  } else {
    passOneFixed(state, sort);
  }
  finishPass1(sort);
  if (state.format.isDBase) {
    copyDbaseHeader(state.inputs, state.buffers, state.format, state.destination.outputFile);
  }
  showPhase("First pass complete.", 28);
  runPass2(sort, output);
  finishRun(sort, state.inputs, state.format, state.destination);
  removeBreakHook();
}

// Runs in one directory would share their temporary files: a run waits for
// the one before it. The lock is taken before the inputs are named, so that
// a wildcard never matches another run's temporary files. A run that cannot
// lock the directory does not run at all.
void lockCurrentDirectory(platform::DirectoryLock& lock) {
  if (lock.tryAcquire() == platform::DirectoryLock::State::busy) {
    writeLine("Waiting for another Kestrel run in this directory...");
    if (!lock.wait() && platform::breakPending()) platform::takePendingBreak();
  }
  if (lock.held()) return;
  const platform::DirectoryLock::Failure& failure = lock.failure();
  if (failure.foreignLockFile.kind != platform::NameInfo::Kind::absent) {
    stopForeignFile(platform::kLockFileName, failure.foreignLockFile);
  }
  fileStop(failure.error, "the current directory");
}

}  // namespace

void runPhases(RunState& state) {
  const Parameters& p = state.parameters;
  lockCurrentDirectory(state.directoryLock);
  buildInputSet(*p.get(1), state.inputs);
  openDestination(*p.get(2), state.inputs, state.destination);
  parseFormatParameter(p.get(3), state.inputs, state.buffers, state.format);
  parseKeyParameter(p.get(4), state.format, state.keys);
  runSort(state);
  if (state.destination.viaTemporary) replaceDestination(state.destination);
  state.directoryLock.release();
  // Written only once the sorted file is in place: a run that ends with an
  // error never claims success.
  writeLine("Kestrel Complete.");
}

}  // namespace kestrel
