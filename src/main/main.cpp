// Pathlume: builds the fixed configuration and the window, then gives the main thread to
// the shell's event loop. Command-line arguments and the environment are not read.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "commands/router.h"
#include "main/config.h"
#include "main/setup.h"
#include "shell/gtk/shell.h"
#include "util/expected.h"

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

struct Startup {
  std::optional<shell::gtk::Config> config;
};

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

int main() {
  shell::gtk::Builder builder;
  builder.router(route_command).setup(setup_app);

  // The configuration is built on a thread of its own with a large stack; the main thread
  // only waits for it.
  Startup startup;
  pthread_attr_t attr;
  pthread_t thread;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kStartupStack);
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          static_cast<Startup*>(data)->config =
              app_config(std::span(shell::gtk::kAssets, shell::gtk::kAssetCount));
          return nullptr;
        },
        &startup);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail_startup(std::string("cannot create the start-up thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!startup.config) fail_startup("cannot build the configuration: no result");

  auto app = builder.build(std::move(*startup.config));
  if (!app) {
    const std::string message = "error while building Tracewren: " + app.error() + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::exit(101);
  }
  (*app)->run(on_run_event);
}
