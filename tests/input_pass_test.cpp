#include "sort/input_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/abort.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "input/line_ends.h"
#include "keys/key_entry.h"
#include "platform/console.h"
#include "recording_progress.h"
#include "sort_test_support.h"

namespace kestrel {
namespace {

using test::SortRig;

// Pass 1 on the main thread only: no file is large enough for ranges.
constexpr RangeSizes kMainThreadOnly{std::numeric_limits<uint64_t>::max()};

// Byte ranges of `rangeBytes` bytes for every file, however small.
RangeSizes rangesOf(uint64_t rangeBytes) {
  return RangeSizes{1, rangeBytes};
}

// What a sort made of the inputs: the sorted file, and where all entries
// stayed in memory, every entry pass 1 built (in byte order).
struct SortResult {
  std::string output;
  std::vector<std::string> entries;
  uint32_t runFiles = 0;
  int threads = 0;  // the worker threads pass 1 started
  // What the sort reported, but how far it had got: the steps, as a
  // terminal shows them.
  std::vector<std::string> steps;
};

// Sorts `files` as format `formatText` (parameter 3) by `keyText`
// (parameter 4; "" for the default format), pass 1 reading by `sizes`, with three worker threads
// and `bufferCount` key buffers of 65,535 bytes.
// A dBASE table's header, as readDbaseHeader leaves the format: `header`
// bytes before records of `length` bytes, the key in byte positions.
struct TableLayout {
  uint16_t header = 0;
  uint16_t length = 0;
};

SortResult sortFiles(const std::vector<std::string>& files, const std::string& formatText,
                     const std::string& keyText, const RangeSizes& sizes, int bufferCount = 8,
                     TableLayout table = {}, const std::string& base = {}) {
  std::optional<SortRig> made;
  if (base.empty()) {
    made.emplace();
  } else {
    made.emplace(base);
  }
  SortRig& rig = *made;
  test::RecordingProgress progress;
  rig.progress = &progress;
  parseFormatParameter(formatText.empty() ? std::nullopt : std::optional(formatText), rig.format);
  KeySegmentTable keys;
  parseKeyParameter(keyText, rig.format, keys);
  if (table.length > 0) {
    rig.format.kind = RecordKind::dBase;
    rig.format.headerLength = table.header;
    rig.format.recordLength = table.length;
  }
  for (size_t i = 0; i < files.size(); ++i) rig.addInput("in" + std::to_string(i + 1), files[i]);
  if (rig.format.terminatorFromFile) detectLineEnds(rig.inputs, rig.out.buffers, rig.format);
  rig.survey();
  rig.sort.entryLength = computeEntryLength(keys, rig.sort.trailer);
  platform::setLargestBlockForTesting(test::largestBlockFor(bufferCount));
  rig.sort.workers.limitThreads(3);
  runPass1(rig.sort, rig.out, keys, *rig.progress, sizes);

  SortResult result;
  result.threads = rig.sort.workers.threads();
  result.runFiles = rig.sort.runFileCount;
  if (result.runFiles == 0) {
    for (int b = 0; b < rig.sort.bufferCount; ++b) {
      const auto* block = reinterpret_cast<const char*>(rig.sort.keyBuffers[size_t(b)]);
      const std::string bytes(block, size_t{rig.sort.entryCount[size_t(b)]} * rig.sort.entryLength);
      for (std::string& e : test::splitEntries(bytes, rig.sort.entryLength)) {
        result.entries.push_back(std::move(e));
      }
    }
    std::sort(result.entries.begin(), result.entries.end());
  }
  runPass2(rig.sort, rig.out);
  finishRun(rig.sort, rig.inputs, rig.format, rig.destination);
  result.output = rig.output();
  for (const std::string& event : progress.events) {
    if (event.rfind("at ", 0) != 0) result.steps.push_back(event);
  }
  return result;
}

// The sort by byte ranges of every size in `rangeBytes` against the sort
// on the main thread: the same entries, the same sorted file, the same
// steps reported.
void expectRangesMatchMainThread(const std::vector<std::string>& files,
                                 const std::string& formatText, const std::string& keyText,
                                 std::initializer_list<uint64_t> rangeBytes, int bufferCount = 8,
                                 TableLayout table = {}) {
  const SortResult expected =
      sortFiles(files, formatText, keyText, kMainThreadOnly, bufferCount, table);
  for (const uint64_t bytes : rangeBytes) {
    SCOPED_TRACE("ranges of " + std::to_string(bytes) + " bytes");
    const SortResult got =
        sortFiles(files, formatText, keyText, rangesOf(bytes), bufferCount, table);
    EXPECT_GT(got.threads, 0) << "not read by ranges";
    EXPECT_EQ(got.runFiles, expected.runFiles);
    EXPECT_TRUE(got.entries == expected.entries);
    EXPECT_EQ(got.output, expected.output);
    EXPECT_EQ(got.steps, expected.steps);
  }
}

// Random records ended by `terminator`, of 0 to 30 bytes drawn from `bytes`
// (which may hold parts of the terminator and the end-of-file mark).
std::string randomRecords(std::mt19937& random, int count, const std::string& terminator,
                          const std::string& bytes) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const uint32_t length = random() % 31;
    for (uint32_t k = 0; k < length; ++k) text += bytes[random() % bytes.size()];
    text += terminator;
  }
  return text;
}

TEST(Pass1ByRanges, SameEntriesAsTheMainThreadWhereverTheRangesSplit) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  struct Case {
    const char* name;
    std::string format;
    std::string terminator;
    std::string key;
  };
  // Bytes that make partial terminators (a CR alone, an LF alone), and the
  // end-of-file mark inside records.
  const std::string bytes = "ab\r\nx\x1A;|";
  const Case cases[] = {
      {"LF", "LF", "\n", "1(3)"},
      {"CR LF, descending, then from the right", "CRLF", "\r\n", "2(2)/D+1(4)/R"},
      {"CR LF, from the file", "", "\r\n", "1(5)/I"},
      {"a terminator of three bytes", "#3B7C0A", ";|\n", "1(2)+3(2)/D"},
      {"delimited, keys on fields", "$3B22:LF", "\n", "2(3)+1(0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = randomRecords(random, 300, c.terminator, bytes);
    const struct {
      const char* name;
      std::string file;
    } files[] = {
        {"every record ended", body},
        {"the last record without its terminator", body + "last"},
        {"an end-of-file mark after the last terminator", body + "\x1A"},
        {"an end-of-file mark ending the last record", body + "zz\x1A"},
        {"one record", "only" + c.terminator},
        {"one record without terminator", "only"},
        {"a terminator alone", c.terminator},
    };
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      // Ranges of one byte split every terminator; the others fall at
      // every place of one by turns.
      expectRangesMatchMainThread({f.file}, c.format, c.key, {1, 2, 3, 7, 64, 1000});
    }
  }
}

TEST(Pass1ByRanges, SeveralFilesHeaderRowsAndRunFiles) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string header = "name;year\n";
  std::vector<std::string> files;
  for (int f = 0; f < 3; ++f) files.push_back(header + randomRecords(random, 200, "\n", "ab;9"));
  // With a header row in every file; as records, so that the key sees it.
  expectRangesMatchMainThread(files, "$3B22:LF/H", "2(0)+1(2)/D", {1, 5, 40, 400});
  expectRangesMatchMainThread(files, "$3B22:LF", "1(4)", {3, 400});
  // A header row longer than the first range; and longer than the file's ranges.
  const std::string longHeader(300, 'h');
  expectRangesMatchMainThread({longHeader + "\nb\na\n", longHeader + "\nd\nc"}, "LF/H", "1(1)",
                              {1, 16, 1000});
  // Entries of 1,032 bytes, 63 to a buffer: three buffers hold 189, and
  // the 600 records spill into run files, the last file's records too.
  expectRangesMatchMainThread(files, "$3B22:LF/H", "1(1025)", {1, 100, 5000}, 3);
  expectRangesMatchMainThread(files, "LF", "1(1025)", {7, 5000}, 2);
}

TEST(Pass1ByRanges, FallsBackToTheMainThread) {
  const std::string bytes = "b\n\na\nc\n\n";
  struct Case {
    const char* name;
    std::string format;
  };
  // A terminator that may overlap itself, and the quoted form, where a
  // scan from inside a record cannot tell where records start.
  const Case cases[] = {{"LF LF", "#0A0A"}, {"CR LF CR", "#0D0A0D"}, {"quoted", "$2C22:LF/Q"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SortResult main = sortFiles({bytes}, c.format, "1(2)", kMainThreadOnly);
    const SortResult got = sortFiles({bytes}, c.format, "1(2)", rangesOf(1));
    EXPECT_EQ(got.threads, 0);
    EXPECT_EQ(got.output, main.output);
  }
  // A file that cannot be mapped.
  platform::refuseMapsForTesting(true);
  const SortResult got = sortFiles({bytes}, "LF", "1(2)", rangesOf(1));
  platform::refuseMapsForTesting(false);
  EXPECT_EQ(got.threads, 0);
  EXPECT_EQ(got.output, "\n\na\nb\nc\n");
}

// Fixed-length records and dBASE tables by ranges of record numbers: the
// key bytes as they lie in the file, zeros past the file's end; a final
// byte 26 that is the end-of-file mark is no record.
TEST(Pass1ByRanges, NumberedRecords) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::string records;
  for (int i = 0; i < 700; ++i) records += char('a' + random() % 5);
  const std::vector<std::string> files{records, records.substr(0, 349) + "\x1A",
                                       records.substr(3, 50)};
  // Records of 7 bytes; ranges of one byte are ranges of one record.
  expectRangesMatchMainThread(files, "7", "2(3)+6(2)/D", {1, 7, 50, 1000});
  expectRangesMatchMainThread(files, "7", "1(7)/R+3(1)/I", {7, 700});
  // 4,681 entries of 14 bytes to a buffer, 9,362 in two: run files.
  std::string many;
  for (int i = 0; i < 7 * 20000; ++i) many += char('a' + random() % 26);
  expectRangesMatchMainThread({many, records}, "7", "1(7)", {7 * 100, 7 * 5000}, 2);
  const std::string header(40, 'h');
  expectRangesMatchMainThread({header + records, header + records.substr(0, 99)}, "5",
                              "2(2)+1(1)/D", {1, 5, 500}, 8, TableLayout{40, 5});
}

// Records up to the input buffer's size, and the last record at its limit
// by way of the end-of-file mark, read whole by the range they start in.
TEST(Pass1ByRanges, RecordsUpToTheBufferSize) {
  const std::string full(kWorkBufferSize - 1, 'x');  // with LF: 65,535 bytes
  expectRangesMatchMainThread({"b\n" + full + "\na\n"}, "LF", "1(3)", {5, 1000, 40000});
  expectRangesMatchMainThread({"b\n" + full}, "LF", "1(3)", {1000, 40000});
  expectRangesMatchMainThread({"b\n" + std::string(kWorkBufferSize - 1, 'x') + "\x1A"}, "LF",
                              "1(3)", {1000, 40000});
}

class Pass1ByRangesDeathTest : public ::testing::TestWithParam<uint64_t> {};

// The first record too long, in file order, stops the run with 41 as on
// the main thread: a range after another, or two at once; and before a
// later file's header row that differs (25).
TEST_P(Pass1ByRangesDeathTest, TheFirstFailureInFileOrder) {
  const RangeSizes sizes = GetParam() == 0 ? kMainThreadOnly : rangesOf(GetParam());
  const std::string tooLong(kWorkBufferSize, 'x');
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "line " + std::to_string(i) + "\n";
  // The child dies with its rig: the rig's directory is made in the parent's.
  const test::ScratchDir parent;
  auto sortAndAbort = [&sizes, &parent](const std::vector<std::string>& files,
                                        const std::string& format) {
    platform::resetConsoleForTesting(2, false, 80, 25);
    sortFiles(files, format, "1(4)", sizes, 8, {}, parent.path());
  };
  const auto tooLongExit = ::testing::ExitedWithCode(error::kRecordTooLong);
  const char* tooLongMessage = "Kestrel aborting...\nRecord length is too long\\.";
  EXPECT_EXIT(sortAndAbort({lines + tooLong + "\n" + lines}, "LF"), tooLongExit, tooLongMessage);
  EXPECT_EXIT(sortAndAbort({lines + tooLong + "\n" + lines + tooLong + lines}, "LF"), tooLongExit,
              tooLongMessage);
  // The last record, its supplied terminator counted.
  EXPECT_EXIT(sortAndAbort({lines + std::string(kWorkBufferSize - 1, 'x')}, "CRLF"), tooLongExit,
              tooLongMessage);
  EXPECT_EXIT(sortAndAbort({"h\n" + lines, "h\n" + tooLong, "g\n" + lines}, "LF/H"), tooLongExit,
              tooLongMessage);
  EXPECT_EXIT(sortAndAbort({"h\n" + lines, "g\n" + tooLong}, "LF/H"),
              ::testing::ExitedWithCode(error::kHeaderDiffers), "in2");
}

INSTANTIATE_TEST_SUITE_P(MainThreadAndRanges, Pass1ByRangesDeathTest,
                         ::testing::Values(0, 1, 333, 100000),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 0 ? std::string("MainThread")
                                                  : "RangesOf" + std::to_string(info.param);
                         });

// A file cut after the survey: the map no longer holds what the ranges
// read, and the run stops as it does when the main thread reads it.
TEST(Pass1ByRangesDeathTest, AFileCutUnderTheMapStopsTheRun) {
  std::string lines;
  while (lines.size() < 200000) lines += "a line of the file\n";
  const test::ScratchDir parent;  // the children's rigs go in it
  for (const RangeSizes& sizes : {kMainThreadOnly, rangesOf(4096)}) {
    auto cutAndSort = [&lines, &sizes, &parent] {
      platform::resetConsoleForTesting(2, false, 80, 25);
      SortRig rig(parent.path());
      parseFormatParameter("LF", rig.format);
      rig.addInput("in", lines);
      KeySegmentTable keys;
      parseKeyParameter("1(4)", rig.format, keys);
      rig.survey();
      rig.sort.entryLength = computeEntryLength(keys, rig.sort.trailer);
      platform::setLargestBlockForTesting(test::largestBlockFor(8));
      rig.sort.workers.limitThreads(3);
      test::writeFile("in", lines.substr(0, 100));
      runPass1(rig.sort, rig.out, keys, *rig.progress, sizes);
    };
    EXPECT_EXIT(cutAndSort(), ::testing::ExitedWithCode(platform::kGeneralFailure),
                "input file in changed during the sort");
  }
}

}  // namespace
}  // namespace kestrel
