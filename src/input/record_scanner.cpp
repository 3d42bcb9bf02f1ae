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
}

bool nextRecord(platform::File& file, const RecordFormat& format, const WorkBuffers& buffers,
                ScanState& state, FieldTable* fields) {
  uint8_t* buffer = buffers.inputBuffer;
  const uint8_t* terminator = format.terminator.data();
  const uint32_t terminatorLength = format.terminatorLength;

  // The previous record is discarded by starting behind it. An empty buffer
  // starts again at its front, so that the bytes rarely need moving.
  uint32_t start = state.nextStart;
  if (start == state.fillCount) start = state.fillCount = 0;
  // Every candidate start of the terminator before `scan` has been ruled out.
  uint32_t scan = start;

  for (;;) {
    const uint8_t* found =
        findTerminator(buffer + scan, buffer + state.fillCount, terminator, terminatorLength);
    if (found != nullptr) {
      const uint32_t end = static_cast<uint32_t>(found - buffer) + terminatorLength;
      deliver(state, buffer, start, end - start, end - start - terminatorLength, end);
      break;
    }
    if (state.fillCount - scan >= terminatorLength) scan = state.fillCount - terminatorLength + 1;

    if (!state.endOfFile && state.fillCount == kWorkBufferSize && start == 0) {
      // The buffer is full of one record and holds no terminator. The record
      // is too long unless the file ends right here: then it is the last
      // record, which a final Ctrl-Z may still bring within the limit.
      if (orStop(file.size(), file) > file.position()) abortRun(error::kRecordTooLong);
      state.endOfFile = true;
    }
    if (!state.endOfFile) {
      if (state.fillCount == kWorkBufferSize) {
        std::memmove(buffer, buffer + start, state.fillCount - start);
        state.fillCount -= start;
        scan -= start;
        start = 0;
      }
      // A safe point for every 64 KiB of input, however long its records.
      stopIfInterrupted();
      const uint64_t got =
          orStop(file.read(buffer + state.fillCount, kWorkBufferSize - state.fillCount), file);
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
      return false;
    }
    // Its length counts the terminator that the output supplies.
    if (remaining + terminatorLength > kWorkBufferSize) abortRun(error::kRecordTooLong);
    deliver(state, buffer, start, remaining + terminatorLength, remaining, state.fillCount);
    break;
  }

  if (splitsFields(format.kind) && fields != nullptr) {
    splitFields(state.record, state.dataLength, format, *fields);
  }
  return true;
}

void splitFields(const uint8_t* data, uint32_t length, const RecordFormat& format,
                 FieldTable& fields) {
  const uint32_t capacity = static_cast<uint32_t>(fields.fields.size());
  const uint8_t quote = format.quote;
  const uint8_t delimiter = format.delimiter;
  uint32_t count = 0;
  bool inQuote = false;
  bool quoteSeen = false;
  uint32_t fieldStart = 1;  // 1-based, like the positions stored

  // Once the table is full no later byte can change a stored field.
  for (uint32_t p = 1; p <= length && count < capacity; ++p) {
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
      quoteSeen = false;
    }
  }
  // A quote still open at the end swallows the last field.
  if (count < capacity && !inQuote) {
    fields.fields[count++] = {fieldStart, length + 1 - fieldStart - (quoteSeen ? 1u : 0u)};
  }
  fields.fieldCount = count;
}

}  // namespace kestrel
