#pragma once
// The findings: what the latest run of each method, and the facts of the adapter on the
// route, say about the link, and which side to investigate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/run.h"
#include "util/json.h"
#include "winnet/nic_info.h"

// The latest run of each method and the route adapter's facts. No rule reads `bidir`.
struct MethodSlots {
  std::optional<Run> forward;
  std::optional<Run> reverse;
  std::optional<Run> bidir;
  std::optional<Run> udp;
  std::optional<NicInfo> nic;
};

// Ordered by seriousness.
enum class Severity : uint8_t { Info = 0, Warning = 1, Critical = 2 };

// The side to investigate. No rule names `Path`, but every reader of findings accepts it.
enum class Owner : uint8_t { Desktop = 0, Nas = 1, Path = 2 };

struct Finding {
  Severity severity = Severity::Info;
  Owner owner = Owner::Desktop;
  std::string title;
  std::string plain;
  std::vector<std::string> evidence;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// "info", "warning", "critical"
std::string_view severity_text(Severity s);
// "desktop", "nas", "path"
std::string_view owner_text(Owner o);

// Runs the six rules over the slots; critical findings first, rule order kept within a
// severity. Pure and total: missing or odd figures only keep rules from firing. Any thread.
std::vector<Finding> evaluate_runs(const MethodSlots& slots);

// Field by field, in declared order (the `judge` answer).
util::Record finding_to_record(const Finding& f);
// As a JSON object tree, keys sorted (inside the probe report).
util::Tree finding_to_tree(const Finding& f);
