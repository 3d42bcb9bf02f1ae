// Threads that do parts of the sort beside the main thread: the sorts of
// full key buffers in pass 1, the record copies of the final merge.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/threads.h"

namespace kestrel {

// A piece of work: run(context, part). It never stops the run and touches
// nothing but what its context gives it; a failure it meets is left in the
// context for the thread that submitted it, a want of memory included: an
// allocation that fails on a thread beside the main one throws
// std::bad_alloc (platform/memory.h), which a job that allocates catches
// (ranWithinMemory) and records, never letting it past its run.
struct WorkerJob {
  void (*run)(void* context, uint32_t part) = nullptr;
  void* context = nullptr;
  uint32_t part = 0;
};

// Runs `work`; false where an allocation of it failed (std::bad_alloc, as
// on any thread but the main one), the work left where it stood. On the main
// thread a failed allocation stops the run itself, and this is always true.
template <typename Work>
[[nodiscard]] bool ranWithinMemory(Work&& work) {
  try {
    work();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Up to kMostJobs jobs at a time, each on a thread of its own where the
// machine has a processor for it beside the caller's; threads are started
// as the jobs need them. Where none can be started, a job runs on the
// caller's thread before submit returns. Thread safety: one thread (the
// main one) submits, waits and limits; the set's own threads only take jobs.
class Workers {
 public:
  static constexpr int kMostJobs = 16;
  static constexpr int kMostThreads = 7;

  Workers() = default;
  ~Workers();  // waits for the jobs, then ends the threads
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Where kMostJobs jobs are waiting already, waits until a thread takes
  // one.
  void submit(const WorkerJob& job);
  // Returns once every job submitted has been done.
  void waitForAll();
  // The threads this set may start: one fewer than the processors, at most
  // kMostThreads, or what limitThreads set.
  int threadLimit();
  // The threads started so far.
  int threads() const { return started_; }
  // Sets the most threads this set starts (tests; 0 runs every job on the
  // caller's thread).
  void limitThreads(int most);

 private:
  static void threadBody(void* self);
  void work();
  bool startThread() KESTREL_REQUIRES(mutex_);
  bool allDone() const KESTREL_REQUIRES(mutex_) { return waiting_ == 0 && running_ == 0; }

  platform::Mutex mutex_;
  std::condition_variable jobWaiting_;
  std::condition_variable jobDone_;
  std::condition_variable jobTaken_;  // a waiting job was taken
  std::array<WorkerJob, kMostJobs> queue_ KESTREL_GUARDED_BY(mutex_){};
  int queueHead_ KESTREL_GUARDED_BY(mutex_) = 0;  // the next job to take
  int waiting_ KESTREL_GUARDED_BY(mutex_) = 0;    // jobs submitted, not yet taken
  int running_ KESTREL_GUARDED_BY(mutex_) = 0;    // jobs taken, not yet done
  bool ending_ KESTREL_GUARDED_BY(mutex_) = false;
  // The submitting thread's alone.
  int mostThreads_ = -1;  // -1: not yet decided
  int started_ = 0;
  std::array<platform::Thread, kMostThreads> threads_;
};

// Deletes files on a thread of its own, one after the other in the order
// they are handed over, so that the thread that hands them over goes on at
// once: a deletion can take as long as a merge of several thousand records.
// It never touches the list of files to remove at the end of the process;
// the thread that hands a file over keeps it there until it takes the
// deletion's outcome back (takeDone). Thread safety: one thread hands over
// and takes back; the remover's own thread only deletes.
class FileRemover {
 public:
  // The outcome of one deletion.
  struct Deletion {
    std::string name;
    platform::IoResult result;
  };

  FileRemover() = default;
  ~FileRemover();  // finishes the deletions, then ends the thread
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

  // Hands `name` over to be deleted; false, with nothing taken, where no
  // thread can be had: the caller deletes it itself.
  [[nodiscard]] bool handOver(const std::string& name);
  // The deletions done since the last call, in the order handed over.
  std::vector<Deletion> takeDone();
  // Returns once every file handed over has been deleted or failed to be.
  void waitForAll();

 private:
  static void threadBody(void* self);
  void work();
  bool allDone() const KESTREL_REQUIRES(mutex_) { return waiting_.empty() && !deleting_; }

  platform::Mutex mutex_;
  std::condition_variable handed_;
  std::condition_variable done_;
  std::deque<std::string> waiting_ KESTREL_GUARDED_BY(mutex_);
  bool deleting_ KESTREL_GUARDED_BY(mutex_) = false;  // a deletion is under way
  // Room for every outcome to come (handOver), so that the remover's
  // thread allocates nothing to record one.
  std::vector<Deletion> finished_ KESTREL_GUARDED_BY(mutex_);
  bool ending_ KESTREL_GUARDED_BY(mutex_) = false;
  // The handing thread's alone.
  bool failedToStart_ = false;
  platform::Thread thread_;
};

}  // namespace kestrel
