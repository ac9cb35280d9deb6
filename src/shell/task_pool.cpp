#include "shell/task_pool.h"

#include <algorithm>
#include <thread>

namespace shell {

TaskPool& TaskPool::shared() {
  // Leaked on purpose: workers may still run while static destructors would.
  static TaskPool* pool = new TaskPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

TaskPool::TaskPool(unsigned workers) : queue_(workers) {}

void TaskPool::spawn(std::move_only_function<void()> task) { queue_.push(std::move(task)); }

}  // namespace shell
