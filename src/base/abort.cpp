#include "base/abort.h"

#include <initializer_list>

#include "base/break_hook.h"
#include "base/console_lines.h"
#include "platform/console.h"
#include "platform/process.h"

namespace kestrel {

std::string abortMessage(ErrorCode code, std::string_view name) {
  std::string line;
  switch (code) {
    case error::kUserInterrupted:
      line = "User interupted.  Ctrl-Break was pressed.";
      break;
    case error::kInsufficientMemory:
      line = "Insufficient memory.";
      break;
    case error::kInsufficientFiles:
      line = "Insufficient number of Files avalible.";
      break;
    case error::kFileNotFound:
      line = "File not found: ";
      line += name;
      break;
    case error::kNoFilesForFilespec:
      line = "No files found for given filespec.";
      break;
    case error::kNoInputFiles:
      line = "Invalid input files.  No files found.";
      break;
    case error::kTooManyInputFiles:
      line = "Too many input files.";
      break;
    case error::kIllegalDbaseFile:
      line = "Ilegal dBASE file.";
      break;
    case error::kHeaderDiffers:
      line = "Header row differs from the first file's: ";
      line += name;
      break;
    case error::kInvalidOutputFile:
      line = "Invalid output file";
      line += name;
      break;
    case error::kInvalidFormat:
      line = "Invalid file format parameter.";
      break;
    case error::kRecordTooLong:
      line = "Record length is too long.";
      break;
    case error::kInvalidKeyPosition:
      line = "Invalid value for key position.";
      break;
    case error::kInvalidKeyLength:
      line = "Invalid value for key length.";
      break;
    case error::kKeyBeyondRecord:
      line = "Key goes beyond end of record.";
      break;
    default:
      line = "Unknown Error Code Encountered.";
      break;
  }
  line.resize(wholeCharacters(line, kLongestLine).size());
  return line;
}

namespace {

// The block: a blank, "Kestrel aborting...", the message `rows` and the
// help hint.
void writeAbortBlock(std::initializer_list<std::string_view> rows) {
  removeBreakHook();
  // The blank closes a status row that shows a label, so the block starts
  // on a fresh row.
  writeLine(" ");
  writeLine("Kestrel aborting...");
  for (std::string_view row : rows) {
    if (!row.empty()) writeLine(row);
  }
  writeLine(std::string("For help, enter:  ") + platform::helpCommand());
}

// What ended the run, as its row says: a request to end is named to a
// person at a terminal; batch jobs, which read a pipe or a file, get the
// message of code 2 for every interrupt, as they always did.
std::string interruptMessage(int exitStatus) {
  const char* name = platform::endRequestName(exitStatus);
  if (name != nullptr && platform::consoleIsTerminal()) {
    return std::string("Interrupted by ") + name + ".";
  }
  return abortMessage(error::kUserInterrupted);
}

}  // namespace

void abortRun(ErrorCode code, std::string_view name) {
  writeAbortBlock({abortMessage(code, name)});
  endRun(code);
}

void abortRunSaying(ErrorCode code, std::string_view message) {
  writeAbortBlock({message});
  endRun(code);
}

void abortInterrupted(int exitStatus, std::string_view keptFile) {
  const std::string kept =
      keptFile.empty() ? std::string() : "The sorted records are in " + std::string(keptFile);
  writeAbortBlock({interruptMessage(exitStatus), kept});
  endRun(exitStatus);
}

void runtimeStop(int code, std::string_view description) {
  removeBreakHook();
  std::string line = "Runtime error " + std::to_string(code) + ": ";
  line += description;
  platform::consoleEndPartialLine();
  // Written out now, so that a console that fails here still shows the
  // stop's own line, on standard error, and not another stop's.
  if (!platform::consoleWriteLine(line) || !platform::consoleFinish()) {
    platform::writeStandardError(line + "\n");
  }
  platform::exitProcess(code);
}

void stopOutOfMemory() {
  runtimeStop(platform::kOutOfMemory, "out of memory");
}

void endRun(int code) {
  finishConsole();
  platform::exitProcess(code);
}

std::string describeFileFailure(const platform::IoResult& result, std::string_view fileName) {
  std::string description = platform::describeError(result.error);
  description += " while ";
  description += result.operation;
  description += ' ';
  description += fileName;
  return description;
}

void fileStop(const platform::IoResult& result, std::string_view fileName) {
  runtimeStop(result.error, describeFileFailure(result, fileName));
}

void writeOrStop(platform::File& file, const void* data, size_t n) {
  platform::IoResult r = file.write(data, n);
  if (!r.ok()) fileStop(r, file.name());
  if (r.value < n)
    fileStop(platform::IoResult{r.value, platform::kDiskFull, "writing"}, file.name());
}

}  // namespace kestrel
