// The records of one run, each filled by the phase that owns it.
#pragma once

#include "base/work_buffers.h"
#include "cmdline/destination.h"
#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/parameters.h"
#include "cmdline/record_format.h"
#include "platform/directory_lock.h"

namespace kestrel {

struct RunState {
  Parameters parameters;
  WorkBuffers buffers;
  InputSet inputs;
  DestinationState destination;
  RecordFormat format;
  KeySegmentTable keys;
  // Held from before the first temporary file until the last is gone.
  platform::DirectoryLock directoryLock;
};

}  // namespace kestrel
