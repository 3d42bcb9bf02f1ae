/*
 * Checks the merge of sorted entry sequences into one: first from buffers that hold them whole,
 * then streamed from run files, then written out as records. The tests fill the key buffers and
 * their counts by hand, call one merge and look at the bytes it wrote or, when the disk is full,
 * at the exit code. An entry is its key followed by seven trailer bytes that start with file
 * number and position, so comparing whole entries also settles ties between equal keys. The rig is
 * set up before its buffers are filled, and mergeWidth and the entry counts must be in place
 * before the merge starts.
 */
#include "sort/merge_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "sort_test_support.h"

namespace kestrel {
namespace {

using test::joinEntries;
using test::makeEntry;
using test::SortRig;

constexpr uint16_t kEntryLength = 8;  // one key byte

std::string key1(char c) {
  return std::string(1, c);
}

// Loads sorted sequences into buffers 0 to n - 1, as pass 1 leaves them.
void loadBuffers(SortRig& rig, const std::vector<std::vector<std::string>>& buffers) {
  // The merge width follows the number of sequences, not the number of buffers set up, so a rig
  // with four buffers can merge a single one.
  rig.sort.mergeWidth = int(buffers.size());
  for (size_t b = 0; b < buffers.size(); ++b) {
    const std::string block = joinEntries(buffers[b]);
    std::memcpy(rig.sort.keyBuffers[b], block.data(), block.size());
    rig.sort.entryCount[b] = uint32_t(buffers[b].size());
  }
}

std::string mergedRunFile(SortRig& rig) {
  // The merge raises runFileCount, and the name is taken from the count afterwards: a count of 0
  // before the call reads run file 1, a count of 4 reads run file 5.
  mergeBuffersToRunFile(rig.sort);
  return test::readFile(runFileName(rig.sort.runFileCount));
}

TEST(MergeBuffers, TakesTheSmallestHeadEachTime) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> buffers;
    std::vector<std::string> merged;
  };
  const auto a = makeEntry("A", 1, 0), b = makeEntry("B", 1, 1), c = makeEntry("C", 1, 2),
             d = makeEntry("D", 1, 3), e = makeEntry("E", 1, 4);
  // Equal keys: the smaller file number, then the smaller position.
  const auto k1 = makeEntry("K", 1, 300), k2 = makeEntry("K", 2, 0), k3 = makeEntry("K", 2, 57);
  // As a signed char 200 is -56 and would sort before "A" (65); the merge has to compare bytes as
  // unsigned and put it last.
  const auto high = makeEntry(key1(char(200)), 1, 5);
  const Case cases[] = {
      {"single buffer", {{a, c, e}}, {a, c, e}},
      {"buffer 1 runs dry first", {{a}, {b, d}, {c, e}}, {a, b, c, d, e}},
      {"an empty buffer drops out", {{}, {b}, {}, {a, c}}, {a, b, c}},
      {"equal keys in trailer order", {{k3}, {k2}, {k1}}, {k1, k2, k3}},
      {"unsigned bytes", {{high}, {a}}, {a, high}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    SortRig rig;
    rig.setup(kEntryLength, 4);
    loadBuffers(rig, t.buffers);
    EXPECT_EQ(mergedRunFile(rig), joinEntries(t.merged));
    EXPECT_EQ(rig.sort.runFileCount, 1u);
  }
}

TEST(MergeBuffers, EveryBufferEmptyStillCreatesTheRunFile) {
  SortRig rig;
  rig.setup(kEntryLength, 8);
  loadBuffers(rig, std::vector<std::vector<std::string>>(8));
  // Starting at 4 shows that the new file's number comes from the count: even a merge without
  // entries raises it to 5 and leaves an empty file.
  rig.sort.runFileCount = 4;
  EXPECT_EQ(mergedRunFile(rig), "");
  EXPECT_EQ(rig.sort.runFileCount, 5u);
  EXPECT_TRUE(test::fileExists(rig.dir.file("$SortKey.5")));
}

// Few distinct keys, so that heads often share their first eight bytes, and
// blocks long enough that the run file is written in several blocks.
TEST(MergeBuffers, ManyRandomSequences) {
  std::mt19937 random(test::testSeed());
  SCOPED_TRACE("seed " + std::to_string(test::testSeed()));
  for (size_t keyLength : {1, 13}) {
    for (int buffers = 1; buffers <= 8; ++buffers) {
      SortRig rig;
      rig.setup(uint16_t(keyLength + 7), 8);
      std::vector<std::vector<std::string>> sequences(static_cast<size_t>(buffers));
      std::vector<std::string> all;
      uint32_t position = 0;
      for (auto& sequence : sequences) {
        // The count may be 0, so empty buffers turn up among filled ones, and it stays below what
        // one buffer holds.
        const uint32_t count = random() % rig.sort.entriesPerBuffer;
        for (uint32_t i = 0; i < count; ++i) {
          std::string key(keyLength, 'k');
          // Only the last key byte varies, over five values. In a 13-byte key the first twelve
          // bytes are all 'k', so a comparison of eight bytes cannot decide; in a one-byte key the
          // first eight bytes are the whole entry.
          key.back() = char(random() % 5);
          sequence.push_back(
              makeEntry(key, uint8_t(1 + random() % 8), position++, uint16_t(random())));
        }
        // std::string orders its characters as unsigned bytes, which is the order the merge must
        // keep. The running position makes all entries distinct, so there is just one correct
        // result.
        std::sort(sequence.begin(), sequence.end());
        all.insert(all.end(), sequence.begin(), sequence.end());
      }
      std::sort(all.begin(), all.end());
      loadBuffers(rig, sequences);
      EXPECT_TRUE(mergedRunFile(rig) == joinEntries(all))
          << buffers << " buffers, key of " << keyLength;
    }
  }
}

// Run files stream through the buffers block by block: with 1,032-byte
// entries a block is 63 entries.
TEST(MergeBuffers, ReloadsExhaustedBuffersFromTheirRunFiles) {
  constexpr uint16_t kLongEntry = 1032;
  SortRig rig;
  // Entries of one-byte records, numbered from 1, that the input holds.
  rig.useRecordLength(1);
  // The four runs below hold 331 entries in all, so positions 1 to 331 fall within these 400
  // records. An entry that points past the end of its file would stop the run as damaged.
  rig.addInput("in", std::string(400, 'r'));
  rig.setup(kLongEntry, 4);
  ASSERT_EQ(rig.sort.entriesPerBuffer, 63u);
  // An empty run file, one ending exactly at a block boundary, one of a
  // partial block, one of several blocks and a part.
  const uint32_t counts[] = {0, 126, 5, 200};
  std::vector<std::string> all;
  uint32_t position = 1;
  std::mt19937 random(test::testSeed());
  for (size_t b = 0; b < 4; ++b) {
    std::vector<std::string> run;
    for (uint32_t i = 0; i < counts[b]; ++i) {
      std::string key(1025, 'x');
      // With 256 possible first bytes some keys repeat, and the position in the trailer then
      // decides. That keeps a run strictly ascending, as the merge demands of a run file.
      key[0] = char(random() % 256);
      run.push_back(makeEntry(key, 1, position++, 0));
    }
    std::sort(run.begin(), run.end());
    all.insert(all.end(), run.begin(), run.end());
    const std::string name = runFileName(uint32_t(b + 1));
    test::writeFile(name, joinEntries(run));
    ASSERT_TRUE(rig.sort.runInputs[b].openExisting(name, platform::Access::readOnly).ok());
    // Only the first block is loaded here; the file stays open at the next one, from which the
    // merge refills the buffer. The empty run gives a count of 0.
    const auto got = rig.sort.runInputs[b].read(rig.sort.keyBuffers[b], 63 * kLongEntry);
    rig.sort.entryCount[b] = uint32_t(got.value / kLongEntry);
    // The merge holds a run file against the identity and byte length recorded when it was
    // written, so both have to match the file made above.
    rig.sort.runFiles.push_back(RunFile{rig.sort.runInputs[b].identity(), counts[b] * kLongEntry});
  }
  std::sort(all.begin(), all.end());
  rig.sort.mergeWidth = 4;
  // Four files exist already, so the merge writes number 5, and nextRun stands just past the runs
  // that are loaded.
  rig.sort.runFileCount = 4;
  rig.sort.nextRun = 5;
  mergeRunFilesToRunFile(rig.sort);
  EXPECT_EQ(rig.sort.runFileCount, 5u);
  EXPECT_TRUE(test::readFile("$SortKey.5") == joinEntries(all));
}

TEST(MergeBuffers, IntoTheOutputFlushesTheLastBatch) {
  SortRig rig;
  rig.addInput("in", "r1r2r3r4r5");
  rig.useRecordLength(2);
  rig.setup(kEntryLength, 2);
  // Positions count records from 1 here. In key order A to E they are 4, 5, 2, 1 and 3, which
  // gives r4r5r2r1r3 in the output.
  loadBuffers(rig, {{makeEntry("A", 1, 4), makeEntry("D", 1, 1)},
                    {makeEntry("B", 1, 5), makeEntry("C", 1, 2), makeEntry("E", 1, 3)}});
  mergeToRecordOutput(rig.sort, rig.out, false);
  // Five records are too few to rely on a full batch being written along the way; an empty batch
  // shows that the merge wrote out the rest at its end.
  EXPECT_EQ(rig.out.batch.batchCount, 0u);
  EXPECT_EQ(rig.sort.runFileCount, 0u);
  ASSERT_TRUE(rig.destination.outputFile.close().ok());
  EXPECT_EQ(rig.output(), "r4r5r2r1r3");
}

TEST(MergeBuffersDeathTest, AFullDiskStopsTheRunWith101) {
  SortRig rig;
  rig.setup(kEntryLength, 2);
  std::vector<std::string> entries;
  // 8,191 entries of 8 bytes make 65,528 bytes a buffer, so the two together far exceed the limit
  // of 10,000 bytes set below.
  for (uint32_t i = 0; i < 8191; ++i) entries.push_back(makeEntry("k", 1, i));
  loadBuffers(rig, {entries, entries});
  EXPECT_EXIT(test::withConsoleOnStandardError([&] {
                // A file-size limit makes the run file's writes come up short.
                std::signal(SIGXFSZ, SIG_IGN);
                // Past this limit the system sends SIGXFSZ, which would kill the process; with the
                // signal ignored the write fails instead and the program reports it. The limit
                // holds only in the death test's child.
                rlimit limit{10000, 10000};
                setrlimit(RLIMIT_FSIZE, &limit);
                mergeBuffersToRunFile(rig.sort);
              }),
              ::testing::ExitedWithCode(101), "Runtime error 101: .*\\$SortKey\\.1");
}

}  // namespace
}  // namespace kestrel
