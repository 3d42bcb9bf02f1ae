// Threads with POSIX threads.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/threads.h"

namespace kestrel::platform {

void* Thread::run(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->body_(thread->context_);
  return nullptr;
}

Thread::~Thread() {
  join();
}

bool Thread::start(void (*body)(void*), void* context) {
  join();
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  // The new thread starts with the signal mask of its creator: every signal
  // but those a thread's own access raises is blocked while it is made, so
  // the requests to end the process reach the main thread alone. SIGBUS must
  // stay open: a copy from a map of a file cut meanwhile raises it in the
  // copying thread, whose handler turns it into a failed copy, and a blocked
  // one would end the process instead.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  body_ = body;
  context_ = context;
  pthread_t thread;
  const bool made = pthread_create(&thread, &attributes, run, this) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (!made) return false;
  handle_ = static_cast<uintptr_t>(thread);
  started_ = true;
  return true;
}

void Thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

int processorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 1;
}

}  // namespace kestrel::platform
