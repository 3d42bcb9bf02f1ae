// The output file, and how the sorted file takes the destination's place.
#pragma once

#include <string>
#include <string_view>

#include "base/temporary_files.h"
#include "cmdline/input_set.h"
#include "platform/files.h"

namespace kestrel {

struct DestinationState {
  std::string destinationName;  // parameter 2, unchanged
  // The destination is a regular file, or none yet: the output goes to
  // "$Sorted.Out", which takes the destination's name after the sort.
  bool viaTemporary = false;
  // With viaTemporary: the name "$Sorted.Out" takes. For an existing file
  // the destination with every symbolic link resolved, so that a link keeps
  // pointing at the sorted file and a link such as /dev/stdin is never
  // replaced itself; for a new one the parameter.
  std::string targetName;
  // With viaTemporary: the destination did not exist. The sorted file takes
  // the name only while it is still free, with the permissions of a new
  // file of the user's.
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

// Creates the output file: "$Sorted.Out" for a regular file or a new one,
// else the destination itself (a device, a FIFO, standard output). Aborts
// with 30. A FIFO that nobody reads yet is waited for; a Ctrl-C, SIGTERM or
// SIGHUP then ends the run.
void openDestination(std::string_view parameter, const InputSet& inputs,
                     DestinationState& destination);

// Puts "$Sorted.Out" in the destination's place in one step: over an
// existing file, or under a new name that is still free (else a run-time
// stop with 80 that keeps "$Sorted.Out"). REQUIRES: viaTemporary, and the
// output file is closed.
void replaceDestination(DestinationState& destination);

}  // namespace kestrel
