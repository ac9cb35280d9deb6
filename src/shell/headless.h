#pragma once
// The headless shell: the same App and router as the window, with events handed to a
// callback. Used by unit tests and by pathlume-call.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app.h"

namespace shell {

class HeadlessShell {
 public:
  HeadlessShell(EventSink sink, Router router, Setup setup, OnRunEvent on_run_event);

  App& app() { return *app_; }

  // Starts the loop: runs the setup hook, then reports Ready.
  void start();
  // Reports the exit request and the exit, in that order.
  void exit();

  // The outcome of one call: answered, or ended without an answer.
  struct Outcome {
    std::optional<Answer> answer;  // empty: the task ended without answering
  };
  // Routes one call and waits for its answer or its drop; a declined name is answered
  // `command_not_found` as the window does.
  Outcome call(const std::string& name, nlohmann::json args, bool bytes_payload = false);

 private:
  std::unique_ptr<App> app_;
  Router router_;
  Setup setup_;
  OnRunEvent on_run_event_;
};

}  // namespace shell
