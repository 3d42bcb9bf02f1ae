// Threads of the process beside the main one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety, on in every clang build):
// a field that two threads share names the mutex that guards it, and the
// compiler checks that every use holds it. Other compilers see nothing.
#if defined(__clang__)
#define KESTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTREL_THREAD_ANNOTATION(x)
#endif
#define KESTREL_CAPABILITY(x) KESTREL_THREAD_ANNOTATION(capability(x))
#define KESTREL_SCOPED_CAPABILITY KESTREL_THREAD_ANNOTATION(scoped_lockable)
#define KESTREL_GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(guarded_by(x))
#define KESTREL_ACQUIRE(...) KESTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTREL_RELEASE(...) KESTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KESTREL_REQUIRES(...) KESTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

namespace kestrel::platform {

// A mutex the analysis knows: what it guards says so (KESTREL_GUARDED_BY).
class KESTREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() KESTREL_ACQUIRE() { mutex_.lock(); }
  void unlock() KESTREL_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from its making to its end (or unlock), and waits on a
// condition with it. A wait is written as a loop around wait(), so that
// the condition is read where the analysis sees the mutex held:
//   while (!ready) lock.wait(readyChanged);
class KESTREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KESTREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() KESTREL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() KESTREL_ACQUIRE() { lock_.lock(); }
  void unlock() KESTREL_RELEASE() { lock_.unlock(); }
  // Lets the mutex go until `condition` is notified (or spuriously), then
  // holds it again.
  void wait(std::condition_variable& condition) { condition.wait(lock_); }
  // The same, for at most `timeout`.
  template <class Duration>
  void waitFor(std::condition_variable& condition, Duration timeout) {
    condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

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
