// Fixed-length records, numeric fields and dBASE tables, sorted as a user
// runs Kestrel, checked against independent oracles; and the end-of-file
// rules of every format.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrel::test {
namespace {

void expectNoTemporaryFiles(const ScratchDir& dir) {
  for (const auto& name : dir.list()) {
    EXPECT_NE(name.rfind("$SortKey.", 0), 0u) << "left behind: " << name;
    EXPECT_EQ(name.find(".kestrel-"), std::string::npos) << "left behind: " << name;
  }
}

// 100-byte records with a 10-byte printable key at the front and CR LF at the
// end: the layout of the classic sort benchmarks.
TEST(FixedLengthEndToEnd, HundredByteRecordsMatchAStableSortByTheKey) {
  std::mt19937 random(testSeed());
  SCOPED_TRACE("seed " + std::to_string(testSeed()));
  std::uniform_int_distribution<int> printableByte(32, 126);
  // More records than the key buffers hold, so that run files are written.
  std::vector<std::string> records(80000);
  for (auto& r : records) {
    // A small key alphabet makes equal keys common, so stability shows.
    for (int i = 0; i < 10; ++i) r += static_cast<char>('A' + printableByte(random) % 4);
    for (int i = 10; i < 98; ++i) r += static_cast<char>(printableByte(random));
    r += "\r\n";
  }
  std::string input;
  for (const auto& r : records) input += r;
  ScratchDir dir;
  writeFile(dir.file("in.dat"), input);

  std::vector<std::string> expected = records;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.compare(0, 10, b, 0, 10) < 0; });
  std::string expectedText;
  for (const auto& r : expected) expectedText += r;

  for (const char* format : {"100", "FIXED"}) {
    RunResult r = runKestrel({"in.dat", "out.dat", format, "1(10)"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir.file("out.dat")) == expectedText) << format;
    expectNoTemporaryFiles(dir);
  }
}

TEST(NumericEndToEnd, AmountsSortByValueThenName) {
  ScratchDir dir;
  writeFile(dir.file("in.csv"),
            "1,\"b\",10\r\n2,\"a\",-3.5\r\n3,\"c\",\r\n4,\"a\",9.9\r\n5,\"d\",+7\r\n"
            "6,\"b\",-100\r\n7,\"a\",10.0\r\n8,\"z\",0.05\r\n9\r\n");
  RunResult r = runKestrel({"in.csv", "out.csv", "COMMA", "3(0)/D+2(1)"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(dir.file("out.csv")),
            "9\r\n3,\"c\",\r\n6,\"b\",-100\r\n2,\"a\",-3.5\r\n8,\"z\",0.05\r\n4,\"a\",9.9\r\n"
            "5,\"d\",+7\r\n7,\"a\",10.0\r\n1,\"b\",10\r\n");
}

// Numbers as R, pandas and python write them, exponent forms among plain
// decimals, sort by value: Python's float() order, stable for equal
// values, by the amount alone and after a byte of the name.
TEST(NumericEndToEnd, ExponentFormsSortByValueAmongPlainNumbers) {
  if (!haveCommand("python3")) GTEST_SKIP() << "python3 is not installed";
  ScratchDir dir;
  const char* script = R"py(
import csv, random, subprocess, sys
random.seed(int(sys.argv[1]))
fixed = ["19999", "20000", "29999", "30000", "1e-05", "2E+03", "1e-300", "1.8e308",
         "-1.8e308", "2000", "0.00001", "-2.5E+3", "6.02e23", "1.5e+20", "100", "-7e-3"]

def number():
    digits = str(random.randint(1, 10 ** random.randint(1, 10) - 1))
    sign = random.choice(["", "", "-"])
    power = random.randint(-40, 40)
    form = random.randint(0, 2)
    if form == 0:
        return sign + digits + "e" + ("%+d" % power if random.random() < 0.5 else str(power))
    if form == 1:
        return sign + digits[0] + "." + digits[1:] + "E" + "%+03d" % power
    value = int(digits)
    return sign + (str(value) if random.random() < 0.5 else "%.4f" % (value / 10 ** 4))

rows = [[str(i), random.choice("ab"), a] for i, a in enumerate(fixed + [number() for _ in range(3000)])]
with open("in.csv", "w", newline="") as f:
    csv.writer(f, lineterminator="\n").writerows(rows)
for key, order in (("3(0)", lambda r: float(r[2])), ("2(1)+3(0)", lambda r: (r[1], float(r[2])))):
    run = subprocess.run([sys.argv[2], "in.csv", "out.csv", "CSV", key], capture_output=True)
    assert run.returncode == 0, run.stdout
    with open("out.csv", newline="") as f:
        got = [r[0] for r in csv.reader(f)]
    want = [r[0] for r in sorted(rows, key=order)]
    bad = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
    assert got == want, "%s: row %s is %s, expected %s" % (
        key, bad, rows[int(got[bad])][2], rows[int(want[bad])][2])
)py";
  const RunResult r = runPythonCheck("python3", script, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// COMMA, CSV and "$ddqq" without a terminator take their line ends from
// input file 1 as the default format does: LF where its first 65,535 bytes
// hold an LF and no CR LF, else CR LF; a terminator given keeps its bytes.
TEST(DelimitedLineEndsEndToEnd, LfWhereInputFileOneShowsLfLines) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;  // in1, in2, ...
    const char* format;
    const char* key;
    std::string output;
  };
  // More bytes than one record may hold, in short LF lines.
  std::string longInput, longOutput;
  for (int i = 5999; i >= 0; --i) longInput += std::to_string(10000 + i) + ",\"x y\",z\n";
  for (int i = 0; i < 6000; ++i) longOutput += std::to_string(10000 + i) + ",\"x y\",z\n";
  const Case cases[] = {
      {"COMMA, LF lines", {"b,2\nc,3\na,1\n"}, "COMMA", "1(5)", "a,1\nb,2\nc,3\n"},
      {"CSV, LF lines", {"b,2\nc,3\na,1\n"}, "csv", "1(5)", "a,1\nb,2\nc,3\n"},
      {"$ddqq, LF lines", {"x;'b'\ny;'a;1'\n"}, "$3B27", "2(5)", "y;'a;1'\nx;'b'\n"},
      {"COMMA/H, LF lines", {"id,n\nb,2\na,1\n"}, "COMMA/H", "1", "id,n\na,1\nb,2\n"},
      {"CSV/H, LF lines", {"id,n\nb,2\na,1\n"}, "/HCSV", "1", "id,n\na,1\nb,2\n"},
      {"$ddqq/H, LF lines", {"id;n\nb;2\na;1\n"}, "$3B22/H", "2(0)", "id;n\na;1\nb;2\n"},
      {"COMMA, CR LF lines", {"b,2\r\na,1\r\n"}, "COMMA", "1", "a,1\r\nb,2\r\n"},
      {"CSV, CR LF lines", {"b,2\r\na,1\r\n"}, "CSV", "1", "a,1\r\nb,2\r\n"},
      {"$ddqq, CR LF lines", {"b\t2\r\na\t1\r\n"}, "$0922", "2(0)", "a\t1\r\nb\t2\r\n"},
      {"COMMA/H, CR LF lines", {"id\r\nb\r\na\r\n"}, "CSV/H", "1", "id\r\na\r\nb\r\n"},
      // One CR LF keeps CR LF: the bare LFs are data.
      {"both, CR LF wins", {"c,3\nb,2\r\na,1\n"}, "COMMA", "1", "a,1\n\r\nc,3\nb,2\r\n"},
      // Input file 1 decides: a later file's CR stays in its last field,
      // where it orders "3\r" after "3".
      {"an LF file, then a CR LF file",
       {"b,3\na,3\n", "c,3\r\n"},
       "COMMA",
       "2(2)/D",
       "c,3\r\nb,3\na,3\n"},
      {"the last record unended", {"b,2\na,1"}, "COMMA", "1", "a,1\nb,2\n"},
      {"the header alone, unended", {"id,n"}, "COMMA/H", "1", "id,n\r\n"},
      {"the header alone, LF", {"id,n\n"}, "COMMA/H", "1", "id,n\n"},
      {"more than one record may hold", {longInput}, "CSV", "1(5)", longOutput},
      // A terminator given is the terminator: LF data is one record.
      {"$2C22:CRLF on LF lines", {"b,2\na,1\n"}, "$2C22:CRLF", "1", "b,2\na,1\n\r\n"},
      {"$2C22:LF on CR LF lines", {"b,2\r\na,1\r\n"}, "$2C22:LF", "2(2)", "a,1\r\nb,2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string sources;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const std::string name = "in" + std::to_string(i + 1);
      writeFile(dir.file(name), c.inputs[i]);
      sources += (i ? "+" : "") + name;
    }
    RunResult r = runKestrel({sources, "out", c.format, c.key}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(readFile(dir.file("out")) == c.output) << readFile(dir.file("out")).substr(0, 200);
  }
}

bool haveDbaseTools() {
  return runShell("/usr/bin/python3 -c 'import dbf, dbfread'", "/").exitCode == 0;
}

std::string tool() {
  return std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/dbase_tool.py";
}

// A table written by a real dBASE library, sorted by Kestrel, read back by a
// real reader.
TEST(DbaseEndToEnd, SortedTableIsStillAValidTableInKeyOrder) {
  if (!haveDbaseTools()) GTEST_SKIP() << "python3-dbf and python3-dbfread are not installed";
  ScratchDir dir;
  std::string seed = std::to_string(testSeed());
  ASSERT_EQ(
      runShell("/usr/bin/python3 " + tool() + " make t.dbf " + seed + " 5000", dir.path()).exitCode,
      0);
  std::string table = readFile(dir.file("t.dbf"));
  RunResult dumpIn = runShell("/usr/bin/python3 " + tool() + " dump t.dbf", dir.path());
  ASSERT_EQ(dumpIn.exitCode, 0) << dumpIn.err;

  // Key: the name (field 1) descending, then the date (field 3).
  RunResult r = runKestrel({"t.dbf", "s.dbf", "DBASE", "1/D+3"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string sorted = readFile(dir.file("s.dbf"));
  ASSERT_EQ(sorted.size(), table.size());
  uint16_t headerLength = static_cast<uint8_t>(table[8]) | static_cast<uint8_t>(table[9]) << 8;
  EXPECT_EQ(sorted.substr(0, headerLength), table.substr(0, headerLength));
  EXPECT_EQ(sorted.back(), '\x1a');

  RunResult dumpOut = runShell("/usr/bin/python3 " + tool() + " dump s.dbf", dir.path());
  ASSERT_EQ(dumpOut.exitCode, 0) << dumpOut.err;
  // The oracle: the reader's records, stably sorted by the same key. Names
  // are blank-padded to 12 in the table, which the reader strips; padding
  // again restores the byte order. Dates compare as text (YYYY-MM-DD).
  auto lines = [](const std::string& text) {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1) {
      v.push_back(text.substr(start, i - start));
    }
    return v;
  };
  auto field = [](const std::string& line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = line.find('|', start) + 1;
    return line.substr(start, line.find('|', start) - start);
  };
  std::vector<std::string> expected = lines(dumpIn.out);
  std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
    std::string na = field(a, 0), nb = field(b, 0);
    na.resize(12, ' ');
    nb.resize(12, ' ');
    if (na != nb) return na > nb;
    return field(a, 2) < field(b, 2);
  });
  EXPECT_EQ(lines(dumpOut.out), expected);
  expectNoTemporaryFiles(dir);
}

// Tables written byte by byte with Python's struct, sorted by Kestrel, read
// back by dbfread and compared with Python's own stable sort by the stored
// bytes of the key fields: a float (F) field, which is text like an N field,
// as the key and before it; and a memo field of 4 bytes, as FoxPro writes
// them, before the key field, which its descriptor places.
TEST(DbaseEndToEnd, FloatAndFourByteMemoFieldsPlaceAndSortTheirKeys) {
  if (runShell("/usr/bin/python3 -c 'import dbfread'", "/").exitCode != 0) {
    GTEST_SKIP() << "python3-dbfread is not installed";
  }
  ScratchDir dir;
  const char* script = R"py(
import dbfread, random, struct, subprocess, sys
random.seed(int(sys.argv[1]))
kestrel = sys.argv[2]

def write_table(path, version, fields, rows):
    header_length = 32 + 32 * len(fields) + 1
    record_length = 1 + sum(width for _, _, width, _ in fields)
    out = struct.pack('<B3BIHH20x', version, 126, 12, 21, len(rows), header_length, record_length)
    for name, kind, width, decimals in fields:
        out += struct.pack('<11sc4xBB14x', name.encode(), kind.encode(), width, decimals)
    out += b'\r' + b''.join(b' ' + b''.join(row) for row in rows) + b'\x1a'
    with open(path, 'wb') as f:
        f.write(out)
    return out[:header_length]

def text(width):
    word = ''.join(random.choice('abcAB ') for _ in range(random.randint(1, width)))
    return word.ljust(width).encode()

# Few distinct values, so that equal keys are common and stability shows.
values = [random.uniform(-99999, 99999) for _ in range(40)] + [0.0, 1.5, -1.5]
float_rows = [[text(10), b'%20.5f' % random.choice(values), text(6)] for _ in range(3000)]
memo_rows = [[text(6), struct.pack('<I', random.randint(0, 1 << 20)), text(5)]
             for _ in range(3000)]
cases = [
    ('F', 0x03, [('NAME', 'C', 10, 0), ('VALUE', 'F', 20, 5), ('CODE', 'C', 6, 0)],
     float_rows, '2', lambda r: r[1]),
    ('F', 0x03, [('NAME', 'C', 10, 0), ('VALUE', 'F', 20, 5), ('CODE', 'C', 6, 0)],
     float_rows, '3/D+2', lambda r: (bytes(255 - b for b in r[2]), r[1])),
    ('F', 0x03, [('NAME', 'C', 10, 0), ('VALUE', 'F', 20, 5), ('CODE', 'C', 6, 0)],
     float_rows, '2/R+1', lambda r: (r[1][::-1], r[0])),
    ('M', 0x83, [('NAME', 'C', 6, 0), ('NOTE', 'M', 4, 0), ('CODE', 'C', 5, 0)],
     memo_rows, '3+1', lambda r: (r[2], r[0])),
]
for kind, version, fields, rows, key, order in cases:
    header = write_table('in.dbf', version, fields, rows)
    run = subprocess.run([kestrel, 'in.dbf', 'out.dbf', 'DBASE', key], capture_output=True)
    assert run.returncode == 0, (key, run.stdout)
    with open('out.dbf', 'rb') as f:
        assert f.read(len(header)) == header, (key, 'the header changed')
    got = [list(r.values()) for r in dbfread.DBF('out.dbf', ignore_missing_memofile=True)]
    expected = sorted(rows, key=order)
    want = [[n.decode().rstrip(' '), float(v) if kind == 'F' else None, c.decode().rstrip(' ')]
            for n, v, c in expected]
    assert got == want, (key, 'records out of order or changed')
)py";
  const RunResult r = test::runPythonCheck("/usr/bin/python3", script, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The final byte of a file under each format's end-of-file rules: no record
// is lost or gained, an end-of-file mark of input file 1 is carried over, and
// sorting the output again gives it back byte for byte.
TEST(EndOfFileEndToEnd, RecordsAndMarksSurviveASortAndASecondSort) {
  struct Case {
    const char* name;
    const char* format;
    std::string input;
    std::string output;
  };
  const std::string z = "\x1a";
  const std::string a = std::string(10, 'a');
  const std::string b = std::string(10, 'b');
  auto padded = [](const std::string& bytes) {
    return bytes + std::string(10 - bytes.size(), '\0');
  };
  const Case cases[] = {
      // Fixed-length records: a final 26 is the mark only where it would be
      // a record's first and only byte; any other final byte is a record.
      {"length 1", "1", "cba", "abc"},
      {"length 1, final mark", "1", "cba" + z, "abc" + z},
      {"length 1, a 26 before the end", "1", "b" + z + "a", z + "ab"},
      {"length 2, a single byte after the last record", "2", "ddccbbaaZ",
       std::string("Z\0aabbccdd", 10)},
      {"length 2, final mark", "2", "ddccbbaa" + z, "aabbccdd" + z},
      {"length 2, whole records only", "2", "ddccbbaa", "aabbccdd"},
      {"length 2, a 26 ending a whole record", "2", "b" + z + "a" + z, "a" + z + "b" + z},
      {"length 10, a single byte after the last record", "10", b + a + "Q", padded("Q") + a + b},
      {"length 10, final mark", "10", b + a + z, a + b + z},
      {"length 10, partial record", "10", b + a + "xyz", a + b + padded("xyz")},
      {"length 10, partial record ended by a mark", "10", b + a + "xy" + z,
       a + b + padded("xy") + z},
      // Terminated records.
      {"CR LF, final mark", "CRLF", "b\r\na\r\n" + z, "a\r\nb\r\n" + z},
      {"CR LF, mark after an unended record", "CRLF", "b\r\na" + z, "a\r\nb\r\n" + z},
      {"CR LF, no mark", "CRLF", "b\r\na", "a\r\nb\r\n"},
      // A terminator that ends in 26 owns the final 26: nothing to carry.
      {"terminator 26, ending the file", "#1A", "b" + z + "a" + z, "a" + z + "b" + z},
      {"terminator 26, last record unended", "#1A", "b" + z + "a", "a" + z + "b" + z},
      {"terminator CR 26, ending the file", "#0D1A", "b\r" + z + "a\r" + z, "a\r" + z + "b\r" + z},
      {"terminator CR 26, a final 26 is data", "#0D1A", "b\r" + z + "a" + z,
       "a" + z + "\r" + z + "b\r" + z},
      {"delimited, terminator 26", "$2C22:#1A", "b,1" + z + "\"a\",2" + z,
       "\"a\",2" + z + "b,1" + z},
      {"delimited, terminator 26, last record unended", "$2C22:#1A", "b,1" + z + "a,2",
       "a,2" + z + "b,1" + z},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir.file("in"), c.input);
    RunResult r = runKestrel({"in", "out", c.format}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(dir.file("out")), c.output);
    r = runKestrel({"out", "again", c.format}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(readFile(dir.file("again")), c.output) << "the second sort changed the output";
  }
}

}  // namespace
}  // namespace kestrel::test
