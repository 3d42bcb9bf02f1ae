#include "input/line_ends.h"

#include "base/abort.h"

namespace kestrel {

namespace {

// An LF, and no CR LF anywhere: a CR LF keeps CR LF however many bare LFs
// come before it, so every file that sorted as CR LF lines still does.
bool holdsLfLinesOnly(const uint8_t* bytes, size_t n) {
  bool lf = false;
  for (size_t at = 0; at < n; ++at) {
    if (bytes[at] != kLineFeed) continue;
    if (at > 0 && bytes[at - 1] == kCarriageReturn) return false;
    lf = true;
  }
  return lf;
}

}  // namespace

void detectLineEnds(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format) {
  format.terminator = {kCarriageReturn, kLineFeed};
  format.terminatorLength = 2;
  if (inputs.count < 1) return;
  platform::File& file = inputs.file(1);
  uint8_t* window = buffers.inputBuffer;
  size_t filled = 0;
  // Reads until the window is full or the file ends.
  while (filled < kWorkBufferSize) {
    const uint64_t got = orStop(file.read(window + filled, kWorkBufferSize - filled), file);
    if (got == 0) break;
    filled += size_t(got);
  }
  orStop(file.seek(0), file);
  if (holdsLfLinesOnly(window, filled)) {
    format.terminator = {kLineFeed};
    format.terminatorLength = 1;
  }
}

}  // namespace kestrel
