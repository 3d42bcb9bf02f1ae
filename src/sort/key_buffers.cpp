#include "sort/key_buffers.h"

#include <algorithm>

#include "base/abort.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "sort/entry_sort.h"
#include "sort/merge_engine.h"

namespace kestrel {

namespace {

constexpr size_t kBufferUnit = 65536;
// Memory left free beyond the key buffers and their rooms, for the rest of
// the run.
constexpr size_t kMemoryReserve = 32768;

// Sorts buffer b: on another thread where one can be had (the buffer is
// left alone until waitForAll), else at once.
void runSortJob(void* context, uint32_t) {
  const SortJob& job = *static_cast<const SortJob*>(context);
  radixSortEntries(job.block, job.count, job.entryLength, job.trailer, job.keyBytes, job.ties);
}

void sortBuffer(SortState& sort, int b) {
  SortJob& job = sort.sortJobs[size_t(b)];
  job = SortJob{sort.keyBuffers[size_t(b)],
                sort.entryCount[size_t(b)],
                sort.entryLength,
                sort.trailer,
                sort.ties(b),
                sort.prefixLength};
  sort.workers.submit(WorkerJob{runSortJob, &job, 0});
}

// The buffers 0 to fillingBuffer, sorted, go into the next run file.
void spillBuffers(SortState& sort) {
  sort.workers.waitForAll();
  stopIfTiesMetChangedInput(sort);
  sort.mergeWidth = sort.fillingBuffer + 1;
  mergeBuffersToRunFile(sort);
}

}  // namespace

KeyBufferPlan planKeyBuffers(size_t largestBlock, size_t budget) {
  KeyBufferPlan plan;
  const size_t free = largestBlock < kMemoryReserve ? 0 : largestBlock - kMemoryReserve;
  if (free / kBufferUnit < 2) return plan;
  // Two buffers are the least a sort works with, room for the run files or
  // not (where that room is missing, a merge of run files may still stop
  // with 203).
  plan.concurrent = free >= kRunFileRoom + kConcurrencyRoom + 2 * kBufferUnit;
  const size_t rooms = kRunFileRoom + (plan.concurrent ? kConcurrencyRoom : 0);
  const size_t room = free >= rooms + 2 * kBufferUnit ? free - rooms : 2 * kBufferUnit;
  const size_t available = std::min(room, std::max(budget, 2 * kBufferUnit));
  const size_t units = available / kBufferUnit;
  if (units < size_t{kMaxKeyBuffers}) {
    plan.count = int(units);
    plan.bufferBytes = kKeyBufferSize;
    return plan;
  }
  plan.count = kMaxKeyBuffers;
  const size_t share = available / kMaxKeyBuffers;
  plan.bufferBytes = share > kBufferUnit ? share : kKeyBufferSize;
  return plan;
}

size_t parseMemorySize(const char* text) {
  constexpr uint64_t kMost = uint64_t{8} << 30;
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + uint64_t(*text - '0');
    if (value > kMost) return 0;
  }
  int shift = 0;
  switch (*text) {
    case '\0':
      break;
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    default:
      return 0;
  }
  if (shift != 0 && *++text != '\0') return 0;
  if (value > (kMost >> shift)) return 0;
  return size_t(value << shift);
}

size_t keyMemoryBudget() {
  if (const size_t chosen = parseMemorySize(platform::environmentVariable("KESTREL_MEMORY"))) {
    return chosen;
  }
  const size_t physical = platform::physicalMemorySize();
  return physical == 0 ? kKeyMemoryCap : std::min(kKeyMemoryCap, physical / 8);
}

void chooseEntryShape(SortState& sort, RecordOutput& output, const KeySegmentTable& keys) {
  sort.keyLength = uint16_t(sort.entryLength - sort.trailer.length());
  sort.prefixLength = sort.keyLength;
  const uint16_t stored = storedKeyLength(sort.keyLength, sort.trailer, true);
  if (stored == sort.keyLength || output.inputs == nullptr) return;
  output.extents = &sort.inputExtents;
  mapInputs(output);
  bool mapped = true;
  for (int k = 1; k <= output.inputs->count; ++k) {
    const bool empty = sort.inputExtents[size_t(k - 1)].stamp.size == 0;
    if (!empty && !output.maps[size_t(k - 1)].isMapped()) mapped = false;
  }
  // The maps take address space: where a limit of it leaves too little for
  // the smallest key buffers and the files beside them, whole keys are kept
  // and the records read as they would be without maps.
  const size_t room = kRunFileRoom + kConcurrencyRoom + 2 * kBufferUnit + kMemoryReserve;
  if (!mapped || platform::largestAllocatableBlock(room) < room) {
    unmapInputs(output);
    return;
  }
  sort.prefixLength = stored;
  sort.entryLength = uint16_t(stored + sort.trailer.length());
  output.entryLength = sort.entryLength;
  sort.tieSource =
      TieSource{output.format,     &keys,         &output.maps, sort.entryLength, sort.trailer,
                sort.prefixLength, sort.keyLength};
  for (KeyRebuilder& ties : sort.rebuilders) ties.prepare(sort.tieSource);
  sort.keyRoom.assign(sort.keyLength, 0);
}

void setupKeyBuffers(SortState& sort, RecordOutput& output, Progress& progress) {
  sort.progress = &progress;
  output.progress = &progress;
  output.entryLength = sort.entryLength;
  output.trailer = sort.trailer;
  output.batch.batchCapacity = batchCapacity(*output.format, sort.entryLength);
  output.batch.batchCount = 0;

  output.extents = &sort.inputExtents;
  // A run file must never take the place of the output file (nor of an
  // input: surveyInputs noted those).
  if (output.outputFile != nullptr) sort.outputIdentity = output.outputFile->identity();
  sort.runBlock = output.buffers.batchEntryArea;

  // Memory is measured up to what the budget and the reserve take; a block
  // of the buffers' pages is touched only as entries fill it, so a small
  // input takes little of it.
  const size_t budget = keyMemoryBudget();
  const KeyBufferPlan plan = planKeyBuffers(
      platform::largestAllocatableBlock(budget + kRunFileRoom + kConcurrencyRoom + kMemoryReserve),
      budget);
  if (plan.count < 2) abortRun(error::kInsufficientMemory);
  sort.bufferCount = plan.count;
  if (!plan.concurrent) sort.workers.limitThreads(0);

  sort.entriesPerBuffer = uint32_t(plan.bufferBytes / sort.entryLength);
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

  // Every spill of the full buffers makes one run file.
  progress.inputPlanned(surveyedInputBytes(sort),
                        uint64_t{sort.entriesPerBuffer} * uint64_t(sort.bufferCount),
                        sort.bufferCount);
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
  // The last buffer is sorted here, beside those still being sorted.
  const size_t last = size_t(sort.fillingBuffer);
  radixSortEntries(sort.keyBuffers[last], sort.entryCount[last], sort.entryLength, sort.trailer,
                   sort.prefixLength, sort.ties(int(last)));
  sort.workers.waitForAll();
  stopIfTiesMetChangedInput(sort);
  // Once a run file exists, the buffers become one more, even when empty.
  if (sort.runFileCount > 0) spillBuffers(sort);
}

}  // namespace kestrel
