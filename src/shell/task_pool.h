#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

// One worker per logical processor, started on first use. Workers never retire and are
// never joined: the process ends while a task may still be blocked in a run. A task that
// throws ends only itself.
class TaskPool {
 public:
  static TaskPool& shared();
  explicit TaskPool(unsigned workers);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::move_only_function<void()> task);

 private:
  void start_workers();
  void work();

  unsigned count_;
  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
};

}  // namespace shell
