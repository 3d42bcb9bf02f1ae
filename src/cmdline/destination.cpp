#include "cmdline/destination.h"

#include <random>
#include <string>
#include <vector>

#include "base/abort.h"
#include "base/break_hook.h"
#include "base/console_lines.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kestrel {

namespace {

using platform::DirectoryHandle;
using platform::File;
using platform::IoResult;
using platform::NameInfo;

// How often a FIFO without a reader is tried again.
constexpr int kReaderPollMilliseconds = 50;
// Fresh names tried before a run gives up, should others keep taking them.
constexpr int kNameAttempts = 100;
// A copy of the sorted file reports how far it has got every 4 MiB: a few
// hundred reports for a file of a gigabyte, each a moment of the console's.
constexpr uint64_t kCopyReportBytes = uint64_t{4} << 20;

// Opens a device or a FIFO, `entry` of `directory`, for writing only. A
// FIFO that nobody reads yet is waited for without blocking in the open,
// which would hold the directory lock past every Ctrl-C: the open is tried
// again until a reader comes, and Ctrl-C or a request to end (SIGTERM,
// SIGHUP, ...) ends the wait.
IoResult openOnceRead(File& output, const DirectoryHandle& directory, const std::string& entry,
                      const std::string& name) {
  IoResult result = output.openForWritingIn(directory, entry, name);
  if (result.error != platform::kNoReader) return result;
  writeLineBeforeWait("Waiting for a reader of " + name + "...");
  do {
    if (!platform::sleepUnlessBreak(kReaderPollMilliseconds)) platform::takePendingBreak();
    stopIfInterrupted();
    result = output.openForWritingIn(directory, entry, name);
  } while (result.error == platform::kNoReader);
  return result;
}

bool isInput(const File::Identity& file, const InputSet& inputs) {
  for (int k = 0; k < inputs.count; ++k) {
    if (file.sameFileAs(inputs.files[k].identity())) return true;
  }
  return false;
}

// The existence test: an existing file that can be opened for reading and
// writing is replaced at the end; any other is refused. It stays open, so
// that at the end the run replaces only this file, and its permissions are
// read now, through it, once.
bool takeExistingFile(DestinationState& destination) {
  const std::string shown = destination.directory.pathOf(destination.entry);
  File& existing = destination.existing;
  if (!stopIfOutOfResources(
           existing.openExistingIn(destination.directory, destination.entry, shown), shown)
           .ok())
    return false;
  orStop(existing.readPermissions(destination.permissions), shown);
  return true;
}

// Tries `make` under fresh names "ENTRY.kestrel-1a2b3c4d" until one is free,
// should others keep taking them: the last try's result, `name` the name
// it used.
template <typename Make>
IoResult underFreshName(const std::string& entry, std::string& name, Make make) {
  std::random_device random;
  IoResult result;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = stagedFileName(entry, random());
    result = make(name);
    if (result.error != platform::kFileExists) break;
  }
  return result;
}

// Makes the staged file: with no name where the system can (no other user
// can reach it then, and it is gone with the process however the process
// ends), else under a fresh private name. Aborts with 30 where the
// destination's directory takes no new file, before anything is sorted.
void createStagedFile(DestinationState& destination) {
  const std::string& name = destination.destinationName;
  destination.stagedName.clear();
  IoResult made = destination.outputFile.createUnnamedIn(destination.directory, name);
  if (made.error == platform::kNotSupported) {
    made =
        underFreshName(destination.entry, destination.stagedName, [&](const std::string& staged) {
          return createRemovableFile(destination.outputFile, destination.directory, staged);
        });
  }
  if (!made.ok()) {
    destination.stagedName.clear();
    stopIfOutOfResources(made, name);
    abortRun(error::kInvalidOutputFile, name);
  }
  destination.viaTemporary = true;
}

std::string stagedPath(const DestinationState& destination) {
  return destination.directory.pathOf(destination.stagedName);
}

// The sorted file, which stays, made private again. Empty, or where that
// failed what the stop adds to the name of the file kept, so that no one
// takes it for private: " (file access denied while setting the
// permissions of NAME)".
std::string makePrivateAgain(DestinationState& destination) {
  File& sorted = destination.outputFile;
  const IoResult made = sorted.makePrivate();
  return made.ok() ? std::string() : " (" + describeFileFailure(made, sorted.name()) + ")";
}

// The sorted records are whole, so they stay, private, under the staged
// name, which the end of the process no longer removes: its path, and what
// makePrivateAgain adds.
std::string keepStagedFile(DestinationState& destination) {
  const std::string kept = stagedPath(destination);
  const std::string notPrivate = makePrivateAgain(destination);
  platform::unregisterForRemoval(kept);
  return kept + notPrivate;
}

// A step of the placing failed: the sorted records stay under the staged
// name, and the run stops, saying where they are.
[[noreturn]] void stopKeepingSorted(DestinationState& destination, int code,
                                    const std::string& what) {
  runtimeStop(code, what + "; the sorted records are in " + keepStagedFile(destination));
}

// A safe point of the placing: a second Ctrl-C, or a request to end, that
// came once every record was written ends the run with its abort block and
// exit status, the destination as it was and the sorted records kept under
// the staged name, which the block gives. REQUIRES: the staged file has it.
void stopIfInterruptedKeepingSorted(DestinationState& destination) {
  const int status = platform::runInterrupt();
  if (status == 0) return;
  closeInterruptWindow();
  abortInterrupted(status, keepStagedFile(destination));
}

[[noreturn]] void stopKeepingSorted(DestinationState& destination, const IoResult& failure,
                                    const std::string& fileName) {
  stopKeepingSorted(destination, failure.error, describeFileFailure(failure, fileName));
}

uint64_t keepOrStop(DestinationState& destination, const IoResult& result,
                    const std::string& fileName) {
  if (!result.ok()) stopKeepingSorted(destination, result, fileName);
  return result.value;
}

// Gives the staged file a fresh name beside the destination, registered
// for removal. REQUIRES: it has none.
IoResult nameStagedFile(DestinationState& destination) {
  const IoResult named =
      underFreshName(destination.entry, destination.stagedName, [&](const std::string& staged) {
        return linkRemovableFile(destination.outputFile, destination.directory, staged);
      });
  if (!named.ok()) destination.stagedName.clear();
  return named;
}

// Copies what `from` holds, from its start, into `to`, reporting the bytes
// copied of its size to `progress` every kCopyReportBytes.
IoResult copyContents(File& from, File& to, Progress& progress) {
  constexpr size_t kBlock = 65536;
  std::vector<uint8_t> block(kBlock);
  const IoResult size = from.size();
  if (!size.ok()) return size;
  if (IoResult r = from.seek(0); !r.ok()) return r;
  uint64_t copied = 0;
  uint64_t reported = 0;
  progress.advanced(0, size.value);
  for (;;) {
    const IoResult got = from.read(block.data(), block.size());
    if (!got.ok() || got.value == 0) return got;
    if (IoResult put = to.write(block.data(), got.value); !put.ok()) return put;
    copied += got.value;
    if (copied - reported >= kCopyReportBytes || copied == size.value) {
      progress.advanced(copied, size.value);
      reported = copied;
    }
  }
}

// Keeps the sorted records under a fresh private name in the current
// directory: a second link where it lies on the same file system, else a
// copy. The path kept, or empty when neither could be made.
std::string keepInCurrentDirectory(DestinationState& destination, Progress& progress) {
  File& sorted = destination.outputFile;
  // The directory of a name without a '/' is the current one, unless a
  // link has the name (it would lead elsewhere: another name then).
  DirectoryHandle here;
  std::string name;
  const IoResult opened = underFreshName(destination.entry, name, [&](const std::string& fresh) {
    std::string entry;
    bool followedLink = false;
    const IoResult r = here.openParentOf(fresh, entry, followedLink);
    return r.ok() && followedLink ? IoResult{0, platform::kFileExists, "opening"} : r;
  });
  if (!opened.ok()) return {};
  IoResult kept = underFreshName(destination.entry, name, [&](const std::string& fresh) {
    return sorted.linkInto(here, fresh);
  });
  if (kept.ok()) return name;
  File copy;
  kept = underFreshName(destination.entry, name, [&](const std::string& fresh) {
    return createRemovableFile(copy, here, fresh);
  });
  if (kept.ok()) kept = copyContents(sorted, copy, progress);
  if (kept.ok()) kept = copy.sync();
  if (IoResult closed = copy.close(); kept.ok()) kept = closed;
  // A partial copy goes at the end of the process; a whole one stays.
  if (!kept.ok()) return {};
  platform::unregisterForRemoval(name);
  return name;
}

// The destination's directory takes no name for the sorted file any more
// (it was removed, or may no longer be written): the sorted records are kept
// in the current directory, and the run stops, saying where they are.
[[noreturn]] void stopKeepingHere(DestinationState& destination, Progress& progress, int code,
                                  const std::string& what) {
  const std::string notPrivate = makePrivateAgain(destination);
  const std::string kept = keepInCurrentDirectory(destination, progress);
  if (kept.empty()) runtimeStop(code, what + "; the sorted records could not be kept");
  runtimeStop(code, what + "; the sorted records are in " + kept + notPrivate);
}

const char* describeName(const NameInfo& info) {
  switch (info.kind) {
    case NameInfo::Kind::absent:
      return "is gone";
    case NameInfo::Kind::symbolicLink:
      return "is a symbolic link";
    case NameInfo::Kind::directory:
      return "is a directory";
    default:
      return "is another file";
  }
}

// After the rename the destination's name leads to another file than the
// sorted one: someone who may write the destination's directory moved ours
// away. The sorted file, still open, gets a private name of its own again
// (it is still private: its permissions come after this check).
[[noreturn]] void stopReplacedAfterRename(DestinationState& destination, Progress& progress,
                                          const NameInfo& found) {
  const std::string what = "destination " + destination.destinationName + " " +
                           describeName(found) + " after the sorted file took its name";
  if (!nameStagedFile(destination).ok())
    stopKeepingHere(destination, progress, platform::kAccessDenied, what);
  stopKeepingSorted(destination, platform::kAccessDenied, what);
}

[[noreturn]] void stopSecondLink(DestinationState& destination) {
  stopKeepingSorted(destination, platform::kAccessDenied,
                    "the sorted file " + stagedPath(destination) + " has a second link");
}

// The destination's path no longer leads where it led when the run opened
// it (its directory moved or removed, a link on the way switched), or its
// name no longer holds the file the run opened: the sorted records stay,
// private, in the directory the run opened, under the name it has now.
[[noreturn]] void stopChanged(DestinationState& destination) {
  platform::unregisterForRemoval(stagedPath(destination));
  DirectoryHandle& directory = destination.directory;
  if (!platform::identityOf(directory.path()).sameFileAs(directory.identity())) {
    directory.followMove();
  }
  stopKeepingSorted(destination, platform::kGeneralFailure,
                    "destination " + destination.destinationName + " changed during the sort");
}

// Walks the destination's path again: it must lead to the directory held
// open, to the same name there and, for an existing destination, to the
// file the run opened.
void stopIfMoved(DestinationState& destination) {
  // A new destination's name taken meanwhile, by anything, is left to the
  // rename, which refuses it.
  if (destination.createdNew &&
      destination.directory.inspect(destination.entry).kind != NameInfo::Kind::absent) {
    return;
  }
  DirectoryHandle again;
  std::string entry;
  bool followedLink = false;
  const IoResult walked = again.openParentOf(destination.destinationName, entry, followedLink);
  bool same = walked.ok() && entry == destination.entry &&
              again.identity().sameFileAs(destination.directory.identity());
  if (same && !destination.createdNew) {
    same = destination.directory.inspect(destination.entry)
               .identity.sameFileAs(destination.existing.identity());
  }
  if (!same) stopChanged(destination);
}

// After the exchange the staged name holds what the destination's name
// held: the file the run opened, which goes, with the sorted file under the
// destination's name. Anything else (a file put under either name since the
// last look) has the exchange undone, and the run stops.
void takeBackUnlessReplaced(DestinationState& destination, Progress& progress,
                            const File::Identity& replaced) {
  const DirectoryHandle& directory = destination.directory;
  File& sorted = destination.outputFile;
  if (directory.inspect(destination.stagedName).identity.sameFileAs(replaced) &&
      directory.inspect(destination.entry).identity.sameFileAs(sorted.identity())) {
    // The old file's last name here; should it stay (a sticky directory
    // keeps another user's file from being removed), it is that user's.
    static_cast<void>(directory.removeEntry(destination.stagedName));
    return;
  }
  static_cast<void>(sorted.renameIn(directory, destination.stagedName, destination.entry,
                                    File::Replace::exchange));
  if (!directory.inspect(destination.stagedName).identity.sameFileAs(sorted.identity())) {
    // The staged name was taken from the sorted file: it gets a fresh one.
    platform::unregisterForRemoval(stagedPath(destination));
    const std::string what =
        "destination " + destination.destinationName + " changed during the sort";
    if (!nameStagedFile(destination).ok()) {
      stopKeepingHere(destination, progress, platform::kGeneralFailure, what);
    }
  }
  stopChanged(destination);
}

}  // namespace

bool namesStandardOutput(std::string_view parameter) {
  // "-" is standard output, as in every Unix tool; "./-" names a file.
  if (parameter == "-") return true;
  return platform::identityOf(std::string(parameter))
      .sameFileAs(platform::standardOutputIdentity());
}

void openDestination(std::string_view parameter, const InputSet& inputs,
                     DestinationState& destination) {
  destination.destinationName = std::string(parameter);
  destination.viaTemporary = false;
  destination.createdNew = false;
  destination.stagedName.clear();
  destination.entry.clear();
  static_cast<void>(destination.existing.close());
  const std::string& name = destination.destinationName;
  File& output = destination.outputFile;
  auto refuse = [&name]() { abortRun(error::kInvalidOutputFile, name); };

  // Kestrel's own names in the current directory are never an output: the
  // run would write its run files over it, or remove it as its own.
  if (namesTemporaryFile(name)) refuse();

  // Standard output's own file (/dev/stdout, /proc/self/fd/1) is written
  // through standard output as it stands, never opened again: the records
  // go where standard output goes, from where it stands (after what the
  // shell wrote before, at the end where it appends), also when its file
  // has no name any more, and a pipe's reader alone holds its read end.
  // Only an input must not be written that way. The sorted records are the
  // data on standard output; the progress rows must not mix with them. (The
  // driver has normally moved the console already, before the banner.)
  if (namesStandardOutput(name)) {
    platform::useStandardErrorForConsole();
    if (isInput(platform::standardOutputIdentity(), inputs)) refuse();
    if (!stopIfOutOfResources(output.openStandardOutput(name), name).ok()) refuse();
    return;
  }

  // The destination's directory, reached once: every later step names the
  // destination in the directory held open. A link is followed only where
  // the rule for directories other users share allows it.
  bool followedLink = false;
  const IoResult opened = destination.directory.openParentOf(name, destination.entry, followedLink);
  if (!opened.ok()) {
    stopIfOutOfResources(opened, name);
    refuse();
  }
  const NameInfo target = destination.directory.inspect(destination.entry);
  // Another user's file or FIFO in a sticky directory that others may
  // write may have been put there for the run to write, or to hand over.
  if (destination.directory.holdsPlantedFile(destination.entry)) refuse();
  switch (target.kind) {
    case NameInfo::Kind::regularFile:
      // An existing file that cannot be opened for update (read-only, or the
      // open fails for any other reason) is refused, as it would be were it
      // written directly.
      if (!takeExistingFile(destination)) refuse();
      break;
    case NameInfo::Kind::absent:
      // A link that leads nowhere: the file it would make is not the user's
      // to name.
      if (followedLink) refuse();
      destination.createdNew = true;
      break;
    case NameInfo::Kind::other:
      // A device or a FIFO is written directly: deleting or renaming over it
      // would remove a device node or put a regular file in a pipe's place.
      if (!stopIfOutOfResources(
               openOnceRead(output, destination.directory, destination.entry, name), name)
               .ok())
        refuse();
      destination.directory.close();
      return;
    default:  // a directory, or a link put in place since it was followed
      refuse();
  }
  // A new file takes its name only when it holds the whole sorted output,
  // so that no partial file ever stands under it, not even after a crash,
  // and an existing one is replaced only then.
  createStagedFile(destination);
}

void replaceDestination(DestinationState& destination, Progress& progress) {
  progress.stepStarted(SortStep::savingDestination);
  File& sorted = destination.outputFile;
  const DirectoryHandle& directory = destination.directory;
  const std::string& target = destination.destinationName;
  const bool replacing = !destination.createdNew;
  // The sorted file is whole: should a step fail from here, it stays, and
  // the sorted records with it (stopKeepingSorted). It has had no name a
  // user could reach, or only a private one beside the destination.
  uint64_t links = 0;
  if (!destination.stagedName.empty()) {
    links = keepOrStop(destination, sorted.linkCount(), stagedPath(destination));
    // A staged name removed meanwhile (with the destination's directory,
    // say) leaves a file with no name, as one made without.
    if (links == 0) platform::unregisterForRemoval(stagedPath(destination));
    if (links > 1) stopSecondLink(destination);
  }
  // An existing destination's permissions, read when the run opened it, go
  // to the sorted file before it takes the name (and, where it has no name
  // yet, before any user could reach it): the name never holds the sorted
  // records with other permissions, which a run that starts meanwhile would
  // take for the destination's. The data are on disk before the rename can
  // be: after a crash the name holds either the old file (or none) or the
  // whole new one.
  IoResult prepared = replacing ? sorted.givePermissions(destination.permissions) : IoResult{};
  if (prepared.ok()) prepared = sorted.sync();
  if (links == 0) {
    const IoResult named = nameStagedFile(destination);
    if (!named.ok()) {
      stopKeepingHere(destination, progress, named.error, describeFileFailure(named, target));
    }
    links = keepOrStop(destination, sorted.linkCount(), stagedPath(destination));
  }
  // No name the run did not make may lead to it: it has, or will get, the
  // destination's mode and owner.
  if (links != 1) stopSecondLink(destination);
  keepOrStop(destination, prepared, stagedPath(destination));
  // Named: an interrupt from the last record on keeps the sorted records.
  // The last safe point before the destination changes.
  stopIfInterruptedKeepingSorted(destination);
  stopIfMoved(destination);
  const File::Identity replaced = destination.existing.identity();
  IoResult renamed;
  if (replacing) {
    // Traded with the file under the name in one step, which tells what the
    // sorted file replaced: only the file the run opened may be.
    renamed = sorted.renameIn(directory, destination.stagedName, destination.entry,
                              File::Replace::exchange);
    if (renamed.ok()) {
      takeBackUnlessReplaced(destination, progress, replaced);
    } else if (renamed.error == platform::kNotSupported) {
      // The file is let go first: Windows replaces no file held open.
      keepOrStop(destination, destination.existing.close(), target);
      renamed =
          sorted.renameIn(directory, destination.stagedName, destination.entry, File::Replace::yes);
    }
  } else {
    renamed =
        sorted.renameIn(directory, destination.stagedName, destination.entry, File::Replace::no);
  }
  if (!renamed.ok()) {
    // A new destination whose name another program took during the sort is
    // never replaced: that file is theirs.
    if (!replacing && renamed.error == platform::kFileExists) {
      stopKeepingSorted(destination, platform::kFileExists,
                        "destination " + target + " appeared during the sort");
    }
    stopKeepingSorted(destination, renamed, target);
  }
  // The staged name stays registered: one that the rename kept as a second
  // link goes at the end of the process.
  const NameInfo placed = directory.inspect(destination.entry);
  if (!placed.identity.sameFileAs(sorted.identity())) {
    stopReplacedAfterRename(destination, progress, placed);
  }
  // A new file is shared only once it holds the sorted records under the
  // destination's name.
  if (!replacing) orStop(sorted.grantNewFilePermissions(directory), target);
  orStop(sorted.close(), target);
  orStop(destination.existing.close(), target);
  destination.directory.close();
}

}  // namespace kestrel
