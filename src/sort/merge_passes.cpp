#include "sort/merge_passes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "base/temporary_files.h"
#include "input/fixed_records.h"
#include "platform/memory.h"
#include "sort/key_buffers.h"
#include "sort/merge_engine.h"

namespace kestrel {

namespace {

// Opens run file `number` as the input of buffer b and loads its first block.
void loadRunFile(SortState& sort, int b, uint32_t number) {
  openRunFile(sort, number, sort.runInputs[size_t(b)]);
  loadRunBlock(sort, b);
}

void closeOrStop(platform::File& file) {
  const std::string name = file.name();
  orStop(file.close(), name);
}

// Takes back the deletions of run files done on the remover's thread: each
// file deleted leaves the files to remove at the end of the process, where
// it stayed until now, so that an end of the process meanwhile (an interrupt
// at a safe point, a failure) found it there or already gone; run-file
// numbers are never used twice in a run, so the name never leads to a newer
// file. A deletion that failed stops the run, as it would have on this
// thread, with the file still listed.
void settleRemovals(SortState& sort) {
  for (const FileRemover::Deletion& deletion : sort.removals.takeDone()) {
    orStop(deletion.result, deletion.name);
    platform::unregisterForRemoval(deletion.name);
  }
}

// Closes the run files of buffers 0 to group - 1, the `group` run files
// before nextRun, and deletes them: merged, they are needed no more, and
// the run's disk space stays near the size of its entries. The deletions
// go to the remover's thread where the sort has threads, and the merge goes
// on meanwhile; a failure of one stops the run at the next call or at
// finishRemovals.
void closeMergedRunFiles(SortState& sort, int group) {
  settleRemovals(sort);
  const bool handOver = sort.workers.threadLimit() > 0;
  for (int b = 0; b < group; ++b) {
    closeOrStop(sort.runInputs[size_t(b)]);
    const std::string name = runFileName(sort.nextRun - uint32_t(group) + uint32_t(b));
    if (handOver && sort.removals.handOver(name)) continue;
    orStop(platform::deleteFile(name), name);
    platform::unregisterForRemoval(name);
  }
}

// Waits for the deletions of run files under way, and takes them back.
void finishRemovals(SortState& sort) {
  sort.removals.waitForAll();
  settleRemovals(sort);
}

// Merges the run files, or the key buffers when everything stayed in memory,
// and writes the records in key order.
void mergeToOutput(SortState& sort, RecordOutput& output) {
  if (sort.runFileCount < 2) {
    // Everything stayed in memory: the sorted buffers go straight out.
    sort.mergeWidth = sort.fillingBuffer + 1;
    mergeToRecordOutput(sort, output, false);
    return;
  }

  // The run files form a queue: each merge takes the lowest-numbered ones not
  // yet merged, as many as there are buffers, and appends its result, until
  // one merge takes all that remain and writes the records.
  sort.nextRun = 1;
  while (sort.runFileCount > sort.nextRun) {
    const uint32_t waiting = sort.runFileCount - sort.nextRun + 1;
    const int group = int(std::min<uint32_t>(uint32_t(sort.bufferCount), waiting));
    sort.mergeWidth = group;
    for (int b = 0; b < group; ++b) loadRunFile(sort, b, sort.nextRun++);

    if (sort.nextRun > sort.runFileCount) {
      sort.progress->stepStarted(SortStep::mergingKeys);
      mergeToRecordOutput(sort, output, true);
    } else {
      sort.progress->stepStarted(SortStep::keyFileMerge);
      mergeRunFilesToRunFile(sort);
    }
    closeMergedRunFiles(sort, group);
  }
}

}  // namespace

void runPass2(SortState& sort, RecordOutput& output) {
  // Pass 1 has read every input file, which set their access times as the
  // file system's rules say; the record fetches of the final merge need not
  // test the rules again for every record (where an input is read, not mapped).
  // The maps are made before the first run file is read back, so that an
  // input cut at any moment of pass 2 is met by the fetches from its map.
  if (output.inputs != nullptr) {
    for (int k = 1; k <= output.inputs->count; ++k) output.inputs->file(k).skipAccessTimeUpdates();
    // Stored prefixes keep the maps pass 1 made: their ties are rebuilt
    // from them.
    if (!sort.storesPrefixes()) {
      mapInputs(output);
      // Maps take address space: where a limit of it leaves too little for
      // the files and chunks of pass 2 beside them, the records are read.
      const size_t room = kRunFileRoom + (sort.workers.threadLimit() > 0 ? kConcurrencyRoom : 0);
      if (platform::largestAllocatableBlock(room) < room) unmapInputs(output);
    }
    startChunkedOutput(output, sort.workers);
  }
  sort.progress->passStarted(2);
  // The entries pass 1 made: in the buffers, or in the run files it wrote,
  // which are all there are before the first merge of run files.
  sort.entryTotal = 0;
  std::vector<RunFileGroup> runFileEntries;
  if (sort.runFileCount == 0) {
    for (int b = 0; b <= sort.fillingBuffer; ++b) sort.entryTotal += sort.entryCount[size_t(b)];
  } else {
    for (const RunFile& run : sort.runFiles) {
      const uint64_t entries = run.bytes / sort.entryLength;
      runFileEntries.push_back({entries, 1});
      sort.entryTotal += entries;
    }
  }
  sort.progress->mergeWork(entriesMergedIntoRunFiles(std::move(runFileEntries), sort.bufferCount),
                           sort.entryTotal);
  mergeToOutput(sort, output);
  if (output.inputs != nullptr) unmapInputs(output);
}

void appendEndOfFileMark(InputSet& inputs, const RecordFormat& format, platform::File& output) {
  if (inputs.count < 1 || !usesEndOfFileMark(format)) return;
  platform::File& first = inputs.file(1);
  const uint64_t size = orStop(first.size(), first);
  if (size == 0) return;
  // A final 26 that ends a whole numbered record is data, written with its
  // record.
  if (recordAccess(format.kind) == RecordAccess::numbered && !finalByteMayBeMark(size, format)) {
    return;
  }
  orStop(first.seek(size - 1), first);
  uint8_t last = 0;
  orStop(first.read(&last, 1), first);
  if (last == kEndOfFileMark) writeOrStop(output, &last, 1);
}

void finishRun(SortState& sort, InputSet& inputs, const RecordFormat& format,
               DestinationState& destination) {
  // Every record written came from the inputs as pass 1 read them, or the
  // output goes: an input changed meanwhile may have given other bytes.
  for (int k = 1; k <= inputs.count; ++k) checkInputUnchanged(sort, inputs, k);
  appendEndOfFileMark(inputs, format, destination.outputFile);
  // A staged file stays open until it has the destination's name: one that
  // has no name of its own would be gone with its last descriptor.
  if (destination.viaTemporary) {
    orStop(destination.outputFile.flush(), destination.outputFile);
  } else {
    closeOrStop(destination.outputFile);
  }
  for (int k = 1; k <= inputs.count; ++k) closeOrStop(inputs.file(k));
  // The last merge's run files are deleted meanwhile; every one must be gone
  // before the second pass is complete.
  finishRemovals(sort);
  sort.progress->passFinished(2);
}

}  // namespace kestrel
