// The program as build/pathlume runs it (same configuration, router, setup and run hooks),
// with the web engine's settings overridable from the command line, so that the footprint
// bench can measure the program's own choice beside the engine's defaults in one run.
//   bench_footprint_app [--engine-defaults]
//                       [--accel never|never-without-gpu|on-demand|always|default]
//                       [--canvas-acceleration on|off|default] [--webgl on|off|default]
//                       [--cache viewer|document-browser|web-browser|default]
//                       [--memory-limit MIB|default] [--conservative SHARE] [--strict SHARE]
//                       [--poll SECONDS]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/config.h"
#include "main/router.h"
#include "main/setup.h"
#include "shell/gtk/shell.h"

namespace {

using shell::gtk::EngineSettings;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "bench_footprint_app: %s\n", why.c_str());
  std::exit(64);
}

void apply(EngineSettings& e, std::string_view key, std::string_view value) {
  const bool dflt = value == "default";
  if (key == "--accel") {
    if (dflt) e.acceleration.reset();
    else if (value == "never") e.acceleration = EngineSettings::Acceleration::Never;
    else if (value == "on-demand") e.acceleration = EngineSettings::Acceleration::OnDemand;
    else if (value == "always") e.acceleration = EngineSettings::Acceleration::AlwaysOn;
    else if (value == "never-without-gpu") e.acceleration = EngineSettings::Acceleration::NeverWithoutGpu;
    else usage("unknown acceleration policy " + std::string(value));
  } else if (key == "--canvas-acceleration" || key == "--webgl") {
    auto& slot = key == "--webgl" ? e.webgl : e.canvas_acceleration;
    if (dflt) slot.reset();
    else if (value == "on" || value == "off") slot = value == "on";
    else usage("expected on, off or default for " + std::string(key));
  } else if (key == "--cache") {
    if (dflt) e.cache_model.reset();
    else if (value == "viewer") e.cache_model = EngineSettings::CacheModel::DocumentViewer;
    else if (value == "document-browser") e.cache_model = EngineSettings::CacheModel::DocumentBrowser;
    else if (value == "web-browser") e.cache_model = EngineSettings::CacheModel::WebBrowser;
    else usage("unknown cache model " + std::string(value));
  } else if (key == "--memory-limit") {
    if (dflt) e.memory_limit_mib.reset();
    else e.memory_limit_mib = static_cast<unsigned>(std::stoul(std::string(value)));
  } else if (key == "--conservative") {
    if (dflt) e.conservative_threshold.reset();
    else e.conservative_threshold = std::stod(std::string(value));
  } else if (key == "--strict") {
    if (dflt) e.strict_threshold.reset();
    else e.strict_threshold = std::stod(std::string(value));
  } else if (key == "--poll") {
    if (dflt) e.pressure_poll_seconds.reset();
    else e.pressure_poll_seconds = std::stod(std::string(value));
  } else {
    usage("unknown option " + std::string(key));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto config = app_config(std::span(shell::gtk::kAssets, shell::gtk::kAssetCount));
  if (!config) usage(config.error());
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--engine-defaults") {
      config->engine = EngineSettings{};
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + std::string(key));
    apply(config->engine, key, argv[++i]);
  }
  shell::gtk::Builder builder;
  builder.router(route_command).setup(setup_app);
  auto app = builder.build(std::move(*config));
  if (!app) usage(app.error());
  (*app)->run(on_run_event);
}
