// The state of the sort: key buffers, run files and merge cursors.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/temporary_files.h"
#include "app/work_buffers.h"
#include "keys/key_entry.h"
#include "platform/files.h"

namespace kestrel {

inline constexpr int kMaxKeyBuffers = 8;
inline constexpr size_t kKeyBufferSize = 65535;
inline constexpr size_t kRunBlockSize = kWorkBufferSize;

struct SortState {
  uint16_t entryLength = 0;
  TrailerLayout trailer;          // where the trailer-only order starts
  int bufferCount = 0;            // 2 to 8
  uint32_t entriesPerBuffer = 0;  // 65535 / entryLength
  std::array<uint8_t*, kMaxKeyBuffers> keyBuffers{};
  std::array<uint32_t, kMaxKeyBuffers> entryCount{};  // index b - 1 for buffer b
  int currentBuffer = 1;  // pass 1: buffer being filled; merge: buffers taking part
  uint32_t runFileCount = 0;
  uint32_t nextRun = 1;
  bool trailerOnly = false;
  std::array<uint32_t, kMaxKeyBuffers> cursor{};
  std::array<platform::File, kMaxKeyBuffers> runInputs;
  platform::File runOutput;
  // Where a merge into a run file gathers the entries it writes: a block of
  // kRunBlockSize bytes that nothing else uses meanwhile (the output batch's
  // entry area, idle until the final merge). Without it, one write per entry.
  uint8_t* runBlock = nullptr;
  // Identities of the input files: a run file must never be one of them.
  std::array<platform::File::Identity, 8> inputIdentities{};
  int inputCount = 0;
  // Identity of the output file: a run file must not be it either.
  platform::File::Identity outputIdentity{};

  uint8_t* nextEntry() {
    return keyBuffers[currentBuffer - 1] + size_t{entryCount[currentBuffer - 1]} * entryLength;
  }
};

// Stops the run (access denied) when the run file `name`, about to be
// created, is one of the input files or the output file, before anything is
// truncated.
void checkRunFileName(const SortState& sort, const std::string& name);

}  // namespace kestrel
