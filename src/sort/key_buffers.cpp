#include "sort/key_buffers.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/abort.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "sort/entry_sort.h"
#include "sort/merge_engine.h"

namespace kestrel {

namespace {

constexpr size_t kBufferUnit = 65536;
// The longest entry of a whole key that is kept whole where a sample of the
// keys finds many of them equal.
constexpr uint32_t kWholeKeyEntryLength = 128;
// Memory left free beyond the key buffers and their rooms, for the rest of
// the run.
constexpr size_t kMemoryReserve = 32768;

// Sorts buffer b: on another thread where one can be had (the buffer is
// left alone until waitForAll), else at once.
void runSortJob(void* context, uint32_t) {
  SortJob& job = *static_cast<SortJob*>(context);
  job.outOfMemory = !ranWithinMemory([&job] {
    radixSortEntries(job.block, job.count, job.entryLength, job.trailer, job.keyBytes, job.ties);
  });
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
  stopIfSortJobsFailed(sort);
  sort.mergeWidth = sort.fillingBuffer + 1;
  mergeBuffersToRunFile(sort);
}

// What the first records of the first input that has any show of the
// keys (kSampleRecords of them, or those in its first kSampleBytes): how
// many key bytes neighbours in key order share, for all but the most alike
// of those that differ (one in a hundred), and whether many are equal in
// full. The records are found by their terminators alone (in the quoted
// form too: a sample needs no more), and their keys built as the
// rebuilders build them.
struct KeySample {
  uint32_t sharedBytes = 0;
  bool manyEqual = false;
};
// The trailers of the sampled records, as pass 1 will write them.
std::vector<KeyTrailer> sampledRecords(const SortState& sort, const RecordFormat& format) {
  constexpr uint32_t kSampleRecords = 512;
  constexpr uint64_t kSampleBytes = 65535;
  const TieSource& source = sort.tieSource;
  int file = 1;
  while (file <= sort.inputCount && sort.inputExtents[size_t(file - 1)].stamp.size == 0) ++file;
  std::vector<KeyTrailer> records;
  if (file > sort.inputCount) return records;
  if (sort.access == RecordAccess::numbered) {
    const uint64_t count =
        std::min<uint64_t>(sort.inputExtents[size_t(file - 1)].records, kSampleRecords);
    for (uint64_t n = 1; n <= count; ++n) records.push_back({uint8_t(file), n, 0});
  } else {
    const platform::MappedFile& map = (*source.maps)[size_t(file - 1)];
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(map.size(), kSampleBytes)));
    if (!map.copyOut(0, bytes.data(), bytes.size())) return records;
    const size_t t = format.terminatorLength;
    const auto* terminator = format.terminator.data();
    auto start = bytes.begin();
    while (records.size() < kSampleRecords) {
      const auto found = std::search(start, bytes.end(), terminator, terminator + t);
      if (found == bytes.end()) break;
      const size_t length = size_t(found - start) + t;
      records.push_back({uint8_t(file), uint64_t(start - bytes.begin()), uint16_t(length)});
      start = found + ptrdiff_t(t);
    }
    // A header row is no record of the sort.
    if (format.hasHeader && !records.empty()) records.erase(records.begin());
  }
  return records;
}

KeySample sampleKeys(SortState& sort, const RecordFormat& format) {
  const TieSource& source = sort.tieSource;
  const std::vector<KeyTrailer> records = sampledRecords(sort, format);
  if (records.size() < 2) return {};

  const size_t keyLength = source.keyLength;
  std::vector<uint8_t> keys(records.size() * keyLength);
  std::vector<uint8_t> entry(source.entryLength);
  KeyRebuilder& builder = sort.rebuilders[0];
  for (size_t k = 0; k < records.size(); ++k) {
    writeTrailer(entry.data(), source.entryLength, source.trailer, records[k]);
    builder.buildKey(entry.data(), keys.data() + k * keyLength);
  }
  auto keyOf = [&](uint32_t k) { return keys.data() + size_t{k} * keyLength; };
  std::vector<uint32_t> order(records.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return std::memcmp(keyOf(a), keyOf(b), keyLength) < 0; });
  std::vector<uint32_t> shared;
  size_t equal = 0;
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    const uint8_t* a = keyOf(order[k]);
    const uint8_t* b = keyOf(order[k + 1]);
    uint32_t n = 0;
    while (n < keyLength && a[n] == b[n]) ++n;
    if (n == keyLength) {
      ++equal;
    } else {
      shared.push_back(n);
    }
  }
  KeySample sample;
  sample.manyEqual = equal * 20 > order.size();
  if (!shared.empty()) {
    const size_t at = shared.size() - 1 - shared.size() / 100;
    std::nth_element(shared.begin(), shared.begin() + ptrdiff_t(at), shared.end());
    sample.sharedBytes = shared[at];
  }
  return sample;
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
  const uint16_t stored = storedKeyLength(sort.keyLength, sort.trailer);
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
  sort.tieSource =
      TieSource{output.format, &keys,  &output.maps,  uint16_t(stored + sort.trailer.length()),
                sort.trailer,  stored, sort.keyLength};
  for (KeyRebuilder& ties : sort.rebuilders) ties.prepare(sort.tieSource);
  // Equal keys always go to the rebuilders, whatever the prefix holds: where
  // many are, a key short enough is kept whole instead.
  const KeySample sample = sampleKeys(sort, *output.format);
  const uint16_t prefix =
      sample.manyEqual && sort.keyLength + sort.trailer.length() <= kWholeKeyEntryLength
          ? sort.keyLength
          : prefixLengthFor(sample.sharedBytes, sort.keyLength, sort.trailer);
  if (prefix == sort.keyLength) {
    // Keys alike for nearly all their length: whole keys, read as without
    // maps (pass 2 maps the inputs again).
    for (KeyRebuilder& ties : sort.rebuilders) ties = KeyRebuilder{};
    unmapInputs(output);
    return;
  }
  sort.prefixLength = prefix;
  sort.entryLength = uint16_t(prefix + sort.trailer.length());
  sort.tieSource.prefixLength = prefix;
  sort.tieSource.entryLength = sort.entryLength;
  output.entryLength = sort.entryLength;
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
  // The spill blocks, where threads may be had (their room is in
  // kConcurrencyRoom); a run without them writes the run block itself.
  if (plan.concurrent && sort.workers.threadLimit() > 0) {
    for (uint8_t*& block : sort.spillBlocks) {
      block = static_cast<uint8_t*>(platform::allocateBlock(kSpillBlockSize));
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
  radixSortEntries(sort.keyBuffers[last], sort.entryCount[last], sort.entryLength, sort.trailer,
                   sort.prefixLength, sort.ties(int(last)));
  sort.workers.waitForAll();
  stopIfSortJobsFailed(sort);
  // Once a run file exists, the buffers become one more, even when empty.
  if (sort.runFileCount > 0) spillBuffers(sort);
}

}  // namespace kestrel
