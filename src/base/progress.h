// What the sort tells of its progress. The sort reports; whoever it is handed
// to (the console's status rows, a test's recorder) decides what to show.
#pragma once

#include <cstdint>

namespace kestrel {

// The steps of the two passes, and the last one after them.
enum class SortStep {
  creatingKeys,    // pass 1: reading records into key entries
  sortingKeys,     // sorting a full key buffer, or a batch of the output
  mergingKeys,     // merging key buffers into a run file or the output
  finalSorting,    // pass 1: sorting the last key buffer
  keyFileMerge,    // pass 2: merging run files into one more run file
  writingRecords,  // pass 2: fetching and writing a batch of records
  // after pass 2: putting the sorted output in place, copying it where it
  // cannot be renamed
  savingDestination,
};

// Records between two reports of how far a pass has got.
inline constexpr uint32_t kProgressInterval = 4096;

class Progress {
 public:
  virtual ~Progress() = default;
  // Pass 1 or 2 begins; pass 1 begins with creatingKeys, pass 2 with
  // mergingKeys, which the pass's start implies.
  virtual void passStarted(int pass) = 0;
  virtual void stepStarted(SortStep step) = 0;
  // How far the pass has got: `done` of `total`, in input bytes read in
  // pass 1; in pass 2 in entries merged of those the run files hold, for each
  // merge of run files into one more, and in records written for the final
  // merge (each merge counts from 0). Reported every kProgressInterval
  // records or entries, never per record. While the destination is saved,
  // only when it is copied: bytes copied of the sorted file's, every few
  // MiB.
  virtual void advanced(uint64_t done, uint64_t total) = 0;
  virtual void passFinished(int pass) = 0;
};

}  // namespace kestrel
