// Pathlume: builds the fixed configuration and the window, then gives the main thread to
// the shell's event loop. Command-line arguments and the environment are not read.
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "main/router.h"
#include "main/setup.h"
#include "shell/gtk/shell.h"
#include "util/expected.h"

namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;
constexpr int kIconSize = 16;

// The default window icon: a ring in the mark's blue around a filled dot.
std::vector<std::uint8_t> default_icon() {
  std::vector<std::uint8_t> rgba(kIconSize * kIconSize * 4, 0);
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double r = std::hypot(x - c, y - c);
      const bool ring = r >= 5.5 && r <= 7.5;
      const bool dot = r <= 2.5;
      if (!ring && !dot) continue;
      std::uint8_t* px = &rgba[(y * kIconSize + x) * 4];
      px[0] = 0x3b, px[1] = 0x82, px[2] = 0xf6, px[3] = 0xff;
    }
  }
  return rgba;
}

Result<shell::gtk::Config> build_config() {
  shell::gtk::Config config;
  config.identifier = "net.vexa.kelm.tracewren";
  config.version = "0.1.0";
  config.product_name = "Kelm Pathlume";
  config.window.label = "main";
  config.window.page = "index.html";
  config.window.title = "Pathlume";
  config.window.width = 1180;
  config.window.height = 820;
  config.window.min_width = 900;
  config.window.min_height = 600;
  config.window.decorations = false;
  config.window.resizable = true;
  config.csp =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' "
      "data:";
  config.assets = std::span(shell::gtk::kAssets, shell::gtk::kAssetCount);
  config.icon_size = kIconSize;
  config.icon_rgba = default_icon();
  for (const char* served : {"/index.html", "/app.js", "/app.css"}) {
    bool found = false;
    for (const auto& a : config.assets) found = found || a.path == served;
    if (!found) return std::unexpected(std::string("the embedded page lacks ") + served);
  }
  return config;
}

struct Startup {
  std::optional<Result<shell::gtk::Config>> config;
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
          static_cast<Startup*>(data)->config = build_config();
          return nullptr;
        },
        &startup);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fail_startup(std::string("cannot create the start-up thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!startup.config || !*startup.config)
    fail_startup("cannot build the configuration: " +
                 (startup.config ? startup.config->error() : std::string("no result")));

  auto app = builder.build(std::move(**startup.config));
  if (!app) {
    const std::string message = "error while building Tracewren: " + app.error() + "\n";
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::exit(101);
  }
  (*app)->run(on_run_event);
}
