#include "cmdline/destination.h"

#include <array>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/abort.h"
#include "base/break_hook.h"
#include "base/console_lines.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kestrel {

namespace {

using platform::File;
using platform::IoResult;

constexpr size_t kCopyBlock = 65536;
// How often a FIFO without a reader is tried again.
constexpr int kReaderPollMilliseconds = 50;

// Opens a device or a FIFO for writing. A FIFO that nobody reads yet is
// waited for without blocking in the open, which would hold the directory
// lock past every Ctrl-C: the open is tried again until a reader comes, and
// Ctrl-C, SIGTERM or SIGHUP ends the wait.
IoResult openOnceRead(File& output, const std::string& name) {
  IoResult result = output.openForWriting(name);
  if (result.error != platform::kNoReader) return result;
  writeLineBeforeWait("Waiting for a reader of " + name + "...");
  do {
    if (!platform::sleepUnlessBreak(kReaderPollMilliseconds)) platform::takePendingBreak();
    stopIfInterrupted();
    result = output.openForWriting(name);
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
// writing is replaced at the end; any other is treated as absent.
bool openableForUpdate(const std::string& name) {
  File probe;
  if (!stopIfOutOfMemory(probe.openExisting(name, platform::Access::readWrite), name).ok())
    return false;
  orStop(probe.close(), name);
  return true;
}

// A step of the replacement failed: the sorted records are whole, so
// "$Sorted.Out" stays, and the run stops. (An interrupt before the sorted
// file is in place takes it with the run's other files.)
[[noreturn]] void stopKeepingSorted(const IoResult& failure, const std::string& failedName) {
  platform::unregisterForRemoval(kTemporaryOutputName);
  fileStop(failure, failedName);
}

uint64_t keepOrStop(const IoResult& result, const std::string& fileName) {
  if (!result.ok()) stopKeepingSorted(result, fileName);
  return result.value;
}

// Creates a new private file in the destination's directory, named after
// it, that no file had before.
std::string createCopyBeside(const std::string& target, File& copy) {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".kestrel-%08x", static_cast<unsigned>(random()));
    const std::string name = target + suffix;
    const IoResult made = createRemovableFile(copy, name);
    if (made.ok()) return name;
    if (made.error != platform::kFileExists || attempt == 100) stopKeepingSorted(made, name);
  }
}

// The sorted file could not take the destination's name. A new destination
// whose name another program took during the sort is never replaced: that
// file is theirs.
[[noreturn]] void stopPlacingFailed(const IoResult& failure, const std::string& target,
                                    bool replacing) {
  if (!replacing && failure.error == platform::kFileExists) {
    platform::unregisterForRemoval(kTemporaryOutputName);
    runtimeStop(platform::kFileExists, "destination " + target +
                                           " appeared during the sort; the sorted records are in " +
                                           kTemporaryOutputName);
  }
  stopKeepingSorted(failure, target);
}

// Ends the run after a failed step of the copy, removing the partial copy
// so that only the destination and "$Sorted.Out" remain.
[[noreturn]] void abandonCopy(File& copy, const std::string& copyName, const IoResult& failure,
                              const std::string& failedName, bool replacing) {
  if (copy.isOpen()) copy.close();
  platform::deleteFile(copyName);
  platform::unregisterForRemoval(copyName);
  stopPlacingFailed(failure, failedName, replacing);
}

// The destination lies on another file system than "$Sorted.Out", so no
// rename reaches it: the sorted file is copied beside the destination and
// renamed over it from there, which keeps the replacement a single step.
void replaceByCopy(const std::string& temporary, const std::string& target, bool replacing) {
  File source;
  keepOrStop(source.openExisting(temporary, platform::Access::readOnly, platform::Links::refuse),
             temporary);
  File copy;
  const std::string copyName = createCopyBeside(target, copy);
  std::vector<uint8_t> block(kCopyBlock);
  for (;;) {
    // An interrupt takes the copy and "$Sorted.Out" with the run.
    stopIfInterrupted();
    IoResult got = source.read(block.data(), block.size());
    if (!got.ok()) abandonCopy(copy, copyName, got, temporary, replacing);
    if (got.value == 0) break;
    IoResult put = copy.write(block.data(), got.value);
    if (!put.ok()) abandonCopy(copy, copyName, put, copyName, replacing);
  }
  if (IoResult r = source.close(); !r.ok()) abandonCopy(copy, copyName, r, temporary, replacing);
  const IoResult granted =
      replacing ? copy.takePermissionsOf(target) : copy.grantNewFilePermissions(target);
  if (!granted.ok()) abandonCopy(copy, copyName, granted, target, replacing);
  if (IoResult r = copy.sync(); !r.ok()) abandonCopy(copy, copyName, r, copyName, replacing);
  if (IoResult r = copy.close(); !r.ok()) abandonCopy(copy, copyName, r, copyName, replacing);
  stopIfInterrupted();
  const IoResult renamed = replacing ? platform::renameFile(copyName, target)
                                     : platform::renameWithoutReplacing(copyName, target);
  if (!renamed.ok()) abandonCopy(copy, copyName, renamed, target, replacing);
  // The copy stays registered: a name it kept as a second link (see
  // renameWithoutReplacing) goes at the end of the process.
  orStop(platform::deleteFile(temporary), temporary);
  platform::unregisterForRemoval(temporary);
}

// Makes "$Sorted.Out" the output file. It is made anew: a leftover of an
// earlier run is removed first, but never when it is the destination or an
// input still to be read, and never through a link.
void openSortedOutput(DestinationState& destination, const InputSet& inputs,
                      const File::Identity& existing) {
  std::array<File::Identity, InputSet::kMaxFiles + 1> kept;
  kept[0] = existing;
  for (int k = 0; k < inputs.count; ++k) kept[size_t(k) + 1] = inputs.files[k].identity();
  File& output = destination.outputFile;
  const TemporaryFile made = createTemporaryFile(
      output, kTemporaryOutputName, std::span(kept.data(), size_t(inputs.count) + 1));
  if (made.outcome != TemporaryFile::Outcome::created) {
    stopIfOutOfMemory(made.failure, kTemporaryOutputName);
    abortRun(error::kInvalidOutputFile, destination.destinationName);
  }
  destination.viaTemporary = true;
  destination.temporaryIdentity = output.identity();
}

}  // namespace

bool namesStandardOutput(std::string_view parameter) {
  return platform::identityOf(std::string(parameter))
      .sameFileAs(platform::standardOutputIdentity());
}

void openDestination(std::string_view parameter, const InputSet& inputs,
                     DestinationState& destination) {
  destination.destinationName = std::string(parameter);
  destination.viaTemporary = false;
  destination.createdNew = false;
  destination.temporaryIdentity = {};
  destination.targetName.clear();
  const std::string& name = destination.destinationName;
  File& output = destination.outputFile;
  auto refuse = [&name]() { abortRun(error::kInvalidOutputFile, name); };

  // Kestrel's own names in the current directory are never an output: the
  // run would write its run files over it, or remove it as its own.
  if (namesTemporaryFile(name)) refuse();

  const File::Identity target = platform::identityOf(name);
  const bool isStandardOutput = namesStandardOutput(name);
  // The sorted records are the data on standard output; the progress rows
  // must not mix with them. (The driver has normally moved the console
  // already, before the banner.)
  if (isStandardOutput) platform::useStandardErrorForConsole();

  if (target.exists() && !target.regular) {
    if (platform::isDirectory(name)) refuse();
    // A device or a FIFO is written directly: deleting or renaming over it
    // would remove a device node or put a regular file in a pipe's place.
    if (!stopIfOutOfMemory(openOnceRead(output, name), name).ok()) refuse();
    return;
  }

  // Standard output's own file (/dev/stdout, /proc/self/fd/1) is written
  // directly too: the records go where standard output goes, also when its
  // file has no name any more. Only an input must not be cut that way.
  if (!isStandardOutput && target.exists()) {
    // An existing file that cannot be opened for update (read-only, or the
    // open fails for any other reason) must not be cut by creating it.
    if (!openableForUpdate(name)) refuse();
    destination.targetName = platform::resolvedPath(name);
    if (destination.targetName.empty()) refuse();
    openSortedOutput(destination, inputs, target);
    return;
  }

  if (isStandardOutput) {
    if (isInput(target, inputs)) refuse();  // never truncate a file still to be read
    if (!stopIfOutOfMemory(output.create(name), name).ok()) refuse();
    return;
  }
  // A new file takes its name only when it holds the whole sorted output,
  // so that no partial file ever stands under it, not even after a crash; a
  // name that cannot take a file (its directory is missing or may not be
  // written, a dangling link has it) is refused now, before the sort.
  if (!platform::checkNewFileName(name).ok()) refuse();
  destination.targetName = name;
  destination.createdNew = true;
  openSortedOutput(destination, inputs, {});
}

void replaceDestination(DestinationState& destination) {
  const std::string& target = destination.targetName;
  const bool replacing = !destination.createdNew;
  const std::string temporary = kTemporaryOutputName;
  // The sorted file is whole: should the replacement fail, it stays, and
  // the sorted records with it (keepOrStop).
  // Only the file this run wrote takes the destination's place: one put
  // under its name meanwhile (in a directory others may write) is left alone.
  File sorted;
  keepOrStop(sorted.openExisting(temporary, platform::Access::readOnly, platform::Links::refuse),
             temporary);
  if (!sorted.identity().sameFileAs(destination.temporaryIdentity)) {
    runtimeStop(platform::kAccessDenied,
                "temporary file " + temporary + " was replaced during the sort; it is left alone");
  }
  // The sorted file takes the destination's permissions (or those of a new
  // file) before it takes its name, and its data are on disk before the
  // rename can be: after a crash the name holds either the old file (or
  // none) or the whole new one.
  keepOrStop(replacing ? sorted.takePermissionsOf(target) : sorted.grantNewFilePermissions(target),
             target);
  keepOrStop(sorted.sync(), temporary);
  keepOrStop(sorted.close(), temporary);
  // The last safe point before the destination changes (the sync may take a
  // while).
  stopIfInterrupted();
  const IoResult renamed = replacing ? platform::renameFile(temporary, target)
                                     : platform::renameWithoutReplacing(temporary, target);
  // "$Sorted.Out" stays registered: a name it kept as a second link (see
  // renameWithoutReplacing) goes at the end of the process.
  if (renamed.ok()) return;
  if (renamed.error != platform::kNotSameDevice) stopPlacingFailed(renamed, target, replacing);
  replaceByCopy(temporary, target, replacing);
}

}  // namespace kestrel
