#include "sort/input_pass.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/abort.h"
#include "base/break_hook.h"
#include "input/dbase_header.h"
#include "input/record_scanner.h"
#include "keys/key_builder.h"
#include "keys/key_entry.h"
#include "platform/threads.h"
#include "sort/entry_sort.h"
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
  // The bytes of the inputs read so far, at once.
  void reached(uint64_t bytes) {
    stopIfInterrupted();
    progress_.advanced(std::min(bytes, total_), total_);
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

// What pass 1 reads from: the inputs, as the format and key describe them.
struct PassInputs {
  InputSet& inputs;
  const RecordFormat& format;
  const KeySegmentTable& keys;
  const WorkBuffers& buffers;
  RangeSizes ranges;
  // The run's maps of the inputs, where they are made before pass 1
  // (entries that store a prefix): read by ranges from those.
  const std::array<platform::MappedFile, InputSet::kMaxFiles>& maps;
};

// What an entry of a scanned record is made of, beside the record: where
// entries store a prefix of the key (prefixLength below the key's length),
// the whole key is built in `keyRoom`, the thread's own, and its first
// bytes kept.
struct EntryLayout {
  const RecordFormat* format = nullptr;
  const KeySegmentTable* keys = nullptr;
  uint16_t entryLength = 0;
  TrailerLayout trailer;
  uint16_t prefixLength = 0;
  uint8_t* keyRoom = nullptr;  // null for whole keys
};

EntryLayout entryLayoutOf(const PassInputs& in, SortState& sort) {
  return EntryLayout{&in.format,        &in.keys,
                     sort.entryLength,  sort.trailer,
                     sort.prefixLength, sort.storesPrefixes() ? sort.keyRoom.data() : nullptr};
}

// Where an entry's key is built: in the entry, or where entries store a
// prefix, in the key room, whose first bytes keepPrefix then copies.
uint8_t* keyPlace(const EntryLayout& layout, uint8_t* entry) {
  return layout.keyRoom != nullptr ? layout.keyRoom : entry;
}
void keepPrefix(const EntryLayout& layout, uint8_t* entry, const uint8_t* key) {
  if (key != entry) std::memcpy(entry, key, layout.prefixLength);
}

// The entry of the record `scan` has just delivered (`fields` filled for a
// delimited format): the key, then the trailer with its file, position and
// length. Every entry of a scanned record is built here, on whichever
// thread reads the record.
inline void buildScannedEntry(const ScanState& scan, FieldTable* fields, const EntryLayout& layout,
                              uint8_t fileNumber, uint64_t position, uint8_t* entry) {
  uint8_t* key = keyPlace(layout, entry);
  buildRecordKey(scan.record, scan.dataLength, fields, *layout.format, *layout.keys, key);
  keepPrefix(layout, entry, key);
  writeTrailer(entry, layout.entryLength, layout.trailer,
               KeyTrailer{fileNumber, position, static_cast<uint16_t>(scan.currentRecordLength)});
}

// --- Pass 1 by byte ranges ---------------------------------------------------
//
// A file is cut into byte ranges, and a range owns every record that starts
// in it. Where the terminator cannot overlap itself, the first record of a
// range starts just after the first terminator that ends in it: a scan from
// anywhere finds the very terminators a scan from the file's start finds.
// Entries are unique (their trailers differ), so which thread builds an
// entry, and into which buffer, changes nothing of the sorted output. The
// main thread hands each range, with a key buffer that is not full, to a
// job on another thread, which reads records into the buffer until the
// range ends or the buffer is full (and then sorts it); the main thread
// spills the buffers when all are full, reports progress, looks for
// interrupts, and raises the first failure in file order. Numbered records
// are cut the same way by record numbers, where every record's place is
// known beforehand.

// What every job of one file reads and none changes.
struct RangeFile {
  EntryLayout layout;  // its key room unused: each job has its own
  // The rebuilders of tied stored prefixes, one for each key buffer; null
  // for whole keys.
  KeyRebuilder* ties = nullptr;
  const platform::MappedFile* map = nullptr;
  uint64_t size = 0;
  uint8_t fileNumber = 0;
  uint32_t entriesPerBuffer = 0;
  uint64_t before = 0;  // the bytes of the files before it
  // Numbered records: how many the survey counted, and the bytes from a
  // record's start to the end of the key segment that reaches furthest.
  uint64_t records = 0;
  uint32_t keyReach = 0;
  uint64_t unitBytes = 1;  // the bytes of a range's unit: 1, or a record's
};

// A range of a file, and how far its records are read: of bytes for
// scanned records, of record numbers for numbered ones. Changed by the job
// that holds it, read by the main thread once the job has ended.
struct InputRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t next = 0;     // its next record (start or number), once `located`
  bool located = false;  // else the first record is still to be found
  bool done = false;
  bool busy = false;  // a job holds it (the main thread's own)
  // tooLong or bytesGone: the range stopped at the record at `next`.
  ScanResult failure = ScanResult::record;
  // The sort of the buffer the range filled could not allocate: the buffer
  // is left unsorted, and the range fails after its last record.
  bool outOfMemory = false;
  uint64_t counted = 0;  // bytes of it that progress has reported
};

struct RangePass;

// A job's work: one range into one key buffer. Each thread has its own
// job, with its window and field table.
struct RangeJob {
  RangePass* pass = nullptr;
  int slot = 0;
  InputRange* range = nullptr;
  int buffer = 0;
  uint8_t* block = nullptr;
  uint32_t count = 0;  // the buffer's entries
  std::vector<uint8_t> window;
  FieldTable fields;
  RangeScan scan;
  std::vector<uint8_t> keyRoom;  // stored prefixes: where a whole key is built
};

// The job's view of the file's entry layout: its own key room.
EntryLayout jobLayout(RangeJob& job, const RangeFile& file) {
  EntryLayout layout = file.layout;
  if (layout.keyRoom != nullptr) layout.keyRoom = job.keyRoom.data();
  return layout;
}

// A full buffer of a job, sorted on the job's thread, with the rebuilder of
// its buffer.
void sortJobBuffer(const RangeJob& job, const RangeFile& file) {
  radixSortEntries(job.block, job.count, file.layout.entryLength, file.layout.trailer,
                   file.layout.prefixLength,
                   file.ties != nullptr ? &file.ties[size_t(job.buffer)] : nullptr);
}

struct RangePass {
  const FieldTable* fields = nullptr;  // the table each job's own starts as
  const RangeFile* file = nullptr;
  std::vector<RangeJob> jobs;  // one per thread, made once
  platform::Mutex mutex;
  std::condition_variable jobEnded;
  // The slots of the jobs ended since last looked at: room for every job,
  // so that a job's thread allocates nothing to say it has ended.
  std::vector<int> ended KESTREL_GUARDED_BY(mutex);
};

void readScannedRange(RangeJob& job) {
  const RangeFile& file = *job.pass->file;
  const RecordFormat& format = *file.layout.format;
  InputRange& range = *job.range;
  RangeScan& scan = job.scan;
  if (!range.located) {
    uint64_t start = 0;
    const ScanResult found = findRangeStart(scan, format, range.next, range.end, start);
    range.next = start;
    range.located = true;
    if (found == ScanResult::bytesGone) {
      range.failure = found;
      range.done = true;
      return;
    }
  }
  startRangeScan(scan, range.next);
  FieldTable* fields = splitsFields(format.kind) ? &job.fields : nullptr;
  const size_t entryLength = file.layout.entryLength;
  const EntryLayout layout = jobLayout(job, file);
  while (job.count < file.entriesPerBuffer) {
    if (range.next >= range.end) {
      range.done = true;
      break;
    }
    const ScanResult result = nextRangeRecord(scan, format, fields);
    if (result != ScanResult::record) {
      range.done = true;
      if (result != ScanResult::end) range.failure = result;
      break;
    }
    buildScannedEntry(scan.state, fields, layout, file.fileNumber, range.next,
                      job.block + size_t{job.count} * entryLength);
    ++job.count;
    range.next += scan.state.currentRecordLength;
  }
  if (job.count == file.entriesPerBuffer) {
    sortJobBuffer(job, file);
  }
}

// Numbered records: each one's key bytes as they lie in the file from its
// start (into the next record where a segment reaches past its own; zeros
// where the file ends), copied from the map into the window and built as
// a scanned record's are.
void readNumberedRange(RangeJob& job) {
  const RangeFile& file = *job.pass->file;
  const RecordFormat& format = *file.layout.format;
  InputRange& range = *job.range;
  range.located = true;
  ScanState record;
  record.record = job.window.data();
  const size_t entryLength = file.layout.entryLength;
  const EntryLayout layout = jobLayout(job, file);
  while (job.count < file.entriesPerBuffer) {
    if (range.next >= range.end) {
      range.done = true;
      break;
    }
    const uint64_t start = numberedRecordStart(format, range.next);
    record.dataLength = static_cast<uint32_t>(std::min<uint64_t>(file.keyReach, file.size - start));
    if (!file.map->copyOut(start, job.window.data(), record.dataLength)) {
      range.failure = ScanResult::bytesGone;
      range.done = true;
      break;
    }
    buildScannedEntry(record, nullptr, layout, file.fileNumber, range.next,
                      job.block + size_t{job.count} * entryLength);
    ++job.count;
    ++range.next;
  }
  if (job.count == file.entriesPerBuffer) {
    sortJobBuffer(job, file);
  }
}

void runRangeJob(void* context, uint32_t) {
  RangeJob& job = *static_cast<RangeJob*>(context);
  const bool ran = ranWithinMemory([&job] {
    switch (recordAccess(job.pass->file->layout.format->kind)) {
      case RecordAccess::scanned:
        readScannedRange(job);
        break;
      case RecordAccess::numbered:
        readNumberedRange(job);
        break;
    }
  });
  if (!ran) {
    job.range->outOfMemory = true;
    job.range->done = true;
  }
  RangePass& pass = *job.pass;
  // Told under the lock: once the main thread has seen the last job end,
  // it may end the pass, and the pass with it.
  const platform::MutexLock lock(pass.mutex);
  pass.ended.push_back(job.slot);
  pass.jobEnded.notify_one();
}

// Whether a file of `size` bytes is read by ranges: numbered records
// always, scanned ones where a range's first record can be found from the
// range alone.
bool readsByRanges(const PassInputs& in, SortState& sort, uint64_t size) {
  if (size < in.ranges.leastFileBytes || sort.workers.threadLimit() == 0) return false;
  const RecordFormat& format = in.format;
  switch (recordAccess(format.kind)) {
    case RecordAccess::scanned:
      return !format.rfcQuotes && format.terminatorLength > 0 && !terminatorOverlapsItself(format);
    case RecordAccess::numbered:
      return true;
  }
  return false;
}

// The ranges of a file: of its bytes, or of its record numbers from 1; four
// per thread, each of at most mostRangeBytes, so that a thread that ends
// early finds another.
std::vector<InputRange> cutRanges(const RangeFile& file, int threads, const RangeSizes& sizes) {
  const bool numbered = recordAccess(file.layout.format->kind) == RecordAccess::numbered;
  const uint64_t first = numbered ? 1 : 0;
  const uint64_t end = numbered ? file.records + 1 : file.size;
  const uint64_t most = std::max<uint64_t>(1, sizes.mostRangeBytes / file.unitBytes);
  const uint64_t parts = 4 * uint64_t(threads);
  const uint64_t length = std::clamp<uint64_t>((end - first + parts - 1) / parts, 1, most);
  std::vector<InputRange> ranges;
  for (uint64_t begin = first; begin < end; begin += length) {
    InputRange range;
    range.begin = begin;
    range.end = std::min(end, begin + length);
    range.next = begin;
    ranges.push_back(range);
  }
  return ranges;
}

// A buffer that no job fills and that has room: one partly filled first.
int openBuffer(const SortState& sort, const std::array<bool, kMaxKeyBuffers>& busy) {
  int open = -1;
  for (int b = 0; b < sort.bufferCount; ++b) {
    const uint32_t count = sort.entryCount[size_t(b)];
    if (busy[size_t(b)] || count == sort.entriesPerBuffer) continue;
    if (count > 0) return b;
    if (open < 0) open = b;
  }
  return open;
}

// With a header form: the file's first record is its header row, read here
// in file order; the first range starts after it.
void takeRangeHeaderRow(const PassInputs& in, int f, RangeJob& job, InputRange& first,
                        HeaderRow& header) {
  RangeScan& scan = job.scan;
  startRangeScan(scan, 0);
  FieldTable* fields = splitsFields(in.format.kind) ? &job.fields : nullptr;
  switch (nextRangeRecord(scan, in.format, fields)) {
    case ScanResult::record:
      takeHeaderRow(in.inputs, f, scan.state, header);
      first.next = scan.state.currentRecordLength;
      first.located = true;
      break;
    case ScanResult::end:
      break;
    case ScanResult::tooLong:
      abortRun(error::kRecordTooLong);
    case ScanResult::bytesGone:
      stopChangedInput(in.inputs.file(f));
  }
}

// The records of an input file, from its map, by byte ranges on the
// workers' threads.
void readFileByRanges(const PassInputs& in, SortState& sort, const RangeFile& file, RangePass& pass,
                      InputProgress& progress, HeaderRow& header) {
  const int f = file.fileNumber;
  pass.file = &file;
  for (RangeJob& job : pass.jobs) {
    job.scan.map = file.map;
    job.scan.fileSize = file.size;
    job.scan.window = job.window.data();
  }
  std::vector<InputRange> ranges = cutRanges(file, int(pass.jobs.size()), in.ranges);
  if (in.format.hasHeader && !ranges.empty()) {
    takeRangeHeaderRow(in, f, pass.jobs[0], ranges[0], header);
  }

  // The buffers filled before are sorted before any job takes one.
  sort.workers.waitForAll();
  stopIfSortJobsFailed(sort);
  std::array<bool, kMaxKeyBuffers> bufferBusy{};
  std::vector<int> idle;
  for (int slot = int(pass.jobs.size()) - 1; slot >= 0; --slot) idle.push_back(slot);
  size_t firstOpen = 0;           // every range before it is done
  size_t failed = ranges.size();  // the first range that failed: none after it is read on
  uint64_t bytesDone = 0;
  std::vector<int> ended;  // swapped with pass.ended: room for every job too
  ended.reserve(pass.jobs.size());
  for (;;) {
    bool rangeLeft = false;
    while (!idle.empty()) {
      size_t r = firstOpen;
      // A range that a job holds is not looked at until the job has ended.
      while (r < failed && (ranges[r].busy || ranges[r].done)) ++r;
      if (r >= failed) break;
      rangeLeft = true;
      const int buffer = openBuffer(sort, bufferBusy);
      if (buffer < 0) break;
      RangeJob& job = pass.jobs[size_t(idle.back())];
      idle.pop_back();
      ranges[r].busy = true;
      bufferBusy[size_t(buffer)] = true;
      job.range = &ranges[r];
      job.buffer = buffer;
      job.block = sort.keyBuffers[size_t(buffer)];
      job.count = sort.entryCount[size_t(buffer)];
      sort.workers.submit(WorkerJob{runRangeJob, &job, 0});
    }
    if (idle.size() == pass.jobs.size()) {
      if (!rangeLeft) break;
      // No job runs and a range is left: every buffer is full.
      spillFullBuffers(sort);
      sort.progress->stepStarted(SortStep::creatingKeys);
      continue;
    }
    {
      platform::MutexLock lock(pass.mutex);
      // A safe point and a report at least every 50 ms.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      while (pass.ended.empty() && std::chrono::steady_clock::now() < until) {
        lock.waitFor(pass.jobEnded, until - std::chrono::steady_clock::now());
      }
      ended.swap(pass.ended);
    }
    for (const int slot : ended) {
      RangeJob& job = pass.jobs[size_t(slot)];
      InputRange& range = *job.range;
      sort.entryCount[size_t(job.buffer)] = job.count;
      bufferBusy[size_t(job.buffer)] = false;
      if (job.count == sort.entriesPerBuffer) reportBufferSorted(sort);
      range.busy = false;
      if (range.failure != ScanResult::record || range.outOfMemory) {
        failed = std::min(failed, size_t(&range - ranges.data()));
      }
      const uint64_t read =
          (range.done ? range.end : std::min(range.next, range.end)) - range.begin;
      bytesDone += (read - range.counted) * file.unitBytes;
      range.counted = read;
      idle.push_back(slot);
    }
    ended.clear();
    while (firstOpen < ranges.size() && !ranges[firstOpen].busy && ranges[firstOpen].done) {
      ++firstOpen;
    }
    progress.reached(file.before + bytesDone);
  }
  // The first failure in file order is the one the main thread would meet,
  // before any other step of the run.
  if (failed < ranges.size()) {
    if (ranges[failed].outOfMemory) stopOutOfMemory();
    if (ranges[failed].failure == ScanResult::tooLong) abortRun(error::kRecordTooLong);
    stopChangedInput(in.inputs.file(f));
  }
  settleBuffers(sort);
}

// The bytes from a numbered record's start to the end of the key segment
// that reaches furthest.
uint32_t keyReach(const KeySegmentTable& keys) {
  uint32_t reach = 0;
  for (int i = 0; i < keys.segmentCount; ++i) {
    const KeySegment& segment = keys.segments[i];
    if (segment.position >= 1)
      reach = std::max<uint32_t>(reach, segment.position - 1 + segment.length);
  }
  return reach;
}

// The jobs, one per thread the workers may start, made at the first file
// read by ranges.
void prepareRangeJobs(RangePass& pass, int threads, uint32_t windowBytes, uint16_t keyLength) {
  if (!pass.jobs.empty()) return;
  pass.jobs.resize(size_t(threads));
  const platform::MutexLock lock(pass.mutex);  // no job runs yet: for the analysis
  pass.ended.reserve(size_t(threads));
  for (int slot = 0; slot < threads; ++slot) {
    RangeJob& job = pass.jobs[size_t(slot)];
    job.pass = &pass;
    job.slot = slot;
    job.window.assign(windowBytes, 0);
    job.keyRoom.assign(keyLength, 0);
    if (pass.fields != nullptr) {
      job.fields = *pass.fields;
      job.fields.quoteLeftOpen = 0;  // each table counts its own records
    }
  }
}

// Reads input file f by ranges where it can be (readsByRanges, and the file
// maps); false, with nothing read, where it cannot.
bool tryRangesOfFile(const PassInputs& in, SortState& sort, int f, RangePass& pass,
                     InputProgress& progress, HeaderRow& header) {
  platform::File& file = in.inputs.file(f);
  const InputExtent& extent = sort.inputExtents[size_t(f - 1)];
  const uint64_t size = extent.stamp.size;
  if (!readsByRanges(in, sort, size)) return false;
  platform::MappedFile ownMap;
  const platform::MappedFile* map = &in.maps[size_t(f - 1)];
  if (!map->isMapped()) {
    if (!ownMap.map(file, size)) return false;
    map = &ownMap;
  }
  const bool numbered = recordAccess(in.format.kind) == RecordAccess::numbered;
  const uint32_t reach = numbered ? keyReach(in.keys) : 0;
  prepareRangeJobs(pass, sort.workers.threadLimit(), std::max<uint32_t>(kWorkBufferSize, reach),
                   sort.keyLength);
  uint64_t before = 0;
  for (int k = 1; k < f; ++k) before += sort.inputExtents[size_t(k - 1)].stamp.size;
  RangeFile rangeFile{entryLayoutOf(in, sort), sort.ties(0),          map,   size,
                      static_cast<uint8_t>(f), sort.entriesPerBuffer, before};
  if (numbered) {
    rangeFile.records = extent.records;
    rangeFile.keyReach = reach;
    rangeFile.unitBytes = std::max<uint64_t>(1, in.format.recordLength);
  }
  readFileByRanges(in, sort, rangeFile, pass, progress, header);
  checkInputUnchanged(sort, in.inputs, f);
  return true;
}

void passOneScanned(const PassInputs& in, SortState& sort, FieldTable* fields,
                    InputProgress& progress, HeaderRow& header) {
  const RecordFormat& format = in.format;
  const EntryLayout layout = entryLayoutOf(in, sort);
  RangePass pass;
  pass.fields = fields;
  uint64_t start = 0;
  for (int f = 1; f <= in.inputs.count; ++f) {
    platform::File& file = in.inputs.file(f);
    const uint64_t size = sort.inputExtents[size_t(f - 1)].stamp.size;
    if (tryRangesOfFile(in, sort, f, pass, progress, header)) {
      start += size;
      continue;
    }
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
      buildScannedEntry(scan, fields, layout, static_cast<uint8_t>(f), position, sort.nextEntry());
      position += scan.currentRecordLength;
      afterEntryAdded(sort);
      progress.record(start, position);
    }
    // The positions just stored are those of the file the survey saw, or
    // the run goes no further.
    checkInputUnchanged(sort, in.inputs, f);
    start += size;
  }
  if (fields != nullptr) {
    uint64_t open = fields->quoteLeftOpen;
    for (const RangeJob& job : pass.jobs) open += job.fields.quoteLeftOpen;
    if (open > 0) sort.progress->quotesLeftOpen(open);
  }
}

void passOneNumbered(const PassInputs& in, SortState& sort, InputProgress& progress,
                     HeaderRow& header) {
  const RecordFormat& format = in.format;
  const EntryLayout layout = entryLayoutOf(in, sort);
  RangePass pass;
  uint64_t start = 0;
  for (int f = 1; f <= in.inputs.count; ++f) {
    if (tryRangesOfFile(in, sort, f, pass, progress, header)) {
      start += sort.inputExtents[size_t(f - 1)].stamp.size;
      continue;
    }
    platform::File& file = in.inputs.file(f);
    // The records the survey counted; a file that changes meanwhile stops
    // the run once it has been read.
    const uint64_t records = sort.inputExtents[size_t(f - 1)].records;
    for (uint64_t n = 1; n <= records; ++n) {
      uint8_t* entry = sort.nextEntry();
      uint8_t* key = keyPlace(layout, entry);
      buildFixedKey(file, n, format, in.keys, key);
      keepPrefix(layout, entry, key);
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
              Progress& progress, const RangeSizes& ranges) {
  const RecordFormat& format = *output.format;
  const PassInputs in{*output.inputs, format, keys, output.buffers, ranges, output.maps};
  // The field table is sized before the key buffers take their memory.
  FieldTable fields;
  const bool split = splitsFields(format.kind);
  if (split) prepareFieldTable(keys, fields);
  chooseEntryShape(sort, output, keys);
  setupKeyBuffers(sort, output, progress);
  // The final merge checks that every record still has the key its entry
  // holds.
  if (output.inputs != nullptr) checkRecordKeys(output, keys, sort.keyLength, sort.prefixLength);

  InputProgress inputProgress(progress, sort);
  HeaderRow header;
  switch (recordAccess(format.kind)) {
    case RecordAccess::scanned:
      passOneScanned(in, sort, split ? &fields : nullptr, inputProgress, header);
      break;
    case RecordAccess::numbered:
      passOneNumbered(in, sort, inputProgress, header);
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
