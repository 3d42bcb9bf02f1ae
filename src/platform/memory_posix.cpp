// The system's part of the memory services on Linux.

#include <unistd.h>

#include "platform/memory.h"

namespace kestrel::platform {

size_t physicalMemorySize() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return size_t(pages) * size_t(pageSize);
}

namespace detail {

void outOfMemoryLastResort() {
  static const char line[] = "Runtime error 203: out of memory\n";
  if (write(2, line, sizeof line - 1) < 0) {
    // Nothing is left to report with.
  }
  _exit(203);
}

}  // namespace detail

}  // namespace kestrel::platform
