#include "sort/record_output.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/abort.h"
#include "base/break_hook.h"
#include "keys/key_builder.h"
#include "keys/key_entry.h"
#include "platform/memory.h"
#include "sort/entry_sort.h"

namespace kestrel {

namespace {

// The bytes of input file `fileNumber` that a record at `offset` of n bytes
// may take: all n but where the file, as pass 1 found it, ends.
size_t bytesInFile(const RecordOutput& output, int fileNumber, uint64_t offset, size_t n) {
  const uint64_t size = (*output.extents)[size_t(fileNumber - 1)].stamp.size;
  return offset >= size ? 0 : size_t(std::min<uint64_t>(n, size - offset));
}

// Reads up to n bytes at `offset` of input file `fileNumber` into
// `destination`, from its map where it has one, else by a seek and a read;
// returns the number read, which is all n bytes but where the file ends. A
// file that no longer holds them (another count read, bytes of the map gone)
// is not what pass 1 read, and the run stops rather than write what it holds
// now.
size_t readRecordAt(RecordOutput& output, int fileNumber, uint64_t offset, uint8_t* destination,
                    size_t n) {
  platform::File& in = output.inputs->file(fileNumber);
  const size_t expected = bytesInFile(output, fileNumber, offset, n);
  const platform::MappedFile& map = output.maps[size_t(fileNumber - 1)];
  if (map.isMapped()) {
    if (!map.copyOut(offset, destination, expected)) stopChangedInput(in);
    return expected;
  }
  orStop(in.seek(offset), in);
  const size_t got = size_t(orStop(in.read(destination, n), in));
  if (got != expected) stopChangedInput(in);
  return got;
}

// A number for the n key bytes at `key`: the same bytes give the same
// number, and bytes that differ nearly always another. A chunk's locator
// carries it in place of the bytes, which would double its size. It reads
// whole words, the last up to 7 bytes past the n (an entry's trailer, or
// the slack of a KeyCheck's key), and masks them off.
// The word of the 8 bytes at `bytes`, of which only the first `kept` (0 to
// 8) count: the others are zeros.
uint64_t wordOf(const uint8_t* bytes, size_t kept) {
  if (kept == 0) return 0;
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if (kept >= 8) return word;
  // The bytes first in memory.
  const unsigned shift = unsigned(8 * (8 - kept));
  return word & (std::endian::native == std::endian::little ? ~uint64_t{0} >> shift
                                                            : ~uint64_t{0} << shift);
}

uint64_t mixWord(uint64_t h, uint64_t word) {
  h = (h ^ word) * 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 32);
}

uint64_t keyFingerprint(const uint8_t* key, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  for (size_t k = 0; k < n; k += 8) h = mixWord(h, wordOf(key + k, std::min<size_t>(n - k, 8)));
  return h;
}

// The word of the `kept` (1 to 7) bytes that end at `end`, as wordOf gives
// them, read without a byte past `end`: the bytes after a record in a chunk
// are another copy job's. From the word that ends there where the bytes
// before are the caller's (`available`), else byte by byte.
uint64_t wordEndingAt(const uint8_t* end, size_t kept, size_t available) {
  uint64_t word = 0;
  if (available >= 8) {
    std::memcpy(&word, end - 8, sizeof word);
    const unsigned shift = unsigned(8 * (8 - kept));
    return std::endian::native == std::endian::little ? word >> shift : word << shift;
  }
  std::memcpy(&word, end - kept, kept);
  return word;
}

// The fingerprint of the first `n` key bytes where the key is the record's
// data from its first byte, as it stands (one plain segment at 1): those of
// the `length` bytes at `data`, zeros past them; no key is built, and no
// byte past the record read.
uint64_t recordPrefixFingerprint(const uint8_t* data, size_t length, size_t n) {
  const size_t used = std::min(length, n);
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  for (size_t k = 0; k < n; k += 8) {
    uint64_t word = 0;
    if (k + 8 <= used) {
      std::memcpy(&word, data + k, sizeof word);
    } else if (k < used) {
      word = wordEndingAt(data + used, used - k, used);
    }
    h = mixWord(h, word);
  }
  return h;
}

void prepareKeyCheck(const RecordOutput& output, KeyCheck& check) {
  // Room for the whole key, and the word keyFingerprint may read past it.
  check.key.assign(size_t{output.keyLength} + 8, 0);
  if (splitsFields(output.format->kind)) prepareFieldTable(output.prefixKeys, check.fields);
}

// The key of a record from its first n bytes (of its data, as pass 1 read
// it), built again in `check` as pass 1 built it.
const uint8_t* rebuiltKey(const RecordOutput& output, KeyCheck& check, const uint8_t* data,
                          size_t n) {
  const RecordFormat& format = *output.format;
  FieldTable* fields = nullptr;
  if (splitsFields(format.kind)) {
    fields = &check.fields;
    splitFields(data, uint32_t(n), format, *fields);
  }
  buildRecordKey(data, uint32_t(n), fields, format, output.prefixKeys, check.key.data());
  return check.key.data();
}

// On the main thread, before a record of `entry` is written from the n
// bytes at `data`: a key that no longer begins with the entry's key bytes
// stops the run, as any other change of the input does.
void checkKeyOnMainThread(RecordOutput& output, const uint8_t* data, size_t n, const uint8_t* entry,
                          int fileNumber) {
  const size_t checked = output.checkedBytes;
  bool same = false;
  if (output.keyIsRecordPrefix) {
    // The record's first bytes themselves, zeros past its end.
    const size_t used = std::min(n, checked);
    same = std::memcmp(data, entry, used) == 0 &&
           std::all_of(entry + used, entry + checked, [](uint8_t b) { return b == 0; });
  } else {
    same = std::memcmp(rebuiltKey(output, output.check, data, n), entry, checked) == 0;
  }
  if (!same) stopChangedInput(output.inputs->file(fileNumber));
}

}  // namespace

void checkRecordKeys(RecordOutput& output, const KeySegmentTable& keys, uint16_t keyLength,
                     uint16_t checkedBytes) {
  output.keys = nullptr;
  const RecordFormat& format = *output.format;
  uint32_t reach = 0;
  for (int i = 0; i < keys.segmentCount; ++i) {
    const KeySegment& segment = keys.segments[i];
    if (segment.position >= 1) {
      reach = std::max<uint32_t>(reach, segment.position - 1 + segment.length);
    }
  }
  // A field may lie anywhere in its record.
  if (splitsFields(format.kind)) reach = UINT32_MAX;
  const bool numbered = recordAccess(format.kind) == RecordAccess::numbered;
  if (checkedBytes == 0 || (numbered && reach > format.recordLength)) return;
  output.keys = &keys;
  output.prefixKeys = keyPrefixTable(keys, checkedBytes);
  output.keyLength = keyLength;
  output.checkedBytes = checkedBytes;
  output.keyReach = reach;
  const KeySegment& first = keys.segments[0];
  output.keyIsRecordPrefix = !splitsFields(format.kind) && keys.segmentCount == 1 &&
                             first.position == 1 && first.ascending && !first.rightToLeft &&
                             !first.caseless;
  prepareKeyCheck(output, output.check);
}

void mapInputs(RecordOutput& output) {
  for (int k = 1; k <= output.inputs->count; ++k) {
    output.maps[size_t(k - 1)].map(output.inputs->file(k),
                                   (*output.extents)[size_t(k - 1)].stamp.size);
  }
}

void unmapInputs(RecordOutput& output) {
  for (platform::MappedFile& map : output.maps) map.unmap();
}

uint32_t batchCapacity(const RecordFormat& format, uint16_t entryLength) {
  switch (recordAccess(format.kind)) {
    case RecordAccess::scanned:
      return 1;
    case RecordAccess::numbered:
      return uint32_t(
          std::min(kWorkBufferSize / format.recordLength, kWorkBufferSize / entryLength));
  }
  return 1;
}

void prefetchRecord(const RecordOutput& output, const uint8_t* entry) {
  const KeyTrailer trailer = readTrailer(entry, output.entryLength, output.trailer);
  const platform::MappedFile& map = output.maps[size_t(trailer.fileNumber - 1)];
  const uint64_t offset = recordStart(*output.format, trailer.recordPosition);
  if (map.isMapped() && offset < map.size()) map.prefetch(offset);
}

namespace {

// Copies part `part` of a chunk: its share of the locators, each record's
// bytes from its input's map, then for a scanned record its terminator, or
// for a numbered record cut short by its file's end, zeros (an end-of-file
// mark read as its last byte is no data). The records are copied in batches
// (MappedFile::copyPieces), whose misses overlap. Stops at a record whose
// bytes are gone.
void copyRecords(OutputChunk& chunk, uint32_t part) {
  const RecordOutput& output = *chunk.output;
  const RecordFormat& format = *output.format;
  // Read once: the main thread writes the header of the chunk it fills,
  // which may share a cache line with this one's.
  const RecordLocator* locators = chunk.locators;
  uint8_t* bytes = chunk.bytes;
  const uint32_t first = uint32_t(uint64_t{chunk.count} * part / chunk.parts);
  const uint32_t last = uint32_t(uint64_t{chunk.count} * (part + 1) / chunk.parts);
  const bool scanned = recordAccess(format.kind) == RecordAccess::scanned;
  constexpr uint32_t kBatch = platform::MappedFile::kMostPieces;
  std::array<platform::MappedFile::Piece, kBatch> pieces;
  for (uint32_t batch = first; batch < last; batch += kBatch) {
    const uint32_t end = std::min(last, batch + kBatch);
    for (uint32_t k = batch; k < end; ++k) {
      const RecordLocator& record = locators[k];
      pieces[k - batch] = {&output.maps[size_t(record.fileNumber - 1)], record.source,
                           bytes + record.target, record.copied};
    }
    const size_t copied = platform::MappedFile::copyPieces(pieces.data(), end - batch);
    if (copied < end - batch) {
      chunk.changedFile.store(locators[batch + copied].fileNumber, std::memory_order_relaxed);
      return;
    }
    // The keys of the bytes as copied, which are what goes out.
    if (output.keys != nullptr) {
      KeyCheck& check = chunk.checks[part];
      const size_t n = output.checkedBytes;
      for (uint32_t k = batch; k < end; ++k) {
        const RecordLocator& record = locators[k];
        const uint8_t* data = bytes + record.target;
        const uint64_t fingerprint =
            output.keyIsRecordPrefix
                ? recordPrefixFingerprint(data, record.copied, n)
                : keyFingerprint(rebuiltKey(output, check, data, record.copied), n);
        if (fingerprint != record.keyFingerprint) {
          chunk.changedFile.store(record.fileNumber, std::memory_order_relaxed);
          return;
        }
      }
    }
    for (uint32_t k = batch; k < end; ++k) {
      const RecordLocator& record = locators[k];
      uint8_t* target = bytes + record.target;
      const size_t rest = record.written - record.copied;
      if (scanned) {
        std::memcpy(target + record.copied, format.terminator.data(), rest);
      } else if (rest > 0) {
        size_t r = record.copied;
        if (r > 0 && target[r - 1] == kEndOfFileMark) --r;
        std::memset(target + r, 0, record.written - r);
      }
    }
  }
}

// Writes the chunks whose turn has come, as long as each is copied, and
// marks them finished: after a failure, passes them over. Called by the job
// that copied a chunk last, holding ChunkedOutput::mutex, which it lets go
// while it writes; one writer at a time, so the chunks go out in order and
// the file has one user.
void writeChunksInTurn(ChunkedOutput& chunked) KESTREL_REQUIRES(chunked.mutex) {
  if (chunked.writing) return;  // the writer takes this chunk after its own
  for (;;) {
    int next = -1;
    for (int k = 0; k < ChunkedOutput::kChunks; ++k) {
      const ChunkTurn& turn = chunked.turns[size_t(k)];
      if (turn.copied && !turn.finished && turn.sequence == chunked.nextToWrite) next = k;
    }
    if (next < 0) return;
    OutputChunk& chunk = chunked.chunks[size_t(next)];
    if (chunk.changedFile.load(std::memory_order_relaxed) != 0) chunked.failed = true;
    if (!chunked.failed) {
      chunked.writing = true;
      chunked.mutex.unlock();
      // Each chunk is on its way to the disk as soon as it is written, so
      // that the sync before the sorted file takes its name has little left.
      platform::File& out = *chunk.output->outputFile;
      const uint64_t at = out.position();
      const platform::IoResult r = out.writeUnbuffered(chunk.bytes, chunk.used);
      if (r.ok()) out.startWriteback(at, chunk.used);
      chunked.mutex.lock();
      chunked.writing = false;
      chunked.turns[size_t(next)].written = r;
      if (!r.ok()) chunked.failed = true;
    }
    chunked.turns[size_t(next)].finished = true;
    ++chunked.nextToWrite;
    chunked.chunkFinished.notify_all();
  }
}

// Copy job `part` of a chunk; the last of its jobs to finish writes it in
// its turn. On the main thread the writes took several times longer than
// its waits for the copies; here they run beside the merge.
void copyChunkPart(void* context, uint32_t part) {
  OutputChunk& chunk = *static_cast<OutputChunk*>(context);
  copyRecords(chunk, part);
  if (chunk.partsLeft.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ChunkedOutput& chunked = chunk.output->chunked;
  const platform::MutexLock lock(chunked.mutex);
  chunked.turns[size_t(chunk.index)].copied = true;
  writeChunksInTurn(chunked);
}

// Hands a filled chunk to copy jobs: a part for each thread the workers may
// start, or one for a short chunk.
void copyChunk(RecordOutput& output, OutputChunk& chunk) {
  ChunkedOutput& chunked = output.chunked;
  const int threads = chunked.workers->threadLimit();
  chunk.parts = chunk.count < 1024 ? 1 : uint32_t(std::max(threads, 1));
  chunk.partsLeft.store(chunk.parts, std::memory_order_relaxed);
  chunk.changedFile.store(0, std::memory_order_relaxed);
  {
    const platform::MutexLock lock(chunked.mutex);
    chunked.turns[size_t(chunk.index)] = ChunkTurn{chunked.handedOver++, false, false, {}};
  }
  chunk.copying = true;
  for (uint32_t p = 0; p < chunk.parts; ++p) {
    chunked.workers->submit(WorkerJob{copyChunkPart, &chunk, p});
  }
}

// Waits until the chunk is finished (copied and written, or passed over),
// and takes it back: a failure of its jobs stops the run here, on the main
// thread, as the chunk's own write would have. The chunks are taken back in
// the order handed over, so the first failure is the one reported.
void writeChunk(RecordOutput& output, OutputChunk& chunk) {
  ChunkedOutput& chunked = output.chunked;
  platform::IoResult written;
  {
    platform::MutexLock lock(chunked.mutex);
    while (!chunked.turns[size_t(chunk.index)].finished) lock.wait(chunked.chunkFinished);
    written = chunked.turns[size_t(chunk.index)].written;
  }
  chunk.copying = false;
  const int changed = chunk.changedFile.load(std::memory_order_relaxed);
  if (changed != 0) stopChangedInput(output.inputs->file(changed));
  orStop(written, *output.outputFile);
  stopIfInterrupted();
  chunk.count = 0;
  chunk.used = 0;
}

void addToChunk(RecordOutput& output, const uint8_t* entry) {
  const KeyTrailer trailer = readTrailer(entry, output.entryLength, output.trailer);
  const RecordFormat& format = *output.format;
  const int fileNumber = trailer.fileNumber;
  RecordLocator record;
  record.fileNumber = uint8_t(fileNumber);
  record.source = recordStart(format, trailer.recordPosition);
  switch (recordAccess(format.kind)) {
    case RecordAccess::scanned: {
      // The bytes before the terminator's place, then the terminator, as
      // writeVariableRecord writes them.
      const size_t n = trailer.lengthOrSlot;
      const size_t body = n - std::min<size_t>(format.terminatorLength, n);
      if (bytesInFile(output, fileNumber, record.source, body) != body) {
        stopChangedInput(output.inputs->file(fileNumber));
      }
      record.copied = uint32_t(body);
      record.written = uint32_t(n);
      break;
    }
    case RecordAccess::numbered:
      record.copied = uint32_t(bytesInFile(output, fileNumber, record.source, format.recordLength));
      record.written = format.recordLength;
      break;
  }

  ChunkedOutput& chunked = output.chunked;
  OutputChunk* chunk = &chunked.chunks[size_t(chunked.filling)];
  if (chunk->count == ChunkedOutput::kChunkRecords ||
      chunk->used + record.written > ChunkedOutput::kChunkBytes) {
    // The next chunk to fill is the oldest handed over: taken back first,
    // so that no more than two chunks' jobs are ever under way.
    const int next = (chunked.filling + 1) % ChunkedOutput::kChunks;
    if (chunked.chunks[size_t(next)].copying) writeChunk(output, chunked.chunks[size_t(next)]);
    copyChunk(output, *chunk);
    chunked.filling = next;
    chunk = &chunked.chunks[size_t(next)];
  }
  if (output.keys != nullptr) record.keyFingerprint = keyFingerprint(entry, output.checkedBytes);
  record.target = uint32_t(chunk->used);
  chunk->locators[chunk->count++] = record;
  chunk->used += record.written;
}

}  // namespace

void startChunkedOutput(RecordOutput& output, Workers& workers) {
  ChunkedOutput& chunked = output.chunked;
  chunked.active = false;
  if (workers.threadLimit() < 1) return;
  // An empty input is never mapped, and holds no record to fetch.
  for (int k = 1; k <= output.inputs->count; ++k) {
    const bool empty = (*output.extents)[size_t(k - 1)].stamp.size == 0;
    if (!empty && !output.maps[size_t(k - 1)].isMapped()) return;
  }
  const int threads = workers.threadLimit();
  for (int k = 0; k < ChunkedOutput::kChunks; ++k) {
    OutputChunk& chunk = chunked.chunks[size_t(k)];
    chunk.index = k;
    if (output.keys != nullptr) {
      for (int p = 0; p < threads; ++p) prepareKeyCheck(output, chunk.checks[size_t(p)]);
    }
    if (chunk.bytes == nullptr) {
      chunk.bytes = static_cast<uint8_t*>(platform::allocateBlock(ChunkedOutput::kChunkBytes));
      chunk.locators = static_cast<RecordLocator*>(
          platform::allocateBlock(ChunkedOutput::kChunkRecords * sizeof(RecordLocator)));
      if (chunk.bytes == nullptr || chunk.locators == nullptr) return;
    }
    chunk.count = 0;
    chunk.used = 0;
    chunk.copying = false;
    chunk.output = &output;
  }
  {
    // No job runs yet; taken for the analysis.
    const platform::MutexLock lock(chunked.mutex);
    chunked.turns.fill(ChunkTurn{});
    chunked.handedOver = 0;
    chunked.nextToWrite = 0;
    chunked.writing = false;
    chunked.failed = false;
  }
  // What went through the write-behind buffer before (a table's header)
  // goes out first: the chunks are written past it.
  orStop(output.outputFile->flush(), *output.outputFile);
  chunked.filling = 0;
  chunked.workers = &workers;
  chunked.active = true;
}

void finishOutput(RecordOutput& output) {
  ChunkedOutput& chunked = output.chunked;
  if (!chunked.active) {
    if (output.batch.batchCount > 0) flushBatch(output);
    return;
  }
  OutputChunk& current = chunked.chunks[size_t(chunked.filling)];
  // As for every chunk handed over, the oldest is taken back first: no more
  // than two chunks' jobs under way.
  OutputChunk& oldest = chunked.chunks[size_t((chunked.filling + 1) % ChunkedOutput::kChunks)];
  if (current.count > 0 && oldest.copying) writeChunk(output, oldest);
  if (current.count > 0) copyChunk(output, current);
  // The oldest first: the one after the filling chunk.
  for (int k = 1; k <= ChunkedOutput::kChunks; ++k) {
    OutputChunk& chunk = chunked.chunks[size_t((chunked.filling + k) % ChunkedOutput::kChunks)];
    if (chunk.copying) writeChunk(output, chunk);
  }
  // The job that wrote the last chunk may still be on its way out.
  chunked.workers->waitForAll();
  chunked.active = false;
}

void emitRecord(RecordOutput& output, const uint8_t* entry) {
  if (output.chunked.active) {
    addToChunk(output, entry);
    return;
  }
  switch (recordAccess(output.format->kind)) {
    case RecordAccess::scanned:
      writeVariableRecord(output, entry);
      break;
    case RecordAccess::numbered:
      addToBatch(output, entry);
      break;
  }
}

void writeVariableRecord(RecordOutput& output, const uint8_t* entry) {
  const KeyTrailer trailer = readTrailer(entry, output.entryLength, output.trailer);
  const RecordFormat& format = *output.format;
  const size_t n = trailer.lengthOrSlot;
  const size_t terminatorLength = std::min<size_t>(format.terminatorLength, n);
  const int fileNumber = trailer.fileNumber;
  const uint64_t offset = trailer.recordPosition;  // a scanned record's offset

  // Every record leaves with the terminator at its end. A short read is the
  // last record of a file that has no terminator (its stored length counts
  // one); so is a full read whose last byte is the file's end-of-file mark in
  // place of a one-byte terminator, which would otherwise end up inside the
  // output, joined to the record after it. What goes out is therefore always
  // the bytes before the terminator's place and the terminator itself: from a
  // map, those bytes go straight into the output's buffer, and the file's own
  // terminator is never read.
  const platform::MappedFile& map = output.maps[size_t(fileNumber - 1)];
  const size_t body = n - terminatorLength;
  if (map.isMapped() && bytesInFile(output, fileNumber, offset, body) == body) {
    if (output.keys != nullptr) {
      // The bytes the key reads (a plain key: only those checked), copied
      // out under the guard of the map.
      const size_t reach = output.keyIsRecordPrefix ? output.checkedBytes : output.keyReach;
      const size_t keyed = std::min<size_t>(body, reach);
      uint8_t* room = output.buffers.inputBuffer;
      if (!map.copyOut(offset, room, keyed)) stopChangedInput(output.inputs->file(fileNumber));
      checkKeyOnMainThread(output, room, keyed, entry, fileNumber);
    }
    platform::File& out = *output.outputFile;
    const platform::IoResult r =
        out.writeFromMap(map, offset, body, format.terminator.data(), terminatorLength);
    if (r.error == platform::kMappedBytesGone) stopChangedInput(output.inputs->file(fileNumber));
    if (orStop(r, out) < n) {
      fileStop(platform::IoResult{r.value, platform::kDiskFull, "writing"}, out.name());
    }
    return;
  }

  uint8_t* record = output.buffers.inputBuffer;
  const size_t k = readRecordAt(output, fileNumber, offset, record, n);
  if (output.keys != nullptr) {
    checkKeyOnMainThread(output, record, std::min(k, body), entry, fileNumber);
  }
  uint8_t* tail = record + body;
  if (k < n || std::memcmp(tail, format.terminator.data(), terminatorLength) != 0) {
    std::memcpy(tail, format.terminator.data(), terminatorLength);
  }
  writeOrStop(*output.outputFile, record, n);
}

void addToBatch(RecordOutput& output, const uint8_t* entry) {
  OutputBatch& batch = output.batch;
  uint8_t* copy = output.buffers.batchEntryArea + size_t{batch.batchCount} * output.entryLength;
  std::memcpy(copy, entry, output.entryLength);
  writeSlot(copy, output.entryLength, uint16_t(batch.batchCount));
  ++batch.batchCount;
  if (batch.batchCount == batch.batchCapacity) flushBatch(output);
}

void flushBatch(RecordOutput& output) {
  stopIfInterrupted();
  OutputBatch& batch = output.batch;
  const RecordFormat& format = *output.format;
  const size_t recordLength = format.recordLength;
  uint8_t* entries = output.buffers.batchEntryArea;
  uint8_t* records = output.buffers.inputBuffer;

  // In file and record order, so that every input file is read front to back.
  output.progress->stepStarted(SortStep::sortingKeys);
  sortEntries(entries, 1, batch.batchCount, output.entryLength, output.trailer, true);

  output.progress->stepStarted(SortStep::writingRecords);
  for (uint32_t k = 0; k < batch.batchCount; ++k) {
    const KeyTrailer trailer =
        readTrailer(entries + size_t{k} * output.entryLength, output.entryLength, output.trailer);
    uint8_t* slot = records + size_t{trailer.lengthOrSlot} * recordLength;
    const uint64_t offset = numberedRecordStart(format, trailer.recordPosition);
    size_t r = readRecordAt(output, trailer.fileNumber, offset, slot, recordLength);
    if (output.keys != nullptr) {
      checkKeyOnMainThread(output, slot, r, entries + size_t{k} * output.entryLength,
                           trailer.fileNumber);
    }
    if (r < recordLength) {
      // The last record of a file, cut short: an end-of-file mark read as
      // its last byte is no data.
      if (r > 0 && slot[r - 1] == kEndOfFileMark) --r;
      std::memset(slot + r, 0, recordLength - r);
    }
  }
  writeOrStop(*output.outputFile, records, size_t{batch.batchCount} * recordLength);

  output.progress->stepStarted(SortStep::mergingKeys);
  batch.batchCount = 0;
}

}  // namespace kestrel
