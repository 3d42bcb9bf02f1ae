// The two work buffers taken at start-up and held until the process ends.
// A leaf header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

inline constexpr size_t kWorkBufferSize = 65535;

struct WorkBuffers {
  uint8_t* inputBuffer = nullptr;     // the shared input buffer
  uint8_t* batchEntryArea = nullptr;  // entries of the output batch
};

}  // namespace kestrel
