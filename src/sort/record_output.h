// Writes the records behind the entries of the final merge.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "base/progress.h"
#include "base/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "input/record_scanner.h"
#include "keys/key_entry.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "sort/sort_state.h"

namespace kestrel {

// Numbered records of the final merge, collected and written in blocks.
struct OutputBatch {
  uint32_t batchCount = 0;
  uint32_t batchCapacity = 1;
};

struct RecordOutput;

// Where the final merge builds a record's key again, to see that it still
// begins with the key bytes its entry holds: the key, and for delimited
// records their fields. One for each thread that checks at a time.
struct KeyCheck {
  std::vector<uint8_t> key;
  FieldTable fields;
};

// Where the bytes of one record of the final merge come from and go.
struct RecordLocator {
  uint64_t source = 0;   // offset in its input
  uint32_t target = 0;   // offset in the chunk
  uint32_t copied = 0;   // bytes taken from the input
  uint32_t written = 0;  // bytes in the output: those, then the terminator or zeros
  uint8_t fileNumber = 0;
  // The key bytes the entry holds, as keyFingerprint gives them, where the
  // output checks the records' keys.
  uint64_t keyFingerprint = 0;
};

// A stretch of the output: the locators of its records, in output order,
// and the bytes they come to, which copy jobs fill, each a part of them.
struct OutputChunk {
  uint8_t* bytes = nullptr;
  RecordLocator* locators = nullptr;
  uint32_t count = 0;
  size_t used = 0;
  bool copying = false;                // handed to copy jobs, not yet taken back
  uint32_t parts = 0;                  // how many copy jobs share the locators
  int index = 0;                       // its place in ChunkedOutput::chunks
  std::atomic<uint32_t> partsLeft{0};  // the copy jobs not yet done
  // A job met an input whose bytes are gone, or a record whose key is no
  // longer the one its entry holds (its file, from 1).
  std::atomic<int> changedFile{0};
  // The copy job of part p checks its records' keys in checks[p].
  std::array<KeyCheck, Workers::kMostThreads> checks;
  RecordOutput* output = nullptr;
};

// Where a chunk handed over is on its way out (ChunkedOutput::turns).
struct ChunkTurn {
  uint64_t sequence = 0;  // its place among the chunks handed over
  bool copied = false;    // by every job
  // Written (with `written`, the write's outcome) or passed over after a
  // failure.
  bool finished = false;
  platform::IoResult written;
};

// The final merge's records, where every input is mapped and another
// thread can be had: the merge puts each winner's locator into the chunk
// being filled; a full chunk is copied by jobs on other threads while the
// merge fills the next one, and then written by the job that copied last,
// chunks in the order handed over (a job that finds an earlier chunk still
// unwritten leaves its own to the job that writes that one). The merge
// waits only for the chunk it is about to fill again, three chunks back.
// The output file's write-behind buffer stays empty meanwhile
// (File::writeUnbuffered), and the main thread never touches the file until
// every chunk is finished: so it may end the process at any moment of a
// write.
struct ChunkedOutput {
  static constexpr uint32_t kChunkRecords = 16384;
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr int kChunks = 3;
  bool active = false;
  std::array<OutputChunk, kChunks> chunks;
  int filling = 0;
  Workers* workers = nullptr;
  platform::Mutex mutex;
  std::condition_variable chunkFinished;
  std::array<ChunkTurn, kChunks> turns KESTREL_GUARDED_BY(mutex);  // of chunks[k]
  uint64_t handedOver KESTREL_GUARDED_BY(mutex) = 0;   // chunks handed to copy jobs so far
  uint64_t nextToWrite KESTREL_GUARDED_BY(mutex) = 0;  // the sequence of the next chunk to write
  bool writing KESTREL_GUARDED_BY(mutex) = false;      // a job writes a chunk now
  // A chunk met bytes gone or a changed key, or failed to be written.
  bool failed KESTREL_GUARDED_BY(mutex) = false;
};

struct RecordOutput {
  InputSet* inputs = nullptr;
  const RecordFormat* format = nullptr;
  platform::File* outputFile = nullptr;
  WorkBuffers buffers;
  uint16_t entryLength = 0;
  TrailerLayout trailer;
  // The inputs as pass 1 found them (index fileNumber - 1): a record that
  // is no longer there stops the run.
  const std::array<InputExtent, InputSet::kMaxFiles>* extents = nullptr;
  OutputBatch batch;
  // The inputs mapped into memory for the final merge (index fileNumber - 1);
  // an input that is not mapped is read through its File.
  std::array<platform::MappedFile, InputSet::kMaxFiles> maps;
  // Where the output reports its steps; set with the key buffers.
  Progress* progress = nullptr;
  ChunkedOutput chunked;
  // Where set (checkRecordKeys), every record is checked before it is
  // written: the key built again from its bytes must begin with the
  // `checkedBytes` key bytes its entry holds, or its input has changed
  // since pass 1 (a write through a shared map leaves the file's size and
  // times as they were) and the run stops. The key reads the first
  // `keyReach` bytes of a record at most; `check` is the main thread's.
  const KeySegmentTable* keys = nullptr;
  KeySegmentTable prefixKeys;  // what builds the checked bytes (keyPrefixTable)
  uint16_t keyLength = 0;
  uint16_t checkedBytes = 0;
  uint32_t keyReach = 0;
  // The key is one plain segment from a record's first byte: the copy jobs
  // check the record's bytes themselves, building no key.
  bool keyIsRecordPrefix = false;
  KeyCheck check;
};

// How many numbered records a batch holds: as many as both the records (in
// the input buffer) and their entries (in the batch entry area) fit in the
// work buffers; 1 for scanned records, which go out one by one.
uint32_t batchCapacity(const RecordFormat& format, uint16_t entryLength);

// Makes the output check every record's key against the `checkedBytes` key
// bytes of its entry (of `keyLength`, as `keys` builds them). Not for
// numbered records whose key reaches past the record, which the records
// copied alone do not hold.
void checkRecordKeys(RecordOutput& output, const KeySegmentTable& keys, uint16_t keyLength,
                     uint16_t checkedBytes);

// Maps every input at the size pass 1 found, where the system allows it, so
// that the records are fetched from memory; unmapInputs lets them go.
void mapInputs(RecordOutput& output);
void unmapInputs(RecordOutput& output);

// Makes the final merge write its records in chunks copied on `workers`
// (ChunkedOutput), where every input is mapped, a thread can be had and the
// chunks' memory allocated; else the records go out one by one as before.
void startChunkedOutput(RecordOutput& output, Workers& workers);
// After the final merge's last record: writes what is still waiting, in
// chunks or in the last partial batch.
void finishOutput(RecordOutput& output);

// Asks for the first bytes of the entry's record to be brought into the
// cache, where its input is mapped: the final merge asks for the records of
// the entries a few places behind each buffer's head, so that the copy of a
// winner's record seldom waits for memory.
void prefetchRecord(const RecordOutput& output, const uint8_t* entry);

// Writes the entry's record, the way its kind goes out (RecordAccess): into
// the chunk being filled where the output is chunked, else a scanned record
// at once (writeVariableRecord) and a numbered one into the batch
// (addToBatch, flushBatch).
void emitRecord(RecordOutput& output, const uint8_t* entry);
void writeVariableRecord(RecordOutput& output, const uint8_t* entry);
void addToBatch(RecordOutput& output, const uint8_t* entry);
void flushBatch(RecordOutput& output);

}  // namespace kestrel
