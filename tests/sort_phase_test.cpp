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
#include "platform/console.h"
#include "platform/process.h"
#include "recording_progress.h"
#include "sort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using test::RecordingProgress;

// What is wrong with the reports of a run over `inputBytes` bytes of
// `records` records, which merges run files into run files when
// `runFileMerges`; empty when nothing is. Pass 1 counts the input bytes
// read, every kProgressInterval records. In pass 2 each merge counts afresh,
// every kProgressInterval entries: a merge of run files into a run file the
// entries of its run files, the final merge the records written. The work
// announced at the start of pass 2 is what its merges then count.
std::string faultsOf(const std::vector<std::string>& events, uint64_t inputBytes, uint64_t records,
                     bool runFileMerges) {
  std::string faults;
  auto fault = [&faults](const std::string& text) { faults += text + "; "; };
  if (events.size() < 4 || events[0] != "pass 1" ||
      events[1] != "step " + std::to_string(int(SortStep::creatingKeys)) ||
      events.back() != "done 2") {
    fault("the passes do not start and end as they should");
  }
  int pass = 1;
  uint64_t last = 0;
  uint64_t reports = 0;
  uint64_t countTotal = 0;  // pass 2: the total of the merge counting now
  int merges = 0;           // pass 2: the merges that counted
  uint64_t merged = 0;      // pass 2: the totals of the merges before the final one
  std::string announced;    // pass 2: the work announced
  // A merge's count ends: as many reports as its total has intervals.
  auto endCount = [&] {
    if (reports != countTotal / kProgressInterval) {
      fault("pass 2: " + std::to_string(reports) + " reports of " + std::to_string(countTotal));
    }
  };
  for (const std::string& e : events) {
    if (e == "pass 2") {
      if (reports != records / kProgressInterval) {
        fault("pass 1: " + std::to_string(reports) + " reports");
      }
      pass = 2;
      last = 0;
      reports = 0;
    }
    if (e.rfind("work ", 0) == 0) {
      if (pass != 2 || !announced.empty()) fault("work announced outside pass 2's start");
      announced = e;
    }
    unsigned long long done = 0;
    unsigned long long total = 0;
    if (std::sscanf(e.c_str(), "at %llu/%llu", &done, &total) != 2) continue;
    const std::string where = "pass " + std::to_string(pass) + ": " + e;
    if (pass == 1) {
      if (total != inputBytes) fault(where);
      if (done <= last || done > total) fault(where + " goes back");
    } else {
      if (done == kProgressInterval && last > 0) {
        endCount();
        if (countTotal >= records) fault("a merge before the final one counts all records");
        merged += countTotal;
        reports = 0;
        last = 0;
      }
      if (done == kProgressInterval) {
        countTotal = total;
        ++merges;
      }
      if (done != last + kProgressInterval || total != countTotal || done > total) {
        fault(where);
      }
    }
    ++reports;
    last = done;
  }
  endCount();
  if (countTotal != records) fault("the final merge counts " + std::to_string(countTotal));
  if ((merges > 1) != runFileMerges) fault(std::to_string(merges) + " merges counted");
  if (announced != "work " + std::to_string(merged) + "/" + std::to_string(records)) {
    fault("announced " + announced + ", merged " + std::to_string(merged));
  }
  return faults;
}

// The sort tells how far it has got in both passes, in every merge of run
// files too, and the step that puts the destination in place after them; it
// never writes to the console itself.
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
          // Anything written to the console would show up here, on a console
          // of its own (not one that earlier tests of this process wrote to).
          platform::resetConsoleForTesting(2, false, 80, 25);
          if (c.runFiles) platform::setLargestBlockForTesting(test::largestBlockFor(2));
          RunState state;
          setProgramDefaults(state);
          buildInputSet("in", state.inputs);
          openDestination("out", state.inputs, state.destination);
          parseFormatParameter(c.format, state.format);
          parseKeyParameter("1(18)", state.format, state.keys);
          RecordingProgress progress;
          runSort(state, progress);
          const std::vector<std::string> sorting = progress.events;
          // Then the last step: a rename, with no figure.
          progress.events.clear();
          replaceDestination(state.destination, progress);
          std::string faults = faultsOf(sorting, bytes.size(), uint64_t(c.records), c.runFiles);
          if (progress.events != std::vector<std::string>{
                                     "step " + std::to_string(int(SortStep::savingDestination))}) {
            faults += "saving the destination reports " + std::to_string(progress.events.size());
          }
          const std::string keyFileMerge = "step " + std::to_string(int(SortStep::keyFileMerge));
          const bool merged =
              std::find(sorting.begin(), sorting.end(), keyFileMerge) != sorting.end();
          if (merged != c.runFiles) faults += "key file merges: " + std::to_string(merged);
          // The key buffers' capacity: two buffers when run files are merged.
          if (progress.bytes != bytes.size() || progress.capacity == 0 ||
              (c.runFiles && progress.width != 2)) {
            faults += "capacity " + std::to_string(progress.capacity) + " in " +
                      std::to_string(progress.width);
          }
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
