// The map of a file on POSIX systems, and the guard that keeps a copy from
// it from ending the process.

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "platform/files_internal.h"

namespace kestrel::platform {

namespace {

// --- Maps -------------------------------------------------------------------
//
// A copy from a map reads memory that the file backs. Where another program
// has cut the file since it was mapped, touching a page past its new end
// raises SIGBUS, whose default ends the process on the spot; a check of the
// file's size before the copy cannot close that race. So every copy marks
// where it starts (sigsetjmp), and the SIGBUS handler, while a copy runs,
// jumps back there: the copy reports failure and the caller stops the run with
// its own message, its files removed. A SIGBUS outside a copy gets the default
// action, as it would without the handler. The mark leaves the signal mask out
// (saving it would cost a system call per copy, the very call the map saves);
// the handler runs with SA_NODEFER and an empty mask instead, so the mask is
// the copy's own when the jump lands. One mark per thread: SIGBUS goes to the
// thread whose access raised it, and several threads may copy at once.
thread_local sigjmp_buf* volatile activeCopy = nullptr;
bool busHandlerSet = false;

void onBusError(int) {
  if (sigjmp_buf* copy = activeCopy) {
    activeCopy = nullptr;
    siglongjmp(*copy, 1);
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

}  // namespace

bool mapGuardReady() {
  if (busHandlerSet) return true;
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER;
  busHandlerSet = sigaction(SIGBUS, &action, nullptr) == 0;
  return busHandlerSet;
}

// Copies n bytes from a map; false when the source is gone (SIGBUS).
bool guardedCopy(void* destination, const uint8_t* source, size_t n) {
  sigjmp_buf start;
  if (sigsetjmp(start, 0) != 0) return false;
  activeCopy = &start;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, source, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  activeCopy = nullptr;
  return true;
}

// The copies of a batch under one mark. A record fetched from a map lies
// on a page of its own, as a rule, whose translation the processor must walk
// to: the final merge's copy jobs spent nearly all their time on the
// prefetch of the record a few places ahead, which waits for that walk, one
// record at a time. The first bytes of the whole batch are read first
// instead, loads that do not depend on one another, so that the walks and
// the cache misses of the batch overlap; the copies then find their bytes
// at hand. The piece under way is kept where the jump back finds it, so
// that a failed batch names its piece without a second fault.
size_t guardedGather(const GuardedPiece* pieces, size_t count) {
  volatile size_t at = 0;
  sigjmp_buf start;
  if (sigsetjmp(start, 0) != 0) return at;
  activeCopy = &start;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  unsigned touched = 0;
  for (size_t k = 0; k < count; ++k) {
    at = k;
    if (pieces[k].n > 0) touched += *static_cast<const volatile uint8_t*>(pieces[k].source);
  }
  for (size_t k = 0; k < count; ++k) {
    at = k;
    std::memcpy(pieces[k].destination, pieces[k].source, pieces[k].n);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  activeCopy = nullptr;
  asm volatile("" : : "r"(touched));
  return count;
}

const uint8_t* mapRegion(intptr_t handle, size_t length) {
  void* start = mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(handle), 0);
  if (start == MAP_FAILED) return nullptr;
  // The final merge fetches every record once, so all of the file is
  // needed: WILLNEED brings back what left the page cache since pass 1 in
  // large reads. With the file cached (the usual case after pass 1) the
  // advice hardly matters: 1M records took 0.70 s with WILLNEED, NORMAL or
  // RANDOM alike for 100-byte lines, and 0.45 s with WILLNEED against 0.48 s
  // and 0.50 s for fixed-length records, where RANDOM's lack of read-around
  // also costs most should the file have to be read again. Only advice: a
  // failure changes nothing.
  madvise(start, length, MADV_WILLNEED);
  return static_cast<const uint8_t*>(start);
}

void unmapRegion(const uint8_t* data, size_t length) {
  munmap(const_cast<uint8_t*>(data), length);
}

}  // namespace kestrel::platform
