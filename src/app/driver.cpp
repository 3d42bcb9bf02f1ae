#include "app/driver.h"

#include <string>
#include <vector>

#include "app/help.h"
#include "app/sort_phase.h"
#include "app/version.h"
#include "base/abort.h"
#include "base/break_hook.h"
#include "base/console_lines.h"
#include "base/console_progress.h"
#include "base/temporary_files.h"
#include "input/fixed_records.h"
#include "input/line_ends.h"
#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace kestrel {

namespace {

constexpr char kBanner[] = "Kestrel   Version " KESTREL_VERSION;

void allocateWorkBuffers(WorkBuffers& buffers) {
  buffers.inputBuffer = static_cast<uint8_t*>(platform::allocateBlock(kWorkBufferSize));
  buffers.batchEntryArea = static_cast<uint8_t*>(platform::allocateBlock(kWorkBufferSize));
  if (!buffers.inputBuffer || !buffers.batchEntryArea) {
    runtimeStop(platform::kOutOfMemory, "out of memory while allocating the work buffers");
  }
}

// The options a Linux user expects, each valid only as the single parameter.
void checkLongOptions(const Parameters& parameters) {
  if (parameters.count() != 1) return;
  if (parameters.values[0] == "--help") showHelp();
  if (parameters.values[0] == "--version") {
    writeLine(kBanner);
    endRun(0);
  }
}

// Runs in one directory would share their temporary files: a run waits for
// the one before it, and says which process that is where the system tells.
// The lock is taken before the inputs are named, so that a wildcard never
// matches another run's temporary files. A run that may not write the
// directory makes no file there and needs no lock (its first run file stops
// it); one that may write it but cannot lock it does not run at all.
void lockCurrentDirectory(platform::DirectoryLock& lock) {
  const platform::DirectoryLock::State state = lock.tryAcquire();
  if (state == platform::DirectoryLock::State::notNeeded) return;
  if (state == platform::DirectoryLock::State::busy) {
    std::string line = "Waiting for another Kestrel run in this directory";
    if (lock.holder() > 0) line += " (process " + std::to_string(lock.holder()) + ")";
    writeLineBeforeWait(line + "...");
    if (!lock.wait() && platform::breakPending()) platform::takePendingBreak();
  }
  if (lock.held()) return;
  // A Ctrl-C while the run looked at another user's lock file ends it as in
  // the wait.
  if (platform::breakPending()) platform::takePendingBreak();
  const platform::DirectoryLock::Failure& failure = lock.failure();
  if (failure.foreignLockFile.kind != platform::NameInfo::Kind::absent) {
    stopForeignFile(platform::kLockFileName, failure.foreignLockFile);
  }
  fileStop(failure.error, "the current directory");
}

}  // namespace

void setProgramDefaults(RunState& state) {
  state.inputs.count = 0;
  state.destination.destinationName.clear();
  state.destination.viaTemporary = false;
  state.format = RecordFormat{};
  state.keys = KeySegmentTable{};
  allocateWorkBuffers(state.buffers);
}

int runProgram(int argc, char** argv) {
  // An allocation of the C++ library (a name, a message) that fails ends
  // the run like every allocation failure, not with an uncaught exception.
  platform::setOutOfMemoryStop(stopOutOfMemory);
  platform::initProcess();
  // The run's records live in this frame, which every end of the process
  // leaves through exitProcess: they are never destroyed.
  RunState state;
  for (int i = 1; i < argc; ++i) state.parameters.values.emplace_back(argv[i]);
  setProgramDefaults(state);
  checkHelpRequest(state.parameters);
  checkLongOptions(state.parameters);
  if (state.parameters.count() < 2) {
    writeLine("Required parameter missing");
    endRun(1);
  }
  // Output to standard output itself: the console's rows, the banner
  // included, go to standard error so that the data stay clean.
  if (namesStandardOutput(*state.parameters.get(2))) platform::useStandardErrorForConsole();
  writeLine(kBanner);
  writeLine("");
  runPhases(state);
  endRun(0);
}

int runFromMain(int argc, char** argv) {
  platform::setOutOfMemoryStop(stopOutOfMemory);
  std::vector<std::string> arguments = platform::programArguments(argc, argv);
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  runProgram(static_cast<int>(arguments.size()), pointers.data());
}

void runPhases(RunState& state) {
  const Parameters& p = state.parameters;
  lockCurrentDirectory(state.directoryLock);
  // From here the run may have files of its own (the lock file, then the
  // staged output and the run files): a request to end (SIGTERM, SIGHUP,
  // SIGQUIT, ...) ends it at the next safe point, and they go with it.
  installEndRequestHook();
  buildInputSet(*p.get(1), state.inputs);
  openDestination(*p.get(2), state.inputs, state.destination);
  parseFormatParameter(p.get(3), state.format);
  // The format is completed from input file 1 before the key is read.
  if (state.format.recordLengthFromFile) {
    findFixedRecordLength(state.inputs, state.buffers, state.format);
  }
  if (state.format.terminatorFromFile) detectLineEnds(state.inputs, state.buffers, state.format);
  parseKeyParameter(p.get(4), state.format, state.keys);
  ConsoleProgress progress;
  // Records on the console's own terminal (/dev/tty, or standard output
  // that is it) never share a row with a status row.
  if (platform::consoleShowsFile(state.destination.outputFile)) progress.leaveTerminalToRecords();
  runSort(state, progress);
  if (state.destination.viaTemporary) replaceDestination(state.destination, progress);
  // The sorted output is in place: an interrupt from now on changes nothing.
  closeInterruptWindow();
  state.directoryLock.release();
  // Written only once the sorted file is in place: a run that ends with an
  // error never claims success.
  writeLine("Kestrel Complete.");
  progress.showSummary();
}

}  // namespace kestrel
