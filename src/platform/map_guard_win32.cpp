// The map of a file on Windows, and the guard that keeps a copy from it
// from ending the process.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/files_internal.h"
#include "platform/files_win32.h"

namespace kestrel::platform {

// --- Maps -------------------------------------------------------------------
//
// A copy from a map reads memory that the file backs. Windows refuses to cut
// a file while a view of it is mapped (ERROR_USER_MAPPED_FILE), but the bytes
// can still fail to arrive: a network file whose server went away, a medium
// that was removed or has a bad sector. The access then raises
// EXCEPTION_IN_PAGE_ERROR, which ends the process unless handled. MinGW's
// GCC has no __try, and no C++ handler sees a structured exception; so the
// copy is one `rep movsb`, and a vectored exception handler, seeing an
// in-page error of a read from the source of the copy that the faulting
// thread has under way, at that very instruction, resumes the thread just
// after it. The instruction is restartable: RCX holds the bytes it has not
// copied yet, so the copy finds that it stopped short and reports failure,
// with every register as if it had ended there. (Processors with fast string
// moves, since Ivy Bridge, run it as a memcpy of their own.) An access violation there is
// taken the same way: it is how bytes of the map that went away arrive when
// a file system below Windows' own checks cuts the file (Wine does so for a
// file cut on the Linux side). Any other exception goes on to the handlers
// after this one.
#if defined(__x86_64__)
namespace {

struct ActiveCopy {
  const uint8_t* start = nullptr;
  const uint8_t* end = nullptr;
};
thread_local ActiveCopy activeCopy;

LONG CALLBACK onUnreadableMap(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  // ExceptionInformation: 0 for a read, then the address.
  const bool unreadable = record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
                          record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
  if (!unreadable || record.NumberParameters < 2 || record.ExceptionInformation[0] != 0) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  ActiveCopy& copy = activeCopy;
  const auto* address = reinterpret_cast<const uint8_t*>(record.ExceptionInformation[1]);
  if (address < copy.start || address >= copy.end) return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT& context = *exception->ContextRecord;
  const auto* instruction = reinterpret_cast<const uint8_t*>(context.Rip);
  if (instruction[0] != 0xF3 || instruction[1] != 0xA4) return EXCEPTION_CONTINUE_SEARCH;
  copy = ActiveCopy{};
  context.Rip += 2;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool mapGuardReady() {
  static const bool added = AddVectoredExceptionHandler(1, onUnreadableMap) != nullptr;
  return added;
}

// Copies n bytes from a map; false when the source could not be read.
bool guardedCopy(void* destination, const uint8_t* source, size_t n) {
  ActiveCopy& copy = activeCopy;
  copy = ActiveCopy{source, source + n};
  std::atomic_signal_fence(std::memory_order_seq_cst);
  void* to = destination;
  const void* from = source;
  size_t left = n;
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(left) : : "memory");
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy = ActiveCopy{};
  return left == 0;
}
#else
// Elsewhere no copy can be resumed safely: files are read, not mapped.
bool mapGuardReady() {
  return false;
}

bool guardedCopy(void* destination, const uint8_t* source, size_t n) {
  std::memcpy(destination, source, n);
  return true;
}
#endif

// One guarded copy after the other: a read outside the `rep movsb` of a
// copy could not be resumed.
size_t guardedGather(const GuardedPiece* pieces, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (!guardedCopy(pieces[k].destination, pieces[k].source, pieces[k].n)) return k;
  }
  return count;
}

const uint8_t* mapRegion(intptr_t handle, size_t length) {
  // A read-only mapping cannot be longer than the file: one cut since its
  // size was taken is not mapped, and read instead.
  const uint64_t size = length;
  HANDLE mapping = CreateFileMappingW(handleOf(handle), nullptr, PAGE_READONLY, DWORD(size >> 32),
                                      DWORD(size), nullptr);
  if (mapping == nullptr) return nullptr;
  void* start = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
  CloseHandle(mapping);  // the view holds the mapping until it is unmapped
  return static_cast<const uint8_t*>(start);
}

void unmapRegion(const uint8_t* data, size_t) {
  UnmapViewOfFile(data);
}

}  // namespace kestrel::platform
