// A Progress that records every report, for the tests of what the sort and
// the end of a run report.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "platform/console.h"

namespace kestrel::test {

// Every report, in order, as one line each: "pass 1", "step 2", "at
// 4096/20000", "done 1". With `toStandardError`, each line also goes to
// standard error as it comes, followed by "\n", where a death test sees it.
class RecordingProgress final : public Progress {
 public:
  explicit RecordingProgress(bool toStandardError = false) : toStandardError_(toStandardError) {}

  void passStarted(int pass) override { add("pass " + std::to_string(pass)); }
  void stepStarted(SortStep step) override { add("step " + std::to_string(int(step))); }
  void advanced(uint64_t done, uint64_t total) override {
    add("at " + std::to_string(done) + "/" + std::to_string(total));
  }
  void passFinished(int pass) override { add("done " + std::to_string(pass)); }

  std::vector<std::string> events;

 private:
  void add(std::string event) {
    if (toStandardError_) platform::writeStandardError(event + "\n");
    events.push_back(std::move(event));
  }

  bool toStandardError_;
};

}  // namespace kestrel::test
