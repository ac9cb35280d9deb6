#pragma once
// Jobs handed to long-lived worker threads: the shell's task pool and the process keeper.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "util/guarded.h"

namespace util {

// Runs jobs in the order pushed on `workers` threads (at least one), started with the first
// job. Workers never retire and are never joined, so a child forked from one keeps its
// parent-death tie for the life of the process; a queue is therefore never destroyed (its
// owners leak it). A job that throws ends only itself. Any thread may push.
class WorkQueue {
 public:
  explicit WorkQueue(unsigned workers);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void push(std::move_only_function<void()> job);

 private:
  void work();

  unsigned count_;
  std::once_flag started_;
  Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::move_only_function<void()>> queue_ TSA_GUARDED_BY(mutex_);
};

}  // namespace util
