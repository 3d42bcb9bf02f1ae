// The output file, and how the sorted file takes the destination's place.
#pragma once

#include <string>
#include <string_view>

#include "base/progress.h"
#include "base/temporary_files.h"
#include "cmdline/input_set.h"
#include "platform/files.h"

namespace kestrel {

struct DestinationState {
  std::string destinationName;  // parameter 2, unchanged
  // The destination is a regular file, or none yet: the output goes to a
  // staged file in the destination's directory, which takes the
  // destination's name after the sort.
  bool viaTemporary = false;
  // With viaTemporary: the destination's directory, held open from before
  // pass 1 to the end, and the destination's name in it, every symbolic link
  // followed, so that a link keeps pointing at the sorted file.
  platform::DirectoryHandle directory;
  std::string entry;
  // With viaTemporary: the staged file's name in `directory`; empty while
  // it has none (a file made with no name).
  std::string stagedName;
  // With viaTemporary: the destination did not exist. The sorted file takes
  // the name only while it is still free, with the permissions of a new
  // file of the user's.
  bool createdNew = false;
  // With viaTemporary and an existing destination: that file as the run
  // found it before pass 1, held open to the end, and its permissions, read
  // then through it. The sorted file replaces only this file, and gets these.
  platform::File existing;
  platform::FilePermissions permissions;
  platform::File outputFile;
};

// True when the parameter names the file that standard output writes to:
// "-", /dev/stdout, /proc/self/fd/1, or that file's own name. The console must
// then leave standard output to the records, from the banner on.
bool namesStandardOutput(std::string_view parameter);

// Creates the output file: for a regular file or a new one, a file staged
// in the destination's directory, private to the user and with no name
// where the system allows; else the destination itself, written in order
// through the one descriptor that opened it: standard output as it stands,
// or a device or a FIFO opened for writing only. The destination's path is
// walked one part at a time, every link under the rule for shared
// directories. Aborts with 30 when the destination, or a file beside it,
// cannot be made, and for a file or FIFO another user may have planted in a
// shared sticky directory. A FIFO that nobody reads yet is waited for; a
// Ctrl-C, or a request to end (SIGTERM, SIGHUP, ...) then ends the run.
void openDestination(std::string_view parameter, const InputSet& inputs,
                     DestinationState& destination);

// Puts the staged file in the destination's place in one rename within the
// destination's directory: over the existing file the run opened, or under
// a new name that is still free. It is synced first, and given an existing
// destination's permissions before it takes the name; the path is walked
// again and must still lead to the same directory, and the name to the same
// file ("destination NAME changed during the sort", 31, otherwise); its
// name is checked to lead to it afterwards, and only then does a new
// destination get the permissions of a new file. Where a step
// fails, the sorted records stay, private, under a name that the run-time
// stop gives; an interrupt recorded for the run (a second Ctrl-C, a request
// to end) stops it before the rename, the destination as it was, with the
// abort block of the interrupt and that name. Reports the step
// (savingDestination) to `progress`, and the bytes of a copy.
// REQUIRES: viaTemporary, and the output file flushed and still open.
void replaceDestination(DestinationState& destination, Progress& progress);

}  // namespace kestrel
