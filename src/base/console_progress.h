// The sort's progress on the console: one status row per pass, a heading and
// the label of the current step after it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
// A terminal of kInPlaceColumns columns or more sees the row drawn in place,
// at the first report once kRefreshInterval milliseconds have passed since
// the last redraw: the label of the step that took the most time meanwhile,
// and in columns 46 to 50 how far the pass has got, the whole percent of
// the last report right-aligned ("   0%", "  37%", " 100%"), as transient
// text, which the console blanks out before anything else is written, so
// that it never stays on the screen. A narrower terminal, also one made
// narrower during the run, gets plain rows, as a pipe does.
class ConsoleProgress final : public Progress {
 public:
  // Milliseconds of a clock that never goes back.
  using Clock = std::function<uint64_t()>;

  // The widest row drawn in place: the heading (28), a label (17), the
  // figure (5).
  static constexpr int kInPlaceColumns = 50;
  // Four redraws a second: the figure reads as moving, and a label that
  // lasts a quarter second shows.
  static constexpr uint64_t kRefreshInterval = 250;

  explicit ConsoleProgress(Clock clock = platform::monotonicMilliseconds);

  void passStarted(int pass) override;
  void stepStarted(SortStep step) override;
  void advanced(uint64_t done, uint64_t total) override;
  void passFinished(int pass) override;

 private:
  // Whether the row is drawn in place, asked before every redraw: false for
  // good once the console writes plain rows or the terminal is narrower than
  // kInPlaceColumns.
  bool inPlace();
  // Adds the time since the last report to the current step's and returns
  // the time now.
  uint64_t timeStep();
  // The row was just drawn: time and steps count from now.
  void startTiming();
  // Draws what changed since the last redraw, when kRefreshInterval has
  // passed since then.
  void refresh(uint64_t now);

  Clock clock_;
  bool inPlace_ = true;
  int pass_ = 0;
  // The heading was just written: the first label follows it directly.
  bool atHeading_ = false;
  // A pass's row is on the screen and not finished.
  bool rowOpen_ = false;
  SortStep step_ = SortStep::creatingKeys;   // the current step
  SortStep shown_ = SortStep::creatingKeys;  // the step whose label the row shows
  // "Key File Merge..." came last: the merge it announces reports itself as
  // mergingKeys next, which the row keeps showing as the merge of run files.
  bool keyFileMergeAnnounced_ = false;
  int percent_ = -1;       // how far the pass has got; -1 before a report
  int shownPercent_ = -1;  // the figure the row shows; -1 for none
  uint64_t lastRedraw_ = 0;
  uint64_t lastReport_ = 0;
  // Milliseconds each step has been the current one since the last redraw.
  std::array<uint64_t, size_t(SortStep::savingDestination) + 1> stepTime_{};
};

}  // namespace kestrel
