#include "sort/key_buffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
  sortEntries(job.block, 1, job.count, job.entryLength, job.trailer, false);
}

void sortBuffer(SortState& sort, int b) {
  SortJob& job = sort.sortJobs[size_t(b)];
  job = SortJob{sort.keyBuffers[size_t(b)], sort.entryCount[size_t(b)], sort.entryLength,
                sort.trailer};
  sort.workers.submit(WorkerJob{runSortJob, &job, 0});
}

// The buffers 0 to fillingBuffer, sorted, go into the next run file.
void spillBuffers(SortState& sort) {
  sort.workers.waitForAll();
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
    spillFullBuffers(sort);
  }
  sort.progress->stepStarted(SortStep::creatingKeys);
}

void spillFullBuffers(SortState& sort) {
  sort.fillingBuffer = sort.bufferCount - 1;
  spillBuffers(sort);
  sort.fillingBuffer = 0;
  sort.entryCount.fill(0);
}

void reportBufferSorted(SortState& sort) {
  sort.progress->stepStarted(SortStep::sortingKeys);
  for (int b = 0; b < sort.bufferCount; ++b) {
    if (sort.entryCount[size_t(b)] < sort.entriesPerBuffer) {
      sort.progress->stepStarted(SortStep::creatingKeys);
      return;
    }
  }
}

void settleBuffers(SortState& sort) {
  const uint32_t full = sort.entriesPerBuffer;
  auto swapBuffers = [&sort](int a, int b) {
    std::swap(sort.keyBuffers[size_t(a)], sort.keyBuffers[size_t(b)]);
    std::swap(sort.entryCount[size_t(a)], sort.entryCount[size_t(b)]);
  };
  // Full buffers first, then those partly filled, then the empty ones.
  int next = 0;
  for (int b = 0; b < sort.bufferCount; ++b) {
    if (sort.entryCount[size_t(b)] == full) swapBuffers(next++, b);
  }
  for (int b = next; b < sort.bufferCount; ++b) {
    if (sort.entryCount[size_t(b)] > 0) swapBuffers(next++, b);
  }
  // The entries of the last partly filled buffer go into the first, until
  // only one is partly filled.
  int first = 0;
  while (first < sort.bufferCount && sort.entryCount[size_t(first)] == full) ++first;
  int last = next - 1;
  while (first < last) {
    uint32_t& to = sort.entryCount[size_t(first)];
    uint32_t& from = sort.entryCount[size_t(last)];
    const uint32_t n = std::min(from, full - to);
    std::memcpy(sort.keyBuffers[size_t(first)] + size_t{to} * sort.entryLength,
                sort.keyBuffers[size_t(last)] + size_t{from - n} * sort.entryLength,
                size_t{n} * sort.entryLength);
    to += n;
    from -= n;
    if (to == full) {
      sortBuffer(sort, first++);
      reportBufferSorted(sort);
    }
    if (from == 0) --last;
  }
  if (first == sort.bufferCount) {
    spillFullBuffers(sort);
    sort.progress->stepStarted(SortStep::creatingKeys);
    return;
  }
  sort.fillingBuffer = first;
}

void finishPass1(SortState& sort) {
  sort.progress->stepStarted(SortStep::finalSorting);
  // The last buffer is sorted here, beside those still being sorted.
  const size_t last = size_t(sort.fillingBuffer);
  sortEntries(sort.keyBuffers[last], 1, sort.entryCount[last], sort.entryLength, sort.trailer,
              false);
  sort.workers.waitForAll();
  // Once a run file exists, the buffers become one more, even when empty.
  if (sort.runFileCount > 0) spillBuffers(sort);
}

}  // namespace kestrel
