/*
 * Sorts blocks of entries on a few threads fed through a ring of kMostJobs slots. submit queues a
 * job under the mutex and signals jobWaiting_; work takes it, sorts with the mutex released and
 * signals jobDone_ when nothing waits or runs, which is what waitForAll and the destructor wait
 * for.
 */
#include "sort/sort_workers.h"

#include <algorithm>

#include "platform/threads.h"
#include "sort/entry_sort.h"

namespace kestrel {

namespace {

void runJob(const SortJob& job) {
  sortEntries(job.block, 1, job.count, job.entryLength, job.trailer, false);
}

}  // namespace

SortWorkers::~SortWorkers() {
  {
    std::unique_lock lock(mutex_);
    jobDone_.wait(lock, [this] { return waiting_ == 0 && running_ == 0; });
    ending_ = true;
  }
  jobWaiting_.notify_all();
  for (int t = 0; t < started_; ++t) threads_[size_t(t)].join();
}

void SortWorkers::limitThreads(int most) {
  mostThreads_ = std::clamp(most, 0, kMostJobs - 1);
}

void SortWorkers::submit(const SortJob& job) {
  // Fewer than two entries are in order already.
  if (job.count < 2) return;
  if (mostThreads_ < 0) limitThreads(platform::processorCount() - 1);
  {
    std::unique_lock lock(mutex_);
    // A thread more where every thread has a job already.
    if (waiting_ + running_ >= started_ && started_ < mostThreads_) startThread();
    if (started_ == 0) {
      lock.unlock();
      runJob(job);
      return;
    }
    // The first free slot behind the waiting jobs: with the head at 6 and 3 waiting, (6 + 3) % 8
    // gives slot 1.
    queue_[size_t((queueHead_ + waiting_) % kMostJobs)] = job;
    ++waiting_;
  }
  jobWaiting_.notify_one();
}

void SortWorkers::waitForAll() {
  std::unique_lock lock(mutex_);
  jobDone_.wait(lock, [this] { return waiting_ == 0 && running_ == 0; });
}

bool SortWorkers::startThread() {
  if (!threads_[size_t(started_)].start(threadBody, this)) {
    // No thread now: none is tried again.
    mostThreads_ = started_;
    return false;
  }
  ++started_;
  return true;
}

void SortWorkers::threadBody(void* self) {
  static_cast<SortWorkers*>(self)->work();
}

void SortWorkers::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    jobWaiting_.wait(lock, [this] { return waiting_ > 0 || ending_; });
    if (waiting_ == 0) return;
    const SortJob job = queue_[size_t(queueHead_)];
    queueHead_ = (queueHead_ + 1) % kMostJobs;
    --waiting_;
    // Counted as running before the mutex is released, so waitForAll cannot take an emptied queue
    // for finished work.
    ++running_;
    lock.unlock();
    runJob(job);
    lock.lock();
    --running_;
    if (waiting_ == 0 && running_ == 0) jobDone_.notify_all();
  }
}

}  // namespace kestrel
