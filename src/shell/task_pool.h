#pragma once
#include <functional>

#include "util/work_queue.h"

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
  util::WorkQueue queue_;
};

}  // namespace shell
