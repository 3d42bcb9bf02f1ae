// Whole sorts as a user runs them, checked against GNU sort as the oracle.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel::test {
namespace {

// Random printable lines (no separator byte 0x01, no quotes or commas when
// `plainFields`), each ended by CR LF.
std::vector<std::string> randomLines(std::mt19937& random, size_t count, size_t minLength,
                                     size_t maxLength, const std::string& alphabet) {
  std::uniform_int_distribution<size_t> length(minLength, maxLength);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::vector<std::string> lines(count);
  for (auto& line : lines) {
    size_t n = length(random);
    for (size_t i = 0; i < n; ++i) line += alphabet[pick(random)];
  }
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines, const std::string& terminator) {
  std::string text;
  for (const auto& line : lines) text += line + terminator;
  return text;
}

std::string printable() {
  std::string s;
  for (char c = 32; c < 127; ++c) s += c;
  return s;
}

// GNU sort over LF-ended lines: byte order, stable, the whole line one field.
std::string gnuSort(const ScratchDir& dir, const std::string& lfText, const std::string& options) {
  writeFile(dir.file("oracle.in"), lfText);
  RunResult r = runShell("LC_ALL=C sort -s " + options + " oracle.in > oracle.out", dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(dir.file("oracle.out"));
}

std::string withCrLf(const std::string& lfText) {
  std::string out;
  for (char c : lfText) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void expectNoRunFiles(const ScratchDir& dir) {
  for (const auto& name : dir.list()) {
    EXPECT_NE(name.rfind("$SortKey.", 0), 0u) << "left behind: " << name;
    EXPECT_EQ(name.find(".kestrel-"), std::string::npos) << "left behind: " << name;
  }
}

// -t set to a byte absent from the data, so the whole line is field 1.
const std::string kWholeLine = "-t \"$(printf '\\001')\"";

struct OracleCase {
  const char* name;
  std::vector<std::string> kestrelArgs;  // format and key
  std::string gnuOptions;
  size_t records;
  size_t maxLength;
  std::string alphabet;
  std::string lineEnd = "\r\n";  // of the input, and so of the output
  // With the key memory of the machine, not the small one of the tests.
  bool defaultMemory = false;
};

class SortAgainstGnuSort : public ::testing::TestWithParam<OracleCase> {};

TEST_P(SortAgainstGnuSort, SameOrderAsOracle) {
  const OracleCase& c = GetParam();
  uint32_t seed = testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ScratchDir dir;
  auto lines = randomLines(random, c.records, 0, c.maxLength, c.alphabet);
  writeFile(dir.file("in.txt"), joinLines(lines, c.lineEnd));
  std::vector<std::string> args{"in.txt", "out.txt"};
  args.insert(args.end(), c.kestrelArgs.begin(), c.kestrelArgs.end());
  std::string command =
      std::string("env -u ") + test::kTestKeyMemoryVariable + " '" KESTREL_BINARY "'";
  for (const auto& a : args) command += " '" + a + "'";
  RunResult r =
      c.defaultMemory ? test::runShell(command, dir.path()) : runKestrel(args, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string expected = gnuSort(dir, joinLines(lines, "\n"), c.gnuOptions);
  EXPECT_EQ(readFile(dir.file("out.txt")), c.lineEnd == "\n" ? expected : withCrLf(expected));
  EXPECT_NE(r.out.find("Pass 2: Output sorted data: Second pass complete."), std::string::npos)
      << r.out;
  expectNoRunFiles(dir);
}

const std::string kLetters = "abcdefABCDEF[]_ 0123";

INSTANTIATE_TEST_SUITE_P(
    Orderings, SortAgainstGnuSort,
    ::testing::Values(
        OracleCase{"DefaultKeyInMemory", {}, kWholeLine + " -k1.1,1.100", 2000, 150, printable()},
        OracleCase{
            "DefaultKeySpillsToRunFiles", {}, kWholeLine + " -k1.1,1.100", 40000, 120, printable()},
        // 400,000 entries of 107 bytes: large key buffers, each sorted whole.
        OracleCase{"DefaultKeyInTheDefaultMemory",
                   {},
                   kWholeLine + " -k1.1,1.100",
                   400000,
                   60,
                   kLetters,
                   "\r\n",
                   true},
        // The default format takes LF lines for what they are.
        OracleCase{"DefaultFormatOnLfLines",
                   {},
                   kWholeLine + " -k1.1,1.100",
                   40000,
                   120,
                   printable(),
                   "\n"},
        // Over 4 MiB: pass 1 reads the file by byte ranges on other
        // threads, and spills into run files as it goes.
        OracleCase{"ByteRangesSpillToRunFiles",
                   {"LF", "2(12)"},
                   kWholeLine + " -k1.2,1.13",
                   200000,
                   60,
                   printable(),
                   "\n"},
        OracleCase{"LongKeyNeedsIntermediateMerges",
                   {"CRLF", "1(1025)"},
                   kWholeLine + " -k1.1,1.1025",
                   6000,
                   1100,
                   kLetters},
        OracleCase{"SeveralSegments",
                   {"CRLF", "3(2)+1(2)/D"},
                   kWholeLine + " -k1.3,1.4 -k1.1,1.2r",
                   5000,
                   8,
                   kLetters},
        OracleCase{
            "Descending", {"CRLF", "1(20)/D"}, kWholeLine + " -k1.1,1.20r", 20000, 30, printable()},
        OracleCase{
            "Caseless", {"crlf", "2(6)/I"}, kWholeLine + " -k1.2,1.7f", 20000, 10, kLetters}),
    [](const auto& info) { return std::string(info.param.name); });

// Delimited fields no longer than their key segments, so that GNU sort's
// whole-field keys (-k2,2) order exactly like the segments; a record may have
// fewer fields than the key names, or empty ones. COMMA and CSV take the
// line ends of the file, CR LF or LF.
TEST(SortEndToEnd, CommaFieldsMatchGnuSort) {
  std::mt19937 random(testSeed());
  SCOPED_TRACE("seed " + std::to_string(testSeed()));
  ScratchDir dir;
  std::vector<std::string> lines(20000);
  for (auto& line : lines) {
    auto fields = randomLines(random, random() % 4, 0, 3, "xyzXYZ09 ");
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + fields[i];
  }
  const std::string expected = gnuSort(dir, joinLines(lines, "\n"), "-t, -k2,2 -k1,1r");
  for (const char* lineEnd : {"\r\n", "\n"}) {
    for (const char* format : {"COMMA", "CSV"}) {
      SCOPED_TRACE(std::string(format) + (lineEnd[0] == '\n' ? " on LF lines" : " on CR LF lines"));
      writeFile(dir.file("in.csv"), joinLines(lines, lineEnd));
      RunResult r = runKestrel({"in.csv", "out.csv", format, "2(3)+1(3)/D"}, dir.path());
      ASSERT_EQ(r.exitCode, 0) << r.out;
      EXPECT_TRUE(readFile(dir.file("out.csv")) ==
                  (lineEnd[0] == '\n' ? expected : withCrLf(expected)));
      expectNoRunFiles(dir);
    }
  }
}

// Right-to-left has no GNU sort equivalent: the oracle is a stable sort by
// the reversed bytes.
TEST(SortEndToEnd, RightToLeftOrdersByReversedBytes) {
  std::mt19937 random(testSeed());
  ScratchDir dir;
  auto lines = randomLines(random, 3000, 0, 6, "abcAB");
  writeFile(dir.file("in.txt"), joinLines(lines, "\n"));
  RunResult r = runKestrel({"in.txt", "out.txt", "LF", "2(4)/R"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto key = [](const std::string& line) {
    std::string k = line.size() > 1 ? line.substr(1, 4) : "";
    k.resize(4, '\0');
    std::reverse(k.begin(), k.end());
    return k;
  };
  std::vector<std::string> expected = lines;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const auto& a, const auto& b) { return key(a) < key(b); });
  EXPECT_EQ(readFile(dir.file("out.txt")), joinLines(expected, "\n"));
}

TEST(SortEndToEnd, SeveralInputsAndOntoItself) {
  std::mt19937 random(testSeed());
  ScratchDir dir;
  auto a = randomLines(random, 7000, 0, 40, printable());
  auto b = randomLines(random, 5000, 0, 40, printable());
  writeFile(dir.file("a.txt"), joinLines(a, "\r\n"));
  writeFile(dir.file("b.txt"), joinLines(b, "\r\n"));
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::string expected = withCrLf(gnuSort(dir, joinLines(all, "\n"), kWholeLine + " -k1.1,1.100"));

  RunResult r = runKestrel({"a.txt+b.txt", "a.txt"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(dir.file("a.txt")), expected);
  expectNoRunFiles(dir);
}

// A terminated input just over 2 GiB, its records' offsets beyond 31 bits.
// The file is sparse: each record of 65,000 bytes is zeros but for its key
// (the record number, counted down) and CR LF, so that it costs little disk.
// The output, every record in reverse, streams through a pipe into the test.
TEST(SortEndToEnd, TerminatedInputOver2GiB) {
  constexpr uint64_t kRecordLength = 65000;
  constexpr uint64_t kRecords = (uint64_t{1} << 31) / kRecordLength + 1;
  ScratchDir dir;
  {
    const int fd = ::open(dir.file("big.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (uint64_t i = 0; i < kRecords; ++i) {
      char tail[16];
      std::snprintf(tail, sizeof tail, "%08llu\r\n", static_cast<unsigned long long>(kRecords - i));
      const off_t at = off_t((i + 1) * kRecordLength - 10);
      ASSERT_EQ(::pwrite(fd, tail, 10, at), 10);
    }
    ASSERT_EQ(::close(fd), 0);
  }

  const std::string command = "cd '" + dir.path() +
                              "' && exec '" KESTREL_BINARY
                              "' big.txt /dev/stdout CRLF '64991(8)' 2>console.txt";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected(kRecordLength, '\0');
  std::string record(kRecordLength, '\0');
  uint64_t good = 0;
  for (uint64_t k = 1; k <= kRecords; ++k) {
    if (std::fread(record.data(), 1, kRecordLength, pipe) != kRecordLength) break;
    std::snprintf(expected.data() + kRecordLength - 10, 11, "%08llu\r\n",
                  static_cast<unsigned long long>(k));
    if (record != expected) break;
    ++good;
  }
  const bool endsThere = good == kRecords && std::fgetc(pipe) == EOF;
  const int status = ::pclose(pipe);
  EXPECT_EQ(good, kRecords) << "the first wrong record is number " << good + 1;
  EXPECT_TRUE(endsThere);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir.file("console.txt"));
  expectNoRunFiles(dir);
}

}  // namespace
}  // namespace kestrel::test
