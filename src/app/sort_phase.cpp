#include "app/sort_phase.h"

#include "base/break_hook.h"
#include "input/dbase_header.h"
#include "keys/key_entry.h"
#include "sort/input_pass.h"
#include "sort/merge_passes.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"

namespace kestrel {

// The break window opens here and stays open until the sorted output is in
// place, which the driver marks once the destination is replaced; from the
// last record on, the first break is held.
void runSort(RunState& state, Progress& progress) {
  installBreakHook();
  // A request to end the process that came before the sort.
  stopIfInterrupted();
  readDbaseHeader(state.inputs, state.buffers, state.format, state.keys);

  SortState sort;
  surveyInputs(state.inputs, state.format, sort);
  sort.entryLength = computeEntryLength(state.keys, sort.trailer);
  RecordOutput output;
  output.inputs = &state.inputs;
  output.format = &state.format;
  output.outputFile = &state.destination.outputFile;
  output.buffers = state.buffers;
  output.entryLength = sort.entryLength;
  runPass1(sort, output, state.keys, progress);
  runPass2(sort, output);
  // Every record is written: an interrupt that came while they were is
  // acted on as during the sort, and a Ctrl-C from here on no longer throws
  // the sort away.
  stopIfInterrupted();
  holdBreak();
  finishRun(sort, state.inputs, state.format, state.destination);
}

}  // namespace kestrel
