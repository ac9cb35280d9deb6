// The program as build/pathlume runs it (same configuration, router, setup and run hooks),
// with the web engine's settings overridable from the command line, so that the footprint
// bench can measure the program's own choice beside the engine's defaults in one run.
//   bench_footprint_app [--engine-defaults]
//                       [--accel never|never-without-gpu|on-demand|always|default]
//                       [--canvas-acceleration on|off|default] [--webgl on|off|default]
//                       [--cache viewer|document-browser|web-browser|default]
//                       [--memory-limit MIB|default] [--conservative SHARE] [--strict SHARE]
//                       [--poll SECONDS] [--ui DIR] [--units N]
// --ui serves the page's files (ui/assets.txt) from DIR in place of the built-in page (to
// measure another version of the page in the same program); --units adds N units to every
// scan answer, as N more units answering discovery would (addresses 10.232.0.0/16, no
// listener, so that selecting one starts no run).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "main/config.h"
#include "main/setup.h"
#include "page_files.h"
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
    else if (value == "never-without-gpu")
      e.acceleration = EngineSettings::Acceleration::NeverWithoutGpu;
    else usage("unknown acceleration policy " + std::string(value));
  } else if (key == "--canvas-acceleration" || key == "--webgl") {
    auto& slot = key == "--webgl" ? e.webgl : e.canvas_acceleration;
    if (dflt) slot.reset();
    else if (value == "on" || value == "off") slot = value == "on";
    else usage("expected on, off or default for " + std::string(key));
  } else if (key == "--cache") {
    if (dflt) e.cache_model.reset();
    else if (value == "viewer") e.cache_model = EngineSettings::CacheModel::DocumentViewer;
    else if (value == "document-browser")
      e.cache_model = EngineSettings::CacheModel::DocumentBrowser;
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

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The scan's answer with `n` more units after its own.
std::string with_units(const std::string& body, int n) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer["units"].is_array()) return body;
  const auto& links = answer["interfaces"];
  const auto via = links.is_array() && !links.empty() ? links[0].value("ipv4", "") : std::string();
  for (int i = 0; i < n; ++i) {
    answer["units"].push_back(
        {{"ip", "10.232." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
         {"hostname", "spoof-" + std::to_string(i + 1)},
         {"model", "VX-4200"},
         {"via", nlohmann::json::array({via})},
         {"instance", nullptr},
         {"iperf_open", false},
         {"source", "vexa"}});
  }
  return answer.dump();
}

}  // namespace

int main(int argc, char** argv) {
  auto config = app_config(std::span(shell::gtk::kAssets, shell::gtk::kAssetCount));
  std::vector<std::string> page_bytes;
  std::vector<shell::gtk::Asset> page;
  int extra_units = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--engine-defaults") {
      config.engine = EngineSettings{};
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + std::string(key));
    if (key == "--ui") {
      const std::string dir = argv[++i];
      page_bytes.clear();
      for (const auto name : page::kFiles)
        page_bytes.push_back(read_all(dir + "/" + std::string(name)));
      page.clear();
      for (std::size_t f = 0; f < page_bytes.size(); ++f)
        page.push_back({page::kPaths[f], page_bytes[f]});
      auto engine = config.engine;
      config = app_config(page);
      config.engine = engine;
    } else if (key == "--units") {
      extra_units = std::stoi(argv[++i]);
    } else {
      apply(config.engine, key, argv[++i]);
    }
  }
  shell::gtk::Builder builder;
  builder
      .router([extra_units](shell::App& app, shell::Call& call) {
        if (extra_units > 0 && call.name == "scan") {
          auto inner = std::make_shared<shell::Responder>(std::move(call.responder));
          call.responder = shell::Responder([inner, extra_units](shell::Answer a) {
            if (a.ok) inner->ok(with_units(a.body, extra_units));
            else inner->fail(a.body);
          });
        }
        return route_command(app, call);
      })
      .setup(setup_app);
  auto app = builder.build(std::move(config));
  if (!app) usage(app.error());
  (*app)->run(on_run_event);
}
