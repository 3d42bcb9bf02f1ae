// The sort's progress on the console: one status row per pass, a heading and
// the label of the current step after it.
#pragma once

#include <string_view>

#include "base/progress.h"

namespace kestrel {

// Pass 1's row reads "Pass 1: Input and Sorting:  " and the step's label
// from column 29 (each label covering the one before), and ends as
// "First pass complete."; pass 2's row likewise, ending as "Second pass
// complete." on a line of its own. On a terminal each label is drawn in
// place; elsewhere only the finished rows are written.
class ConsoleProgress final : public Progress {
 public:
  void passStarted(int pass) override;
  void stepStarted(SortStep step) override;
  void advanced(uint64_t done, uint64_t total) override;
  void passFinished(int pass) override;

 private:
  // The heading was just written: the first label follows it directly.
  bool atHeading_ = false;
};

}  // namespace kestrel
