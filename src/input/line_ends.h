// The line ends of the formats that take them from the inputs.
#pragma once

#include "base/work_buffers.h"
#include "cmdline/input_set.h"
#include "cmdline/record_format.h"

namespace kestrel {

// The default format, COMMA, CSV and "$ddqq" (format.terminatorFromFile):
// the first input file, in the order of the list, whose first
// kWorkBufferSize bytes hold an LF decides, and files without one (empty
// ones too) are passed over. In the quoted form only bytes outside quoted
// fields count, and the first such LF decides: CR LF where a CR stands
// before it, else LF. Otherwise the records end with LF where that file's
// window holds no CR LF, else with CR LF. Where no input holds an LF, CR
// LF. Reads each window into the input buffer and puts the file back at
// its start.
void detectLineEnds(InputSet& inputs, const WorkBuffers& buffers, RecordFormat& format);

}  // namespace kestrel
