// Pass 1: every record of the inputs read once, its key entry made and filed
// in the key buffers.
#pragma once

#include "base/progress.h"
#include "cmdline/key_segments.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// When pass 1 reads a file by byte ranges on other threads: a file of at
// least leastFileBytes (4 MiB: below, the main thread reads it in a few
// milliseconds), in ranges of at most mostRangeBytes, else four per thread
// (tests make them a few bytes long).
struct RangeSizes {
  uint64_t leastFileBytes = uint64_t{4} << 20;
  uint64_t mostRangeBytes = uint64_t{16} << 20;
};

// Sets up the key buffers (setupKeyBuffers, which reports the start of
// pass 1 to `progress`), then reads output.inputs, one after the other, the
// way the format's kind is read (RecordAccess): a scanned record from the
// input buffer, a numbered one by the key bytes of each record the survey
// counted; files every entry (afterEntryAdded) and sorts the last buffer
// (finishPass1). A scanned file whose terminator cannot overlap itself (not
// the quoted form) is read from its map by byte ranges on the workers'
// threads where they have any and it is large enough (`ranges`), a
// numbered one by ranges of record numbers: the same entries, and the same
// first failure, as from the main thread. Then
// writes what comes before the records to the output file: the table's
// header, or the header row of a header form, and reports the end of
// pass 1. Aborts with 25 where a later file's header row differs from the
// first; stops the run where an input has changed since the survey.
// REQUIRES: surveyInputs has run, sort.entryLength is set, and `output`
// names the inputs, format, output file and work buffers.
void runPass1(SortState& sort, RecordOutput& output, const KeySegmentTable& keys,
              Progress& progress, const RangeSizes& ranges = RangeSizes{});

}  // namespace kestrel
