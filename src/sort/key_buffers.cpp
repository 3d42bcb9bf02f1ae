#include "sort/key_buffers.h"

#include "app/errors.h"
#include "app/status.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "sort/entry_sort.h"
#include "sort/merge_engine.h"

namespace kestrel {

namespace {

constexpr size_t kBufferUnit = 65536;
// Memory left free beyond the key buffers.
constexpr size_t kMemoryReserve = 32768;

void sortBuffer(SortState& sort, int buffer) {
  sortEntries(sort.keyBuffers[buffer - 1], 1, sort.entryCount[buffer - 1], sort.entryLength,
              sort.trailer, sort.trailerOnly);
}

}  // namespace

void setupKeyBuffers(SortState& sort, RecordOutput& output) {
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
  sort.currentBuffer = 1;
  sort.trailerOnly = false;
  sort.runFileCount = 0;

  // The pass-1 status row: the heading, and its first label just after it.
  writeLine("Pass 1: Input and Sorting:  ");
  platform::consoleGoto(29, platform::consoleRow() - 1);
  writeText("Creating Keys... ");
}

void afterEntryAdded(SortState& sort) {
  if (sort.entryCount[sort.currentBuffer - 1] < sort.entriesPerBuffer) return;

  showPhase("Sorting Keys...  ");
  sortBuffer(sort, sort.currentBuffer);
  if (sort.currentBuffer < sort.bufferCount) {
    ++sort.currentBuffer;
    sort.entryCount[sort.currentBuffer - 1] = 0;
  } else {
    mergeBuffers(sort, nullptr, false);
    sort.currentBuffer = 1;
    sort.entryCount.fill(0);
  }
  showPhase("Creating Keys... ");
}

void finishPass1(SortState& sort) {
  showPhase("Final Sorting... ");
  if (sort.entryCount[sort.currentBuffer - 1] > 0) sortBuffer(sort, sort.currentBuffer);
  // Once a run file exists, the buffers become one more, even when empty.
  if (sort.runFileCount > 0) mergeBuffers(sort, nullptr, false);
}

}  // namespace kestrel
