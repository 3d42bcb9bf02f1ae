// The program: defaults, the order of the phases, and the sort run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/work_buffers.h"
#include "cmdline/destination.h"
#include "cmdline/input_set.h"
#include "cmdline/key_segments.h"
#include "cmdline/record_format.h"
#include "platform/directory_lock.h"

namespace kestrel {

// The command-line parameters (the arguments after the program name).
struct Parameters {
  std::vector<std::string> values;

  size_t count() const { return values.size(); }
  // Parameter i, from 1; absent when there are fewer.
  std::optional<std::string_view> get(size_t i) const {
    if (i < 1 || i > values.size()) return std::nullopt;
    return values[i - 1];
  }
};

// The records of one run, each filled by the phase that owns it.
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

// The defaults of every record, and the two work buffers (a run-time stop
// with 203 when they cannot be had).
void setProgramDefaults(RunState& state);

// The parameter phases, the sort, the replacement of the destination and
// the completion line, under the lock of the current directory.
void runPhases(RunState& state);

// Runs the program; never returns (every end goes through exitProcess).
[[noreturn]] int runProgram(int argc, char** argv);

}  // namespace kestrel
