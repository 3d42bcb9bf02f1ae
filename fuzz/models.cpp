#include "models.h"

#include <algorithm>
#include <cstring>

namespace kestrel::fuzz::model {

namespace {

// Where the quoted form stands after each byte of a record: a quote opens
// quotes at a field's start or right after a closing quote (a doubled
// quote), and inside quotes a quote closes them.
struct QuoteReader {
  bool inQuotes = false;
  bool atFieldStart = true;
  bool justClosed = false;
  void read(uint8_t c, Quoting quoting) {
    if (inQuotes) {
      justClosed = c == quoting.quote;
      inQuotes = !justClosed;
    } else if ((justClosed || atFieldStart) && c == quoting.quote) {
      inQuotes = true;
      justClosed = atFieldStart = false;
    } else {
      atFieldStart = c == quoting.delimiter;
      justClosed = false;
    }
  }
};

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr uint8_t kCtrlZ = 26;
// Limits are tested after each digit, so the 64-bit accumulators below stop growing long before
// they could overflow.
constexpr int64_t kLargestNumber = 2147483647;

// Folds ASCII letters only, whatever the locale; bytes above 127 stay as they are.
std::string upper(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return out;
}

// Nothing checks that the characters are hex digits: other characters count by their distance from
// 'A' or '0', and the sum wraps to a byte. "0D" gives 13, "G0" gives 16 * 16 = 256, which becomes
// 0. Lower-case letters would count differently, so callers pass text that went through upper().
uint8_t hexPair(unsigned char high, unsigned char low) {
  auto value = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 55 : c - 48; };
  return static_cast<uint8_t>((16 * value(high) + value(low)) & 0xFF);
}

bool beginsSpec(char c) {
  return c == '#' || c == 'C' || c == 'L';
}

// Clears the whole array first, so that no byte of a longer earlier terminator stays behind the
// new one. The bytes must fit the array; terminatorSpec refuses more than 8.
void setTerminator(RecordFormat& format, const std::vector<uint8_t>& bytes) {
  format.terminator = {};
  std::copy(bytes.begin(), bytes.end(), format.terminator.begin());
  format.terminatorLength = static_cast<uint8_t>(bytes.size());
}

// Reads '#' with hex pairs, or letter pairs of which only the first letter counts: "CRLF" gives
// 13, 10. Returns 0 or 40, and touches the format only once the whole text has passed.
int terminatorSpec(const std::string& termText, RecordFormat& format) {
  std::vector<uint8_t> bytes;
  if (termText[0] == '#') {
    // A last digit without a partner is dropped: "#0D0" gives the single byte 13.
    for (size_t i = 1; i + 1 < termText.size(); i += 2)
      bytes.push_back(hexPair(termText[i], termText[i + 1]));
  } else {
    for (size_t i = 0; i + 1 < termText.size(); i += 2) {
      if (termText[i] == 'C') {
        bytes.push_back(kCr);
      } else if (termText[i] == 'L') {
        bytes.push_back(kLf);
      } else {
        return 40;
      }
    }
  }
  if (bytes.size() > 8) return 40;
  // A text too short for one pair, such as "C" or "#", is accepted and leaves the terminator that
  // the format already had.
  if (!bytes.empty()) setTerminator(format, bytes);
  return 0;
}

// A number of the key parameter: '-'? then digits, or '$' and hex digits;
// nullopt when it is none or does not fit 32 bits.
std::optional<int64_t> keyNumber(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (!text.empty() && text.front() == '$') {
    base = 16;
    text.remove_prefix(1);
  }
  // Catches "", "-" and "$", which would otherwise pass as 0.
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Lets through one more than the largest positive number, because -2147483648 still fits 32
    // bits; the test after the loop refuses that value without a '-'.
    if (value > kLargestNumber + 1) return std::nullopt;
  }
  if (!negative && value > kLargestNumber) return std::nullopt;
  return negative ? -value : value;
}

// The key bytes of one record (terminated or delimited).
std::string recordKey(std::string_view data, const RecordFormat& format,
                      const KeySegmentTable& keys) {
  // Each segment adds exactly its own length, filled with zeros where the record has too little
  // data, so the segments that follow line up from record to record.
  std::string key;
  std::vector<std::string> values;
  if (format.kind == RecordKind::delimited && format.rfcQuotes) {
    values = quotedFieldValues(data, {format.delimiter, format.quote});
  } else if (format.kind == RecordKind::delimited) {
    // splitFields counts positions from 1, substr from 0.
    for (const Field& field : splitFields(data, format.delimiter, format.quote))
      values.emplace_back(data.substr(field.start - 1, field.length));
  }
  for (int s = 0; s < keys.segmentCount; ++s) {
    const KeySegment& segment = keys.segments[s];
    std::string bytes(segment.length, '\0');
    bool ascending = segment.ascending;
    if (format.kind == RecordKind::delimited) {
      std::string_view text;
      // A field the record does not have counts as empty text: zeros, or the key of a blank
      // number.
      if (segment.position <= values.size()) text = values[segment.position - 1];
      if (keys.numeric[s]) {
        NumericKey numeric = numericKey(text);
        bytes.assign(numeric.bytes.begin(), numeric.bytes.end());
        // The number's sign replaces the segment's own direction. A negative key is complemented
        // so that larger magnitudes sort first; its first byte 254 becomes 1, which falls between
        // 0 for blank and 2 for other numbers.
        ascending = !numeric.negative;
      } else {
        std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
      }
    } else {
      for (size_t i = 0; i < bytes.size(); ++i) {
        size_t at = segment.position - 1 + i;
        if (at < data.size()) bytes[i] = data[at];
      }
    }
    // Folding has to come before complementing, since a complemented letter is no longer in the
    // range 'a' to 'z'. For a caseless descending segment, 'a' (97) becomes 'A' (65) and then 190.
    for (char& c : bytes) {
      if (segment.caseless && c >= 'a' && c <= 'z') c = char(c - 32);
      if (!ascending) c = char(~c);
    }
    // The padding is reversed too: "ab" in a segment of 4 becomes two zeros, 'b', 'a'.
    if (segment.rightToLeft) std::reverse(bytes.begin(), bytes.end());
    key += bytes;
  }
  return key;
}

// The key bytes of fixed-length record `number` (from 1): read as the bytes
// lie in the file, zeros past its end.
std::string fixedKey(std::string_view file, size_t number, const RecordFormat& format,
                     const KeySegmentTable& keys) {
  std::string key;
  for (int s = 0; s < keys.segmentCount; ++s) {
    const KeySegment& segment = keys.segments[s];
    std::string bytes(segment.length, '\0');
    // With no header and records of 80 bytes, position 5 of record 2 is offset 0 + 80 + 5 - 1 =
    // 84. A segment that runs past its record reads on into the next one, as the default key of
    // 100 bytes does here.
    size_t first = format.headerLength + (number - 1) * format.recordLength + segment.position - 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (first + i < file.size()) bytes[i] = file[first + i];
    }
    for (char& c : bytes) {
      if (segment.caseless && c >= 'a' && c <= 'z') c = char(c - 32);
      if (!segment.ascending) c = char(~c);
    }
    if (segment.rightToLeft) std::reverse(bytes.begin(), bytes.end());
    key += bytes;
  }
  return key;
}

// REQUIRES: a record length above 0, or the counting loop would not end on a file longer than its
// header.
size_t fixedRecordCount(std::string_view file, const RecordFormat& format) {
  // A record exists where its first byte lies in the file; a Ctrl-Z that is
  // the file's last byte and would be a record's first is the end-of-file
  // mark instead.
  size_t count = 0;
  while (format.headerLength + count * format.recordLength < file.size()) ++count;
  // With records of 80 bytes, a file of 161 counts 3, the third starting at offset 160. If that
  // one byte is Ctrl-Z, 2 remain.
  if (count > 0 && format.headerLength + (count - 1) * format.recordLength + 1 == file.size() &&
      uint8_t(file.back()) == kCtrlZ) {
    --count;
  }
  return count;
}

// memcmp compares unsigned bytes, which complemented keys need: 190 must sort above 65 even where
// char is signed. Where one key begins the other, the shorter comes first.
bool keyLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

namespace {

// The rules of parameter 3, without the header forms.
FormatResult formatRules(std::optional<std::string_view> parameter, const RecordFormat& start,
                         std::string_view firstFile) {
  FormatResult result{0, start};
  RecordFormat& format = result.format;
  // The default format, COMMA, CSV and "$ddqq": the line ends come from
  // the inputs (lineEndsFromInputs), once the marks are known.
  auto lineEndsFromFile = [&] {
    format.terminatorFromFile = true;
    setTerminator(format, {kCr, kLf});
  };
  format.terminatorFromFile = false;
  if (!parameter) {
    format.kind = RecordKind::terminated;
    format.recordLength = 0;
    lineEndsFromFile();
    return result;
  }
  const std::string text = upper(*parameter);
  format.kind = RecordKind::terminated;
  format.recordLength = 0;
  const char first = text.empty() ? '\0' : text[0];
  if (text == "FIXED") {
    format.kind = RecordKind::fixedLength;
    result.code = 41;
    for (size_t i = 0; i + 1 < firstFile.size(); ++i) {
      if (uint8_t(firstFile[i]) == kCr && uint8_t(firstFile[i + 1]) == kLf) {
        // The length runs to the LF, and must leave a byte of the buffer free.
        if (i + 2 <= 65534) {
          format.recordLength = static_cast<uint16_t>(i + 2);
          result.code = 0;
        }
        break;
      }
    }
  } else if (text == "COMMA" || text == "CSV") {
    lineEndsFromFile();
    format.kind = RecordKind::delimited;
    format.delimiter = ',';
    format.quote = '"';
    format.rfcQuotes = text == "CSV";
  } else if (first >= '0' && first <= '9') {
    int64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return {40, format};
      value = value * 10 + (c - '0');
      if (value > kLargestNumber) return {40, format};
    }
    if (value > 65535) return {41, format};
    // Length 0: records ended by the terminator.
    if (value > 0) format.kind = RecordKind::fixedLength;
    format.recordLength = static_cast<uint16_t>(value);
  } else if (text == "DBASE") {
    format.kind = RecordKind::dBase;
  } else if (first == '$') {
    format.kind = RecordKind::delimited;
    // "$ddqq" alone: no colon, line ends from the file.
    const bool pairsOnly = text.size() == 5 && text.find(':') == text.npos;
    if (!pairsOnly && (text.find(':') != 5 || text.size() < 7 || !beginsSpec(text[6]))) {
      return {40, format};
    }
    format.delimiter = hexPair(text[1], text[2]);
    format.quote = hexPair(text[3], text[4]);
    if (pairsOnly) {
      lineEndsFromFile();
    } else {
      result.code = terminatorSpec(text.substr(6), format);
    }
  } else if (beginsSpec(first)) {
    result.code = terminatorSpec(text, format);
  } else {
    result.code = 40;
  }
  return result;
}

// The first LF of `window` outside quotes, the quotes read as
// scanQuotedRecords reads them; npos where there is none.
size_t firstLfOutsideQuotes(std::string_view window, Quoting quoting) {
  QuoteReader quotes;
  for (size_t p = 0; p < window.size(); ++p) {
    const uint8_t c = uint8_t(window[p]);
    if (!quotes.inQuotes && c == kLf) return p;
    quotes.read(c, quoting);
  }
  return window.npos;
}

// The line ends of a format that takes them from the inputs: the first
// input whose first 65,535 bytes hold an LF (outside quotes in the quoted
// form) decides: in the quoted form by the byte before that LF, otherwise
// LF where the window holds no CR LF; CR LF where no input holds an LF.
void lineEndsFromInputs(RecordFormat& format, const std::vector<std::string>& inputs) {
  setTerminator(format, {kCr, kLf});
  for (const std::string& input : inputs) {
    const std::string_view window = std::string_view(input).substr(0, 65535);
    if (format.rfcQuotes) {
      const size_t lf = firstLfOutsideQuotes(window, {format.delimiter, format.quote});
      if (lf == window.npos) continue;
      if (lf == 0 || uint8_t(window[lf - 1]) != kCr) setTerminator(format, {kLf});
      return;
    }
    if (window.find('\n') == window.npos) continue;
    if (window.find("\r\n") == window.npos) setTerminator(format, {kLf});
    return;
  }
}

// A text the rules refuse is a marked form where it is a format the rules
// accept (or nothing: the default format) with "/H", "/Q" or both before it
// (as many as stand there, each once) and then "/H", "/Q" or both after it,
// each mark once in all: "/H" for terminated or delimited records, "/Q" for
// delimited ones. The fewer marks after it, the sooner a reading is taken.
// Every text the rules accept keeps its meaning.
FormatResult markedFormat(std::optional<std::string_view> parameter, const RecordFormat& start,
                          std::string_view firstFile) {
  RecordFormat begin = start;
  begin.hasHeader = false;
  begin.rfcQuotes = false;
  const FormatResult plain = formatRules(parameter, begin, firstFile);
  if (!parameter || plain.code == 0) return plain;
  const std::string text = upper(*parameter);
  static const char* const kMarks[] = {"", "/H", "/Q", "/H/Q", "/Q/H"};
  std::string before;
  for (const std::string marks : kMarks) {
    if (text.compare(0, marks.size(), marks) == 0 && marks.size() > before.size()) before = marks;
  }
  for (const std::string after : kMarks) {
    const bool headerBefore = before.find("/H") != std::string::npos;
    const bool quotesBefore = before.find("/Q") != std::string::npos;
    const bool headerAfter = after.find("/H") != std::string::npos;
    const bool quotesAfter = after.find("/Q") != std::string::npos;
    const bool header = headerBefore || headerAfter;
    const bool quotes = quotesBefore || quotesAfter;
    if (!header && !quotes) continue;
    if ((headerBefore && headerAfter) || (quotesBefore && quotesAfter)) continue;
    const size_t marks = before.size() + after.size();
    if (text.size() < marks || text.compare(text.size() - after.size(), after.size(), after) != 0)
      continue;
    const std::string rest = text.substr(before.size(), text.size() - marks);
    FormatResult marked = rest.empty() ? formatRules(std::nullopt, begin, firstFile)
                                       : formatRules(rest, begin, firstFile);
    const RecordKind kind = marked.format.kind;
    const bool lines = kind == RecordKind::terminated || kind == RecordKind::delimited;
    if (marked.code != 0 || (header && !lines) || (quotes && kind != RecordKind::delimited))
      continue;
    marked.format.hasHeader = header;
    marked.format.rfcQuotes = marked.format.rfcQuotes || quotes;  // CSV/Q is CSV
    return marked;
  }
  return plain;
}

}  // namespace

FormatResult formatParameter(std::optional<std::string_view> parameter, const RecordFormat& start,
                             const std::vector<std::string>& inputs) {
  FormatResult result = markedFormat(parameter, start, inputs.empty() ? "" : inputs[0]);
  if (result.code == 0 && result.format.terminatorFromFile) {
    lineEndsFromInputs(result.format, inputs);
  }
  return result;
}

// Cuts the text at '+', then takes from each piece its switches, its length in parentheses and
// last its position: "5(10)/D+20" is 10 bytes from 5 descending, then 1 byte from 20. Code 51
// stands for a bad position or a ninth segment, 52 for a bad length, 53 for a segment beyond a
// fixed-length record. The length is checked before the position, so a piece wrong in both gives
// 52.
KeyResult keyParameter(std::optional<std::string_view> parameter, const RecordFormat& format,
                       const KeySegmentTable& start) {
  KeyResult result{0, start};
  KeySegmentTable& keys = result.keys;
  // Clears all the flags, including those of slots that stay unused; the other contents of unused
  // slots remain as `start` had them.
  keys.numeric = {};
  if (!parameter) {
    keys.segmentCount = 1;
    keys.segments[0] = KeySegment{1, 100, true, false, false};
    return result;
  }
  const std::string text = upper(*parameter);
  // The segments are the texts between the '+'; a '+' at the very end ends
  // the list, and an empty parameter is one empty segment.
  std::vector<std::string> pieces;
  // "1+2+" gives two pieces, and "+" gives one empty piece. An empty piece is refused with 51, as
  // it has no position.
  size_t from = 0;
  for (;;) {
    size_t plus = text.find('+', from);
    if (plus == std::string::npos) {
      pieces.push_back(text.substr(from));
      break;
    }
    pieces.push_back(text.substr(from, plus - from));
    from = plus + 1;
    if (from == text.size()) break;
  }
  keys.segmentCount = 0;
  int64_t keyLength = 0;
  for (std::string piece : pieces) {
    // Tested only when a ninth piece comes up, so an error in the first eight is reported first.
    if (keys.segmentCount == 8) return {51, keys};
    const int slot = keys.segmentCount++;
    KeySegment& segment = keys.segments[slot];
    segment.ascending = true;
    segment.rightToLeft = false;
    segment.caseless = false;
    // Switches: each '/' takes its letter and all up to the next '/'.
    std::string rest;
    size_t i = 0;
    while (i < piece.size()) {
      if (piece[i] != '/') {
        rest += piece[i++];
        continue;
      }
      // A '/' at the end of the piece has no letter and changes nothing; nor do letters other than
      // D, R and I. A length after a switch is swallowed with it: "5/D(10)" has length 1.
      char letter = i + 1 < piece.size() ? piece[i + 1] : '\0';
      segment.ascending = segment.ascending && letter != 'D';
      segment.rightToLeft = segment.rightToLeft || letter == 'R';
      segment.caseless = segment.caseless || letter == 'I';
      // Steps over the '/' itself; without this the skip would stop at once and the outer loop
      // would never move on.
      ++i;
      while (i < piece.size() && piece[i] != '/') ++i;
    }
    int64_t length = 1;
    size_t open = rest.find('(');
    if (open != std::string::npos) {
      // A missing ')' lets the length run to the end of the piece. A ')' before the '(' leaves the
      // length text empty, which is refused.
      size_t close = rest.find(')');
      std::string lengthText;
      if (close == std::string::npos) {
        lengthText = rest.substr(open + 1);
      } else if (close > open) {
        lengthText = rest.substr(open + 1, close - open - 1);
      }
      std::optional<int64_t> value = keyNumber(lengthText);
      if (!value || *value < 0 || *value > 65535) return {52, keys};
      length = *value;
      // Length 0 asks for a numeric key, whose 12 bytes are what numericKey fills. For dBASE the 0
      // may stay, since dbaseHeader replaces the length with the field's width.
      if (length == 0 && format.kind == RecordKind::delimited) {
        length = 12;
        keys.numeric[slot] = true;
      } else if (length == 0 && format.kind != RecordKind::dBase) {
        return {52, keys};
      }
      // Leaves only the position: whatever follows the ')' is dropped, so "5(10)9" is position 5.
      rest.resize(open);
    }
    keyLength += length;
    // The limit is on the sum so far: "1(1000)+2(26)" fails at its second segment with 1026. dBASE
    // keys are measured in dbaseHeader, once their widths are known.
    if (format.kind != RecordKind::dBase && keyLength > 1025) return {52, keys};
    std::optional<int64_t> position = keyNumber(rest);
    if (!position || *position < 1 || *position > 65535) return {51, keys};
    // In records of 80 bytes, 10 bytes from 71 end at 80 and pass; from 72 they end at 81 and give
    // 53.
    if (format.kind == RecordKind::fixedLength && *position + length - 1 > format.recordLength) {
      return {53, keys};
    }
    segment.position = static_cast<uint16_t>(*position);
    segment.length = static_cast<uint16_t>(length);
  }
  return result;
}

// Cuts the file at each terminator. A record holds its offset from 0, its length without and with
// the terminator, and whether the terminator was there. REQUIRES: a terminator that is not empty,
// as an empty one would be found at the same place forever.
ScanResult scanRecords(std::string_view file, std::string_view terminator) {
  ScanResult result;
  size_t at = 0;
  for (;;) {
    size_t found = file.find(terminator, at);
    if (found != std::string_view::npos) {
      size_t length = found + terminator.size() - at;
      if (length > kLongestRecord) return {41, result.records};
      result.records.push_back({at, found - at, length, true});
      at = found + terminator.size();
      continue;
    }
    size_t data = file.size() - at;
    // A Ctrl-Z as the file's last byte is no data, unless the terminator
    // ends in one.
    if (data > 0 && uint8_t(file.back()) == kCtrlZ && uint8_t(terminator.back()) != kCtrlZ) --data;
    // A file that ends in a terminator has no further empty record, and an empty file has none at
    // all.
    if (data == 0) break;
    // The absent terminator counts towards the limit, since sort() writes one after this record as
    // well.
    if (data + terminator.size() > kLongestRecord) return {41, result.records};
    result.records.push_back({at, data, data + terminator.size(), false});
    break;
  }
  return result;
}

ScanResult scanQuotedRecords(std::string_view file, std::string_view terminator, Quoting quoting) {
  ScanResult result;
  size_t at = 0;
  while (at < file.size()) {
    QuoteReader quotes;
    size_t end = file.npos;
    for (size_t p = at; p < file.size(); ++p) {
      if (!quotes.inQuotes && file.substr(p, terminator.size()) == terminator) {
        end = p;
        break;
      }
      quotes.read(uint8_t(file[p]), quoting);
    }
    if (end == file.npos) break;
    const size_t length = end + terminator.size() - at;
    if (length > kLongestRecord) return {41, result.records};
    result.records.push_back({at, end - at, length, true});
    at = end + terminator.size();
  }
  // The rest is the last record, without a terminator, less a final Ctrl-Z
  // unless the terminator ends in one.
  size_t data = file.size() - at;
  if (data > 0 && uint8_t(file.back()) == kCtrlZ && uint8_t(terminator.back()) != kCtrlZ) --data;
  if (data == 0) return result;
  if (data + terminator.size() > kLongestRecord) return {41, result.records};
  result.records.push_back({at, data, data + terminator.size(), false});
  return result;
}

// Uses the same quote states as scanQuotedRecords, so that fields are split as the record's end
// was found. Enclosing quotes go and doubled ones become one: "a""b",c gives a"b and c. An empty
// record has one empty field.
std::vector<std::string> quotedFieldValues(std::string_view data, Quoting quoting) {
  std::vector<std::string> values(1);
  bool inQuotes = false;
  bool atFieldStart = true;
  bool justClosed = false;
  for (char ch : data) {
    const uint8_t c = uint8_t(ch);
    std::string& value = values.back();
    if (inQuotes) {
      if (c == quoting.quote) {
        inQuotes = false;
        justClosed = true;
      } else {
        value += ch;
      }
    } else if (justClosed && c == quoting.quote) {
      value += ch;
      inQuotes = true;
      justClosed = false;
    } else if (atFieldStart && c == quoting.quote) {
      inQuotes = true;
      atFieldStart = false;
    } else if (c == quoting.delimiter) {
      // May move the strings, so `value` must not be used after this; the next round binds it
      // again.
      values.emplace_back();
      atFieldStart = true;
      justClosed = false;
    } else {
      // Text after a closing quote joins the field, and quotes after that are plain: "a"b" gives
      // ab".
      value += ch;
      atFieldStart = justClosed = false;
    }
  }
  return values;
}

// The simpler quote rule: every quote byte switches quoting, wherever it stands, and an opening
// one restarts the field behind it. So ab"cd" gives cd, and "a""b" gives only b. Positions count
// from 1.
std::vector<Field> splitFields(std::string_view data, uint8_t delimiter, uint8_t quote) {
  std::vector<Field> fields;
  bool inQuote = false;
  bool quoteSeen = false;
  size_t start = 1;
  for (size_t p = 1; p <= data.size(); ++p) {
    const uint8_t byte = uint8_t(data[p - 1]);
    if (byte == quote) {
      inQuote = !inQuote;
      quoteSeen = true;
      if (inQuote) start = p + 1;
    } else if (!inQuote && byte == delimiter) {
      // Takes off one byte for the closing quote: in "cd",x the delimiter is at 5 and the start at
      // 2, so the length is 5 - 2 - 1 = 2.
      fields.push_back({start, p - start - (quoteSeen ? 1 : 0)});
      start = p + 1;
      quoteSeen = false;
    }
  }
  // The end of the data acts as a last delimiter. A field whose quote is still open is left out,
  // so recordKey treats it as missing.
  if (!inQuote) fields.push_back({start, data.size() + 1 - start - (quoteSeen ? 1 : 0)});
  return fields;
}

namespace {

// A number in exponent form, `t` without its sign: digits with at most one
// point (at least one digit), 'e' or 'E', an optional sign, digits. The
// plain decimal of the same value; or, where the place of its first
// significant digit lies beyond -125 to 129, nullopt with `high` telling
// which end it lies past.
std::optional<std::string> plainFromExponentForm(const std::string& t, bool& high, bool& matched) {
  matched = false;
  const size_t e = t.find_first_of("eE");
  if (e == std::string::npos) return std::nullopt;
  const std::string mantissa = t.substr(0, e);
  std::string power = t.substr(e + 1);
  if (mantissa.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  if (std::count(mantissa.begin(), mantissa.end(), '.') > 1) return std::nullopt;
  if (mantissa.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  bool minus = false;
  if (!power.empty() && (power[0] == '+' || power[0] == '-')) {
    minus = power[0] == '-';
    power.erase(0, 1);
  }
  if (power.empty() || power.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  matched = true;
  long exponent = 0;
  for (char c : power) exponent = std::min(1000000L, exponent * 10 + (c - '0'));
  if (minus) exponent = -exponent;
  const size_t point = mantissa.find('.');
  std::string digits = mantissa;
  long place = long(point == std::string::npos ? mantissa.size() : point);
  if (point != std::string::npos) digits.erase(point, 1);
  while (!digits.empty() && digits[0] == '0') {
    digits.erase(0, 1);
    --place;
  }
  if (digits.empty()) return std::string("0");
  place += exponent;
  if (place > 129 || place < -125) {
    high = place > 129;
    return std::nullopt;
  }
  if (place >= long(digits.size())) return digits + std::string(size_t(place) - digits.size(), '0');
  if (place > 0) return digits.substr(0, size_t(place)) + "." + digits.substr(size_t(place));
  return "." + std::string(size_t(-place), '0') + digits;
}

}  // namespace

NumericKey numericKey(std::string_view text) {
  NumericKey key;
  std::string t(text);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  t.erase(0, std::min(t.find_first_not_of(' '), t.size()));
  if (t.empty()) {
    key.bytes[0] = 0;
  } else if (t[0] == '-') {
    key.bytes[0] = 254;
    key.negative = true;
    t.erase(0, 1);
  } else {
    key.bytes[0] = 2;
  }
  bool high = false;
  bool exponentForm = false;
  const std::optional<std::string> plain = plainFromExponentForm(t, high, exponentForm);
  if (plain) {
    NumericKey same = numericKey((key.negative ? "-" : "") + *plain);
    return same;
  }
  if (exponentForm) {
    key.bytes[1] = high ? 255 : 1;
    std::fill(key.bytes.begin() + 2, key.bytes.end(), uint8_t(high ? '9' : '0'));
    if (!high) key.bytes[2] = '1';
    return key;
  }
  t.erase(0, std::min(t.find_first_not_of('0'), t.size()));
  int exponent = 0;
  if (!t.empty() && t[0] == '.') {
    t.erase(0, 1);
    size_t zeros = std::min(t.find_first_not_of('0'), t.size());
    t.erase(0, zeros);
    if (!t.empty()) exponent = 126 - int(zeros);
  } else if (!t.empty()) {
    size_t point = t.find('.');
    if (point != std::string::npos) {
      exponent = 126 + int(point);
      t.erase(point, 1);
    } else {
      exponent = 126 + int(t.size());
    }
  }
  key.bytes[1] = static_cast<uint8_t>(exponent & 0xFF);
  t.resize(std::max<size_t>(t.size(), 10), '0');
  std::copy_n(t.begin(), 10, key.bytes.begin() + 2);
  return key;
}

// For dBASE, replaces each segment's field number with the byte position and width that the
// table's field descriptors give. Other kinds pass with a header length of 0, which the record
// arithmetic relies on. Code 23 means more than one input, 24 a table or key that does not fit.
DbaseResult dbaseHeader(std::string_view table, int inputCount, const RecordFormat& format,
                        const KeySegmentTable& keys) {
  DbaseResult result{0, format, keys};
  result.format.headerLength = 0;
  if (format.kind != RecordKind::dBase) return result;
  if (inputCount > 1) return {23, result.format, result.keys};
  auto fail = [&] { return DbaseResult{24, result.format, result.keys}; };
  if (table.size() < 32) return fail();
  if (uint8_t(table[0]) % 16 != 3 && uint8_t(table[0]) % 16 != 4) return fail();
  auto le16 = [&](size_t at) { return uint8_t(table[at]) | uint8_t(table[at + 1]) << 8; };
  const size_t headerLength = le16(8);
  const size_t recordLength = le16(10);
  // The table must hold the whole header; this keeps the descriptor reads below within it.
  if (headerLength < 32 || recordLength == 0 || table.size() < headerLength) return fail();
  result.format.headerLength = static_cast<uint16_t>(headerLength);
  result.format.recordLength = static_cast<uint16_t>(recordLength);
  // The division drops a remainder: a header of 97 bytes has (97 - 32) / 32 = 2 descriptors.
  const size_t descriptors = (headerLength - 32) / 32;
  // The width of field f (from 1): its descriptor's length byte; 0 for a
  // logical, date or memo field is 1, 8 or 10. Nullopt for a type Kestrel
  // does not know.
  auto width = [&](size_t f) -> std::optional<size_t> {
    const size_t at = 32 * f;
    const size_t length = uint8_t(table[at + 16]);
    switch (table[at + 11]) {
      case 'C':
      case 'N':
      case 'F':
        return length;
      case 'L':
        return length == 0 ? 1 : length;
      case 'D':
        return length == 0 ? 8 : length;
      case 'M':
        return length == 0 ? 10 : length;
      default:
        return std::nullopt;
    }
  };
  size_t keyLength = 0;
  for (int s = 0; s < keys.segmentCount; ++s) {
    KeySegment& segment = result.keys.segments[s];
    const size_t field = segment.position;
    if (field < 1 || field > descriptors || !width(field)) return fail();
    // Field 1 starts at position 2, behind the deletion mark that begins a dBASE record. After
    // widths of 10 and 5, field 3 starts at 17.
    size_t position = 2;
    for (size_t f = 1; f < field; ++f) {
      // A field of unknown type ahead of the key field is refused as well, since the position
      // cannot be worked out without its width.
      if (!width(f)) return fail();
      position += *width(f);
    }
    // Within the record (a field of width 0 reads nothing).
    if (position > 65535 || position + *width(field) - 1 > recordLength) return fail();
    segment.position = static_cast<uint16_t>(position);
    segment.length = static_cast<uint16_t>(*width(field));
    if (table[32 * field + 11] == 'L') segment.caseless = true;
    keyLength += segment.length;
  }
  // The sum is 0 when all the key fields have width 0.
  if (keyLength == 0 || keyLength > 1025) return fail();
  return result;
}

SortResult sort(const SortCase& run) {
  SortResult result;
  for (const auto* p : {&run.format, &run.key}) {
    if (*p && p->value().find("/?") != std::string::npos) return {0, true, {}};
  }
  FormatResult format = formatParameter(run.format, RecordFormat{}, run.inputs);
  if (format.code != 0) return {format.code, false, {}};
  KeyResult key = keyParameter(run.key, format.format, KeySegmentTable{});
  if (key.code != 0) return {key.code, false, {}};
  DbaseResult header = dbaseHeader(run.inputs[0], int(run.inputs.size()), format.format, key.keys);
  if (header.code != 0) return {header.code, false, {}};
  if (run.keyBuffers < 2) return {10, false, {}};
  const RecordFormat& f = header.format;
  const KeySegmentTable& keys = header.keys;

  // Every record's key and bytes, in input order.
  struct Sorted {
    std::string key;
    std::string bytes;
  };
  std::vector<Sorted> records;
  // With a header form: the first record of each file; the first one met
  // goes out first, and a later one that differs ends the run with 25.
  std::optional<std::string> headerRow;
  std::string_view terminator(reinterpret_cast<const char*>(f.terminator.data()),
                              f.terminatorLength);
  const bool terminated = f.kind == RecordKind::terminated || f.kind == RecordKind::delimited;
  if (terminated) {
    for (const std::string& file : run.inputs) {
      ScanResult scan = f.rfcQuotes ? scanQuotedRecords(file, terminator, {f.delimiter, f.quote})
                                    : scanRecords(file, terminator);
      if (scan.code != 0) return {scan.code, false, {}};
      bool first = f.hasHeader;
      for (const Record& r : scan.records) {
        std::string_view data = std::string_view(file).substr(r.offset, r.dataLength);
        if (first) {
          first = false;
          if (!headerRow) {
            headerRow = std::string(data);
          } else if (data != *headerRow) {
            return {25, false, {}};
          }
          continue;
        }
        records.push_back({recordKey(data, f, keys), std::string(data) + std::string(terminator)});
      }
    }
  } else {
    for (const std::string& file : run.inputs) {
      const size_t count = fixedRecordCount(file, f);
      for (size_t n = 1; n <= count; ++n) {
        std::string bytes = file.substr(f.headerLength + (n - 1) * f.recordLength, f.recordLength);
        // A record cut short by the end of the file loses a final Ctrl-Z;
        // zeros fill it.
        if (bytes.size() < f.recordLength && !bytes.empty() && uint8_t(bytes.back()) == kCtrlZ) {
          bytes.pop_back();
        }
        bytes.resize(f.recordLength, '\0');
        records.push_back({fixedKey(file, n, f, keys), bytes});
      }
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Sorted& a, const Sorted& b) { return keyLess(a.key, b.key); });
  if (f.kind == RecordKind::dBase) result.output = run.inputs[0].substr(0, f.headerLength);
  if (headerRow) result.output = *headerRow + std::string(terminator);
  for (const Sorted& r : records) result.output += r.bytes;
  // Input file 1's final Ctrl-Z is carried over, except where it is part of
  // a record: a terminator that ends in one has made it so, or it ends a
  // whole fixed-length record of two bytes or more.
  const std::string& first = run.inputs[0];
  const bool terminatorOwnsMark = terminated && f.terminator[f.terminatorLength - 1] == kCtrlZ;
  const bool recordOwnsMark =
      !terminated &&
      (first.size() <= f.headerLength ||
       (f.recordLength > 1 && (first.size() - f.headerLength) % f.recordLength == 0));
  if (!first.empty() && uint8_t(first.back()) == kCtrlZ && !terminatorOwnsMark && !recordOwnsMark) {
    result.output += char(kCtrlZ);
  }
  return result;
}

}  // namespace kestrel::fuzz::model
