#include "main/config.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kIconSize = 16;

// The default window icon: a ring in the mark's blue around a filled dot.
std::vector<std::uint8_t> default_icon() {
  std::vector<std::uint8_t> rgba(kIconSize * kIconSize * 4, 0);
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double r = std::hypot(x - c, y - c);
      if (!(r >= 5.5 && r <= 7.5) && r > 2.5) continue;
      std::uint8_t* px = &rgba[(y * kIconSize + x) * 4];
      px[0] = 0x3b, px[1] = 0x82, px[2] = 0xf6, px[3] = 0xff;
    }
  }
  return rgba;
}

}  // namespace

shell::gtk::Config app_config(std::span<const shell::gtk::Asset> assets) {
  shell::gtk::Config config;
  config.identifier = PATHLUME_APP_ID;
  config.version = PATHLUME_VERSION;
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
  config.assets = assets;
  config.icon_size = kIconSize;
  config.icon_rgba = default_icon();
  // The web engine's settings, chosen by bench/footprint, which runs the program beside the
  // engine's defaults. Without a GPU the engine's GL is Mesa's software renderer; not
  // compositing and not drawing the canvas through it takes most of the CPU and much of the
  // memory away, with the page's motion still smooth. On a machine with a GPU the engine's
  // own policy stays.
  config.engine.acceleration = shell::gtk::EngineSettings::Acceleration::NeverWithoutGpu;
  // One local document, never navigated: no back-forward page cache, the smallest caches.
  config.engine.cache_model = shell::gtk::EngineSettings::CacheModel::DocumentViewer;
  // Memory pressure stays the engine's own: in bench/footprint a limit for the web process
  // changed nothing measurable.
  return config;
}
