// The sort's progress on the console: one status row per pass, a heading and
// the label of the current step after it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/progress.h"
#include "platform/clock.h"

namespace kestrel {

// Pass 1's row reads "Pass 1: Input and Sorting:  " and the step's label
// from column 29 (each label covering the one before), and ends as
// "First pass complete."; pass 2's row likewise, ending as "Second pass
// complete." on a line of its own. Those finished rows are all that a pipe
// or a file receives, every label written in between.
//
// A terminal sees the row as the console's status row (consoleShowStatus),
// redrawn in place, at the first report once kRefreshInterval milliseconds
// have passed since the last redraw: the label of the step that took the
// most time meanwhile, how far the whole job has got (one whole percent from
// 0 to 100 over both passes, which never goes back), the time elapsed and,
// once it can be told, the time left, and the rate, shortened to fit the
// terminal's width, read before every redraw: the rate goes first, then the
// heading, the label and the time. What stays of the row, once anything
// else is written, is what a pipe shows; the step of putting the output in
// place is a status row of its own that leaves nothing; and after the run's
// last row (showSummary) a terminal gets one row more: the records, the
// bytes, the time the run took and, for a run of a megabyte or more, its
// throughput. Where the records go to that terminal themselves
// (leaveTerminalToRecords), no status row is drawn: the finished rows and
// the summary come each on a row of its own, before and after the records.
// Where the rows go to a file and standard error is a terminal,
// the status row is drawn there alone (consoleShowSideStatus), and the file
// gets the plain rows.
//
// The time left is the work left of each phase (pass 1's bytes, the
// entries of the merges of run files, the final merge's records) at that
// phase's own cost per unit, measured as the run goes and smoothed over the
// last few seconds; a phase that has not started is costed from pass 1's
// measured cost per record. Time stopped by Ctrl-Z is no work.
class ConsoleProgress final : public Progress {
 public:
  // Milliseconds of a clock that never goes back.
  using Clock = std::function<uint64_t()>;

  // Four redraws a second: the figure reads as moving, and a label that
  // lasts a quarter second shows.
  static constexpr uint64_t kRefreshInterval = 250;
  // A row that shows nothing new is drawn again after a second all the same:
  // a typed Enter or a shell's lines have moved the cursor to a row of its
  // own, which gets the status row back.
  static constexpr uint64_t kRepaintInterval = 1000;

  // `stopped`: the milliseconds of `clock` that the process spent stopped.
  explicit ConsoleProgress(Clock clock = platform::monotonicMilliseconds,
                           Clock stopped = platform::stoppedMilliseconds);

  void inputPlanned(uint64_t inputBytes, uint64_t runFileEntries, int mergeWidth) override;
  void passStarted(int pass) override;
  void mergeWork(uint64_t mergedEntries, uint64_t records) override;
  void stepStarted(SortStep step) override;
  void advanced(uint64_t done, uint64_t total) override;
  void passFinished(int pass) override;
  void quotesLeftOpen(uint64_t records) override;

  // The records go to the terminal the console writes to: no status row is
  // drawn, and a terminal gets its finished rows and the summary each as a
  // row of its own, before and after the records. Before pass 1.
  void leaveTerminalToRecords() { recordsOnTerminal_ = true; }

  // On a terminal, after the run's last row: a row of the records sorted,
  // the input bytes and the time the run took, and where the classic
  // reading of delimited records left quotes open, a row that says how
  // many records did and what keeps them whole. Nothing on plain rows.
  void showSummary();

 private:
  // Plain rows (a pipe, a file): every label goes into the row, which the
  // console writes once finished.
  void plainStepStarted(SortStep step);
  // Adds the time since the last report to the current step's and returns
  // the time now.
  uint64_t timeStep();
  // The row was just drawn: time and steps count from now.
  void startTiming();
  // Redraws the status row when kRefreshInterval has passed since the last
  // redraw and it would show something new.
  void refresh(uint64_t now);
  // Draws `row` as the status row.
  void draw(std::string row);
  // What the status row shows at `now` in `columns` columns.
  std::string statusRow(uint64_t now, int columns);
  // How far the whole job has got, 0 to 1, by the best weights known now.
  double jobFraction();
  // The records of the whole input, as far as they are known.
  double estimatedRecords() const;
  // The entries of the merges of run files, as far as they are known.
  double estimatedMerged();
  // Milliseconds of work left, once they can be told; -1 before.
  double workLeft();
  // The current rate, for the row ("  85 MB/s"); "" before it is measured.
  std::string rateText() const;
  // The phase the run is in for the time left, and how far it has got.
  int phase() const;
  uint64_t phaseUnits(int phase) const;
  // Adds the work time since the last report to the current phase's.
  void measure();
  // The width the status row is drawn in: the terminal's, or standard
  // error's beside plain rows.
  int statusColumns() const;

  // The cost of one phase's unit of work, measured.
  struct PhaseMeter {
    uint64_t units = 0;     // done at the last report
    uint64_t workTime = 0;  // milliseconds of work in the phase
    uint64_t sampleTime = 0;
    uint64_t sampleUnits = 0;
    double msPerUnit = 0;  // smoothed, once measured
    bool measured = false;
  };

  Clock clock_;
  Clock stopped_;
  bool terminal_ = false;
  // Plain rows, and the status row on standard error beside them.
  bool sideStatus_ = false;
  // The records share the terminal: rows only, no status row.
  bool recordsOnTerminal_ = false;
  // A status row begins: the first step after it is drawn at once.
  bool rowStart_ = false;
  std::array<PhaseMeter, 3> meters_{};
  uint64_t lastWork_ = 0;  // work time at the last report
  int pass_ = 0;
  uint64_t start_ = 0;  // when the run's progress began
  // The heading was just written: the first label follows it directly.
  bool atHeading_ = false;
  SortStep step_ = SortStep::creatingKeys;   // the current step
  SortStep shown_ = SortStep::creatingKeys;  // the step whose label the row shows
  // "Key File Merge..." came last: the merge it announces reports itself as
  // mergingKeys next, which the row keeps showing as the merge of run files.
  bool keyFileMergeAnnounced_ = false;
  uint64_t lastRedraw_ = 0;
  uint64_t lastReport_ = 0;
  uint64_t lastCheck_ = 0;  // when refresh last built a row to compare
  std::string drawn_;       // the status row drawn last
  // Milliseconds each step has been the current one since the last redraw.
  std::array<uint64_t, size_t(SortStep::savingDestination) + 1> stepTime_{};

  // The work of the whole job. Pass 1 counts bytes and, by its reports, the
  // records; pass 2 its merges' entries, once mergeWork has told them.
  uint64_t runFileEntries_ = 0;
  int mergeWidth_ = 0;
  uint64_t inputBytes_ = 0;
  uint64_t bytesRead_ = 0;
  uint64_t passOneReports_ = 0;
  bool workKnown_ = false;
  uint64_t mergedEntries_ = 0;  // of the merges of run files into one more
  uint64_t records_ = 0;
  // Pass 2: the merges of run files finished, the one under way, the final
  // merge's records.
  bool inFinalMerge_ = false;
  uint64_t mergesDone_ = 0;
  uint64_t mergeDone_ = 0;
  uint64_t mergeTotal_ = 0;
  uint64_t recordsDone_ = 0;
  // Pass 1's run files so far, and the records counted when it began the
  // last of them.
  uint64_t runFilesWritten_ = 0;
  uint64_t recordsAtRunFile_ = 0;
  // The estimate of the merges of run files, for the run files it was made.
  uint64_t estimatedRunFiles_ = 0;
  uint64_t estimatedMerged_ = 0;
  double shownFraction_ = 0;  // never goes back
  // Putting the output in place: since when, and the bytes copied.
  uint64_t savingStart_ = 0;
  uint64_t savingDone_ = 0;
  uint64_t savingTotal_ = 0;
  uint64_t quotesLeftOpen_ = 0;  // records that ended inside quotes
};

}  // namespace kestrel
