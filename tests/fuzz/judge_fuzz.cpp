// Feeds arbitrary JSON to the `judge` decoding and the rules. Besides crashes and sanitizer
// reports, it checks what must hold for every input: the answer is a JSON array of at most
// seven findings, and every run and adapter that decodes writes a form that decodes back to
// the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "measure/run.h"
#include "util/json.h"
#include "verdict/findings.h"
#include "verdict/judge.h"
#include "winnet/nic_info.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_finite(const Run& run) {
  const auto finite = [](const std::optional<double>& v) { return !v || std::isfinite(*v); };
  for (const auto& s : run.streams)
    if (!std::isfinite(s.mbits) || !finite(s.lost_percent)) return false;
  return finite(run.cpu_local_percent) && finite(run.cpu_remote_percent);
}

// A run's record form read back gives the same record, unless it holds a non-finite
// number (written as null, so the read-back differs by design). Absent values are null
// too, and must come back absent.
void check_round_trip(const Run& run) {
  if (!all_finite(run)) return;
  const auto first = util::dump(run_to_record(run));
  const auto again = decode_run(nlohmann::json::parse(first));
  check(again.has_value());
  check(util::dump(run_to_record(*again)) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto args = nlohmann::json::parse(data, data + size, nullptr, false);
  if (args.is_discarded()) return 0;

  // The command's two arguments when given as its object, else the whole value as `runs`.
  nlohmann::json runs = args;
  nlohmann::json nic = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("runs"); it != args.end()) runs = *it;
    if (auto it = args.find("nic"); it != args.end()) nic = *it;
  }

  const auto findings = evaluate_runs(judge_slots(runs, nic));
  check(findings.size() <= 7);
  for (size_t i = 1; i < findings.size(); ++i)
    check(findings[i - 1].severity >= findings[i].severity);
  const auto answer = nlohmann::json::parse(findings_json(findings));
  check(answer.is_array() && answer.size() == findings.size());

  if (runs.is_array())
    for (const auto& element : runs)
      if (auto run = decode_run(element)) check_round_trip(*run);
  if (!nic.is_null())
    if (auto decoded = decode_nic_info(nic))
      check(decode_nic_info(nic_info_to_value(decoded)) == decoded);
  return 0;
}
