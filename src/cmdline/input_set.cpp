#include "cmdline/input_set.h"

#include <string>
#include <vector>

#include "base/abort.h"
#include "base/break_hook.h"
#include "base/temporary_files.h"
#include "cmdline/parameter_text.h"
#include "platform/directory.h"
#include "platform/process.h"

namespace kestrel {

namespace {

// The name of standard input, as in every Unix tool; "./-" names a file.
constexpr std::string_view kStandardInput = "-";
// How long a read of standard input waits before it looks for an interrupt.
constexpr int kWaitMilliseconds = 100;
constexpr std::string_view kSecondStandardInput =
    "Standard input (-) may be named only once among the input files.";

void addName(InputSet& inputs, std::string name) {
  if (inputs.count == InputSet::kMaxFiles) abortRun(error::kTooManyInputFiles);
  inputs.names[inputs.count++] = std::move(name);
}

bool isPattern(std::string_view piece) {
  return piece.find_first_of("?*") != std::string_view::npos;
}

// Standard input as it stands, for both passes: a regular file at its
// start is read as it is; anything else (a pipe, a terminal, a file read in
// part) is copied, in blocks, into a private file of the run's in the
// current directory, where the run files go, which pass 2 reads back and
// which goes with the run however it ends.
void openStandardInput(platform::File& file, const std::string& name) {
  platform::File input;
  if (!stopIfOutOfResources(input.openStandardInput(name), name).ok()) {
    abortRun(error::kFileNotFound, name);
  }
  if (input.seekable()) {
    orStop(file.openStandardInput(name), name);
    return;
  }
  orStop(stopIfOutOfResources(createWorkFileHere(file, name, name), name), name);
  constexpr size_t kBlock = 65536;
  std::vector<uint8_t> block(kBlock);
  for (;;) {
    // A producer that sends nothing for a while (a person at the terminal)
    // never holds a Ctrl-C or a request to end.
    bool ready = false;
    const uint64_t got =
        orStop(input.readWhenReady(block.data(), block.size(), kWaitMilliseconds, ready), name);
    if (platform::breakPending()) platform::takePendingBreak();
    stopIfInterrupted();
    if (!ready) continue;
    if (got == 0) break;
    orStop(file.write(block.data(), got), file);
  }
  orStop(file.seek(0), file);
  orStop(input.close(), name);
}

}  // namespace

void buildInputSet(std::string_view parameter, InputSet& inputs) {
  inputs.count = 0;
  // An empty parameter names nothing at all; an empty piece between or
  // before '+' is an entry whose empty name fails at its open.
  if (parameter.empty()) abortRun(error::kNoInputFiles);
  std::string_view rest = parameter;
  std::vector<std::string> matches;
  bool standardInputNamed = false;
  do {
    const std::string_view piece = takePiece(rest);
    if (piece == kStandardInput) {
      // Standard input can be read once only.
      if (standardInputNamed) abortRunSaying(error::kInvalidOutputFile, kSecondStandardInput);
      standardInputNamed = true;
    }
    if (!isPattern(piece)) {
      // Whether the file exists is found out by the open below.
      addName(inputs, std::string(piece));
      continue;
    }
    matches.clear();
    // Too few handles to read the directory is no fault of the pattern.
    if (!stopIfOutOfResources(platform::findFiles(std::string(piece), matches), piece).ok()) {
      abortRun(error::kNoFilesForFilespec);
    }
    // Kestrel's own files are no data: the lock file exists before the
    // search (on Windows always, "*.*" would make it input file 1), and the
    // run files and staged files of runs elsewhere hold entries and partial
    // output.
    std::erase_if(matches, [](const std::string& match) { return isOwnFileName(match); });
    if (matches.empty()) abortRun(error::kNoFilesForFilespec);
    // The search yields bare names; they are opened through the pattern's
    // directory. Names are used whole: a cut path may name another file.
    std::string_view prefix = piece.substr(0, platform::directoryPartLength(piece));
    for (const std::string& match : matches) addName(inputs, std::string(prefix) + match);
  } while (!rest.empty());

  for (int k = 0; k < inputs.count; ++k) {
    if (inputs.names[k] == kStandardInput) {
      openStandardInput(inputs.files[k], inputs.names[k]);
      continue;
    }
    const platform::IoResult open =
        inputs.files[k].openExisting(inputs.names[k], platform::Access::readOnly);
    // A want of memory or of file handles (4) is no fault of the name:
    // the file may well be there.
    if (!stopIfOutOfResources(open, inputs.names[k]).ok()) {
      abortRun(error::kFileNotFound, inputs.names[k]);
    }
    // A name the shell expanded, or one typed: the run would read its own
    // lock file as data, or stop only when it came to make the run file of
    // that name, after reading every input.
    if (namesTemporaryFile(inputs.names[k])) {
      runtimeStop(
          platform::kAccessDenied,
          "input file " + inputs.names[k] + " is one of Kestrel's own files; it is never sorted");
    }
  }
}

}  // namespace kestrel
