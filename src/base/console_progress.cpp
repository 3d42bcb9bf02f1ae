#include "base/console_progress.h"

#include "base/console_lines.h"
#include "platform/console.h"

namespace kestrel {

namespace {

// Where a step's label starts on its status row.
constexpr int kLabelColumn = 29;

// Ends the row below the label shown before, moves back to `column` of the
// status row and writes `label` there (with a line end when `endLine`).
void showPhase(std::string_view label, int column, bool endLine = false) {
  writeLine(" ");
  platform::consoleGoto(column, platform::consoleRow() - 1);
  if (endLine)
    writeLine(label);
  else
    writeText(label);
}

// The label of a step, as the status row shows it.
std::string_view label(SortStep step) {
  // Every label is 17 characters wide, so that each covers the one before.
  switch (step) {
    case SortStep::creatingKeys:
      return "Creating Keys... ";
    case SortStep::sortingKeys:
      return "Sorting Keys...  ";
    case SortStep::mergingKeys:
      return "Merging Keys...  ";
    case SortStep::finalSorting:
      return "Final Sorting... ";
    case SortStep::keyFileMerge:
      return "Key File Merge...";
    case SortStep::writingRecords:
      return "Writing Recs...  ";
  }
  return {};
}

}  // namespace

void ConsoleProgress::passStarted(int pass) {
  if (pass == 1) {
    writeLine("Pass 1: Input and Sorting:  ");
    atHeading_ = true;
  } else {
    writeLine(" ");
    writeText("Pass 2: Output sorted data: Merging Keys...  ");
    atHeading_ = false;
  }
}

void ConsoleProgress::stepStarted(SortStep step) {
  if (atHeading_) {
    // The heading's line end went out with it: back up onto its row.
    platform::consoleGoto(kLabelColumn, platform::consoleRow() - 1);
    writeText(label(step));
    atHeading_ = false;
    return;
  }
  showPhase(label(step), kLabelColumn);
}

// The status rows show steps only.
void ConsoleProgress::advanced(uint64_t, uint64_t) {}

void ConsoleProgress::passFinished(int pass) {
  atHeading_ = false;
  if (pass == 1) {
    showPhase("First pass complete.", kLabelColumn - 1);
  } else {
    showPhase("Second pass complete.", kLabelColumn, true);
  }
}

}  // namespace kestrel
