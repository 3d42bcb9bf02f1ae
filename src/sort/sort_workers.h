// Threads that sort full key buffers while pass 1 fills the next one.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "keys/key_entry.h"
#include "platform/threads.h"

namespace kestrel {

// A block of entries to be sorted in place (sortEntries, by key).
struct SortJob {
  uint8_t* block = nullptr;
  uint32_t count = 0;
  uint16_t entryLength = 0;
  TrailerLayout trailer;
};

// Up to kMostJobs jobs at a time, each on a thread of its own where the
// machine has a processor for it beside the caller's; threads are started
// as the jobs need them. Where none can be started, a job runs on the
// caller's thread before submit returns. A job never fails and touches
// nothing but its block.
class SortWorkers {
 public:
  static constexpr int kMostJobs = 8;

  SortWorkers() = default;
  ~SortWorkers();  // waits for the jobs, then ends the threads
  SortWorkers(const SortWorkers&) = delete;
  SortWorkers& operator=(const SortWorkers&) = delete;

  // REQUIRES: fewer than kMostJobs jobs are waiting or running.
  void submit(const SortJob& job);
  // Returns once every job submitted has been done.
  void waitForAll();
  // The threads started so far.
  int threads() const { return started_; }
  // Sets the most threads this set starts (tests; 0 does every job on the
  // caller's thread). Without it, one fewer than the processors, at most 7.
  void limitThreads(int most);

 private:
  static void threadBody(void* self);
  void work();
  bool startThread();

  std::mutex mutex_;
  std::condition_variable jobWaiting_;
  std::condition_variable jobDone_;
  std::array<SortJob, kMostJobs> queue_{};
  int queueHead_ = 0;  // the next job to take
  int waiting_ = 0;    // jobs submitted, not yet taken
  int running_ = 0;    // jobs taken, not yet done
  bool ending_ = false;
  int mostThreads_ = -1;  // -1: not yet decided
  int started_ = 0;
  std::array<platform::Thread, kMostJobs - 1> threads_;
};

}  // namespace kestrel
