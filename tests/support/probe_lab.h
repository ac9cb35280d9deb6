#pragma once
// Helpers of the probe's lab tests: the headless shell with the real setup hook whose
// events are kept, the link shaping of lab.sh, and the parts of a probe's answer the tests
// read.
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "main/setup.h"
#include "shell/headless.h"

inline constexpr const char* LAB_NAS = "10.231.7.2";

// Shapes the desk-nas link as `lab.sh shape CASE` names it; false when that failed.
inline bool shape_link(const std::string& shape_case) {
  const std::string command =
      "bash " PATHLUME_SOURCE_DIR "/tests/lab/lab.sh shape " + shape_case + " >&2";
  return std::system(command.c_str()) == 0;
}

inline bool lab_command(const std::string& args) {
  const std::string command = "bash " PATHLUME_SOURCE_DIR "/tests/lab/lab.sh " + args + " >&2";
  return std::system(command.c_str()) == 0;
}

using Steps = std::vector<std::pair<std::string, std::string>>;  // stage, detail

// The steps of a probe whose three TCP runs all failed with `why`.
inline Steps every_run_failed(const std::string& why) {
  return {{"adapter", "resolving route"},
          {"instance", "checking web port"},
          {"measure", "desktop sends (client here)"},
          {"warn", "forward failed: " + why},
          {"measure", "NAS sends (-R, client here)"},
          {"warn", "reverse failed: " + why},
          {"measure", "both directions at once (--bidir)"},
          {"warn", "bidir failed: " + why}};
}

// Every "probe-step" payload, in the order sent.
struct StepLog {
  std::mutex mutex;
  Steps steps;

  void add(std::string_view name, const std::string& payload) {
    if (name != "probe-step") return;
    const auto j = nlohmann::json::parse(payload);
    std::lock_guard lock(mutex);
    steps.emplace_back(j.at("stage").get<std::string>(), j.at("detail").get<std::string>());
  }
  Steps take() {
    std::lock_guard lock(mutex);
    return std::exchange(steps, {});
  }
};

inline shell::HeadlessShell probe_shell(StepLog& log) {
  return shell::HeadlessShell(
      [&log](std::string_view name, const std::string& payload) { log.add(name, payload); },
      route_command, setup_app, on_run_event);
}

// A probe's outcome: the parsed answer, or the failure text.
struct ProbeOutcome {
  bool ok = false;
  nlohmann::json answer;
  std::string failure;
};

inline ProbeOutcome call_probe(shell::HeadlessShell& shell, nlohmann::json args,
                               const std::string& name = "probe") {
  const auto out = shell.call(name, std::move(args));
  ProbeOutcome o;
  if (!out.answer) {
    o.failure = "(the task ended without answering)";
    return o;
  }
  o.ok = out.answer->ok;
  if (o.ok) o.answer = nlohmann::json::parse(out.answer->body);
  else o.failure = out.answer->body;
  return o;
}

// The methods of the report's runs, in order.
inline std::vector<std::string> run_methods(const nlohmann::json& report) {
  std::vector<std::string> m;
  for (const auto& r : report["runs"]) m.push_back(r["method"]);
  return m;
}

// "severity owner title" of each finding, in order.
inline std::vector<std::string> finding_lines(const nlohmann::json& report) {
  std::vector<std::string> lines;
  for (const auto& f : report["findings"])
    lines.push_back(f["severity"].get<std::string>() + " " + f["owner"].get<std::string>() + " " +
                    f["title"].get<std::string>());
  return lines;
}
