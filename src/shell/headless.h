#pragma once
// The headless shell: the same App, router and call server as the window, with events
// handed to a callback. Used by unit tests and by pathlume-call.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/call_server.h"

namespace shell {

class HeadlessShell {
 public:
  // Built without a setup hook it has nothing to wait for, and serves calls at once.
  HeadlessShell(EventSink sink, Router router, Setup setup, OnRunEvent on_run_event);

  App& app() { return *app_; }

  // Starts the loop: runs the setup hook, reports Ready, then serves the calls that came
  // before.
  void start();
  // Reports the exit request and the exit, in that order.
  void exit();

  // The outcome of one call: answered, or ended without an answer.
  struct Outcome {
    std::optional<Answer> answer;  // empty: the task ended without answering
  };
  // A call handed in; `wait` answers its outcome once it is answered or dropped.
  class Pending {
   public:
    Outcome wait();

   private:
    friend class HeadlessShell;
    struct Slot;
    std::shared_ptr<Slot> slot_;
  };
  // Hands one call in as the window does: held until `start` while a setup hook is to run.
  Pending submit(const std::string& name, nlohmann::json args, bool bytes_payload = false);
  // Hands one call in and waits for its outcome.
  Outcome call(const std::string& name, nlohmann::json args, bool bytes_payload = false);

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<CallServer> calls_;
  Setup setup_;
  OnRunEvent on_run_event_;
};

}  // namespace shell
