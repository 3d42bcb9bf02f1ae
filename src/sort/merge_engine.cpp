#include "sort/merge_engine.h"

#include <cstring>

#include "app/errors.h"
#include "app/status.h"

namespace kestrel {

namespace {

// Reloads buffer b (0-based) with the next block of its run file.
void reloadBuffer(SortState& sort, int b) {
  platform::File& run = sort.runInputs[b];
  const size_t blockBytes = size_t{sort.entriesPerBuffer} * sort.entryLength;
  const uint64_t got = orStop(run.read(sort.keyBuffers[b], blockBytes), run);
  // A block that ends inside an entry counts whole entries only.
  sort.entryCount[b] = uint32_t(got / sort.entryLength);
  sort.cursor[b] = 0;
}

}  // namespace

void mergeBuffers(SortState& sort, RecordOutput* output, bool refill) {
  showPhase("Merging Keys...  ");
  if (output == nullptr) {
    ++sort.runFileCount;
    const std::string name = runFileName(sort.runFileCount);
    checkRunFileName(sort, name);
    orStop(sort.runOutput.create(name), name);
  } else {
    sort.trailerOnly = true;
  }

  const int buffers = sort.currentBuffer;
  const size_t length = sort.entryLength;
  for (int b = 0; b < buffers; ++b) sort.cursor[b] = 0;
  auto exhausted = [&sort](int b) { return sort.cursor[b] >= sort.entryCount[b]; };
  auto head = [&sort, length](int b) {
    return sort.keyBuffers[b] + size_t{sort.cursor[b]} * length;
  };

  for (;;) {
    // The lowest buffer with entries, then any later head that is strictly
    // smaller (unsigned bytes from the first key byte, trailer included).
    int w = 0;
    while (w < buffers && exhausted(w)) ++w;
    if (w == buffers) break;
    const uint8_t* best = head(w);
    for (int b = w + 1; b < buffers; ++b) {
      if (exhausted(b)) continue;
      const uint8_t* candidate = head(b);
      if (std::memcmp(best, candidate, length) > 0) {
        w = b;
        best = candidate;
      }
    }

    if (output == nullptr) {
      writeOrStop(sort.runOutput, best, length);
    } else {
      emitRecord(*output, best);
    }
    ++sort.cursor[w];
    if (refill && sort.cursor[w] == sort.entryCount[w]) reloadBuffer(sort, w);
  }

  if (output != nullptr && output->batch.batchCount > 0) flushBatch(*output);
  if (output == nullptr) orStop(sort.runOutput.close(), runFileName(sort.runFileCount));
  sort.trailerOnly = false;
}

}  // namespace kestrel
