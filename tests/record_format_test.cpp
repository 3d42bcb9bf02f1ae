/*
 * Checks how the text of a format parameter becomes a RecordFormat. Tables pair accepted texts
 * with the fields they must give, and refused texts with the exit code that ends the run. The
 * cases go through parsed(), which fills in a copy of a starting format, so a test can also show
 * what survives from an earlier format and what is reset. The last test pins down the arithmetic
 * for hexadecimal pairs, on which several odd rows of the format table rest.
 */
#include "cmdline/record_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abort_test_support.h"
#include "test_support.h"

namespace kestrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Only the first terminatorLength bytes belong to the terminator. Whatever else the storage holds
// is left out, so "CR" compares as {13} alone.
Bytes terminatorOf(const RecordFormat& format) {
  return Bytes(format.terminator.begin(), format.terminator.begin() + format.terminatorLength);
}

// The format is taken by value: the parser changes the copy, and a caller can use the same start
// again or chain calls. An absent parameter (nullopt) is not the same as an empty one: the first
// is accepted, while "" ends the run with code 40.
RecordFormat parsed(std::optional<std::string_view> parameter, RecordFormat format = {}) {
  parseFormatParameter(parameter, format);
  return format;
}

// Rows are filled by position and leave out trailing fields that keep their defaults. A new field
// therefore belongs at the end, with a default, or the existing rows change meaning.
struct FormatCase {
  const char* parameter;
  RecordKind kind;
  uint16_t recordLength;
  Bytes terminator;
  // These are checked for every kind of record, not just delimited ones: a "CRLF" row also expects
  // the comma and the double quote that a fresh format starts with.
  uint8_t delimiter = ',';
  uint8_t quote = '"';
  bool recordLengthFromFile = false;
  bool hasHeader = false;
  bool rfcQuotes = false;
};

constexpr RecordKind kTerminated = RecordKind::terminated;
constexpr RecordKind kDelimited = RecordKind::delimited;
constexpr RecordKind kFixed = RecordKind::fixedLength;
constexpr RecordKind kDBase = RecordKind::dBase;

// A pair counts as first * 16 + second, cut to one byte, with digits as 0 to 9 and letters from A
// as 10. So "$3B27" gives 59 (';') and 39 (the single quote). After "#" the marks are read as
// pairs too: '/' lies one below '0' and counts -1, so "/H" is -16 + 17 = 1 and "/Q" is -16 + 26 =
// 10. This is why a format with a hexadecimal terminator takes its marks in front. A lone last
// digit is dropped, and a terminator without one whole pair falls back to CR LF.
const FormatCase kFormats[] = {
    {"crlf", kTerminated, 0, {13, 10}},
    {"CRLF", kTerminated, 0, {13, 10}},
    {"CrLf", kTerminated, 0, {13, 10}},
    {"LF", kTerminated, 0, {10}},
    {"CR", kTerminated, 0, {13}},
    {"LFCR", kTerminated, 0, {10, 13}},
    {"CRLFCRLF", kTerminated, 0, {13, 10, 13, 10}},
    {"CRLFCRLFCRLFCRLF", kTerminated, 0, {13, 10, 13, 10, 13, 10, 13, 10}},
    {"C", kTerminated, 0, {13, 10}},
    {"L", kTerminated, 0, {13, 10}},
    {"CX", kTerminated, 0, {13}},  // the second letter of a pair is not looked at
    {"#0D0A", kTerminated, 0, {13, 10}},
    {"#0d0a", kTerminated, 0, {13, 10}},
    {"#1E", kTerminated, 0, {30}},
    {"#0D0A0", kTerminated, 0, {13, 10}},
    {"#", kTerminated, 0, {13, 10}},
    {"#0", kTerminated, 0, {13, 10}},
    {"#0102030405060708", kTerminated, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"#00", kTerminated, 0, {0}},
    {"COMMA", kDelimited, 0, {13, 10}},
    {"comma", kDelimited, 0, {13, 10}},
    // CSV is the quoted form of COMMA.
    {"CSV", kDelimited, 0, {13, 10}, ',', '"', false, false, true},
    {"csv", kDelimited, 0, {13, 10}, ',', '"', false, false, true},
    {"CSV/Q", kDelimited, 0, {13, 10}, ',', '"', false, false, true},
    {"$2C22", kDelimited, 0, {13, 10}},
    {"$0927", kDelimited, 0, {13, 10}, 9, '\''},
    {"$2C22:CRLF", kDelimited, 0, {13, 10}},
    {"$2c22:crlf", kDelimited, 0, {13, 10}},
    {"$0922:CRLF", kDelimited, 0, {13, 10}, 9, 34},
    {"$3B27:LF", kDelimited, 0, {10}, ';', '\''},
    {"$7C00:#1E", kDelimited, 0, {30}, '|', 0},
    {"$2C22:C", kDelimited, 0, {13, 10}},
    {"$2C22:#", kDelimited, 0, {13, 10}},
    {"80", kFixed, 80, {13, 10}},
    {"080", kFixed, 80, {13, 10}},
    {"0", kTerminated, 0, {13, 10}},
    {"65535", kFixed, 65535, {13, 10}},
    {"dBASE", kDBase, 0, {13, 10}},
    {"dbase", kDBase, 0, {13, 10}},
    // The length is that of input file 1's first line (fixed_records).
    {"fixed", kFixed, 0, {13, 10}, ',', '"', true},
    // Header forms: "/H" after a format the rules then refuse, or before
    // any; "/H" alone is the default format.
    {"COMMA/H", kDelimited, 0, {13, 10}, ',', '"', false, true},
    {"comma/h", kDelimited, 0, {13, 10}, ',', '"', false, true},
    {"CSV/H", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    {"/HCSV", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    {"CSV/Q/H", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    {"$3B22/H", kDelimited, 0, {13, 10}, ';', '"', false, true},
    {"/H$3B22", kDelimited, 0, {13, 10}, ';', '"', false, true},
    {"LF/H", kTerminated, 0, {10}, ',', '"', false, true},
    {"CRLF/H", kTerminated, 0, {13, 10}, ',', '"', false, true},
    {"$2C22:LF/H", kDelimited, 0, {10}, ',', '"', false, true},
    {"$0922:CRLF/H", kDelimited, 0, {13, 10}, 9, '"', false, true},
    {"0/H", kTerminated, 0, {13, 10}, ',', '"', false, true},
    {"/H", kTerminated, 0, {13, 10}, ',', '"', false, true},
    {"/h", kTerminated, 0, {13, 10}, ',', '"', false, true},
    {"/HCOMMA", kDelimited, 0, {13, 10}, ',', '"', false, true},
    {"/H#0A", kTerminated, 0, {10}, ',', '"', false, true},
    {"/H$2C22:#0A", kDelimited, 0, {10}, ',', '"', false, true},
    // The quoted form: "/Q" after a delimited format, with "/H" in either
    // order, or the marks in front, where a hexadecimal terminator takes them.
    {"COMMA/Q", kDelimited, 0, {13, 10}, ',', '"', false, false, true},
    {"comma/q", kDelimited, 0, {13, 10}, ',', '"', false, false, true},
    {"COMMA/H/Q", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    {"COMMA/Q/H", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    {"/HCOMMA/Q", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    {"$2C22:LF/Q", kDelimited, 0, {10}, ',', '"', false, false, true},
    {"$0922:CRLF/Q", kDelimited, 0, {13, 10}, 9, '"', false, false, true},
    {"$3B27:LF/Q/H", kDelimited, 0, {10}, ';', '\'', false, true, true},
    {"/QCOMMA", kDelimited, 0, {13, 10}, ',', '"', false, false, true},
    {"/Q$2C22:#0A", kDelimited, 0, {10}, ',', '"', false, false, true},
    {"/Q/H$2C22:#0A", kDelimited, 0, {10}, ',', '"', false, true, true},
    {"/H/Q$2C22:#0A", kDelimited, 0, {10}, ',', '"', false, true, true},
    {"/QCOMMA/H", kDelimited, 0, {13, 10}, ',', '"', false, true, true},
    // Texts the rules accept keep their meaning: "/H" and "/Q" are part of them.
    {"#0A/H", kTerminated, 0, {10, 1}},
    {"$2C22:#0A/H", kDelimited, 0, {10, 1}},
    {"#0D0A/Q", kTerminated, 0, {13, 10, 10}},
    {"$2C22:#0A/Q", kDelimited, 0, {10, 10}},
    {"#0A/Q/H", kTerminated, 0, {10, 10, 1}},
    {"/H#0A/Q", kTerminated, 0, {10, 10}, ',', '"', false, true},
    {"CRL/H", kTerminated, 0, {13, 10}},  // pairs CR and L/, the final H ignored
};

TEST(RecordFormat, ParametersGiveTheirFields) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.parameter);
    RecordFormat format = parsed(c.parameter);
    EXPECT_EQ(format.kind, c.kind);
    EXPECT_EQ(format.recordLength, c.recordLength);
    EXPECT_EQ(terminatorOf(format), c.terminator);
    EXPECT_EQ(format.delimiter, c.delimiter);
    EXPECT_EQ(format.quote, c.quote);
    EXPECT_EQ(format.recordLengthFromFile, c.recordLengthFromFile);
    EXPECT_EQ(format.hasHeader, c.hasHeader);
    EXPECT_EQ(format.rfcQuotes, c.rfcQuotes);
    // Stays 0 even where hasHeader is set: the parameter says that there is a header row, not how
    // long it is.
    EXPECT_EQ(format.headerLength, 0);
    // The marks of an earlier format do not carry over.
    RecordFormat marked;
    marked.hasHeader = marked.rfcQuotes = true;
    // The rows that expect false matter here: a parser that only ever set the marks would pass
    // from a fresh format but fail from this one.
    EXPECT_EQ(parsed(c.parameter, marked).rfcQuotes, c.rfcQuotes);
    EXPECT_EQ(parsed(c.parameter, marked).hasHeader, c.hasHeader);
  }
}

// The default format, COMMA, CSV and "$ddqq" leave their line ends to input
// file 1 (detectLineEnds); any terminator given keeps its bytes.
TEST(RecordFormat, LineEndsFromTheFileUnlessATerminatorIsGiven) {
  struct Case {
    std::optional<std::string_view> parameter;
    bool fromFile;
  };
  // The bytes alone do not tell the two groups apart. "$2C22" and "$2C22:#" both give CR LF, but
  // the colon counts as giving a terminator, so only the first looks at the file. "0" likewise has
  // the kind and bytes of the default format, yet keeps its CR LF.
  const Case cases[] = {
      {std::nullopt, true}, {"/H", true},
      {"COMMA", true},      {"CSV", true},
      {"COMMA/H", true},    {"/HCSV", true},
      {"$2C22", true},      {"$2C22/H", true},
      {"CRLF", false},      {"LF", false},
      {"0", false},         {"$2C22:CRLF", false},
      {"$2C22:#", false},   {"$2C22:CRLF/H", false},
      {"#0A", false},       {"FIXED", false},
      {"DBASE", false},     {"80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parameter.value_or("(absent)")));
    RecordFormat start;
    // Starting from the opposite of the expected value makes every row fail if the parser leaves
    // the flag untouched.
    start.terminatorFromFile = !c.fromFile;  // never kept from an earlier format
    EXPECT_EQ(parsed(c.parameter, start).terminatorFromFile, c.fromFile);
  }
}

// A final 26 is the end-of-file mark unless the terminator ends in 26 and
// so owns it; fixed-length records do not look at the terminator.
TEST(RecordFormat, EndOfFileMarkUnlessTheTerminatorEndsIn26) {
  struct Case {
    const char* parameter;
    bool usesMark;
  };
  // 1A is 26. Only the last byte decides: "#0D1A" ends in it and gives up the mark, while "#1A0D"
  // ends in 13 and keeps it.
  const Case cases[] = {
      {"CRLF", true},       {"#1A", false},       {"#0D1A", false}, {"#1A0D", true},
      {"$2C22:#1A", false}, {"$2C22:CRLF", true}, {"80", true},     {"DBASE", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usesEndOfFileMark(parsed(c.parameter)), c.usesMark) << c.parameter;
  }
  // Starts from a terminator of 26, so that the answer must come from the fixed-length kind,
  // whatever bytes the earlier format left behind.
  RecordFormat fixedAfter26 = parsed("80", parsed("#1A"));
  EXPECT_TRUE(usesEndOfFileMark(fixedAfter26));
}

struct RefusedCase {
  const char* parameter;
  int code;
};

// Several rows sit just past a limit that kFormats shows to be accepted: eight terminator bytes
// pass and nine do not, 65535 is a length and 65536 is too long. Code 41 holds up to 2147483647,
// the largest signed 32-bit value; beyond that the digits no longer count as a number and the code
// is 40.
const RefusedCase kRefused[] = {
    {"", 40},
    {"CRXF", 40},
    {"COMMAS", 40},
    {"FIXED2", 40},
    {"D", 40},
    {"X", 40},
    {"CRLFCRLFCRLFCRLFCR", 40},   // nine terminator bytes
    {"#010203040506070809", 40},  // nine terminator bytes
    {"$2C22CRLF", 40},
    {"$2C2:CRLF", 40},
    {"$2C22:", 40},
    {"$2C2", 40},
    {"$2C22X", 40},
    {"$2:22", 40},
    {"CSVS", 40},
    {"$2C22:XY", 40},
    {"$2C:22:CRLF", 40},
    {"$", 40},
    {"80X", 40},
    {"8 0", 40},
    {"-1", 40},
    {"65536", 41},
    {"2147483647", 41},
    {"2147483648", 40},
    {"99999999999999999999999", 40},
    // No header row for fixed-length records or a dBASE table.
    {"FIXED/H", 40},
    {"DBASE/H", 40},
    {"80/H", 40},
    {"/HFIXED", 40},
    {"/H80", 40},
    {"/HDBASE", 40},
    {"/H/H", 40},
    {"COMMAS/H", 40},
    {"/HX", 40},
    // The quoted form only for delimited records, each mark once.
    {"/Q", 40},
    {"/H/Q", 40},
    {"LF/Q", 40},
    {"CRLF/H/Q", 40},
    {"FIXED/Q", 40},
    {"80/Q", 40},
    {"DBASE/Q", 40},
    {"/Q#0A", 40},
    {"/QCOMMA/Q", 40},
    {"/Q/QCOMMA", 40},
    {"/Q/HCOMMA/H", 40},
    {"COMMA/Q/Q", 40},
    {"COMMA/H/H", 40},
    {"COMMA/Q/H/Q", 40},
    {"/HCOMMA/H/Q", 40},
};

// A refused text ends the process instead of returning an error, so each row is judged by exit
// code and message. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(RecordFormatDeathTest, UnusableParametersAbort) {
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.parameter);
    // The message is a pattern, hence the escaped full stops. Any code other than 40 selects the
    // length message, so a row with a third code needs a branch of its own.
    const char* message =
        c.code == 40 ? "Invalid file format parameter\\." : "Record length is too long\\.";
    EXPECT_RUN_ENDS(parsed(c.parameter), c.code, message);
  }
}

// Kind, record length and terminator return to their defaults, while delimiter and quote stay as
// they were. Each field set here differs from its default, so both a missing reset and an unwanted
// one show up.
TEST(RecordFormat, AbsentParameterResetsTheLayoutOnly) {
  RecordFormat start;
  start.kind = RecordKind::fixedLength;
  start.recordLength = 7;
  start.terminator = {30};
  start.terminatorLength = 1;
  start.delimiter = ';';
  start.quote = '\'';
  RecordFormat format = parsed(std::nullopt, start);
  EXPECT_EQ(format.recordLength, 0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(terminatorOf(format), (Bytes{13, 10}));
  EXPECT_TRUE(format.terminatorFromFile);  // CR LF unless input file 1 shows LF lines
  // Starts from a format whose flag has just been seen to be true, so a terminator given later
  // must clear it.
  EXPECT_FALSE(parsed("CRLF", format).terminatorFromFile);
  EXPECT_EQ(format.kind, RecordKind::terminated);
  EXPECT_EQ(format.delimiter, ';');
  EXPECT_EQ(format.quote, '\'');
}

// No character is refused: each counts by its distance from '0' or, for letters, from 'A' plus 10,
// and the sum is cut to its low eight bits. For "ZZ" that is 595 - 512 = 83. The byte FF gives 240
// whether char is signed or not: (-1 - 48) * 16 = -784 and (255 - 48) * 16 = 3312 both leave 240
// modulo 256.
TEST(RecordFormat, HexPairsCountEveryCharacter) {
  struct Pair {
    char first, second;
    int value;
  } pairs[] = {
      {'0', 'D', 13},      {'2', 'C', 44}, {'F', 'F', 255},
      {'0', '0', 0},       {'G', '0', 0},   // 'G' counts 16: 256 wraps to 0
      {'0', 'G', 16},      {'Z', 'Z', 83},  // 35 * 16 + 35 = 595
      {' ', ' ', 240},                      // -16 * 16 - 16 wraps to 240
      {'\xff', '0', 0xf0},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(hexPairValue(p.first, p.second), p.value) << p.first << p.second;
  }
}

}  // namespace
}  // namespace kestrel
