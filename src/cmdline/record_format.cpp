#include "cmdline/record_format.h"

#include <string>
#include <utility>

#include "base/abort.h"
#include "cmdline/parameter_text.h"

namespace kestrel {

namespace {

bool startsTerminatorSpec(char c) {
  return c == '#' || c == 'C' || c == 'L';
}

void setDefaultTerminator(RecordFormat& format) {
  format.terminator = {kCarriageReturn, kLineFeed};
  format.terminatorLength = 2;
}

// What a text of parameter 3 gives under the rules of the format: a format,
// or the code of the abort that refuses it.
using Verdict = int;  // 0, or error::kInvalidFormat or error::kRecordTooLong
constexpr Verdict kAccepted = 0;

// The whole text is decimal digits. The record length field is 16 bits wide:
// a value that fits 32 bits but not 16 is too long (41); a longer number is
// no record length at all (40).
Verdict readRecordLength(std::string_view text, RecordFormat& format) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return error::kInvalidFormat;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kLargestNumber) return error::kInvalidFormat;
  }
  if (value > UINT16_MAX) return error::kRecordTooLong;
  // A length of 0 is no length: the records are ended by the terminator.
  format.kind = value == 0 ? RecordKind::terminated : RecordKind::fixedLength;
  format.recordLength = static_cast<uint16_t>(value);
  return kAccepted;
}

Verdict readTerminatorSpec(std::string_view termText, RecordFormat& format) {
  std::array<uint8_t, 8> bytes{};
  size_t count = 0;
  if (!termText.empty() && termText[0] == '#') {
    count = (termText.size() - 1) / 2;
    if (count > bytes.size()) return error::kInvalidFormat;
    for (size_t i = 0; i < count; ++i)
      bytes[i] = hexPairValue(termText[2 * i + 1], termText[2 * i + 2]);
  } else if (!termText.empty() && (termText[0] == 'C' || termText[0] == 'L')) {
    count = termText.size() / 2;
    // The first letter of a pair decides its byte; the second is not looked
    // at, so "CR" and "LF" are the written forms but not the only ones.
    for (size_t i = 0; i < count; ++i) {
      char letter = termText[2 * i];
      if (letter != 'C' && letter != 'L') return error::kInvalidFormat;
      if (i < bytes.size()) bytes[i] = letter == 'C' ? kCarriageReturn : kLineFeed;
    }
    if (count > bytes.size()) return error::kInvalidFormat;
  } else {
    return error::kInvalidFormat;
  }
  // A text without a complete pair leaves the terminator as it was.
  if (count == 0) return kAccepted;
  format.terminator = bytes;
  format.terminatorLength = static_cast<uint8_t>(count);
  return kAccepted;
}

// Records end with CR LF, or with LF where input file 1 shows LF lines
// (detectLineEnds): the default format, COMMA, CSV and "$ddqq".
void setTerminatorFromFile(RecordFormat& format) {
  setDefaultTerminator(format);
  format.terminatorFromFile = true;
}

// "$ddqq:term": delimiter and quote as hex pairs, then a terminator text;
// "$ddqq" alone takes its line ends from the file.
Verdict readDelimiterForm(std::string_view text, RecordFormat& format) {
  constexpr size_t kPairsEnd = 5;  // "$ddqq"
  const size_t colon = text.find(':');
  const bool pairsOnly = text.size() == kPairsEnd && colon == std::string_view::npos;
  if (!pairsOnly && (colon != kPairsEnd || text.size() < kPairsEnd + 2 ||
                     !startsTerminatorSpec(text[kPairsEnd + 1]))) {
    return error::kInvalidFormat;
  }
  format.kind = RecordKind::delimited;
  format.delimiter = hexPairValue(text[1], text[2]);
  format.quote = hexPairValue(text[3], text[4]);
  if (pairsOnly) {
    setTerminatorFromFile(format);
    return kAccepted;
  }
  return readTerminatorSpec(text.substr(kPairsEnd + 1), format);
}

// The default format: terminated records, CR LF or LF as input file 1
// shows (detectLineEnds).
void setDefaultFormat(RecordFormat& format) {
  format.kind = RecordKind::terminated;
  format.recordLength = 0;
  format.recordLengthFromFile = false;
  setTerminatorFromFile(format);
}

// Classifies an upper-cased parameter 3 into `format`.
Verdict classify(const std::string& text, RecordFormat& format) {
  format.kind = RecordKind::terminated;
  format.recordLength = 0;
  format.recordLengthFromFile = false;

  // A text that begins like a keyword without being one ("COMMAS",
  // "FIXED2") is classified by its first character.
  char first = text.empty() ? '\0' : text[0];
  if (text == "FIXED") {
    format.kind = RecordKind::fixedLength;
    format.recordLengthFromFile = true;
  } else if (text == "COMMA" || text == "CSV") {
    setTerminatorFromFile(format);
    format.quote = '"';
    format.kind = RecordKind::delimited;
    format.delimiter = ',';
    // CSV is read as spreadsheets, R, pandas and python write it: the
    // quoted form. COMMA keeps the classic reading.
    format.rfcQuotes = text == "CSV";
  } else if (first >= '0' && first <= '9') {
    return readRecordLength(text, format);
  } else if (text == "DBASE") {
    format.kind = RecordKind::dBase;
  } else if (first == '$') {
    return readDelimiterForm(text, format);
  } else if (startsTerminatorSpec(first)) {
    return readTerminatorSpec(text, format);
  } else {
    return error::kInvalidFormat;
  }
  return kAccepted;
}

// The marks a format can carry: "/H", a header row (terminated or delimited
// records), and "/Q", the quoted form (delimited records).
struct FormatMarks {
  bool header = false;
  bool quotes = false;
};

constexpr std::string_view kHeaderMark = "/H";
constexpr std::string_view kQuotesMark = "/Q";

// `body` with `marks` into `format`, where the rules accept `body` ("" is
// the default format) and its kind takes every mark; else `format` is left
// as it was.
bool classifyWithMarks(std::string_view body, FormatMarks marks, RecordFormat& format) {
  RecordFormat marked = format;
  if (body.empty()) {
    setDefaultFormat(marked);
  } else if (classify(std::string(body), marked) != kAccepted) {
    return false;
  }
  if (marks.header && recordAccess(marked.kind) != RecordAccess::scanned) return false;
  if (marks.quotes && marked.kind != RecordKind::delimited) return false;
  marked.hasHeader = marks.header;
  marked.rfcQuotes = marked.rfcQuotes || marks.quotes;  // CSV/Q is CSV
  format = marked;
  return true;
}

// Takes one mark not yet taken off the front of `body`, or off its end.
bool takeMark(std::string_view& body, FormatMarks& marks, bool atFront) {
  const std::pair<std::string_view, bool*> kinds[] = {{kHeaderMark, &marks.header},
                                                      {kQuotesMark, &marks.quotes}};
  for (auto [mark, taken] : kinds) {
    if (*taken || !(atFront ? body.starts_with(mark) : body.ends_with(mark))) continue;
    *taken = true;
    if (atFront) {
      body.remove_prefix(mark.size());
    } else {
      body.remove_suffix(mark.size());
    }
    return true;
  }
  return false;
}

// The marked forms of a text the rules refuse: "/H", "/Q" or both, in
// either order, before the format or after it, each mark once; "/H" alone is
// the default format. The marks in front come off first (a text beginning
// with '/' is no format of its own, so a hexadecimal terminator, which reads
// any two characters as a byte, takes its marks there); then the marks after
// the format are taken off the end one at a time, and the first form the
// rules accept is the text's meaning. False for any other text.
bool classifyMarkedForm(const std::string& text, RecordFormat& format) {
  std::string_view body = text;
  FormatMarks marks;
  while (takeMark(body, marks, true)) {
  }
  do {
    if ((marks.header || marks.quotes) && classifyWithMarks(body, marks, format)) return true;
  } while (takeMark(body, marks, false));
  return false;
}

}  // namespace

bool usesEndOfFileMark(const RecordFormat& format) {
  return recordAccess(format.kind) == RecordAccess::numbered || format.terminatorLength == 0 ||
         format.terminator[format.terminatorLength - 1] != kEndOfFileMark;
}

uint8_t hexPairValue(char first, char second) {
  auto digit = [](char c) {
    int code = static_cast<unsigned char>(c);
    return c >= 'A' && c <= 'Z' ? code - 55 : code - 48;
  };
  // The conversion to an unsigned type wraps, which is the modulo 256 of the
  // definition also for characters below '0'.
  return static_cast<uint8_t>(16 * digit(first) + digit(second));
}

void parseTerminatorSpec(std::string_view termText, RecordFormat& format) {
  if (readTerminatorSpec(termText, format) != kAccepted) abortRun(error::kInvalidFormat);
}

void parseFormatParameter(std::optional<std::string_view> parameter, RecordFormat& format) {
  format.terminatorFromFile = false;
  format.hasHeader = false;
  format.rfcQuotes = false;
  if (!parameter) {
    setDefaultFormat(format);
    return;
  }
  const std::string text = upperCased(*parameter);
  // Every text the rules accept keeps its meaning: only one they refuse can
  // be a marked form ("#0A/H" is the terminator 0A 01, as it always was, and
  // "#0D0A/Q" the terminator 0D 0A 0A).
  RecordFormat classified = format;
  const Verdict verdict = classify(text, classified);
  if (verdict == kAccepted) {
    format = classified;
    return;
  }
  if (classifyMarkedForm(text, format)) return;
  abortRun(verdict);
}

}  // namespace kestrel
