// Key entries for the tests of the sort: built and read byte by byte, so that
// the tests do not lean on the code they check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_progress.h"
#include "cmdline/destination.h"
#include "cmdline/input_set.h"
#include "cmdline/record_format.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "sort/key_buffers.h"
#include "sort/merge_passes.h"
#include "sort/record_output.h"
#include "sort/sort_state.h"
#include "test_support.h"

namespace kestrel::test {

// key bytes | fileNumber | recordPosition (MSB first) | lengthOrSlot (LSB first),
// with a position of `positionBytes` bytes (4 in the 7-byte trailer).
inline std::string makeEntry(std::string_view key, uint8_t fileNumber, uint64_t position,
                             uint16_t lengthOrSlot = 0, int positionBytes = 4) {
  std::string entry(key);
  entry += char(fileNumber);
  for (int shift = 8 * (positionBytes - 1); shift >= 0; shift -= 8) {
    entry += char((position >> shift) & 0xFF);
  }
  entry += char(lengthOrSlot & 0xFF);
  entry += char(lengthOrSlot >> 8);
  return entry;
}

inline uint8_t entryFile(std::string_view entry) {
  return uint8_t(entry[entry.size() - 7]);
}

inline uint32_t entryPosition(std::string_view entry) {
  uint32_t p = 0;
  for (size_t i = entry.size() - 6; i < entry.size() - 2; ++i) p = p << 8 | uint8_t(entry[i]);
  return p;
}

// Entries back to back, as in a key buffer or a run file.
inline std::string joinEntries(const std::vector<std::string>& entries) {
  std::string block;
  for (const auto& e : entries) block += e;
  return block;
}

inline std::vector<std::string> splitEntries(std::string_view block, size_t entryLength) {
  std::vector<std::string> entries;
  for (size_t at = 0; at + entryLength <= block.size(); at += entryLength) {
    entries.emplace_back(block.substr(at, entryLength));
  }
  return entries;
}

// Runs `step` with the console on standard error, where a death test
// looks for the abort lines.
template <typename Step>
void withConsoleOnStandardError(Step step) {
  platform::useStandardErrorForConsole();
  step();
}

// The largest free block that gives `bufferCount` key buffers of 65,535
// bytes, beside the rooms for a merge's file buffers and for other threads.
inline size_t largestBlockFor(int bufferCount) {
  return 32768 + kRunFileRoom + kConcurrencyRoom + size_t(bufferCount) * 65536;
}

// The records of a sort as the sort sees them: input files in a scratch
// directory (the current directory while the rig lives), the output file, the
// sort state and the record output, wired together the way the program wires
// them. Key buffers come from setupKeyBuffers with the largest free block set
// to give the wanted number of buffers.
class SortRig {
 public:
  SortRig() { setUp(); }
  // The rig's directory made under `base`: a death test's child makes its rig
  // in a directory of the parent's, which goes with the parent's test.
  explicit SortRig(const std::string& base) : dir(base) { setUp(); }
  void setUp() {
    out.inputs = &inputs;
    out.format = &format;
    out.outputFile = &destination.outputFile;
    out.buffers = {inputBuffer.data(), batchEntryArea.data()};
    out.extents = &sort.inputExtents;
    destination.destinationName = "out";
    if (!destination.outputFile.create("out").ok()) throw std::runtime_error("cannot create out");
  }
  ~SortRig() {
    platform::setLargestBlockForTesting(0);
    // Run files the sort made and did not finish stay registered for removal
    // at the end of the process; they go with the rig instead.
    platform::removeRegisteredFiles();
    // Key buffers are held until the process ends; keep them reachable.
    // (never destroyed, so the leak check at exit still finds them).
    static auto* held = new std::vector<void*>;
    for (int b = 0; b < sort.bufferCount; ++b) held->push_back(sort.keyBuffers[size_t(b)]);
    for (uint8_t* block : sort.spillBlocks) held->push_back(block);
    // So are the final merge's output chunks.
    for (const OutputChunk& chunk : out.chunked.chunks) {
      held->push_back(chunk.bytes);
      held->push_back(chunk.locators);
    }
  }
  SortRig(const SortRig&) = delete;
  SortRig& operator=(const SortRig&) = delete;

  // Writes an input file and opens it as the next file of the input set.
  void addInput(const std::string& name, const std::string& bytes) {
    writeFile(name, bytes);
    const auto k = size_t(inputs.count++);
    inputs.names[k] = name;
    if (!inputs.files[k].openExisting(name, platform::Access::readWrite).ok()) {
      throw std::runtime_error("cannot open " + name);
    }
    surveyInputs(inputs, format, sort);
  }

  // Makes the records fixed-length records of `length` bytes, or for 0 the
  // CR LF records of the default format.
  void useRecordLength(uint16_t length) {
    format.kind = length == 0 ? RecordKind::terminated : RecordKind::fixedLength;
    format.recordLength = length;
  }

  // Takes stock of the inputs again, after a test has changed one.
  void survey() { surveyInputs(inputs, format, sort); }

  // Writes run file n as the sort would have: the entries back to back,
  // known to the sort as its own.
  void addRunFile(uint32_t n, const std::string& entries) {
    writeFile(runFileName(n), entries);
    if (sort.runFiles.size() < n) sort.runFiles.resize(n);
    sort.runFiles[n - 1] = {platform::identityOf(runFileName(n)), entries.size()};
  }

  // Sets up the key buffers for entries of `entryLength` bytes.
  void setup(uint16_t entryLength, int bufferCount) {
    surveyInputs(inputs, format, sort);
    sort.entryLength = entryLength;
    platform::setLargestBlockForTesting(largestBlockFor(bufferCount));
    setupKeyBuffers(sort, out, *progress);
  }

  // Builds the entries into the key buffers as pass 1 does, then ends pass 1.
  void runPass1(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      std::memcpy(sort.nextEntry(), e.data(), e.size());
      afterEntryAdded(sort);
    }
    finishPass1(sort);
  }

  // The rest of the run: "First pass complete.", pass 2, the end of the run.
  void runToEnd() {
    progress->passFinished(1);
    runPass2(sort, out);
    finishRun(sort, inputs, format, destination);
  }

  std::string output() const { return readFile("out"); }

  // "$SortKey.*" files in the current directory.
  std::vector<std::string> runFiles() const {
    std::vector<std::string> names;
    for (const auto& name : dir.list()) {
      if (name.rfind("$SortKey.", 0) == 0) names.push_back(name);
    }
    return names;
  }

  ScratchDir dir;
  CurrentDirectory cwd{dir.path()};
  InputSet inputs;
  DestinationState destination;
  RecordFormat format;
  SortState sort;
  RecordOutput out;
  // The status rows, as the program shows them; a test may hand the sort
  // another receiver before setup().
  ConsoleProgress consoleProgress;
  Progress* progress = &consoleProgress;
  std::vector<uint8_t> inputBuffer = std::vector<uint8_t>(65535);
  std::vector<uint8_t> batchEntryArea = std::vector<uint8_t>(65535);
};

// Terminated records: the data of each record and its place.
struct Record {
  std::string data;  // without terminator
  uint8_t fileNumber;
  uint32_t position;
  uint16_t length;  // terminator included

  // An entry for the record: its first keyLength data bytes, zero-padded.
  std::string entry(size_t keyLength) const {
    std::string key = data.substr(0, keyLength);
    key.resize(keyLength, '\0');
    return makeEntry(key, fileNumber, position, length);
  }
};

// The CR LF records of an input file (the last may lack its CR LF).
inline std::vector<Record> crlfRecords(const std::string& bytes, uint8_t fileNumber) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find("\r\n", at);
    std::string data = bytes.substr(at, end == std::string::npos ? end : end - at);
    records.push_back({data, fileNumber, uint32_t(at), uint16_t(data.size() + 2)});
    at = end == std::string::npos ? bytes.size() : end + 2;
  }
  return records;
}

// Random CR LF lines of 0 to maxLength printable bytes.
inline std::string randomLines(std::mt19937& random, int count, int maxLength) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const int length = int(random() % uint32_t(maxLength + 1));
    for (int c = 0; c < length; ++c) bytes += char('a' + random() % 4);
    bytes += "\r\n";
  }
  return bytes;
}

// The lines in the order the sort must give: by their first keyLength bytes
// (printable, so a shorter line orders first as its zero padding does), equal
// keys in input order (the records are listed file by file, in order).
inline std::string sortedLines(std::vector<Record> records, size_t keyLength) {
  std::stable_sort(records.begin(), records.end(), [keyLength](const Record& a, const Record& b) {
    return a.data.substr(0, keyLength) < b.data.substr(0, keyLength);
  });
  std::string bytes;
  for (const auto& r : records) bytes += r.data + "\r\n";
  return bytes;
}

}  // namespace kestrel::test
