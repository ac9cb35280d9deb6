// pathlume-call NAME [JSON-ARGS]: runs the setup hook, then one command through the real
// router on the headless shell, and exits through the run-event callback.
//   stdout: the answer JSON (exit 0), or the failure text as a JSON string (exit 1)
//   stderr: one line "event NAME PAYLOAD-JSON" per event
//   exit 2: the task ended without answering; exit 64: bad usage, or arguments that are not
//   JSON or nest deeper than the window takes
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "main/setup.h"
#include "shell/call_message.h"
#include "shell/headless.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: pathlume-call NAME [JSON-ARGS]\n");
    return 64;
  }
  nlohmann::json args = nlohmann::json::object();
  if (argc == 3) {
    // Read as the window reads a call's arguments, depth limit included.
    auto read = shell::read_call_args(argv[2]);
    if (!read) {
      std::fprintf(stderr, "pathlume-call: the arguments are not JSON, or nest deeper than %d\n",
                   shell::kMaxCallDepth);
      return 64;
    }
    args = std::move(*read);
  }
  static std::mutex err_mutex;
  shell::HeadlessShell shell(
      [](std::string_view name, const std::string& payload) {
        std::lock_guard lock(err_mutex);
        std::cerr << "event " << name << ' ' << payload << std::endl;
      },
      route_command, setup_app, on_run_event);
  shell.start();
  // As after a listener start: the first status then sees the listener up.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto outcome = shell.call(argv[1], std::move(args));
  shell.exit();

  int code;
  if (!outcome.answer) {
    std::fprintf(stderr, "pathlume-call: the command ended without answering\n");
    code = 2;
  } else if (outcome.answer->ok) {
    std::cout << outcome.answer->body << '\n';
    code = 0;
  } else {
    std::cout << nlohmann::json(outcome.answer->body)
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
    code = 1;
  }
  std::cout.flush();
  std::cerr.flush();
  // Workers may still wait on a run; they are never joined.
  _exit(code);
}
