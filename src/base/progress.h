// What the sort tells of its progress. The sort reports; whoever it is handed
// to (the console's status rows, a test's recorder) decides what to show.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel {

// The steps of the two passes.
enum class SortStep {
  creatingKeys,       // pass 1: reading records into key entries
  sortingKeys,        // sorting a full key buffer, or a batch of the output
  mergingKeys,        // merging key buffers into a run file or the output
  finalSorting,       // pass 1: sorting the last key buffer
  keyFileMerge,       // pass 2: merging run files into one more run file
  writingRecords,     // pass 2: fetching and writing a batch of records
  savingDestination,  // after pass 2: putting the sorted output in place, copying it where it
                      // cannot be renamed
};

// Records between two reports of how far a pass has got.
inline constexpr uint32_t kProgressInterval = 4096;

class Progress {
 public:
  virtual ~Progress() = default;
  // Before pass 1: the bytes of the inputs, the entries of one run file (the
  // key buffers full) and the run files that one merge takes, from which the
  // work of pass 2 can be estimated while pass 1 has not yet counted the
  // records.
  virtual void inputPlanned(uint64_t inputBytes, uint64_t runFileEntries, int mergeWidth) = 0;
  // Pass 1 or 2 begins; pass 1 begins with creatingKeys, pass 2 with
  // mergingKeys, which the pass's start implies.
  virtual void passStarted(int pass) = 0;
  // At the start of pass 2, what it will do: the entries that the merges of
  // run files into one more take together (0 when the final merge takes
  // every run file, or the key buffers), and the records of the final merge.
  virtual void mergeWork(uint64_t mergedEntries, uint64_t records) = 0;
  virtual void stepStarted(SortStep step) = 0;
  // How far the pass has got: `done` of `total`, in input bytes read in
  // pass 1, reported after every kProgressInterval records exactly (so that
  // the reports count the records); in pass 2 in entries merged of those the
  // run files hold, for each merge of run files into one more, and in
  // records written for the final merge (each merge counts from 0); in
  // savingDestination in bytes copied. Reported every kProgressInterval
  // records or entries, never per record.
  virtual void advanced(uint64_t done, uint64_t total) = 0;
  virtual void passFinished(int pass) = 0;
  // At the end of pass 1, where the classic reading of delimited records
  // met any: the records whose last field opened a quote that no quote
  // closed before the terminator (a line break inside quotes, most likely).
  virtual void quotesLeftOpen(uint64_t records) = 0;
};

// Run files in a row of the same size: `count` of `entries` entries each.
struct RunFileGroup {
  uint64_t entries = 0;
  uint64_t count = 0;
};

// The entries that the merges of run files into one more take together,
// for the run files of `queue`, oldest first, merged `width` at a time: each
// merge takes the oldest run files waiting and adds one more, until one
// merge can take every run file left, which is the final merge. A group of
// equal run files costs a few steps, not one for each.
uint64_t entriesMergedIntoRunFiles(std::vector<RunFileGroup> queue, int width);

}  // namespace kestrel
