#include "input/record_scanner.h"

#include <algorithm>
#include <cstring>

#include "base/abort.h"
#include "base/break_hook.h"

namespace kestrel {

namespace {

// The first occurrence of the terminator that lies wholly in [begin, end),
// or nullptr. The earliest start is also the earliest end, since every
// occurrence has the same length: CR CR LF ends at its LF for CR LF.
const uint8_t* findTerminator(const uint8_t* begin, const uint8_t* end, const uint8_t* terminator,
                              uint32_t length) {
  if (static_cast<size_t>(end - begin) < length) return nullptr;
  const uint8_t* lastStart = end - length;
  for (const uint8_t* p = begin; p <= lastStart; ++p) {
    p = static_cast<const uint8_t*>(std::memchr(p, terminator[0], lastStart - p + 1));
    if (p == nullptr) return nullptr;
    if (std::memcmp(p + 1, terminator + 1, length - 1) == 0) return p;
  }
  return nullptr;
}

// Where a record of the quoted form stands after each byte.
enum class QuoteState : uint8_t {
  fieldStart,  // at a field's first byte: only here does a quote open quotes
  unquoted,    // in a field that did not start with a quote
  quoted,      // inside quotes
  afterQuote,  // after a quote inside quotes: a second quote is a literal one
};

constexpr QuoteState afterByte(QuoteState state, uint8_t byte, uint8_t delimiter, uint8_t quote) {
  switch (state) {
    case QuoteState::fieldStart:
      if (byte == quote) return QuoteState::quoted;
      return byte == delimiter ? QuoteState::fieldStart : QuoteState::unquoted;
    case QuoteState::unquoted:
      return byte == delimiter ? QuoteState::fieldStart : QuoteState::unquoted;
    case QuoteState::quoted:
      return byte == quote ? QuoteState::afterQuote : QuoteState::quoted;
    case QuoteState::afterQuote:
      // A closing quote; what follows it but a delimiter is a byte of the value.
      if (byte == quote) return QuoteState::quoted;
      return byte == delimiter ? QuoteState::fieldStart : QuoteState::unquoted;
  }
  return state;
}

// The quoted form's findTerminator: the first terminator that starts
// outside quotes and lies wholly in [p, end), the bytes before it read
// through `state`; or nullptr, with `p` at the first byte not yet read (a
// terminator may still start there once more bytes are in).
const uint8_t* findUnquotedTerminator(const uint8_t*& p, const uint8_t* end,
                                      const RecordFormat& format, QuoteState& state) {
  const uint8_t* terminator = format.terminator.data();
  const size_t length = format.terminatorLength;
  while (p < end) {
    if (state == QuoteState::quoted) {
      // Inside quotes only a quote counts, terminators included.
      const void* quote = std::memchr(p, format.quote, static_cast<size_t>(end - p));
      if (quote == nullptr) {
        p = end;
        return nullptr;
      }
      p = static_cast<const uint8_t*>(quote) + 1;
      state = QuoteState::afterQuote;
      continue;
    }
    if (state == QuoteState::unquoted) {
      // In a field that did not start with a quote only a delimiter, or the
      // terminator's first byte, changes anything: the rest goes by fast.
      const uint8_t delimiter = format.delimiter;
      const uint8_t first = terminator[0];
      while (p < end && *p != delimiter && *p != first) ++p;
      if (p == end) return nullptr;
    }
    if (static_cast<size_t>(end - p) < length) return nullptr;
    if (*p == terminator[0] &&
        (length == 1 || std::memcmp(p + 1, terminator + 1, length - 1) == 0)) {
      return p;
    }
    state = afterByte(state, *p, format.delimiter, format.quote);
    ++p;
  }
  return nullptr;
}

}  // namespace

size_t firstUnquotedLineFeed(const uint8_t* bytes, size_t n, const RecordFormat& format) {
  QuoteState state = QuoteState::fieldStart;
  for (size_t at = 0; at < n; ++at) {
    if (bytes[at] == kLineFeed && state != QuoteState::quoted) return at;
    state = afterByte(state, bytes[at], format.delimiter, format.quote);
  }
  return n;
}

namespace {

void deliver(ScanState& state, const uint8_t* buffer, uint32_t start, uint32_t recordLength,
             uint32_t dataLength, uint32_t consumedEnd) {
  state.record = buffer + start;
  state.currentRecordLength = recordLength;
  state.dataLength = dataLength;
  state.nextStart = consumedEnd;
}

}  // namespace

void prepareFieldTable(const KeySegmentTable& keys, FieldTable& fields) {
  uint32_t highest = 0;
  for (int i = 0; i < keys.segmentCount; ++i) {
    highest = std::max<uint32_t>(highest, keys.segments[i].position);
  }
  fields.fields.assign(highest, FieldTable::Field{});
  fields.fieldCount = 0;
  const bool numeric = std::any_of(keys.numeric.begin(), keys.numeric.begin() + keys.segmentCount,
                                   [](bool n) { return n; });
  fields.value.assign(numeric ? kWorkBufferSize : 0, 0);
}

namespace {

// Where scanRecord reads from: the input file, through its buffered reads,
// on the thread that runs the pass, which may stop the run itself.
class FileSource {
 public:
  explicit FileSource(platform::File& file) : file_(file) {}
  // The file goes on beyond the bytes read so far.
  bool moreAfterWindow() { return orStop(file_.size(), file_) > file_.position(); }
  // Reads up to n bytes; false when the bytes are gone (never for a file,
  // whose failures stop the run).
  bool read(uint8_t* destination, size_t n, uint64_t& got) {
    got = orStop(file_.read(destination, n), file_);
    return true;
  }
  // A safe point for every 64 KiB of input, however long its records.
  static void safePoint() { stopIfInterrupted(); }

 private:
  platform::File& file_;
};

// A mapped file, from any thread: reads are copies from the map, and
// nothing stops the run.
class MapSource {
 public:
  explicit MapSource(RangeScan& scan) : scan_(scan) {}
  bool moreAfterWindow() const { return scan_.fileSize > scan_.readEnd; }
  bool read(uint8_t* destination, size_t n, uint64_t& got) {
    got = std::min<uint64_t>(n, scan_.fileSize - scan_.readEnd);
    if (got > 0 && !scan_.map->copyOut(scan_.readEnd, destination, size_t(got))) return false;
    scan_.readEnd += got;
    return true;
  }
  static void safePoint() {}

 private:
  RangeScan& scan_;
};

// nextRecord from `source` into `buffer` (kWorkBufferSize bytes), with
// every failure returned: a record too long, the bytes of a map gone.
template <typename Source>
ScanResult scanRecord(Source& source, const RecordFormat& format, uint8_t* buffer, ScanState& state,
                      FieldTable* fields) {
  const uint8_t* terminator = format.terminator.data();
  const uint32_t terminatorLength = format.terminatorLength;

  // The previous record is discarded by starting behind it. An empty buffer
  // starts again at its front, so that the bytes rarely need moving.
  uint32_t start = state.nextStart;
  if (start == state.fillCount) start = state.fillCount = 0;
  // Every candidate start of the terminator before `scan` has been ruled out
  // (in the quoted form: every byte before it read through `quoteState`).
  uint32_t scan = start;
  QuoteState quoteState = QuoteState::fieldStart;

  for (;;) {
    const uint8_t* found = nullptr;
    if (format.rfcQuotes) {
      const uint8_t* p = buffer + scan;
      found = findUnquotedTerminator(p, buffer + state.fillCount, format, quoteState);
      scan = static_cast<uint32_t>(p - buffer);
    } else {
      found = findTerminator(buffer + scan, buffer + state.fillCount, terminator, terminatorLength);
      if (found == nullptr && state.fillCount - scan >= terminatorLength) {
        scan = state.fillCount - terminatorLength + 1;
      }
    }
    if (found != nullptr) {
      const uint32_t end = static_cast<uint32_t>(found - buffer) + terminatorLength;
      deliver(state, buffer, start, end - start, end - start - terminatorLength, end);
      break;
    }

    if (!state.endOfFile && state.fillCount == kWorkBufferSize && start == 0) {
      // The buffer is full of one record and holds no terminator. The record
      // is too long unless the file ends right here: then it is the last
      // record, which a final Ctrl-Z may still bring within the limit.
      if (source.moreAfterWindow()) return ScanResult::tooLong;
      state.endOfFile = true;
    }
    if (!state.endOfFile) {
      if (state.fillCount == kWorkBufferSize) {
        std::memmove(buffer, buffer + start, state.fillCount - start);
        state.fillCount -= start;
        scan -= start;
        start = 0;
      }
      source.safePoint();
      uint64_t got = 0;
      if (!source.read(buffer + state.fillCount, kWorkBufferSize - state.fillCount, got)) {
        return ScanResult::bytesGone;
      }
      if (got > 0) {
        state.fillCount += static_cast<uint32_t>(got);
        continue;
      }
      state.endOfFile = true;
    }

    // The data ran out without a terminator: what is left is the last
    // record, less a Ctrl-Z that is the file's last byte, unless the
    // terminator ends in one (the 26 is then the record's own).
    uint32_t remaining = state.fillCount - start;
    if (remaining > 0 && buffer[state.fillCount - 1] == kEndOfFileMark &&
        usesEndOfFileMark(format)) {
      --remaining;
    }
    if (remaining == 0) {
      state.nextStart = state.fillCount;
      state.currentRecordLength = 0;
      state.dataLength = 0;
      state.record = nullptr;
      return ScanResult::end;
    }
    // Its length counts the terminator that the output supplies.
    if (remaining + terminatorLength > kWorkBufferSize) return ScanResult::tooLong;
    deliver(state, buffer, start, remaining + terminatorLength, remaining, state.fillCount);
    break;
  }

  if (splitsFields(format.kind) && fields != nullptr &&
      splitFields(state.record, state.dataLength, format, *fields)) {
    ++fields->quoteLeftOpen;
  }
  return ScanResult::record;
}

}  // namespace

bool nextRecord(platform::File& file, const RecordFormat& format, const WorkBuffers& buffers,
                ScanState& state, FieldTable* fields) {
  FileSource source(file);
  const ScanResult result = scanRecord(source, format, buffers.inputBuffer, state, fields);
  if (result == ScanResult::tooLong) abortRun(error::kRecordTooLong);
  return result == ScanResult::record;
}

bool terminatorOverlapsItself(const RecordFormat& format) {
  const uint8_t* t = format.terminator.data();
  const uint32_t length = format.terminatorLength;
  for (uint32_t k = 1; k < length; ++k) {
    if (std::memcmp(t, t + length - k, k) == 0) return true;
  }
  return false;
}

ScanResult findRangeStart(RangeScan& scan, const RecordFormat& format, uint64_t begin, uint64_t end,
                          uint64_t& start) {
  start = begin;
  if (begin == 0) return ScanResult::record;
  const uint8_t* terminator = format.terminator.data();
  const uint32_t length = format.terminatorLength;
  // A terminator that ends in [begin, end) lies wholly in [from, limit).
  uint64_t offset = begin >= length ? begin - length : 0;
  const uint64_t limit = std::min(end - 1, scan.fileSize);
  while (offset + length <= limit) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kWorkBufferSize, limit - offset));
    if (!scan.map->copyOut(offset, scan.window, n)) return ScanResult::bytesGone;
    if (const uint8_t* found = findTerminator(scan.window, scan.window + n, terminator, length)) {
      start = offset + uint64_t(found - scan.window) + length;
      return ScanResult::record;
    }
    if (offset + n == limit) break;
    // The last length - 1 bytes may begin a terminator that the next window ends.
    offset += n - (length - 1);
  }
  start = end;
  return ScanResult::end;
}

void startRangeScan(RangeScan& scan, uint64_t position) {
  scan.readEnd = position;
  scan.state = ScanState{};
}

ScanResult nextRangeRecord(RangeScan& scan, const RecordFormat& format, FieldTable* fields) {
  MapSource source(scan);
  return scanRecord(source, format, scan.window, scan.state, fields);
}

namespace {

// The quoted form's field: the value where it is one run of the raw span
// [start, end) (1-based), else the raw span itself.
FieldTable::Field quotedFormField(const uint8_t* data, uint32_t start, uint32_t end, bool decoded,
                                  QuoteState last, uint8_t quote) {
  if (start == end || data[start - 1] != quote) return {start, end - start, false};
  if (decoded) return {start, end - start, true};
  // "abc": the bytes between the quotes; "abc at the end of the file: all after the quote.
  const uint32_t closing = last == QuoteState::afterQuote ? 1 : 0;
  return {start + 1, end - start - 1 - closing, false};
}

void splitQuotedFields(const uint8_t* data, uint32_t length, const RecordFormat& format,
                       FieldTable& fields) {
  const uint32_t capacity = static_cast<uint32_t>(fields.fields.size());
  const uint8_t quote = format.quote;
  const uint8_t delimiter = format.delimiter;
  uint32_t count = 0;
  QuoteState state = QuoteState::fieldStart;
  // The value is no one run of bytes: a quote of it is doubled, or bytes
  // follow the closing quote.
  bool decoded = false;
  uint32_t fieldStart = 1;
  for (uint32_t p = 1; p <= length && count < capacity; ++p) {
    const QuoteState next = afterByte(state, data[p - 1], delimiter, quote);
    if (next == QuoteState::fieldStart) {
      // A delimiter outside quotes (inside them no byte leads here).
      fields.fields[count++] = quotedFormField(data, fieldStart, p, decoded, state, quote);
      fieldStart = p + 1;
      decoded = false;
    } else if (state == QuoteState::afterQuote) {
      decoded = true;
    }
    state = next;
  }
  if (count < capacity) {
    fields.fields[count++] = quotedFormField(data, fieldStart, length + 1, decoded, state, quote);
  }
  fields.fieldCount = count;
}

}  // namespace

bool splitFields(const uint8_t* data, uint32_t length, const RecordFormat& format,
                 FieldTable& fields) {
  if (format.rfcQuotes) {
    splitQuotedFields(data, length, format, fields);
    return false;
  }
  const uint32_t capacity = static_cast<uint32_t>(fields.fields.size());
  const uint8_t quote = format.quote;
  const uint8_t delimiter = format.delimiter;
  uint32_t count = 0;
  bool inQuote = false;
  bool quoteSeen = false;
  uint32_t fieldStart = 1;  // 1-based, like the positions stored

  // The start of the field the bytes are in, as quotes and delimiters
  // divide them (fieldStart moves past an opening quote).
  uint32_t segmentStart = 1;

  // Once the table is full no later byte can change a stored field.
  uint32_t p = 1;
  for (; p <= length && count < capacity; ++p) {
    const uint8_t byte = data[p - 1];
    if (byte == quote) {
      // A quote byte is always a quote, even when it equals the delimiter.
      inQuote = !inQuote;
      quoteSeen = true;
      if (inQuote) fieldStart = p + 1;
    } else if (!inQuote && byte == delimiter) {
      // A quote seen in the field is taken to close it just before here.
      fields.fields[count++] = {fieldStart, p - fieldStart - (quoteSeen ? 1u : 0u)};
      fieldStart = p + 1;
      segmentStart = p + 1;
      quoteSeen = false;
    }
  }
  // A quote still open at the end swallows the last field.
  if (count < capacity && !inQuote) {
    fields.fields[count++] = {fieldStart, length + 1 - fieldStart - (quoteSeen ? 1u : 0u)};
  }
  fields.fieldCount = count;
  // The bytes after the table filled up decide whether a quote is left open.
  for (; p <= length; ++p) {
    const uint8_t byte = data[p - 1];
    if (byte == quote) {
      inQuote = !inQuote;
    } else if (!inQuote && byte == delimiter) {
      segmentStart = p + 1;
    }
  }
  // The last field began with a quote, and an odd number of quotes follow:
  // a quoted field cut short by a line break. (The rest of that field, the
  // next record, has its quote inside a field and is not counted.)
  return inQuote && segmentStart <= length && data[segmentStart - 1] == quote;
}

uint32_t copyQuotedValue(const uint8_t* raw, uint32_t rawLength, uint8_t quote, uint8_t* out,
                         uint32_t capacity) {
  uint32_t written = 0;
  bool inQuotes = true;
  // raw[0] is the opening quote.
  for (uint32_t i = 1; i < rawLength && written < capacity; ++i) {
    const uint8_t byte = raw[i];
    if (inQuotes && byte == quote) {
      if (i + 1 < rawLength && raw[i + 1] == quote) {
        out[written++] = quote;  // doubled: one quote of the value
        ++i;
      } else {
        inQuotes = false;  // the closing quote; a quote after it is a plain byte
      }
      continue;
    }
    out[written++] = byte;
  }
  return written;
}

}  // namespace kestrel
