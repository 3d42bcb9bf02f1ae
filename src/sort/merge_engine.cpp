#include "sort/merge_engine.h"

#include <cstring>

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

}  // namespace

void loadRunBlock(SortState& sort, int b) {
  stopIfInterrupted();
  platform::File& run = sort.runInputs[size_t(b)];
  uint8_t* buffer = sort.keyBuffers[size_t(b)];
  const size_t blockBytes = size_t{sort.entriesPerBuffer} * sort.entryLength;
  const uint64_t got = orStop(run.read(buffer, blockBytes), run);
  checkRunBlock(sort, buffer, got, run);
  sort.entryCount[size_t(b)] = uint32_t(got / sort.entryLength);
  sort.cursor[size_t(b)] = 0;
}

void mergeBuffers(SortState& sort, RecordOutput* output, bool refill) {
  sort.progress->stepStarted(SortStep::mergingKeys);
  if (output == nullptr) {
    ++sort.runFileCount;
    createRunFile(sort);
  }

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
  // The final merge asks for each record kPrefetchDistance entries before
  // its entry becomes the head of its buffer.
  const bool prefetch = output != nullptr && !output->chunked.active;
  auto prefetchAhead = [&](int b, uint32_t cursor) {
    if (cursor < sort.entryCount[b]) {
      prefetchRecord(*output, sort.keyBuffers[b] + size_t{cursor} * length);
    }
  };
  if (prefetch) {
    for (int b = 0; b < buffers; ++b) {
      for (uint32_t c = 0; c < kPrefetchDistance; ++c) prefetchAhead(b, c);
    }
  }

  // Entries bound for a run file are gathered in the run block and written
  // a block at a time, not one write per entry.
  uint8_t* block = output == nullptr ? sort.runBlock : nullptr;
  const size_t blockCapacity = block != nullptr ? kRunBlockSize / length * length : 0;
  size_t blockUsed = 0;
  // How far the merge has got, told every kProgressInterval entries: the
  // final merge counts the records written of all, a merge of run files into
  // a run file the entries merged of those its run files hold. A merge of
  // pass 1's buffers tells nothing: pass 1 counts the input bytes read.
  const uint64_t total =
      output != nullptr ? sort.entryTotal : (refill ? mergedRunEntries(sort) : 0);
  uint64_t merged = 0;
  uint32_t untilReport = kProgressInterval;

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
        if (!exhausted(b) && std::memcmp(head(w), head(b), length) > 0) w = b;
      }
    }

    const uint8_t* winner = head(w);
    if (output != nullptr) {
      emitRecord(*output, winner);
    } else if (block != nullptr) {
      std::memcpy(block + blockUsed, winner, length);
      blockUsed += length;
      if (blockUsed == blockCapacity) {
        stopIfInterrupted();
        writeOrStop(sort.runOutput, block, blockUsed);
        blockUsed = 0;
      }
    } else {
      writeOrStop(sort.runOutput, winner, length);
    }
    if (--untilReport == 0) {
      untilReport = kProgressInterval;
      stopIfInterrupted();
      merged += kProgressInterval;
      if (total > 0) sort.progress->advanced(merged, total);
    }
    ++sort.cursor[w];
    if (refill && sort.cursor[w] == sort.entryCount[w]) {
      loadRunBlock(sort, w);
      if (prefetch) {
        for (uint32_t c = 0; c < kPrefetchDistance; ++c) prefetchAhead(w, c);
      }
    } else if (prefetch) {
      prefetchAhead(w, sort.cursor[w] + kPrefetchDistance - 1);
    }
    loadWord(w);
  }

  if (blockUsed > 0) writeOrStop(sort.runOutput, block, blockUsed);
  if (output != nullptr) finishOutput(*output);
  if (output == nullptr) {
    sort.runFiles.back().bytes = sort.runOutput.position();
    orStop(sort.runOutput.close(), runFileName(sort.runFileCount));
  }
}

}  // namespace kestrel
