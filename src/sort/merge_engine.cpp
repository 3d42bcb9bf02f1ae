#include "sort/merge_engine.h"

#include <cstring>
#include <vector>

#include "base/abort.h"
#include "base/break_hook.h"
#include "base/temporary_files.h"
#include "sort/entry_sort.h"

namespace kestrel {

namespace {

// How many entries ahead of a buffer's head the final merge asks for the
// records (prefetchRecord).
constexpr uint32_t kPrefetchDistance = 4;

// The entries of the run files a merge of run files reads: runInputs[0 ..
// mergeWidth - 1] hold the mergeWidth run files before nextRun.
uint64_t mergedRunEntries(const SortState& sort) {
  uint64_t bytes = 0;
  for (uint32_t n = sort.nextRun - uint32_t(sort.mergeWidth); n < sort.nextRun; ++n) {
    bytes += sort.runFiles[n - 1].bytes;
  }
  return bytes / sort.entryLength;
}

// A block of a run file written on another thread (writeUnbuffered), while
// the merge fills the other block.
void runWriteJob(void* context, uint32_t) {
  RunWrite& write = *static_cast<RunWrite*>(context);
  write.result = write.file->writeUnbuffered(write.bytes, write.n);
}

// Where a merge into a run file puts its entries: gathered in a block and
// written a block at a time, not one write per entry (one write each where
// the sort has no run block). Where the sort has two spill blocks (another
// thread to be had), a full block is written by a job of the workers while
// the merge fills the other, and the merge waits only for the write before
// it; else the run block is written by the merge itself.
class RunFileSink {
 public:
  explicit RunFileSink(SortState& sort)
      : sort_(sort),
        overlapped_(sort.spillBlocks[0] != nullptr && sort.spillBlocks[1] != nullptr),
        block_(overlapped_ ? sort.spillBlocks[0] : sort.runBlock),
        capacity_(block_ == nullptr ? 0
                                    : (overlapped_ ? kSpillBlockSize : kRunBlockSize) /
                                          sort.entryLength * sort.entryLength) {}
  static constexpr bool prefetches() { return false; }
  void ahead(const uint8_t*) {}
  void take(const uint8_t* entry) {
    const size_t length = sort_.entryLength;
    if (block_ == nullptr) {
      writeOrStop(sort_.runOutput, entry, length);
      return;
    }
    std::memcpy(block_ + used_, entry, length);
    used_ += length;
    if (used_ == capacity_) {
      stopIfInterrupted();
      writeBlock();
    }
  }
  void flush() {
    if (used_ > 0) writeBlock();
    if (overlapped_) awaitWrite();
  }

 private:
  void writeBlock() {
    if (!overlapped_) {
      writeOrStop(sort_.runOutput, block_, used_);
    } else {
      awaitWrite();
      sort_.runWrite = RunWrite{&sort_.runOutput, block_, used_, {}};
      writing_ = true;
      sort_.workers.submit(WorkerJob{runWriteJob, &sort_.runWrite, 0});
      next_ = 1 - next_;
      block_ = sort_.spillBlocks[size_t(next_)];
    }
    used_ = 0;
  }
  // The write of the block before: the run stops as writeOrStop would.
  void awaitWrite() {
    if (!writing_) return;
    sort_.workers.waitForAll();
    writing_ = false;
    const RunWrite& done = sort_.runWrite;
    if (!done.result.ok()) fileStop(done.result, sort_.runOutput.name());
    if (done.result.value < done.n) {
      fileStop(platform::IoResult{done.result.value, platform::kDiskFull, "writing"},
               sort_.runOutput.name());
    }
  }

  SortState& sort_;
  bool overlapped_;
  uint8_t* block_;
  size_t capacity_;
  size_t used_ = 0;
  int next_ = 0;
  bool writing_ = false;
};

// Where the final merge puts its entries: the record output. Unless its
// records go out in chunks, copied on other threads, the merge asks for each
// record kPrefetchDistance entries before its entry becomes the head of its
// buffer (prefetchRecord).
class RecordSink {
 public:
  explicit RecordSink(RecordOutput& output)
      : output_(output), prefetches_(!output.chunked.active) {}
  bool prefetches() const { return prefetches_; }
  void ahead(const uint8_t* entry) { prefetchRecord(output_, entry); }
  void take(const uint8_t* entry) { emitRecord(output_, entry); }

 private:
  RecordOutput& output_;
  bool prefetches_;
};

// The selection loop of every merge: hands the entries of buffers 0 to
// mergeWidth - 1 to `sink.take` in order, the lowest buffer first among
// equal entries. With `refill`, an exhausted buffer is reloaded from its run
// file. Every kProgressInterval entries it looks for an interrupt and, where
// `total` is not 0, reports the entries handed over of `total`. The sink is
// a template argument, so that its calls are inlined into the loop: no call
// through a pointer for each entry.
template <class Sink>
void mergeInto(SortState& sort, bool refill, uint64_t total, Sink& sink) {
  const int buffers = sort.mergeWidth;
  const size_t length = sort.entryLength;
  auto exhausted = [&sort](int b) { return sort.cursor[b] >= sort.entryCount[b]; };
  auto head = [&sort, length](int b) {
    return sort.keyBuffers[b] + size_t{sort.cursor[b]} * length;
  };
  // The order word of each head (its first eight bytes), and the highest
  // word for an exhausted buffer. The scan compares words only; a word that
  // more than one buffer has, which happens rarely, and then only for heads
  // that share eight bytes, or an exhausted buffer as the winner, sends the
  // selection to the byte comparison.
  uint64_t headWord[kMaxKeyBuffers];
  constexpr uint64_t kExhaustedWord = ~uint64_t{0};
  auto loadWord = [&](int b) { headWord[b] = exhausted(b) ? kExhaustedWord : orderWord(head(b)); };
  for (int b = 0; b < buffers; ++b) {
    sort.cursor[b] = 0;
    loadWord(b);
  }
  auto prefetchAhead = [&](int b, uint32_t cursor) {
    if (cursor < sort.entryCount[b]) sink.ahead(sort.keyBuffers[b] + size_t{cursor} * length);
  };
  if (sink.prefetches()) {
    for (int b = 0; b < buffers; ++b) {
      for (uint32_t c = 0; c < kPrefetchDistance; ++c) prefetchAhead(b, c);
    }
  }
  uint64_t merged = 0;
  uint32_t untilReport = kProgressInterval;
  const EntryOrder order =
      entryOrder(sort.entryLength, sort.trailer, false, sort.ties(kMaxKeyBuffers));

  for (;;) {
    // The lowest buffer with the smallest word, without branches.
    int w = 0;
    uint64_t best = headWord[0];
    bool tie = false;
    for (int b = 1; b < buffers; ++b) {
      const uint64_t word = headWord[b];
      const bool smaller = word < best;
      tie = !smaller && (tie || word == best);
      best = smaller ? word : best;
      w = smaller ? b : w;
    }
    if (tie || exhausted(w)) {
      // The lowest buffer with entries, then any later head that is strictly
      // smaller (unsigned bytes from the first key byte, trailer included).
      w = 0;
      while (w < buffers && exhausted(w)) ++w;
      if (w == buffers) break;
      for (int b = w + 1; b < buffers; ++b) {
        if (!exhausted(b) && order.compare(head(w), head(b)) > 0) w = b;
      }
      if (order.ties != nullptr && order.ties->changedFile() != 0) stopIfSortJobsFailed(sort);
    }

    sink.take(head(w));
    if (--untilReport == 0) {
      untilReport = kProgressInterval;
      stopIfInterrupted();
      merged += kProgressInterval;
      if (total > 0) sort.progress->advanced(merged, total);
    }
    ++sort.cursor[w];
    if (refill && sort.cursor[w] == sort.entryCount[w]) {
      loadRunBlock(sort, w);
      if (sink.prefetches()) {
        for (uint32_t c = 0; c < kPrefetchDistance; ++c) prefetchAhead(w, c);
      }
    } else if (sink.prefetches()) {
      prefetchAhead(w, sort.cursor[w] + kPrefetchDistance - 1);
    }
    loadWord(w);
  }
}

// A merge into a new run file, read back from run files or not.
void mergeIntoRunFile(SortState& sort, bool refill, uint64_t total) {
  sort.progress->stepStarted(SortStep::mergingKeys);
  ++sort.runFileCount;
  createRunFile(sort);
  RunFileSink sink(sort);
  mergeInto(sort, refill, total, sink);
  sink.flush();
  sort.runFiles.back().bytes = sort.runOutput.position();
  orStop(sort.runOutput.close(), runFileName(sort.runFileCount));
}

}  // namespace

void mergeBuffersToRunFile(SortState& sort) {
  mergeIntoRunFile(sort, false, 0);
}

void mergeRunFilesToRunFile(SortState& sort) {
  mergeIntoRunFile(sort, true, mergedRunEntries(sort));
}

void mergeToRecordOutput(SortState& sort, RecordOutput& output, bool fromRunFiles) {
  sort.progress->stepStarted(SortStep::mergingKeys);
  RecordSink sink(output);
  mergeInto(sort, fromRunFiles, sort.entryTotal, sink);
  finishOutput(output);
}

void loadRunBlock(SortState& sort, int b) {
  stopIfInterrupted();
  platform::File& run = sort.runInputs[size_t(b)];
  uint8_t* buffer = sort.keyBuffers[size_t(b)];
  const size_t blockBytes = size_t{sort.entriesPerBuffer} * sort.entryLength;
  // The last entry of the block before, which the file's next entry must
  // not order before.
  const uint8_t* previous = nullptr;
  if (run.position() > 0 && sort.entryCount[size_t(b)] > 0) {
    std::vector<uint8_t>& last = sort.lastEntries[size_t(b)];
    const size_t length = sort.entryLength;
    last.assign(buffer + (size_t{sort.entryCount[size_t(b)]} - 1) * length,
                buffer + size_t{sort.entryCount[size_t(b)]} * length);
    previous = last.data();
  }
  const uint64_t got = orStop(run.read(buffer, blockBytes), run);
  checkRunBlock(sort, buffer, got, previous, run);
  sort.entryCount[size_t(b)] = uint32_t(got / sort.entryLength);
  sort.cursor[size_t(b)] = 0;
}

}  // namespace kestrel
