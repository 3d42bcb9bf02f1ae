#include "sort/key_buffers.h"

#include "base/abort.h"
#include "platform/memory.h"
#include "sort/entry_sort.h"
#include "sort/merge_engine.h"

namespace kestrel {

namespace {

constexpr size_t kBufferUnit = 65536;
// Memory left free beyond the key buffers.
constexpr size_t kMemoryReserve = 32768;

void sortBuffer(SortState& sort, int b) {
  sortEntries(sort.keyBuffers[size_t(b)], 1, sort.entryCount[size_t(b)], sort.entryLength,
              sort.trailer, false);
}

// The buffers 0 to fillingBuffer, sorted, go into the next run file.
void spillBuffers(SortState& sort) {
  sort.mergeWidth = sort.fillingBuffer + 1;
  mergeBuffers(sort, nullptr, false);
}

}  // namespace

void setupKeyBuffers(SortState& sort, RecordOutput& output, Progress& progress) {
  sort.progress = &progress;
  output.progress = &progress;
  output.entryLength = sort.entryLength;
  output.trailer = sort.trailer;
  output.batch.batchCapacity = batchCapacity(output.format->recordLength, sort.entryLength);
  output.batch.batchCount = 0;

  output.extents = &sort.inputExtents;
  // A run file must never take the place of the output file (nor of an
  // input: surveyInputs noted those).
  if (output.outputFile != nullptr) sort.outputIdentity = output.outputFile->identity();
  sort.runBlock = output.buffers.batchEntryArea;

  const size_t largest =
      platform::largestAllocatableBlock(kMaxKeyBuffers * kBufferUnit + kMemoryReserve);
  size_t count = largest < kMemoryReserve ? 0 : (largest - kMemoryReserve) / kBufferUnit;
  if (count > size_t{kMaxKeyBuffers}) count = kMaxKeyBuffers;
  if (count < 2) abortRun(error::kInsufficientMemory);
  sort.bufferCount = int(count);

  sort.entriesPerBuffer = kKeyBufferSize / sort.entryLength;
  const size_t bufferBytes = size_t{sort.entriesPerBuffer} * sort.entryLength;
  for (int b = 0; b < sort.bufferCount; ++b) {
    sort.keyBuffers[b] = static_cast<uint8_t*>(platform::allocateBlock(bufferBytes));
    if (sort.keyBuffers[b] == nullptr) {
      runtimeStop(platform::kOutOfMemory, "out of memory while allocating the key buffers");
    }
  }
  sort.entryCount.fill(0);
  sort.fillingBuffer = 0;
  sort.runFileCount = 0;

  progress.passStarted(1);
  progress.stepStarted(SortStep::creatingKeys);
}

void afterEntryAdded(SortState& sort) {
  const size_t b = size_t(sort.fillingBuffer);
  if (++sort.entryCount[b] < sort.entriesPerBuffer) return;

  sort.progress->stepStarted(SortStep::sortingKeys);
  sortBuffer(sort, sort.fillingBuffer);
  if (sort.fillingBuffer + 1 < sort.bufferCount) {
    ++sort.fillingBuffer;
    sort.entryCount[b + 1] = 0;
  } else {
    spillBuffers(sort);
    sort.fillingBuffer = 0;
    sort.entryCount.fill(0);
  }
  sort.progress->stepStarted(SortStep::creatingKeys);
}

void finishPass1(SortState& sort) {
  sort.progress->stepStarted(SortStep::finalSorting);
  if (sort.entryCount[size_t(sort.fillingBuffer)] > 0) sortBuffer(sort, sort.fillingBuffer);
  // Once a run file exists, the buffers become one more, even when empty.
  if (sort.runFileCount > 0) spillBuffers(sort);
}

}  // namespace kestrel
