// Threads with CreateThread.

#include <windows.h>

#include "platform/threads.h"

namespace kestrel::platform {

namespace {

DWORD WINAPI runThread(void* self);

}  // namespace

// A console's Ctrl-C and Ctrl-Break go to a thread of the system's own,
// which the handler (process_win32.cpp) records: a worker never sees them,
// so no mask is needed here. A fault of a copy from a map is a structured
// exception of the thread that raised it.
Thread::~Thread() {
  join();
}

bool Thread::start(void (*body)(void*), void* context) {
  join();
  body_ = body;
  context_ = context;
  HANDLE thread = CreateThread(nullptr, kThreadStackSize, runThread, this,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  handle_ = reinterpret_cast<uintptr_t>(thread);
  started_ = true;
  return true;
}

void Thread::join() {
  if (!started_) return;
  HANDLE thread = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  started_ = false;
}

void* Thread::run(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->body_(thread->context_);
  return nullptr;
}

int processorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? int(info.dwNumberOfProcessors) : 1;
}

namespace {

DWORD WINAPI runThread(void* self) {
  Thread::run(self);
  return 0;
}

}  // namespace

}  // namespace kestrel::platform
