#pragma once
// The GTK shell: one GTK3 window hosting a WebKitGTK view of the embedded page. The page
// reaches the program through `window.shell` (invoke, listen, its window, the downloads
// folder); calls go to the router on the main thread and are answered there.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/gtk/assets.h"
#include "util/expected.h"

namespace shell::gtk {

struct WindowOptions {
  std::string label = "main";
  std::string page = "index.html";  // a path among the assets, without the leading "/"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool resizable = true;
};

// The web engine's resource settings. An empty value leaves the engine's own default.
struct EngineSettings {
  // Not "Always": that is an X11 macro. NeverWithoutGpu is Never, with the 2D canvas drawn
  // without GL, on a machine without a GPU render node, and the engine's default on one with.
  enum class Acceleration { OnDemand, AlwaysOn, Never, NeverWithoutGpu };
  enum class CacheModel { DocumentViewer, DocumentBrowser, WebBrowser };
  std::optional<Acceleration> acceleration;
  std::optional<bool> canvas_acceleration;  // the 2D canvas drawn through GL
  std::optional<bool> webgl;
  std::optional<CacheModel> cache_model;
  // Memory pressure of the web process: its limit in MiB, and the shares of that limit at
  // which the engine starts releasing caches (conservative) and collects at once (strict).
  std::optional<unsigned> memory_limit_mib;
  std::optional<double> conservative_threshold;
  std::optional<double> strict_threshold;
  std::optional<double> pressure_poll_seconds;
};

// Fixed at build time; nothing of it is read at run time.
struct Config {
  std::string identifier;
  std::string version;
  std::string product_name;
  WindowOptions window;
  std::string csp;                // sent with every page file
  std::span<const Asset> assets;  // the page files by served path
  int icon_size = 16;
  std::vector<std::uint8_t> icon_rgba;  // icon_size² pixels, 8-bit RGBA
  bool page_console = false;            // echo the page's console to standard output (tests)
  EngineSettings engine;
};

class Application;

// Collects the hooks; build() checks the configuration and opens the display.
class Builder {
 public:
  Builder& router(Router r);
  Builder& setup(Setup s);
  // Fails with a description, e.g. when there is no display to open.
  Result<std::unique_ptr<Application>> build(Config config);

 private:
  Router router_;
  Setup setup_;
};

class Application {
 public:
  ~Application();
  App& app();

  // Creates window "main" and starts loading its page, runs the setup hook, reports
  // Ready, then serves the page until the window is closed; then reports ExitRequested
  // and Exit, flushes stdio and ends the process with status 0. Main thread only.
  [[noreturn]] void run(OnRunEvent on_run_event);

  struct State;

 private:
  friend class Builder;
  explicit Application(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The content type a page file is served with, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace shell::gtk
