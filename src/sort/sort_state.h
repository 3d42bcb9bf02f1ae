// The state of the sort: key buffers, run files and merge cursors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/record_format.h"
#include "keys/key_entry.h"
#include "platform/files.h"
#include "sort/entry_order.h"
#include "sort/workers.h"

namespace kestrel {

inline constexpr int kMaxKeyBuffers = 8;
// The smallest key buffer: the size of every buffer where memory is short.
inline constexpr size_t kKeyBufferSize = 65535;
inline constexpr size_t kRunBlockSize = kWorkBufferSize;

// What the run saw of an input file before pass 1: where its records lie,
// and the stamp that tells whether it has changed since.
struct InputExtent {
  platform::FileStamp stamp;  // stamp.size is the file's size in bytes
  uint64_t records = 0;       // numbered records; 0 for scanned ones
};

// A run file this run made, and what it must still be when it is read back.
struct RunFile {
  platform::File::Identity identity;
  uint64_t bytes = 0;  // whole entries of entryLength bytes
};

// A write of a block of a run file on another thread, and how it went.
struct RunWrite {
  platform::File* file = nullptr;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  platform::IoResult result;
};
inline constexpr size_t kSpillBlockSize = size_t{1} << 20;

// The sort of a block of entries in place, by key (sortEntries).
struct SortJob {
  uint8_t* block = nullptr;
  uint32_t count = 0;
  uint16_t entryLength = 0;
  TrailerLayout trailer;
  KeyRebuilder* ties = nullptr;  // for stored prefixes
  uint16_t keyBytes = 0;         // key bytes an entry holds
  bool outOfMemory = false;      // the sort could not allocate, the buffer left unsorted
};

struct SortState {
  uint16_t entryLength = 0;
  TrailerLayout trailer;  // where the trailer-only order starts
  // The whole key's bytes, and those each entry stores: all of them, or
  // where the key is too long for a compact entry and every input is
  // mapped, its first prefixLength bytes (chooseEntryShape). 0 and 0 where
  // the entries were laid out by hand: whole keys.
  uint16_t keyLength = 0;
  uint16_t prefixLength = 0;
  // Stored prefixes only: where their ties are rebuilt from (tieSource),
  // one rebuilder for each sort job and the last for the main thread's
  // merges, and the room pass 1 builds a whole key in before it keeps the
  // prefix.
  TieSource tieSource;
  std::array<KeyRebuilder, kMaxKeyBuffers + 1> rebuilders;
  std::vector<uint8_t> keyRoom;
  InputSet* inputs = nullptr;     // set by surveyInputs
  int bufferCount = 0;            // 2 to 8
  uint32_t entriesPerBuffer = 0;  // the buffer's bytes / entryLength
  // Buffer b (from 0) holds entryCount[b] entries; in a merge, cursor[b] is
  // the next of them, and run file input runInputs[b] refills it.
  std::array<uint8_t*, kMaxKeyBuffers> keyBuffers{};
  std::array<uint32_t, kMaxKeyBuffers> entryCount{};
  std::array<uint32_t, kMaxKeyBuffers> cursor{};
  std::array<platform::File, kMaxKeyBuffers> runInputs;
  // The last entry of the block before of each run file read (loadRunBlock).
  std::array<std::vector<uint8_t>, kMaxKeyBuffers> lastEntries;
  int fillingBuffer = 0;    // pass 1: the buffer that takes the next entry
  int mergeWidth = 0;       // a merge: buffers 0 to mergeWidth - 1 take part
  uint64_t entryTotal = 0;  // pass 2: the entries of the run, one per record
  uint32_t runFileCount = 0;
  std::vector<RunFile> runFiles;  // index n - 1 for run file n
  uint32_t nextRun = 1;           // pass 2: the first run file not yet merged
  platform::File runOutput;
  // Where a merge into a run file gathers the entries it writes: a block of
  // kRunBlockSize bytes that nothing else uses meanwhile (the output batch's
  // entry area, idle until the final merge). Without it, one write per entry.
  uint8_t* runBlock = nullptr;
  // Where another thread can be had: two blocks of kSpillBlockSize bytes,
  // one written by a job (runWrite) while a merge into a run file fills the
  // other; unused unless both could be allocated.
  std::array<uint8_t*, 2> spillBlocks{};
  RunWrite runWrite;
  // The input files as pass 1 found them: a run file must never be one of
  // them, and every entry read back from a run file must lie in them.
  int inputCount = 0;
  std::array<platform::File::Identity, InputSet::kMaxFiles> inputIdentities{};
  std::array<InputExtent, InputSet::kMaxFiles> inputExtents{};
  RecordAccess access = RecordAccess::scanned;  // what an entry's position is
  uint8_t terminatorLength = 0;                 // a scanned record may end this far past its file
  // Identity of the output file: a run file must not be it either.
  platform::File::Identity outputIdentity{};
  // Where the sort reports its steps; set with the key buffers.
  Progress* progress = nullptr;
  // Pass 1 sorts each full buffer on another thread while it fills the
  // next (job b sorts buffer b); the final merge copies records on them.
  Workers workers;
  std::array<SortJob, kMaxKeyBuffers> sortJobs{};
  // Pass 2 deletes the run files it has merged on a thread of their own.
  FileRemover removals;

  bool storesPrefixes() const { return prefixLength < keyLength; }
  // The rebuilder of sort job b, or of the main thread for kMaxKeyBuffers;
  // none for whole keys.
  KeyRebuilder* ties(int b) { return storesPrefixes() ? &rebuilders[size_t(b)] : nullptr; }

  uint8_t* nextEntry() {
    return keyBuffers[size_t(fillingBuffer)] +
           size_t{entryCount[size_t(fillingBuffer)]} * entryLength;
  }
};

// Takes stock of the input files before pass 1: their identities and
// extents, and the trailer wide enough for every record position they hold.
void surveyInputs(InputSet& inputs, const RecordFormat& format, SortState& sort);
// The bytes of all inputs, as the survey found them.
uint64_t surveyedInputBytes(const SortState& sort);

// Stops the run when input file `fileNumber` is no longer as the survey
// found it: written, cut or extended by another program, or its permissions,
// owner or other metadata changed (platform::FileStamp).
void checkInputUnchanged(const SortState& sort, InputSet& inputs, int fileNumber);
[[noreturn]] void stopChangedInput(const platform::File& file);

// True when the entry's trailer points at a record the survey found: a file
// of the run, a position and length inside it.
bool entryInBounds(const SortState& sort, const uint8_t* entry);

// Checks a block of `bytes` bytes read from run file `file` into `block`:
// whole entries, each in bounds, each after the one before it (`previous`,
// the last entry of the file's block before, or null): whole keys strictly,
// stored prefixes not before it. Anything else stops the run: the file is
// damaged.
void checkRunBlock(const SortState& sort, const uint8_t* block, uint64_t bytes,
                   const uint8_t* previous, const platform::File& file);

// Takes the sort jobs back once they are done (Workers::waitForAll), buffer
// by buffer as one thread would have sorted them: stops the run where a
// job's rebuilder met an input whose bytes were gone
// (KeyRebuilder::changedFile) or the job ran out of memory; then where the
// main thread's rebuilder met such an input.
void stopIfSortJobsFailed(SortState& sort);

// Creates the next run file, number runFileCount, as `runOutput`: a new
// private file. A name that is an input or the output file stops the run
// (access denied) before anything is written; see createTemporaryFile for
// leftovers and files of others.
void createRunFile(SortState& sort);

// Opens run file `number` (from 1) for reading as `file`: only the file this
// run wrote under that name, whole, is read back; anything else stops the run.
void openRunFile(const SortState& sort, uint32_t number, platform::File& file);

}  // namespace kestrel
