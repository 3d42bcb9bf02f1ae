// Threads of the process beside the main one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::platform {

// The stack of every Thread: the functions run on it need about 60 KiB (a
// buffer's sort keeps its waiting ranges there, 49 KB, rather than allocate).
inline constexpr size_t kThreadStackSize = size_t{256} * 1024;

// A thread that runs one function. Its stack is small (the functions run
// on it need little), so that a limit of the address space leaves room for
// it; and the requests to end the process (Ctrl-C, SIGTERM, SIGHUP) never go
// to it, always to the main thread, whose handlers take them.
class Thread {
 public:
  Thread() = default;
  ~Thread();  // joins a thread still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body(context)` on a new thread; the Thread must outlive it. False when the system gives
  // no thread (too many of them, no memory): the caller does the work itself.
  bool start(void (*body)(void*), void* context);
  // Waits until the thread's function has returned.
  void join();
  bool started() const { return started_; }

  // What a new thread runs: `body(context)` of the Thread at `self`. For the
  // system's own thread entry only.
  static void* run(void* self);

 private:
  void (*body_)(void*) = nullptr;
  void* context_ = nullptr;
  uintptr_t handle_ = 0;  // the system's handle of the thread
  bool started_ = false;
};

// The processors this process may run on; at least 1.
int processorCount();

}  // namespace kestrel::platform
