#pragma once
// The record of one probe and its two forms: the JSON object tree the page draws from,
// and the plain-text link report a person copies or saves.
#include <optional>
#include <string>
#include <vector>

#include "measure/run.h"
#include "util/json.h"
#include "verdict/findings.h"
#include "winnet/nic_info.h"

// The measured unit.
struct ReportTarget {
  std::string ip;                       // as the probe was given it: an address or a host name
  std::string hostname;                 // empty when none was given
  std::string model;                    // empty when none was given
  std::optional<std::string> instance;  // the recognised web application's name
};

struct Report {
  std::string generated_local;  // the probe's time stamp
  std::string tool_version;
  ReportTarget target;
  std::optional<std::string> via_alias;  // alias of the adapter on the route
  std::optional<NicInfo> nic;            // that adapter's facts
  std::vector<Run> runs;                 // the completed runs, in the order they were made
  std::vector<Finding> findings;         // critical first
};

// The answer of a probe: both forms, built from one `Report`.
struct ProbeResult {
  util::Tree report;
  std::string text;
};

// The report as an object tree: every object's keys sorted, non-finite numbers null.
util::Tree report_to_tree(const Report& report);
// The link report, every line ending in a single line feed. Cannot fail.
std::string link_report_text(const Report& report);

ProbeResult probe_result(const Report& report);
// {"report": ..., "text": ...}
util::Tree probe_result_to_tree(const ProbeResult& result);
