// The system's part of the memory services on Windows.

#include <windows.h>

#include "platform/memory.h"

namespace kestrel::platform {

size_t physicalMemorySize() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return size_t(status.ullTotalPhys);
}

namespace detail {

void outOfMemoryLastResort() {
  static const char line[] = "Runtime error 203: out of memory\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
  ExitProcess(203);
}

}  // namespace detail

}  // namespace kestrel::platform
