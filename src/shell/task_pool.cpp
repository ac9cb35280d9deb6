#include "shell/task_pool.h"

namespace shell {

TaskPool& TaskPool::shared() {
  // Leaked on purpose: workers may still run while static destructors would.
  static TaskPool* pool = new TaskPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

TaskPool::TaskPool(unsigned workers) : count_(std::max(1u, workers)) {}

void TaskPool::spawn(std::move_only_function<void()> task) {
  std::call_once(started_, [this] { start_workers(); });
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskPool::start_workers() {
  for (unsigned i = 0; i < count_; ++i) std::thread([this] { work(); }).detach();
}

void TaskPool::work() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty(); });
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // The task's responder is destroyed unanswered; the worker goes on.
    }
  }
}

}  // namespace shell
