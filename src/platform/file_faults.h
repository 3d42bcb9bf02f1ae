// Test-only fault injection for the file services.
//
// Every open, create, read, write, seek, close, delete and rename that the
// file services perform is counted by its kind, from the start of the process
// (or the last clearFileFaults). A test can make the Nth call of a kind fail
// with a chosen error number, or make a write store only part of its bytes.
// Unused, the seam costs one atomic increment and one compare per call; no
// program code arms it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrel::platform {

enum class FileOperation : uint8_t { open, create, read, write, seek, close, remove, rename };
inline constexpr int kFileOperationKinds = 8;

// The error of a fault that makes a write store the first half of its bytes
// and then report a full disk (kDiskFull), as a write to a filling disk does.
inline constexpr int kShortWrite = -1;

// The `occurrence`th call of `operation` (from 1) fails with `error`. Up to
// eight faults can be armed at once, of one kind or of several.
void injectFileFault(FileOperation operation, uint64_t occurrence, int error);
// Before the `occurrence`th call of `operation`, `action` runs (another
// program's doing, say, that changes a file); the call then goes ahead.
void injectFileAction(FileOperation operation, uint64_t occurrence, void (*action)());
// Disarms every fault and sets every count back to 0.
void clearFileFaults();
// The calls of `operation` counted so far.
uint64_t fileOperationCount(FileOperation operation);
// "open", "create", ... for test messages.
const char* fileOperationName(FileOperation operation);

namespace fault_detail {
// Atomic, as the sort's threads delete run files and write the output while
// the main thread does other calls (and, in a test's child, writes the counts
// out as the process ends).
struct Counters {
  std::atomic<uint64_t> calls[kFileOperationKinds] = {};
  // The call number of the next armed fault of each kind; 0 when none is.
  std::atomic<uint64_t> nextFault[kFileOperationKinds] = {};
};
extern Counters counters;
int takeFault(FileOperation operation);
}  // namespace fault_detail

// Called by the file services at the start of each call: 0 when the call goes
// ahead, else the error number (or kShortWrite) it must report.
inline int fileFault(FileOperation operation) {
  const auto k = static_cast<int>(operation);
  const uint64_t call = fault_detail::counters.calls[k].fetch_add(1, std::memory_order_relaxed) + 1;
  if (call != fault_detail::counters.nextFault[k].load(std::memory_order_relaxed)) return 0;
  return fault_detail::takeFault(operation);
}

}  // namespace kestrel::platform
