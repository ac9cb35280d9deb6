#include "util/work_queue.h"

#include <algorithm>
#include <thread>

namespace util {

WorkQueue::WorkQueue(unsigned workers) : count_(std::max(1u, workers)) {}

void WorkQueue::push(std::move_only_function<void()> job) {
  std::call_once(started_, [this] {
    for (unsigned i = 0; i < count_; ++i) std::thread([this] { work(); }).detach();
  });
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkQueue::work() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      MutexLock lock(mutex_);
      while (queue_.empty()) ready_.wait(lock);
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // The job's own answer (a responder, a promise) goes unanswered; the worker goes on.
    }
  }
}

}  // namespace util
