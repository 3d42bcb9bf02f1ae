#include "base/console_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/console_lines.h"
#include "platform/console.h"

namespace kestrel {

namespace {

// Where a step's label starts on its status row, after a heading of 28
// columns.
constexpr int kLabelColumn = 29;

// What a unit of each step's work costs, in records of pass 1: a record of
// pass 1 is scanned, its key built and sorted and its entry written to a
// run file; an entry of a merge of run files is read, compared and written;
// a record of the final merge is compared, fetched and written. Measured on
// 20 to 80 million records of 100 bytes, on one processor and on fifteen:
// an entry merged cost 1.7 to 1.9 records of pass 1, a record of the final
// merge 0.7 to 1.4. They weigh the figure, which a wrong weight makes slow
// down or speed up between the steps, never go back; and they cost a phase
// of the time left until it has measured its own.
constexpr double kPassOneCost = 1.0;
constexpr double kMergeCost = 1.75;
constexpr double kFinalCost = 1.0;
// The time left is told once this much of the job and this much time have
// gone by: before, the estimate jumps about.
constexpr double kLeastFractionForEstimate = 0.01;
constexpr uint64_t kLeastTimeForEstimate = 1000;
// A phase's cost per unit is its own once it has worked this long; it is
// then followed in samples of kSampleTime, each weighing as much as its
// share of kSmoothingTime, so that it tells what the last few seconds cost.
// Until the phase has worked kPriorTime, the cost from pass 1 weighs as much
// as the time still missing to it: a merge's first seconds, its blocks read
// for the first time, are no measure of the rest.
constexpr uint64_t kLeastTimeMeasured = 1000;
constexpr double kPriorTime = 5000;
constexpr uint64_t kSampleTime = 250;
constexpr double kSmoothingTime = 4000;
// The phases of the time left.
constexpr int kPassOne = 0;
constexpr int kMerges = 1;
constexpr int kFinal = 2;
// Milliseconds between two looks at a row that had nothing new to show.
constexpr uint64_t kCheckInterval = 50;
// Columns the status row leaves free at the right: the echo of a typed key
// ("^C") stays on the row, and the cursor never waits at the last column.
constexpr int kFreeColumns = 3;

std::string_view heading(int pass) {
  return pass == 1 ? "Pass 1: Input and Sorting:  " : "Pass 2: Output sorted data: ";
}

// The whole percent of a fraction, 0 to 100.
int percentOf(double fraction) {
  return std::clamp(int(fraction * 100), 0, 100);
}

// The figure of the row: 5 columns, the percent right-aligned.
std::string figureText(int percent) {
  char text[16];
  std::snprintf(text, sizeof text, "%4d%%", percent);
  return text;
}

// A duration as "m:ss", or "h:mm:ss" from an hour on.
std::string durationText(uint64_t milliseconds) {
  const uint64_t seconds = milliseconds / 1000;
  char text[32];
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%u:%02u", unsigned(seconds / 60), unsigned(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(seconds / 3600), unsigned(seconds / 60 % 60),
                  unsigned(seconds % 60));
  }
  return text;
}

// The time left as a duration, rounded up: "0:00 left" only once nothing is.
std::string leftText(double milliseconds) {
  const double seconds = std::ceil(std::max(milliseconds, 0.0) / 1000);
  return "  " + durationText(uint64_t(seconds) * 1000) + " left";
}

// A quantity in decimal units with `digits` significant digits at most:
// "1.02 G", "17.6 M", "850 k", "12 ".
std::string unitText(double value, int digits) {
  const char* units[] = {" ", " k", " M", " G", " T"};
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  const int decimals = value < 10 ? digits - 1 : value < 100 ? digits - 2 : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%.*f%s", std::max(decimals, 0), value, units[unit]);
  return text;
}

// A count with a comma between each three digits: "4,400,000".
std::string countText(uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0) text += ',';
    text += digits[k];
  }
  return text;
}

// The time left of a step that has taken `elapsed` for `fraction` of its
// work, when it can be told; "" otherwise.
std::string timeLeftText(double fraction, uint64_t elapsed) {
  if (fraction < kLeastFractionForEstimate || elapsed < kLeastTimeForEstimate) return {};
  if (fraction >= 1) return leftText(0);
  return leftText(double(elapsed) * (1 - fraction) / fraction);
}

// The first of `rows` that fits in `columns`, the rows from the fullest to
// the shortest; the shortest cut to fit where none does.
std::string firstThatFits(std::initializer_list<std::string> rows, int columns) {
  for (const std::string& row : rows) {
    if (platform::leadingColumns(row, columns).size() == row.size()) return row;
  }
  return std::string(platform::leadingColumns(*(rows.end() - 1), std::max(columns, 0)));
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

// The rows that end the passes, on a pipe as on a terminal.
std::string finishedRow(int pass) {
  return pass == 1 ? "Pass 1: Input and Sorting: First pass complete."
                   : "Pass 2: Output sorted data: Second pass complete.";
}

}  // namespace

ConsoleProgress::ConsoleProgress(Clock clock, Clock stopped)
    : clock_(std::move(clock)), stopped_(std::move(stopped)) {}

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

double ConsoleProgress::estimatedRecords() const {
  // Pass 1 reports every kProgressInterval records: the records of the
  // whole input are those counted so far, scaled by the bytes still to read.
  if (workKnown_) return double(records_);
  return bytesRead_ == 0 ? 0
                         : double(passOneReports_) * kProgressInterval * double(inputBytes_) /
                               double(bytesRead_);
}

double ConsoleProgress::estimatedMerged() {
  if (workKnown_) return double(mergedEntries_);
  const uint64_t records = uint64_t(estimatedRecords());
  // Run files as full as the key buffers, until pass 1 has written some:
  // then as full as those were.
  const uint64_t perRunFile = runFilesWritten_ > 0 && recordsAtRunFile_ > 0
                                  ? recordsAtRunFile_ / runFilesWritten_
                                  : runFileEntries_;
  const uint64_t runFiles = perRunFile == 0 ? 0 : (records + perRunFile - 1) / perRunFile;
  if (runFiles != estimatedRunFiles_) {
    // Merged as the sort merges them.
    estimatedRunFiles_ = runFiles;
    estimatedMerged_ = runFiles <= uint64_t(mergeWidth_)
                           ? 0
                           : entriesMergedIntoRunFiles({{perRunFile, runFiles}}, mergeWidth_);
  }
  return double(estimatedMerged_);
}

double ConsoleProgress::jobFraction() {
  const double records = estimatedRecords();
  const double merged = estimatedMerged();
  const double passOne =
      pass_ > 1 || inputBytes_ == 0 ? 1 : double(bytesRead_) / double(inputBytes_);
  const double total = records * (kPassOneCost + kFinalCost) + merged * kMergeCost;
  if (total <= 0) return 0;
  const double done = passOne * records * kPassOneCost +
                      double(mergesDone_ + mergeDone_) * kMergeCost +
                      double(recordsDone_) * kFinalCost;
  return std::min(1.0, done / total);
}

int ConsoleProgress::phase() const {
  if (pass_ <= 1) return kPassOne;
  return inFinalMerge_ ? kFinal : kMerges;
}

uint64_t ConsoleProgress::phaseUnits(int phase) const {
  switch (phase) {
    case kPassOne:
      return bytesRead_;
    case kMerges:
      return mergesDone_ + mergeDone_;
    default:
      return recordsDone_;
  }
}

void ConsoleProgress::measure() {
  const uint64_t work = clock_() - stopped_();
  const uint64_t time = work - std::min(work, lastWork_);
  lastWork_ = work;
  const int current = phase();
  PhaseMeter& m = meters_[size_t(current)];
  const uint64_t units = phaseUnits(current);
  const uint64_t done = units - std::min(units, m.units);
  m.units = units;
  m.workTime += time;
  m.sampleTime += time;
  m.sampleUnits += done;
  if (m.sampleTime < kSampleTime || m.sampleUnits == 0) return;
  const double cost = double(m.sampleTime) / double(m.sampleUnits);
  if (m.measured) {
    m.msPerUnit += std::min(1.0, double(m.sampleTime) / kSmoothingTime) * (cost - m.msPerUnit);
  } else if (m.workTime >= kLeastTimeMeasured && m.units > 0) {
    // The phase's own cost from all it has done so far; the first moments
    // (the first key buffer filling, the merge's first blocks read) are too
    // few to tell it alone.
    m.msPerUnit = double(m.workTime) / double(m.units);
    m.measured = true;
  }
  m.sampleTime = m.sampleUnits = 0;
}

double ConsoleProgress::workLeft() {
  const PhaseMeter& one = meters_[kPassOne];
  if (one.workTime < kLeastTimeForEstimate || one.units == 0) return -1;
  const double records = estimatedRecords();
  if (records <= 0) return -1;
  // Pass 1's cost per byte, and per record for the phases not yet begun.
  const double passOneCost =
      one.measured && pass_ == 1 ? one.msPerUnit : double(one.workTime) / double(one.units);
  const double perRecord =
      double(one.workTime) / double(one.units) * double(inputBytes_) / records / kPassOneCost;
  const auto cost = [&](int phase, double weight) {
    const PhaseMeter& m = meters_[size_t(phase)];
    const double prior = perRecord * weight;
    if (!m.measured) return prior;
    const double own = std::min(1.0, double(m.workTime) / kPriorTime);
    return prior + own * (m.msPerUnit - prior);
  };
  double left = 0;
  if (pass_ <= 1) left += double(inputBytes_ - std::min(inputBytes_, bytesRead_)) * passOneCost;
  const double merged = estimatedMerged();
  left += std::max(0.0, merged - double(mergesDone_ + mergeDone_)) * cost(kMerges, kMergeCost);
  left += std::max(0.0, records - double(recordsDone_)) * cost(kFinal, kFinalCost);
  return left;
}

std::string ConsoleProgress::rateText() const {
  const PhaseMeter& m = meters_[size_t(phase())];
  if (!m.measured || m.msPerUnit <= 0) return {};
  const double perSecond = 1000 / m.msPerUnit;
  if (phase() == kPassOne) return "  " + unitText(perSecond, 2) + "B/s";
  std::string count = unitText(perSecond, 2);
  count.erase(count.find(' '), 1);
  return "  " + count + " records/s";
}

int ConsoleProgress::statusColumns() const {
  return terminal_ ? platform::consoleInPlaceColumns() : platform::consoleSideColumns();
}

std::string ConsoleProgress::statusRow(uint64_t now, int columns) {
  const int room = columns - kFreeColumns;
  if (shown_ == SortStep::savingDestination) {
    const std::string text(label(shown_));
    if (savingTotal_ == 0) return firstThatFits({text}, room);
    const double fraction = double(savingDone_) / double(savingTotal_);
    const std::string figure = figureText(percentOf(fraction));
    const std::string left = timeLeftText(fraction, now - savingStart_);
    return firstThatFits({text + figure + left, text + figure, figure + left, figure}, room);
  }
  shownFraction_ = std::max(shownFraction_, jobFraction());
  const uint64_t elapsed = now - start_;
  const std::string head(heading(pass_));
  const std::string text(label(shown_));
  const std::string figure = figureText(percentOf(shownFraction_));
  const double work = workLeft();
  const std::string left =
      work >= 0 && shownFraction_ >= kLeastFractionForEstimate ? leftText(work) : std::string();
  const std::string elapsedText = "  " + durationText(elapsed) + " elapsed";
  // One time where there is room for only one: the time left once it is
  // known, each saying which it is.
  const std::string time = left.empty() ? elapsedText : left;
  const std::string both = left.empty() ? elapsedText : elapsedText + left;
  const std::string rate = rateText();
  return firstThatFits(
      {head + text + figure + both + rate, head + text + figure + both, head + text + figure + time,
       text + figure + both, text + figure + time, figure + time, figure},
      room);
}

void ConsoleProgress::draw(std::string row) {
  drawn_ = std::move(row);
  if (recordsOnTerminal_ && terminal_) return;
  if (!terminal_) {
    platform::consoleShowSideStatus(drawn_);
    return;
  }
  // What stays of the row once anything else is written: a pipe's row.
  const std::string resting = shown_ == SortStep::savingDestination
                                  ? std::string()
                                  : std::string(heading(pass_)) + std::string(label(shown_));
  platform::consoleShowStatus(drawn_, resting);
}

void ConsoleProgress::refresh(uint64_t now) {
  if (rowStart_ || now - lastRedraw_ < kRefreshInterval) return;
  // A row that had nothing new is looked at again only a while later: the
  // reports come every few hundred microseconds.
  if (now - lastCheck_ < kCheckInterval) return;
  lastCheck_ = now;
  // In the background nothing is drawn; the first look after `fg` draws
  // again, whatever was drawn before.
  if (!platform::consoleInForeground()) {
    drawn_.clear();
    return;
  }
  // The step that took the longest since the last redraw, not the one that
  // has just begun: the redraw falls due at some report, and the reports
  // are mostly the starts of the steps that come round with every key buffer
  // or output batch, each lasting a moment.
  SortStep busiest = step_;
  for (size_t s = 0; s < stepTime_.size(); ++s) {
    if (stepTime_[s] > stepTime_[size_t(busiest)]) busiest = SortStep(s);
  }
  const SortStep before = shown_;
  shown_ = busiest;
  // Nothing new to show: the interval goes on, so that what comes next
  // shows at once.
  std::string row = statusRow(now, statusColumns());
  if (row == drawn_ && now - lastRedraw_ < kRepaintInterval) {
    shown_ = before;
    return;
  }
  lastRedraw_ = now;
  stepTime_.fill(0);
  draw(std::move(row));
}

void ConsoleProgress::inputPlanned(uint64_t inputBytes, uint64_t runFileEntries, int mergeWidth) {
  inputBytes_ = inputBytes;
  runFileEntries_ = runFileEntries;
  mergeWidth_ = mergeWidth;
}

void ConsoleProgress::mergeWork(uint64_t mergedEntries, uint64_t records) {
  workKnown_ = true;
  mergedEntries_ = mergedEntries;
  records_ = records;
}

void ConsoleProgress::passStarted(int pass) {
  pass_ = pass;
  keyFileMergeAnnounced_ = false;
  if (pass == 1) {
    terminal_ = platform::consoleInPlaceColumns() > 0;
    sideStatus_ = !terminal_ && platform::consoleSideColumns() > 0;
    start_ = clock_();
    lastWork_ = start_ - stopped_();
    atHeading_ = !terminal_;
    rowStart_ = terminal_ || sideStatus_;
    if (!terminal_) writeLine(heading(1));
    return;
  }
  // The row of pass 1 ends.
  if (!terminal_) writeLine(" ");
  atHeading_ = rowStart_ = false;
  step_ = shown_ = SortStep::mergingKeys;
  if (!terminal_) writeText(std::string(heading(2)) + std::string(label(SortStep::mergingKeys)));
  if (!terminal_ && !sideStatus_) return;
  if (terminal_ && !recordsOnTerminal_) writeLine(" ");
  startTiming();
  draw(statusRow(lastReport_, statusColumns()));
}

void ConsoleProgress::plainStepStarted(SortStep step) {
  // Pipes and files never see the output put in place.
  if (step == SortStep::savingDestination) return;
  step_ = step;
  if (atHeading_) {
    // The heading's line end went out with it: back up onto its row.
    platform::consoleGoto(kLabelColumn, platform::consoleRow() - 1);
    writeText(label(step));
    atHeading_ = false;
    return;
  }
  showPhase(label(step), kLabelColumn);
}

void ConsoleProgress::stepStarted(SortStep step) {
  if (pass_ == 1 && step == SortStep::mergingKeys) {
    // Pass 1 merges its full key buffers into a run file.
    ++runFilesWritten_;
    recordsAtRunFile_ = passOneReports_ * kProgressInterval;
  }
  if (!terminal_) {
    plainStepStarted(step);
    // Pipes and files never see the output put in place; nor does the
    // status row beside them, which the plain rows end.
    if (!sideStatus_ || step == SortStep::savingDestination) return;
  }
  if (rowStart_ || step == SortStep::savingDestination) {
    // A row of its own begins: drawn at once.
    rowStart_ = false;
    step_ = shown_ = step;
    startTiming();
    if (step == SortStep::savingDestination) savingStart_ = lastReport_;
    draw(statusRow(lastReport_, statusColumns()));
    return;
  }
  const uint64_t now = timeStep();
  // A merge of run files into a run file starts with its own label and
  // goes on as mergingKeys; on a terminal it keeps its own label, so that
  // it is not taken for the final merge. (Plain rows take every label as it
  // comes, as they always have.)
  const bool announced = std::exchange(keyFileMergeAnnounced_, step == SortStep::keyFileMerge);
  if (announced && step == SortStep::mergingKeys) step = SortStep::keyFileMerge;
  if (pass_ == 2 && step == SortStep::keyFileMerge && !announced) {
    // The merge before is done, all of it.
    mergesDone_ += mergeTotal_;
    mergeDone_ = mergeTotal_ = 0;
  }
  step_ = step;
  refresh(now);
}

void ConsoleProgress::advanced(uint64_t done, uint64_t total) {
  if ((!terminal_ && !sideStatus_) || total == 0) return;
  if (step_ == SortStep::savingDestination) {
    savingDone_ = done;
    savingTotal_ = total;
  } else if (pass_ == 1) {
    bytesRead_ = done;
    inputBytes_ = total;
    ++passOneReports_;
  } else if (workKnown_ && total == records_) {
    // The final merge, the only one that counts every record.
    if (!inFinalMerge_) {
      inFinalMerge_ = true;
      mergesDone_ += mergeTotal_;
      mergeDone_ = mergeTotal_ = 0;
    }
    recordsDone_ = done;
  } else {
    mergeDone_ = done;
    mergeTotal_ = total;
  }
  if (step_ != SortStep::savingDestination) measure();
  refresh(timeStep());
}

void ConsoleProgress::passFinished(int pass) {
  atHeading_ = rowStart_ = false;
  if (!terminal_) {
    if (pass == 1) {
      showPhase("First pass complete.", kLabelColumn - 1);
    } else {
      showPhase("Second pass complete.", kLabelColumn, true);
    }
    if (sideStatus_) draw(finishedRow(pass));
    return;
  }
  if (pass == 1) bytesRead_ = inputBytes_;
  // Drawn whole over the status row, which stays open until the next row
  // as a pipe's does; pass 2's is ended at once.
  const std::string row = finishedRow(pass);
  drawn_ = row;
  if (recordsOnTerminal_) {
    writeLine(row);
    return;
  }
  platform::consoleShowStatus(row, row);
  if (pass == 2) writeLine("");
}

void ConsoleProgress::quotesLeftOpen(uint64_t records) {
  quotesLeftOpen_ = records;
}

void ConsoleProgress::showSummary() {
  if (!terminal_ && !sideStatus_) return;
  const uint64_t elapsed = clock_() - start_;
  // The time to the nearest second: a run of a moment is "in 0:00".
  std::string row = countText(records_) + " records, ";
  if (inputBytes_ < 1000000) {
    row += countText(inputBytes_) + " bytes in " + durationText(elapsed + 500);
  } else {
    row += unitText(double(inputBytes_), 3) + "B in " + durationText(elapsed + 500);
    const uint64_t work = elapsed - std::min(elapsed, stopped_());
    if (work > 0) row += ", " + unitText(double(inputBytes_) * 1000 / double(work), 2) + "B/s";
  }
  if (!terminal_) {
    platform::consoleShowSideStatus(row, true);
    return;
  }
  if (recordsOnTerminal_) {
    writeLine(row);
  } else {
    platform::consoleShowStatus(row, row);
    writeLine("");
  }
  // Pipes and files get the rows they always got; a person is told that
  // the records were split where a quoted field held a line break.
  if (quotesLeftOpen_ > 0) {
    writeLine(countText(quotesLeftOpen_) +
              (quotesLeftOpen_ == 1 ? " record ends" : " records end") +
              " inside quotes; CSV or /Q keeps line breaks inside quoted fields");
  }
}

}  // namespace kestrel
