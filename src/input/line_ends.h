// The line ends of the formats that take them from the first input.
#pragma once

#include "base/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/record_format.h"

namespace kestrel {

// The default format, COMMA, CSV and "$ddqq" (format.terminatorFromFile):
// records end with CR LF, unless the first kWorkBufferSize bytes of input
// file 1 hold no CR LF but do hold an LF; then they end with LF. Reads those
// bytes into the input buffer and puts the file back at its start.
void detectLineEnds(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format);

}  // namespace kestrel
