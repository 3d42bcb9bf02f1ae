/*
 * Takes stock of the input files before the sort and holds later steps to what it found.
 * surveyInputs fills the extents, identities and trailer layout in SortState, so it must run
 * before the functions that read them. checkRunBlock hands entries read back to entryInBounds,
 * which tests their trailers against those extents. createRunFile notes the identity of a new run
 * file, and openRunFile accepts only a file with that identity and the noted length. A mismatch
 * stops the run, except in entryInBounds, which returns false.
 */
#include "sort/sort_state.h"

#include <algorithm>
#include <cstring>

#include "base/abort.h"
#include "base/temporary_files.h"
#include "input/fixed_records.h"

namespace kestrel {

void surveyInputs(InputSet& inputs, const RecordFormat& format, SortState& sort) {
  sort.inputCount = inputs.count;
  sort.inputs = &inputs;
  sort.access = recordAccess(format.kind);
  const bool numbered = sort.access == RecordAccess::numbered;
  sort.terminatorLength = numbered ? 0 : format.terminatorLength;
  // The largest record position of any input: a scanned record starts
  // before the end of its file, a numbered record's number is at most the
  // file's record count. Inputs below 4 GiB keep the 7-byte trailer.
  uint64_t largest = 0;
  for (int f = 1; f <= inputs.count; ++f) {
    platform::File& file = inputs.file(f);
    InputExtent& extent = sort.inputExtents[size_t(f - 1)];
    orStop(file.stamp(extent.stamp), file);
    extent.records = numbered ? fixedRecordCount(file, format) : 0;
    sort.inputIdentities[size_t(f - 1)] = file.identity();
    largest =
        std::max(largest, numbered ? extent.records : extent.stamp.size + format.terminatorLength);
  }
  // Entries of all inputs share one layout, so the largest position decides it for the smaller
  // files too.
  sort.trailer = trailerLayoutFor(largest);
}

uint64_t surveyedInputBytes(const SortState& sort) {
  uint64_t bytes = 0;
  for (int k = 0; k < sort.inputCount; ++k) bytes += sort.inputExtents[size_t(k)].stamp.size;
  return bytes;
}

void stopChangedInput(const platform::File& file) {
  runtimeStop(platform::kGeneralFailure, "input file " + file.name() + " changed during the sort");
}

void checkInputUnchanged(const SortState& sort, InputSet& inputs, int fileNumber) {
  platform::File& file = inputs.file(fileNumber);
  platform::FileStamp now;
  orStop(file.stamp(now), file);
  if (!(now == sort.inputExtents[size_t(fileNumber - 1)].stamp)) stopChangedInput(file);
}

bool entryInBounds(const SortState& sort, const uint8_t* entry) {
  const KeyTrailer t = readTrailer(entry, sort.entryLength, sort.trailer);
  // Comes first because the number less 1 is the index into inputExtents: 0 would fall before the
  // array.
  if (t.fileNumber < 1 || t.fileNumber > sort.inputCount) return false;
  const InputExtent& extent = sort.inputExtents[t.fileNumber - 1];
  switch (sort.access) {
    case RecordAccess::numbered:
      return t.recordPosition >= 1 && t.recordPosition <= extent.records && t.lengthOrSlot == 0;
    // The position test also keeps the subtraction below from wrapping. In a file of 100 bytes
    // with a terminator of 2, a record at 95 may be 1 to 7 long.
    case RecordAccess::scanned:
      // A record starts inside its file and ends at most a supplied
      // terminator beyond its end.
      return t.recordPosition < extent.stamp.size && t.lengthOrSlot >= 1 &&
             t.lengthOrSlot <= extent.stamp.size - t.recordPosition + sort.terminatorLength;
  }
  return false;
}

void checkRunBlock(const SortState& sort, const uint8_t* block, uint64_t bytes,
                   const uint8_t* previous, const platform::File& file) {
  const size_t length = sort.entryLength;
  // entryLength must not be 0 here. An empty block passes, as the loop has nothing to check.
  bool sound = bytes % length == 0;
  for (uint64_t at = 0; sound && at < bytes; at += length) {
    const uint8_t* entry = block + at;
    sound = entryInBounds(sort, entry);
    if (sound && previous != nullptr) {
      // Equal prefixes may belong to different whole keys, so ties pass and the trailers are not
      // compared. Whole-key entries are compared with their trailers, so an equal pair is the same
      // entry twice.
      sound = sort.storesPrefixes() ? std::memcmp(previous, entry, sort.prefixLength) <= 0
                                    : std::memcmp(previous, entry, length) < 0;
    }
    previous = entry;
  }
  if (!sound) runtimeStop(platform::kGeneralFailure, "run file " + file.name() + " is damaged");
}

void stopIfSortJobsFailed(SortState& sort) {
  // There is one more rebuilder than there are sort jobs, hence the bound on b below. For one
  // buffer, a changed input is reported before lack of memory.
  for (size_t b = 0; b < sort.rebuilders.size(); ++b) {
    const int changed = sort.storesPrefixes() ? sort.rebuilders[b].changedFile() : 0;
    if (changed != 0) stopChangedInput(sort.inputs->file(changed));
    if (b < sort.sortJobs.size() && sort.sortJobs[b].outOfMemory) stopOutOfMemory();
  }
}

void createRunFile(SortState& sort) {
  const std::string name = runFileName(sort.runFileCount);
  std::array<platform::File::Identity, InputSet::kMaxFiles + 1> kept{};
  for (int k = 0; k < sort.inputCount; ++k) kept[size_t(k)] = sort.inputIdentities[size_t(k)];
  // The output follows the inputs: with 3 inputs it is kept[3], so a protectedIndex of 3 means the
  // output file.
  kept[size_t(sort.inputCount)] = sort.outputIdentity;
  const TemporaryFile made = createTemporaryFile(
      sort.runOutput, name, std::span(kept.data(), size_t(sort.inputCount) + 1));
  if (made.outcome == TemporaryFile::Outcome::protectedFile) {
    const bool input = made.protectedIndex < sort.inputCount;
    runtimeStop(platform::kAccessDenied, std::string(input ? "input" : "output") + " file " + name +
                                             " would be overwritten by a run file");
  }
  if (made.outcome == TemporaryFile::Outcome::failed) fileStop(made.failure, name);
  // The caller must have counted this file in runFileCount already, since back() needs a nonempty
  // list. The length starts at 0 and must be set to the bytes written before openRunFile compares
  // it.
  sort.runFiles.resize(sort.runFileCount);
  sort.runFiles.back() = RunFile{sort.runOutput.identity(), 0};
}

void openRunFile(const SortState& sort, uint32_t number, platform::File& file) {
  const std::string name = runFileName(number);
  // Never through a link, and only the file made under that name, at the
  // length it was written: a run file replaced or changed since (by another
  // program: no Kestrel run shares this directory meanwhile) is no input.
  orStop(file.openExisting(name, platform::Access::readOnly, platform::Links::refuse), name);
  // Tested before indexing, since number - 1 would wrap for 0.
  const bool known = number >= 1 && number <= sort.runFiles.size();
  const RunFile made = known ? sort.runFiles[number - 1] : RunFile{};
  if (!known || !file.identity().sameFileAs(made.identity) ||
      orStop(file.size(), file) != made.bytes) {
    runtimeStop(platform::kGeneralFailure, "run file " + name + " is damaged");
  }
}

}  // namespace kestrel
