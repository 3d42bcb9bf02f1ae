#include "app/driver.h"

#include "app/break_hook.h"
#include "app/errors.h"
#include "app/help.h"
#include "app/status.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace kestrel {

namespace {

constexpr char kBanner[] = "Kestrel   Version 1.02";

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
    platform::exitProcess(0);
  }
}

// An allocation of the C++ library (a name, a message) that fails ends the
// run like every allocation failure, instead of with an uncaught exception.
[[noreturn]] void outOfMemory() {
  runtimeStop(platform::kOutOfMemory, "out of memory");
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
  platform::setOutOfMemoryStop(outOfMemory);
  platform::initProcess();
  // The run's records live as long as the process; the process never
  // returns from here, so they are never destroyed.
  static RunState state;
  for (int i = 1; i < argc; ++i) state.parameters.values.emplace_back(argv[i]);
  setProgramDefaults(state);
  installExitStep();
  checkHelpRequest(state.parameters);
  checkLongOptions(state.parameters);
  if (state.parameters.count() < 2) {
    writeLine("Required parameter missing");
    platform::exitProcess(1);
  }
  // Output to standard output itself: the console's rows, the banner
  // included, go to standard error so that the data stay clean.
  if (namesStandardOutput(*state.parameters.get(2))) platform::useStandardErrorForConsole();
  writeLine(kBanner);
  writeLine("");
  runPhases(state);
  platform::exitProcess(0);
}

}  // namespace kestrel
