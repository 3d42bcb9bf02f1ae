#include "input/line_ends.h"

#include "base/abort.h"
#include "input/record_scanner.h"

namespace kestrel {

namespace {

enum class LineEnds : uint8_t { none, lineFeed, carriageReturnLineFeed };

// The plain readings: an LF, and no CR LF anywhere in the window. A CR LF
// keeps CR LF however many bare LFs come before it, so every file that
// sorted as CR LF lines still does.
LineEnds plainLineEnds(const uint8_t* bytes, size_t n) {
  bool lf = false;
  for (size_t at = 0; at < n; ++at) {
    if (bytes[at] != kLineFeed) continue;
    if (at > 0 && bytes[at - 1] == kCarriageReturn) return LineEnds::carriageReturnLineFeed;
    lf = true;
  }
  return lf ? LineEnds::lineFeed : LineEnds::none;
}

// The quoted form: the first record end outside quotes. A CR LF inside a
// quoted field is the field's own, as it is when the file is read.
LineEnds quotedLineEnds(const uint8_t* bytes, size_t n, const RecordFormat& format) {
  const size_t at = firstUnquotedLineFeed(bytes, n, format);
  if (at == n) return LineEnds::none;
  return at > 0 && bytes[at - 1] == kCarriageReturn ? LineEnds::carriageReturnLineFeed
                                                    : LineEnds::lineFeed;
}

// The window of an input file: up to kWorkBufferSize bytes from its start,
// after which the file is put back there.
size_t readWindow(platform::File& file, uint8_t* window) {
  size_t filled = 0;
  while (filled < kWorkBufferSize) {
    const uint64_t got = orStop(file.read(window + filled, kWorkBufferSize - filled), file);
    if (got == 0) break;
    filled += size_t(got);
  }
  orStop(file.seek(0), file);
  return filled;
}

}  // namespace

void detectLineEnds(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format) {
  format.terminator = {kCarriageReturn, kLineFeed};
  format.terminatorLength = 2;
  uint8_t* window = buffers.inputBuffer;
  for (int f = 1; f <= inputs.count; ++f) {
    const size_t filled = readWindow(inputs.file(f), window);
    const LineEnds ends =
        format.rfcQuotes ? quotedLineEnds(window, filled, format) : plainLineEnds(window, filled);
    if (ends == LineEnds::none) continue;
    if (ends == LineEnds::lineFeed) {
      format.terminator = {kLineFeed};
      format.terminatorLength = 1;
    }
    return;
  }
}

}  // namespace kestrel
