// listener-hold setup|start: runs the setup hook (which starts the listener) and, with
// "start", restarts the listener with `server_start` on a worker; then prints "ready" and
// waits to be killed. Used to check that no listener outlives a killed program.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands/router.h"
#include "main/setup.h"
#include "shell/headless.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "setup") != 0 && std::strcmp(argv[1], "start") != 0)) {
    std::fprintf(stderr, "usage: listener-hold setup|start\n");
    return 64;
  }
  shell::HeadlessShell shell(nullptr, route_command, setup_app, on_run_event);
  shell.start();
  if (std::strcmp(argv[1], "start") == 0) {
    const auto outcome = shell.call("server_start", nlohmann::json::object());
    if (!outcome.answer || !outcome.answer->ok) {
      std::fprintf(stderr, "server_start failed\n");
      return 1;
    }
    std::printf("%s\n", outcome.answer->body.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
