#include "base/console_progress.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/console_lines.h"
#include "platform/console.h"

namespace kestrel {

namespace {

// Where a step's label starts on its status row, after a heading of 28
// columns.
constexpr int kLabelColumn = 29;

std::string_view heading(int pass) {
  return pass == 1 ? "Pass 1: Input and Sorting:  " : "Pass 2: Output sorted data: ";
}

// The whole percent of `total` that `done` has reached, at most 100.
int percentOf(uint64_t done, uint64_t total) {
  if (done >= total) return 100;
  // Within 64 bits for any done below 2^64 / 100.
  return int(done < UINT64_MAX / 100 ? done * 100 / total : done / (total / 100));
}

// The figure of the row: 5 columns, the percent right-aligned.
std::string figureText(int percent) {
  char text[16];
  std::snprintf(text, sizeof text, "%4d%%", percent);
  return text;
}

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
    case SortStep::savingDestination:
      return "Saving Output... ";
  }
  return {};
}

}  // namespace

ConsoleProgress::ConsoleProgress(Clock clock) : clock_(std::move(clock)) {}

bool ConsoleProgress::inPlace() {
  if (!inPlace_) return false;
  const int columns = platform::consoleInPlaceColumns();
  if (columns >= kInPlaceColumns) return true;
  inPlace_ = false;
  if (columns == 0) return false;  // a pipe or a file: plain rows from the start
  // A terminal too narrow for the row: a row drawn in place would wrap, and
  // the moves back onto it would land on its wrapped part. The console
  // erases the row drawn so far, which starts again as a plain row.
  platform::consoleUsePlainRows();
  if (rowOpen_ && !atHeading_) {
    writeText(heading(pass_));
    writeText(label(step_));
    shown_ = step_;
  }
  return false;
}

uint64_t ConsoleProgress::timeStep() {
  const uint64_t now = clock_();
  stepTime_[size_t(step_)] += now - lastReport_;
  lastReport_ = now;
  return now;
}

void ConsoleProgress::startTiming() {
  lastRedraw_ = lastReport_ = clock_();
  stepTime_.fill(0);
}

void ConsoleProgress::refresh(uint64_t now) {
  if (atHeading_ || !rowOpen_ || now - lastRedraw_ < kRefreshInterval) return;
  // The step that took the longest since the last redraw, not the one that
  // has just begun: the redraw falls due at some report, and the reports
  // are mostly the starts of the steps that come round with every key buffer
  // or output batch, each lasting a moment.
  SortStep busiest = step_;
  for (size_t s = 0; s < stepTime_.size(); ++s) {
    if (stepTime_[s] > stepTime_[size_t(busiest)]) busiest = SortStep(s);
  }
  // Nothing new to show: the interval goes on, so that what comes next
  // shows at once.
  if ((busiest == shown_ && percent_ == shownPercent_) || !inPlace()) return;
  lastRedraw_ = now;
  stepTime_.fill(0);
  if (busiest != shown_) {
    // The console blanks the figure out before the label goes up.
    showPhase(label(busiest), kLabelColumn);
    shown_ = busiest;
    shownPercent_ = -1;
  }
  if (percent_ >= 0 && percent_ != shownPercent_) {
    platform::consoleShowTransient(figureText(percent_));
    shownPercent_ = percent_;
  }
}

void ConsoleProgress::passStarted(int pass) {
  pass_ = pass;
  keyFileMergeAnnounced_ = false;
  percent_ = -1;
  shownPercent_ = -1;
  if (pass == 1) {
    inPlace();
    writeLine(heading(1));
    atHeading_ = true;
  } else {
    writeLine(" ");
    inPlace();
    writeText(std::string(heading(2)) + std::string(label(SortStep::mergingKeys)));
    atHeading_ = false;
    step_ = shown_ = SortStep::mergingKeys;
    if (inPlace_) startTiming();
  }
  rowOpen_ = true;
}

void ConsoleProgress::stepStarted(SortStep step) {
  // A step after the passes has no status row to show it on.
  if (!rowOpen_) return;
  if (atHeading_) {
    // The heading's line end went out with it: back up onto its row.
    platform::consoleGoto(kLabelColumn, platform::consoleRow() - 1);
    writeText(label(step));
    atHeading_ = false;
    step_ = shown_ = step;
    if (inPlace_) startTiming();
    return;
  }
  if (inPlace_) {
    const uint64_t now = timeStep();
    // A merge of run files into a run file starts with its own label and
    // goes on as mergingKeys; on a terminal it keeps its own label, so that
    // its figure is not taken for the final merge's. (Plain rows take every
    // label as it comes, as they always have.)
    const bool announced = std::exchange(keyFileMergeAnnounced_, step == SortStep::keyFileMerge);
    if (announced && step == SortStep::mergingKeys) step = SortStep::keyFileMerge;
    step_ = step;
    refresh(now);
    return;
  }
  step_ = step;
  // Plain rows: every label goes into the row, which is written once
  // finished.
  showPhase(label(step), kLabelColumn);
  shown_ = step;
}

void ConsoleProgress::advanced(uint64_t done, uint64_t total) {
  if (!inPlace_ || total == 0) return;
  percent_ = percentOf(done, total);
  refresh(timeStep());
}

void ConsoleProgress::passFinished(int pass) {
  atHeading_ = false;
  // A terminal made narrower since the last redraw has the row as a plain
  // row before it is finished.
  inPlace();
  rowOpen_ = false;
  if (pass == 1) {
    showPhase("First pass complete.", kLabelColumn - 1);
  } else {
    showPhase("Second pass complete.", kLabelColumn, true);
  }
}

}  // namespace kestrel
