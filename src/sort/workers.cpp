#include "sort/workers.h"

#include <algorithm>
#include <utility>

#include "platform/files.h"
#include "platform/threads.h"

namespace kestrel {

Workers::~Workers() {
  {
    platform::MutexLock lock(mutex_);
    while (!allDone()) lock.wait(jobDone_);
    ending_ = true;
  }
  jobWaiting_.notify_all();
  for (int t = 0; t < started_; ++t) threads_[size_t(t)].join();
}

void Workers::limitThreads(int most) {
  mostThreads_ = std::clamp(most, 0, kMostThreads);
}

int Workers::threadLimit() {
  if (mostThreads_ < 0) limitThreads(platform::processorCount() - 1);
  return mostThreads_;
}

void Workers::submit(const WorkerJob& job) {
  threadLimit();
  {
    platform::MutexLock lock(mutex_);
    // A thread more where every thread has a job already.
    if (waiting_ + running_ >= started_ && started_ < mostThreads_) startThread();
    if (started_ == 0) {
      lock.unlock();
      job.run(job.context, job.part);
      return;
    }
    // A full queue takes the job once a thread has taken one of its own.
    while (waiting_ >= kMostJobs) lock.wait(jobTaken_);
    queue_[size_t((queueHead_ + waiting_) % kMostJobs)] = job;
    ++waiting_;
  }
  jobWaiting_.notify_one();
}

void Workers::waitForAll() {
  platform::MutexLock lock(mutex_);
  while (!allDone()) lock.wait(jobDone_);
}

bool Workers::startThread() {
  if (!threads_[size_t(started_)].start(threadBody, this)) {
    // No thread now: none is tried again.
    mostThreads_ = started_;
    return false;
  }
  ++started_;
  return true;
}

void Workers::threadBody(void* self) {
  static_cast<Workers*>(self)->work();
}

void Workers::work() {
  platform::MutexLock lock(mutex_);
  for (;;) {
    while (waiting_ == 0 && !ending_) lock.wait(jobWaiting_);
    if (waiting_ == 0) return;
    const WorkerJob job = queue_[size_t(queueHead_)];
    queueHead_ = (queueHead_ + 1) % kMostJobs;
    --waiting_;
    ++running_;
    jobTaken_.notify_one();
    lock.unlock();
    job.run(job.context, job.part);
    lock.lock();
    --running_;
    if (allDone()) jobDone_.notify_all();
  }
}

FileRemover::~FileRemover() {
  if (!thread_.started()) return;
  {
    platform::MutexLock lock(mutex_);
    while (!allDone()) lock.wait(done_);
    ending_ = true;
  }
  handed_.notify_all();
  thread_.join();
}

bool FileRemover::handOver(const std::string& name) {
  platform::MutexLock lock(mutex_);
  if (!thread_.started()) {
    // No thread now: none is tried again.
    if (failedToStart_ || !thread_.start(threadBody, this)) {
      failedToStart_ = true;
      return false;
    }
  }
  waiting_.push_back(name);
  // Room for every outcome now, on this thread: the remover's thread then
  // allocates nothing to record one.
  finished_.reserve(finished_.size() + waiting_.size() + (deleting_ ? 1 : 0));
  lock.unlock();
  handed_.notify_one();
  return true;
}

std::vector<FileRemover::Deletion> FileRemover::takeDone() {
  platform::MutexLock lock(mutex_);
  return std::exchange(finished_, {});
}

void FileRemover::waitForAll() {
  platform::MutexLock lock(mutex_);
  while (!allDone()) lock.wait(done_);
}

void FileRemover::threadBody(void* self) {
  static_cast<FileRemover*>(self)->work();
}

void FileRemover::work() {
  platform::MutexLock lock(mutex_);
  for (;;) {
    while (waiting_.empty() && !ending_) lock.wait(handed_);
    if (waiting_.empty()) return;
    std::string name = std::move(waiting_.front());
    waiting_.pop_front();
    deleting_ = true;
    lock.unlock();
    platform::IoResult result;
    if (!ranWithinMemory([&] { result = platform::deleteFile(name); })) {
      result = platform::IoResult{0, platform::kOutOfMemory, "deleting"};
    }
    lock.lock();
    finished_.push_back({std::move(name), result});
    deleting_ = false;
    if (waiting_.empty()) done_.notify_all();
  }
}

}  // namespace kestrel
