// The quoted form of the delimited formats ("COMMA/Q", "$2C22:LF/Q"): the
// records of CSV files whose quoted fields hold line breaks and doubled
// quotes sort whole, by the values of their fields, and are written as they
// were read.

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

struct QuotedCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> inputs;  // name, bytes
  std::vector<std::string> args;                            // format, key
  int exitCode;
  std::string output;
};

// A record of `length` bytes with its CR LF: a quoted field full of line
// breaks, then ",k".
std::string recordOf(size_t length, char key) {
  std::string value;
  while (value.size() < length) value += "ab\r\n";
  value.resize(length - 6);  // the quotes, ",k" and CR LF
  return "\"" + value + "\"," + key + "\r\n";
}

const std::string kLongest = recordOf(65535, '0');

const QuotedCase kCases[] = {
    {"CR LF inside quotes: one record",
     {{"a.csv", "b,\"x\r\ny\"\r\na,\"x\r\nz\"\r\n"}},
     {"COMMA/Q", "1"},
     0,
     "a,\"x\r\nz\"\r\nb,\"x\r\ny\"\r\n"},
    {"without /Q the same bytes are four records",
     {{"a.csv", "b,\"x\r\ny\"\r\na,\"x\r\nz\"\r\n"}},
     {"COMMA", "1"},
     0,
     "y\"\r\nz\"\r\na,\"x\r\nb,\"x\r\n"},
    {"LF inside quotes, LF records",
     {{"a.csv", "\"b\nx\",2\n\"a\ny\",1\n"}},
     {"$2C22:LF/Q", "2(0)"},
     0,
     "\"a\ny\",1\n\"b\nx\",2\n"},
    {"doubled quotes at the start, in the middle and at the end sort by the value",
     {{"a.csv", "\"b\"\"\",1\r\n\"\"\"c\",2\r\n\"a\"\"z\",3\r\na\"y,4\r\n"}},
     {"COMMA/Q", "1(3)"},
     0,
     "\"\"\"c\",2\r\na\"y,4\r\n\"a\"\"z\",3\r\n\"b\"\"\",1\r\n"},
    {"an empty quoted field sorts as an empty one",
     {{"a.csv", "b,1\r\n\"\",2\r\n,3\r\n"}},
     {"COMMA/Q", "1+2"},
     0,
     "\"\",2\r\n,3\r\nb,1\r\n"},
    {"a quote open at the end of a file ends its last record there",
     {{"a.csv", "b,1\r\n\"a,\r\n2"}, {"b.csv", "c,3\r\n"}},
     {"COMMA/Q", "1"},
     0,
     "\"a,\r\n2\r\nb,1\r\nc,3\r\n"},
    {"a numeric key reads the value",
     {{"a.csv", "x,\"1\"0\r\ny,9\r\nz,\"-1,5\"\r\n"}},
     {"COMMA/Q", "2(0)"},
     0,
     "z,\"-1,5\"\r\ny,9\r\nx,\"1\"0\r\n"},
    {"a header row with a line break, in several files",
     {{"a.csv", "\"id\r\nno\",name\r\n3,c\r\n"},
      {"b.csv", "\"id\r\nno\",name\r\n1,\"a\r\n\"\r\n"},
      {"c.csv", "\"id\r\nno\",name\r\n2,b\r\n"}},
     {"COMMA/H/Q", "1"},
     0,
     "\"id\r\nno\",name\r\n1,\"a\r\n\"\r\n2,b\r\n3,c\r\n"},
    {"the marks in the other order",
     {{"a.csv", "\"n\r\n\",v\r\nb,1\r\na,2\r\n"}},
     {"COMMA/Q/H", "1"},
     0,
     "\"n\r\n\",v\r\na,2\r\nb,1\r\n"},
    {"a record of 65,535 bytes with line breaks",
     {{"a.csv", "b,1\r\n" + kLongest}},
     {"COMMA/Q", "2"},
     0,
     kLongest + "b,1\r\n"},
    {"one byte more is too long",
     {{"a.csv", "b,1\r\n" + recordOf(65536, '0')}},
     {"COMMA/Q", "2"},
     41,
     ""},
    {"a quote left open early in a large file",
     {{"a.csv", "\"a,1\r\n" +
                    [] {
                      std::string lines;
                      while (lines.size() < 70000) lines += "b,2\r\n";
                      return lines;
                    }()}},
     {"COMMA/Q", "2"},
     41,
     ""},
    {"/Q on lines", {{"a.txt", "a\r\n"}}, {"CRLF/Q", "1"}, 40, ""},
};

TEST(QuotedFields, RecordsHoldTheirQuotedLineBreaks) {
  for (const QuotedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string list;
    for (const auto& [name, bytes] : c.inputs) {
      writeFile(dir.file(name), bytes);
      list += (list.empty() ? "" : "+") + name;
    }
    std::vector<std::string> args{list, "out.csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = test::runKestrel(args, dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (c.exitCode == 0) {
      EXPECT_TRUE(readFile(dir.file("out.csv")) == c.output) << readFile(dir.file("out.csv"));
    } else {
      const std::vector<std::string> names = dir.list();
      EXPECT_EQ(std::count(names.begin(), names.end(), "out.csv"), 0);
    }
  }
}

// A value as a CSV writer quotes it: in quotes, each quote doubled, where
// it holds a delimiter, a quote or a line break.
std::string csvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Records beyond the key memory of the tests, so that pass 1 writes run
// files and pass 2 merges them: each sorts whole, by its field's value.
TEST(QuotedFields, ALargeInputThroughRunFiles) {
  const uint32_t seed = test::testSeed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  struct Row {
    std::string value;
    std::string bytes;
  };
  std::vector<Row> rows;
  std::string a = "name,n\r\n";
  std::string b = a;
  for (std::string* file : {&a, &b}) {
    for (int i = 0; i < 1500; ++i) {
      std::string value(random() % 14, ' ');
      for (char& c : value) c = "ab\",\r\n"[random() % 6];
      const std::string bytes = csvField(value) + "," + std::to_string(i) + "\r\n";
      *file += bytes;
      rows.push_back({value, bytes});
    }
  }
  ScratchDir dir;
  writeFile(dir.file("a.csv"), a);
  writeFile(dir.file("b.csv"), b);
  const RunResult r =
      test::runKestrel({"a.csv+b.csv", "out.csv", "COMMA/H/Q", "1(500)"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Equal values keep their input order: file a's rows, then file b's.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& x, const Row& y) { return x.value < y.value; });
  std::string expected = "name,n\r\n";
  for (const Row& row : rows) expected += row.bytes;
  EXPECT_TRUE(readFile(dir.file("out.csv")) == expected);
}

// A real client of CSV files: Python's csv module writes rows whose names
// hold line breaks (LF and CR LF), commas and quotes (doubled in the file),
// in two files with a header, once with CR LF rows and once as R's
// write.csv does (LF rows, every text in quotes); Kestrel sorts them by the
// name and the id, and csv reads the result back: it must be Python's own
// stable sort by the same values.
TEST(QuotedFields, PythonsCsvModuleWritesAndReadsTheFiles) {
  if (!test::haveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
  ScratchDir dir;
  const char* script = R"py(
import csv, random, subprocess, sys
random.seed(int(sys.argv[1]))
header = ["id", "name", "amount"]
rows = []
for i in range(3000):
    name = "".join(random.choice(['a', 'b', ' ', '"', ',', '\r\n', '\n'])
                   for _ in range(random.randint(0, 12)))
    rows.append([str(i).zfill(5), name, str(random.randint(-99, 99))])
for fmt, ending, quoting in (("COMMA/H/Q", "\r\n", csv.QUOTE_MINIMAL),
                             ("CSV/H", "\n", csv.QUOTE_NONNUMERIC)):
    for path, part in (("in1.csv", rows[:1700]), ("in2.csv", rows[1700:])):
        with open(path, "w", newline="") as f:
            writer = csv.writer(f, lineterminator=ending, quoting=quoting)
            writer.writerow(header)
            writer.writerows(part)
    run = subprocess.run([sys.argv[2], "in1.csv+in2.csv", "out.csv", fmt, "2(300)+1(5)"],
                         capture_output=True)
    assert run.returncode == 0, run.stdout
    with open("out.csv", newline="") as f:
        got = list(csv.reader(f))
    assert got[0] == header, got[0]
    expected = sorted(rows, key=lambda r: (r[1].encode()[:300], r[0]))
    assert got[1:] == expected, fmt + ": rows out of order or changed"
)py";
  const RunResult r = test::runPythonCheck("python3", script, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Line ends are found where records end. Python's csv module writes each
// case's files (LF or CR LF rows, fields with both line breaks inside
// quotes, empty files), Kestrel sorts them, and the output must be the bytes
// that csv writes for Python's own stable sort of the same rows by the key
// field's first bytes: a wrong guess of the line ends gives other bytes.
TEST(QuotedFields, LineEndsComeFromWhereTheRecordsEnd) {
  if (!test::haveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
  ScratchDir dir;
  const char* script = R"py(
import csv, io, random, subprocess, sys
random.seed(int(sys.argv[1]))
kestrel = sys.argv[2]

def rows(n, breaks):
    out = []
    for i in range(n):
        note = "".join(random.choice('ab ,"' + breaks) for _ in range(random.randint(0, 10)))
        out.append([str(random.randint(0, 999)), note])
    return out

def text(rows, ending, header):
    f = io.StringIO(newline="")
    w = csv.writer(f, lineterminator=ending)
    if header and rows is not None:
        w.writerow(["id", "note"])
    w.writerows(rows or [])
    return f.getvalue().encode()

far = rows(3000, "")  # more than 64 KiB before the row with a CR LF
far.append(["5", "win\r\nline"])
cases = [
    # name, files [(rows or None for an empty file, ending)], format, header, sources
    ("CR LF in quotes, LF file, CSV", [(rows(300, "\r\n"), "\n")], "CSV", False, None),
    ("CR LF in quotes, LF file, CSV/H", [(rows(300, "\r\n"), "\n")], "CSV/H", True, None),
    ("CR LF in quotes, LF file, COMMA/H/Q", [(rows(300, "\r\n"), "\n")], "COMMA/H/Q", True, None),
    ("CR LF in quotes past 64 KiB", [(far, "\n")], "CSV/H", True, None),
    ("LF in quotes, CR LF file", [(rows(300, "\n"), "\r\n")], "CSV", False, None),
    ("the first record end is CR LF after LF-only quoted content",
     [([["7", "a\nb"]] + rows(50, "\n"), "\r\n")], "CSV", False, None),
    ("an empty first input, + list, CSV/H", [(None, "\n"), (rows(200, "\r\n"), "\n")], "CSV/H",
     True, None),
    ("an empty first input, + list, CSV", [(None, "\n"), (rows(200, ""), "\n")], "CSV", False, None),
    ("an empty first match of a wildcard", [(None, "\n"), (rows(200, ""), "\n")], "CSV", False,
     "in*.csv"),
    ("a first input without any LF", [([["9", "x"]], ""), (rows(200, "\r\n"), "\n")], "CSV",
     False, None),
]
failed = []
for number, (name, files, fmt, header, sources) in enumerate(cases):
    names = []
    expected_rows = []
    ending = None
    for i, (file_rows, file_ending) in enumerate(files):
        path = "in%d_%d.csv" % (number, i)
        data = text(file_rows, file_ending, header)
        if file_rows is None:
            data = b""
        elif file_ending == "":
            data = text(file_rows, "\n", header)[:-1]  # its one row unended
        with open(path, "wb") as f:
            f.write(data)
        names.append(path)
        expected_rows += file_rows or []
        if ending is None and file_rows and file_ending:
            ending = file_ending
    source = "+".join(names) if sources is None else "in%d_*.csv" % number
    run = subprocess.run([kestrel, source, "out.csv", fmt, "1(3)"], capture_output=True)
    if run.returncode != 0:
        failed.append("%s: exit %d %r" % (name, run.returncode, run.stdout[-200:]))
        continue
    expected_rows.sort(key=lambda r: r[0].encode()[:3])
    want = text(expected_rows, ending, header)
    with open("out.csv", "rb") as f:
        got = f.read()
    if got != want:
        failed.append("%s: %d bytes, expected %d" % (name, len(got), len(want)))
assert not failed, "\n".join(failed)
)py";
  const RunResult r = test::runPythonCheck("python3", script, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
}  // namespace kestrel
