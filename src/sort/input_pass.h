// Pass 1: every record of the inputs read once, its key entry made and filed
// in the key buffers.
#pragma once

#include "base/progress.h"
#include "cmdline/key_segments.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// Sets up the key buffers (setupKeyBuffers, which reports the start of
// pass 1 to `progress`), then reads output.inputs, one after the other, the
// way the format's kind is read (RecordAccess): a scanned record from the
// input buffer, a numbered one by the key bytes of each record the survey
// counted; files every entry (afterEntryAdded) and sorts the last buffer
// (finishPass1). Then writes what comes before the records to the output
// file: the table's header, or the header row of a header form, and
// reports the end of pass 1. Aborts with 25 where a later file's header row
// differs from the first; stops the run where an input has changed since
// the survey.
// REQUIRES: surveyInputs has run, sort.entryLength is set, and `output`
// names the inputs, format, output file and work buffers.
void runPass1(SortState& sort, RecordOutput& output, const KeySegmentTable& keys,
              Progress& progress);

}  // namespace kestrel
