// The counters and armed faults of the test-only fault seam.

#include "platform/file_faults.h"

#include <algorithm>
#include <iterator>

#include "platform/threads.h"

namespace kestrel::platform {

namespace {

struct ArmedFault {
  FileOperation operation = FileOperation::open;
  uint64_t occurrence = 0;  // 0: the slot is free
  int error = 0;
  void (*action)() = nullptr;  // run in place of a failure
};

constexpr int kMaxFaults = 8;
// Faults are taken on whichever thread makes the call (the main thread, the
// one that deletes run files, the copy jobs): the table is looked at and
// changed under armedMutex, and an action runs outside it, since it may wait
// for what another thread's fault does.
Mutex armedMutex;
ArmedFault armed[kMaxFaults] KESTREL_GUARDED_BY(armedMutex);

// The earliest armed fault of `operation` that is still to come.
void updateNextFault(FileOperation operation) KESTREL_REQUIRES(armedMutex) {
  const auto k = static_cast<int>(operation);
  uint64_t next = 0;
  for (const ArmedFault& f : armed) {
    if (f.occurrence == 0 || f.operation != operation) continue;
    if (f.occurrence <= fault_detail::counters.calls[k].load(std::memory_order_relaxed)) continue;
    if (next == 0 || f.occurrence < next) next = f.occurrence;
  }
  fault_detail::counters.nextFault[k].store(next, std::memory_order_relaxed);
}

}  // namespace

namespace fault_detail {

Counters counters;

int takeFault(FileOperation operation) {
  const auto k = static_cast<int>(operation);
  int error = 0;
  void (*action)() = nullptr;
  {
    const MutexLock lock(armedMutex);
    for (ArmedFault& f : armed) {
      if (f.occurrence == counters.calls[k].load(std::memory_order_relaxed) &&
          f.operation == operation) {
        error = f.error;
        action = f.action;
        f = ArmedFault{};
        break;
      }
    }
    updateNextFault(operation);
  }
  if (action != nullptr) action();
  return error;
}

}  // namespace fault_detail

void injectFileFault(FileOperation operation, uint64_t occurrence, int error) {
  const MutexLock lock(armedMutex);
  ArmedFault* slot = std::find_if(std::begin(armed), std::end(armed),
                                  [](const ArmedFault& f) { return f.occurrence == 0; });
  if (slot == std::end(armed) || occurrence == 0 || error == 0) return;
  *slot = ArmedFault{operation, occurrence, error};
  updateNextFault(operation);
}

void injectFileAction(FileOperation operation, uint64_t occurrence, void (*action)()) {
  const MutexLock lock(armedMutex);
  ArmedFault* slot = std::find_if(std::begin(armed), std::end(armed),
                                  [](const ArmedFault& f) { return f.occurrence == 0; });
  if (slot == std::end(armed) || occurrence == 0 || action == nullptr) return;
  *slot = ArmedFault{operation, occurrence, 0, action};
  updateNextFault(operation);
}

void clearFileFaults() {
  const MutexLock lock(armedMutex);
  for (ArmedFault& f : armed) f = ArmedFault{};
  for (int k = 0; k < kFileOperationKinds; ++k) {
    fault_detail::counters.calls[k].store(0, std::memory_order_relaxed);
    fault_detail::counters.nextFault[k].store(0, std::memory_order_relaxed);
  }
}

uint64_t fileOperationCount(FileOperation operation) {
  // Calls made to fail are counted too, as fileFault counts before it decides.
  return fault_detail::counters.calls[static_cast<int>(operation)].load(std::memory_order_relaxed);
}

const char* fileOperationName(FileOperation operation) {
  switch (operation) {
    case FileOperation::open:
      return "open";
    case FileOperation::create:
      return "create";
    case FileOperation::read:
      return "read";
    case FileOperation::write:
      return "write";
    case FileOperation::seek:
      return "seek";
    case FileOperation::close:
      return "close";
    case FileOperation::remove:
      return "delete";
    case FileOperation::rename:
      return "rename";
  }
  return "?";
}

}  // namespace kestrel::platform
