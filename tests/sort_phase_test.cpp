#include "app/sort_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/driver.h"
#include "base/progress.h"
#include "cmdline/destination.h"
#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "platform/process.h"
#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

// Every report, in order, as one line each: "pass 1", "step 2", "at 4096/20000",
// "done 1".
class RecordingProgress final : public Progress {
 public:
  void passStarted(int pass) override { events.push_back("pass " + std::to_string(pass)); }
  void stepStarted(SortStep step) override {
    events.push_back("step " + std::to_string(int(step)));
  }
  void advanced(uint64_t done, uint64_t total) override {
    events.push_back("at " + std::to_string(done) + "/" + std::to_string(total));
  }
  void passFinished(int pass) override { events.push_back("done " + std::to_string(pass)); }

  std::vector<std::string> events;
};

// What is wrong with the reports of a run over `inputBytes` bytes of
// `records` records; empty when nothing is.
std::string faultsOf(const std::vector<std::string>& events, uint64_t inputBytes,
                     uint64_t records) {
  std::string faults;
  auto fault = [&faults](const std::string& text) { faults += text + "; "; };
  if (events.size() < 4 || events[0] != "pass 1" ||
      events[1] != "step " + std::to_string(int(SortStep::creatingKeys)) ||
      events.back() != "done 2") {
    fault("the passes do not start and end as they should");
  }
  int pass = 1;
  uint64_t last = 0;
  int reports[3] = {};
  for (const std::string& e : events) {
    if (e == "pass 2") {
      pass = 2;
      last = 0;
    }
    unsigned long long done = 0;
    unsigned long long total = 0;
    if (std::sscanf(e.c_str(), "at %llu/%llu", &done, &total) != 2) continue;
    ++reports[pass];
    if (total != (pass == 1 ? inputBytes : records))
      fault("pass " + std::to_string(pass) + ": " + e);
    if (done <= last || done > total) fault("pass " + std::to_string(pass) + " goes back: " + e);
    last = done;
  }
  // Every kProgressInterval records, in each pass.
  const uint64_t expected = records / kProgressInterval;
  if (uint64_t(reports[1]) != expected || uint64_t(reports[2]) != expected) {
    fault("reports: " + std::to_string(reports[1]) + " and " + std::to_string(reports[2]));
  }
  return faults;
}

// The sort tells how far it has got in both passes, through run files too,
// and never writes to the console itself.
TEST(SortPhaseDeathTest, ReportsItsStepsAndHowFarItHasGot) {
  struct Case {
    const char* name;
    const char* format;
    int records;
    bool runFiles;  // two key buffers, so that run files are merged into run files
  };
  const Case cases[] = {{"in memory", "CRLF", 5000, false},
                        {"through run files", "CRLF", 20000, true},
                        {"fixed-length", "20", 20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir dir;
    test::CurrentDirectory cwd(dir.path());
    std::string bytes;
    for (int i = 0; i < c.records; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%018d\r\n", (i * 7919) % c.records);
      bytes += line;
    }
    test::writeFile("in", bytes);
    EXPECT_EXIT(
        {
          // Anything written to the console would show up here.
          platform::useStandardErrorForConsole();
          if (c.runFiles) platform::setLargestBlockForTesting(test::largestBlockFor(2));
          RunState state;
          setProgramDefaults(state);
          buildInputSet("in", state.inputs);
          openDestination("out", state.inputs, state.destination);
          parseFormatParameter(c.format, state.format);
          parseKeyParameter("1(18)", state.format, state.keys);
          RecordingProgress progress;
          runSort(state, progress);
          std::string faults = faultsOf(progress.events, bytes.size(), uint64_t(c.records));
          const std::string keyFileMerge = "step " + std::to_string(int(SortStep::keyFileMerge));
          const bool merged = std::find(progress.events.begin(), progress.events.end(),
                                        keyFileMerge) != progress.events.end();
          if (merged != c.runFiles) faults += "key file merges: " + std::to_string(merged);
          std::fprintf(stderr, "%s\n", faults.empty() ? "reports sound" : faults.c_str());
          platform::exitProcess(0);
        },
        ::testing::ExitedWithCode(0), "^reports sound\n$");
    std::string sorted;
    for (int i = 0; i < c.records; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%018d\r\n", i);
      sorted += line;
    }
    EXPECT_TRUE(test::readFile("out") == sorted);
  }
}

}  // namespace
}  // namespace kestrel
