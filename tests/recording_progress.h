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
// 4096/20000", "work 8192/20000", "done 1"; the input plan apart. With `toStandardError`, each line
// also goes to standard error as it comes, followed by "\n", where a death test sees it.
class RecordingProgress final : public Progress {
 public:
  explicit RecordingProgress(bool toStandardError = false) : toStandardError_(toStandardError) {}

  void inputPlanned(uint64_t inputBytes, uint64_t runFileEntries, int mergeWidth) override {
    bytes = inputBytes;
    capacity = runFileEntries;
    width = mergeWidth;
  }
  void mergeWork(uint64_t mergedEntries, uint64_t records) override {
    add("work " + std::to_string(mergedEntries) + "/" + std::to_string(records));
  }
  void passStarted(int pass) override { add("pass " + std::to_string(pass)); }
  void stepStarted(SortStep step) override { add("step " + std::to_string(int(step))); }
  void advanced(uint64_t done, uint64_t total) override {
    add("at " + std::to_string(done) + "/" + std::to_string(total));
  }
  void passFinished(int pass) override { add("done " + std::to_string(pass)); }
  void quotesLeftOpen(uint64_t records) override { openQuotes = records; }

  std::vector<std::string> events;
  uint64_t bytes = 0;       // of the input plan
  uint64_t capacity = 0;    // entries in one run file
  int width = 0;            // key buffers merged at once
  uint64_t openQuotes = 0;  // records that ended inside quotes

 private:
  void add(std::string event) {
    if (toStandardError_) platform::writeStandardError(event + "\n");
    events.push_back(std::move(event));
  }

  bool toStandardError_;
};

}  // namespace kestrel::test
