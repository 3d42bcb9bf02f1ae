// Header rows: with a header form of the format ("COMMA/H", "LF/H", "/H"),
// the first record of each input file is its header; the first one met is
// written first, byte for byte with the format's terminator, and takes no
// part in the sort; a later file's header must equal it.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel {
namespace {

using test::readFile;
using test::RunResult;
using test::ScratchDir;
using test::writeFile;

using Names = std::vector<std::string>;

struct HeaderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> inputs;  // name, bytes
  std::vector<std::string> args;                            // destination, format, key
  int exitCode;
  std::string output;  // of the destination (0) or left as it was (25)
};

const std::string kOld = "old destination\r\n";

const HeaderCase kCases[] = {
    {"one file",
     {{"a.csv", "id,name\r\n3,c\r\n1,a\r\n2,b\r\n"}},
     {"out.csv", "COMMA/H", "1"},
     0,
     "id,name\r\n1,a\r\n2,b\r\n3,c\r\n"},
    {"three files with one header, written once",
     {{"a.csv", "id,name\r\n3,c\r\n"},
      {"b.csv", "id,name\r\n1,a\r\n"},
      {"c.csv", "id,name\r\n2,b\r\n"}},
     {"out.csv", "comma/h", "1"},
     0,
     "id,name\r\n1,a\r\n2,b\r\n3,c\r\n"},
    {"a later file's header differs",
     {{"a.csv", "id,name\r\n3,c\r\n"},
      {"b.csv", "id,name\r\n1,a\r\n"},
      {"c.csv", "ID,name\r\n2,b\r\n"}},
     {"out.csv", "COMMA/H", "1"},
     25,
     kOld},
    {"a header only", {{"a.csv", "id,name\r\n"}}, {"out.csv", "COMMA/H", "1"}, 0, "id,name\r\n"},
    {"a header only, without its terminator",
     {{"a.csv", "id,name"}},
     {"out.csv", "COMMA/H", "1"},
     0,
     "id,name\r\n"},
    {"an empty file has no header", {{"a.csv", ""}}, {"out.csv", "COMMA/H", "1"}, 0, ""},
    {"an empty first file: the next file's header",
     {{"a.csv", ""}, {"b.csv", "id,name\r\n2,b\r\n1,a\r\n"}},
     {"out.csv", "COMMA/H", "1"},
     0,
     "id,name\r\n1,a\r\n2,b\r\n"},
    {"in place",
     {{"a.csv", "name,amount\r\nb,2\r\na,1\r\n"}},
     {"a.csv", "COMMA/H", "1"},
     0,
     "name,amount\r\na,1\r\nb,2\r\n"},
    {"a numeric key: the header is no number",
     {{"a.csv", "name,amount\r\nx,10\r\ny,-2.5\r\nz,3\r\n"}},
     {"out.csv", "COMMA/H", "2(0)"},
     0,
     "name,amount\r\ny,-2.5\r\nz,3\r\nx,10\r\n"},
    {"LF lines, the default format with a header",
     {{"a.txt", "name\ncarol\nal\nbob\n"}},
     {"out.txt", "/H", "1"},
     0,
     "name\nal\nbob\ncarol\n"},
    {"a hex terminator takes the mark in front",
     {{"a.txt", "name;b;a;"}},
     {"out.txt", "/H#3B", "1"},
     0,
     "name;a;b;"},
};

TEST(HeaderRows, FirstRecordsAreHeaders) {
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string list;
    for (const auto& [name, bytes] : c.inputs) {
      writeFile(dir.file(name), bytes);
      list += (list.empty() ? "" : "+") + name;
    }
    const std::string& destination = c.args[0];
    const bool inPlace = destination == c.inputs[0].first;
    if (!inPlace) writeFile(dir.file(destination), kOld);
    std::vector<std::string> args{list};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = test::runKestrel(args, dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(readFile(dir.file(destination)), c.output);
    if (c.exitCode == 25) {
      EXPECT_NE(r.out.find("Header row differs from the first file's: " + c.inputs.back().first),
                std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("Kestrel Complete."), std::string::npos);
    }
    Names expected;
    for (const auto& input : c.inputs) expected.push_back(input.first);
    if (!inPlace) expected.push_back(destination);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.list(), expected);
  }
}

// Records beyond the key memory of the tests, so that pass 1 writes run
// files and pass 2 merges them: the header still comes first, once.
TEST(HeaderRows, ALargeInputThroughRunFiles) {
  std::mt19937 random(test::testSeed());
  ScratchDir dir;
  std::string a = "key\n";
  std::string b = "key\n";
  // Equal keys keep their input order: file a's lines, then file b's.
  std::vector<std::string> lines;
  for (std::string* file : {&a, &b}) {
    for (int i = 0; i < 1500; ++i) {
      std::string line(1 + random() % 12, ' ');
      for (char& c : line) c = char('a' + random() % 4);
      *file += line + "\n";
      lines.push_back(line);
    }
  }
  writeFile(dir.file("a.txt"), a);
  writeFile(dir.file("b.txt"), b);
  const RunResult r = test::runKestrel({"a.txt+b.txt", "out.txt", "LF/H", "1(1025)"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::stable_sort(lines.begin(), lines.end());
  std::string expected = "key\n";
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_TRUE(readFile(dir.file("out.txt")) == expected);
  EXPECT_EQ(dir.list(), (Names{"a.txt", "b.txt", "out.txt"}));
}

// A real client of CSV files: Python's csv module reads the sorted file and
// compares it with its own stable sort of the rows under the header (by the
// first 12 bytes of the name, as the key "2(12)" orders them). The names
// hold commas and blanks inside their quotes but no quote: to Kestrel's
// field scanner every quote byte is a quote, and a doubled one no escape.
TEST(HeaderRows, PythonsCsvModuleReadsTheSortedFile) {
  if (!test::haveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
  ScratchDir dir;
  const char* script = R"py(
import csv, random, subprocess, sys
random.seed(int(sys.argv[1]))
rows = [["id", "name", "amount"]]
for i in range(2000):
    name = "".join(random.choice('abc ,xyz') for _ in range(random.randint(0, 15)))
    rows.append([str(i), name, str(random.randint(-99, 99))])
with open("in.csv", "w", newline="") as f:
    csv.writer(f, lineterminator="\r\n", quoting=csv.QUOTE_NONNUMERIC).writerows(rows)
run = subprocess.run([sys.argv[2], "in.csv", "out.csv", "COMMA/H", "2(12)"], capture_output=True)
assert run.returncode == 0, run.stdout
with open("out.csv", newline="") as f:
    got = list(csv.reader(f))
assert got[0] == rows[0], got[0]
expected = sorted(rows[1:], key=lambda r: r[1].encode()[:12])
assert [r[1] for r in got[1:]] == [r[1] for r in expected], "rows out of order"
assert sorted(got[1:]) == sorted(expected), "rows changed"
)py";
  const RunResult r = test::runPythonCheck("python3", script, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
}  // namespace kestrel
