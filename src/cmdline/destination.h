// The output file, and the replacement of an existing destination.
#pragma once

#include <string>
#include <string_view>

#include "base/temporary_files.h"
#include "cmdline/input_set.h"
#include "platform/files.h"

namespace kestrel {

struct DestinationState {
  std::string destinationName;  // parameter 2, unchanged
  // The destination existed as a regular file: the output goes to
  // "$Sorted.Out", which replaces it after the sort.
  bool viaTemporary = false;
  // With viaTemporary: the file that "$Sorted.Out" replaces, the destination
  // with every symbolic link resolved, so that a link keeps pointing at the
  // sorted file and a link such as /dev/stdin is never replaced itself.
  std::string replacedName;
  // The destination did not exist: this run made it, private until the
  // sorted output is complete.
  bool createdNew = false;
  // With viaTemporary: the "$Sorted.Out" this run made, the only file that
  // may take the destination's place.
  platform::File::Identity temporaryIdentity;
  platform::File outputFile;
};

// True when the parameter names the file that standard output writes to
// (/dev/stdout, /proc/self/fd/1, or that file's own name). The console must
// then leave standard output to the records, from the banner on.
bool namesStandardOutput(std::string_view parameter);

// Creates the output file (the destination, or "$Sorted.Out" when the
// destination exists). Aborts with 30. A FIFO that nobody reads yet is
// waited for; a Ctrl-C then ends the run.
void openDestination(std::string_view parameter, const InputSet& inputs,
                     DestinationState& destination);

// Puts "$Sorted.Out" in the destination's place in one step. REQUIRES: the
// output file is closed.
void replaceDestination(DestinationState& destination);

}  // namespace kestrel
