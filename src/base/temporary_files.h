// Kestrel's own files in the current directory, and how a run makes one
// without ever writing through a file that is not its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace kestrel {

// "$SortKey." followed by the number in decimal, without leading zeros.
std::string runFileName(uint32_t number);

// The name of a sorted file staged beside destination entry `entry`:
// "ENTRY.kestrel-" and `random` in eight hexadecimal digits.
std::string stagedFileName(const std::string& entry, uint32_t random);

// Whether the bare name `name` is one Kestrel gives its own files: the lock
// file, a run file "$SortKey.N", or a sorted file staged beside its
// destination ("NAME.kestrel-1a2b3c4d"). A wildcard never matches them.
bool isOwnFileName(std::string_view name);

// True when `path` names one of the files Kestrel makes in the current
// directory (a run file "$SortKey.N", the lock file), by its
// own name or, when it exists, by where its links lead.
bool namesTemporaryFile(const std::string& path);

// Creates `name` as a new private file (File::createNew), registered for
// removal at an early end of the process from the moment it exists.
platform::IoResult createRemovableFile(platform::File& file, const std::string& name);
// The same for `entry` of `directory`.
platform::IoResult createRemovableFile(platform::File& file,
                                       const platform::DirectoryHandle& directory,
                                       const std::string& entry);
// Gives the open `file` the name `entry` of `directory` (File::linkInto),
// registered for removal as a file made there would be.
platform::IoResult linkRemovableFile(platform::File& file,
                                     const platform::DirectoryHandle& directory,
                                     const std::string& entry);

// Makes a private file of the run's own in the current directory, where the
// run files go: with no name where the system allows (it is gone with the
// process however the process ends), else under a fresh private name
// "STEM.kestrel-1a2b3c4d" registered for removal. `shownAs` names it in
// messages.
platform::IoResult createWorkFileHere(platform::File& file, const std::string& stem,
                                      const std::string& shownAs);

// The run-time stop for a name of Kestrel's own files that `info` shows to
// be someone else's (a symbolic link, a FIFO, a directory, another user's
// file), e.g. "Runtime error 5: temporary file $SortKey.1 exists as a
// symbolic link; it is left alone".
[[noreturn]] void stopForeignFile(const std::string& name, const platform::NameInfo& info);

struct TemporaryFile {
  enum class Outcome {
    created,        // open, new, private, and registered for removal
    protectedFile,  // the name is one of the protected files: nothing was done
    failed,         // the creation (or a leftover's removal) failed: `failure`
  };
  Outcome outcome = Outcome::failed;
  int protectedIndex = -1;  // with protectedFile: which of them
  platform::IoResult failure;
};

// Creates `name` as a new private file of this run, registered for removal
// should the run end early. A leftover of an earlier run (a regular file of
// this user) is deleted first, unless it is one of `protectedFiles`. Any
// other file of that name (a symbolic link, a FIFO, a directory, another
// user's file) is left alone and ends the run with a run-time stop that
// names it, before anything is written to it.
TemporaryFile createTemporaryFile(platform::File& file, const std::string& name,
                                  std::span<const platform::File::Identity> protectedFiles);

}  // namespace kestrel
