#include "probe/probe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "measure/iperf3.h"
#include "report/time_stamp.h"
#include "util/enum_table.h"
#include "util/json.h"
#include "verdict/findings.h"
#include "winnet/iface.h"

uint32_t clamp_run_seconds(std::optional<uint32_t> seconds) {
  if (!seconds) return PROBE_DEFAULT_SECONDS;
  return std::clamp(*seconds, PROBE_MIN_SECONDS, PROBE_MAX_SECONDS);
}

namespace {

struct StageRow {
  ProbeStage stage;
  std::string_view text;
};

constexpr std::array kStages = {
    StageRow{ProbeStage::Adapter, "adapter"}, StageRow{ProbeStage::Instance, "instance"},
    StageRow{ProbeStage::Measure, "measure"}, StageRow{ProbeStage::Warn, "warn"},
    StageRow{ProbeStage::Verdict, "verdict"},
};
static_assert(util::in_enum_order(kStages, &StageRow::stage));

}  // namespace

std::string_view probe_stage_text(ProbeStage stage) {
  return kStages[static_cast<size_t>(stage)].text;
}

util::Record probe_step_to_record(const ProbeStep& step) {
  util::Record r = util::Record::object();
  r["stage"] = step.stage;
  r["detail"] = step.detail;
  if (step.kind) r["kind"] = *step.kind;
  return r;
}

Result<void> emit_probe_step(shell::App& app, ProbeStage stage, std::string_view detail,
                             std::optional<FailureKind> kind) {
  ProbeStep step{std::string(probe_stage_text(stage)), std::string(detail)};
  if (kind) step.kind = std::string(failure_kind_text(*kind));
  app.emit("probe-step", util::dump(probe_step_to_record(step)));
  return {};
}

ProbePlatform system_probe_platform(shell::App& app) {
  ProbePlatform p;
  p.route_alias = [](std::string_view target) { return route_alias(target); };
  p.nic_info_for = [](const std::string& alias) { return nic_info_for(alias); };
  p.identify_instance = [](const std::string& host, int timeout_s) {
    return identify_instance(host, timeout_s);
  };
  p.run_iperf3 = run_iperf3;
  p.time_stamp = [] { return time_stamp(); };
  p.step = [&app](ProbeStage stage, const std::string& detail, std::optional<FailureKind> kind) {
    (void)emit_probe_step(app, stage, detail, kind);
  };
  return p;
}

namespace {

// A failure after the server took the run in: its streams broke, or iperf3 crashed on what
// came back, not a refusal, an unreachable host, a busy server or an unreadable report.
bool broke_streams(const RunFailure& f) {
  return f.kind == FailureKind::Reset || f.kind == FailureKind::Crashed ||
         (f.kind == FailureKind::Other && f.began);
}

struct Pass {
  const std::filesystem::path& client;
  const ProbeOptions& options;
  const ProbePlatform& platform;
  MethodSlots slots;
  std::vector<Run> runs;
  std::vector<RunFailure> failures;  // each run that did not complete
  bool ran = false;                  // whether a run of this pass has gone to the server already

  void step(ProbeStage stage, const std::string& detail,
            std::optional<FailureKind> kind = std::nullopt) const {
    if (platform.step) platform.step(stage, detail, kind);
  }

  RunResult run_once(Method method) const {
    return platform.run_iperf3(client, method, options.target, options.port, options.seconds,
                               options.bind, options.udp_rate);
  }

  // One method: its measure step, the run, then its slot and the runs list, or its warn step.
  void measure(Method method, std::optional<Run> MethodSlots::*slot, std::string measure_detail) {
    step(ProbeStage::Measure, measure_detail);
    auto run = run_once(method);
    // The server re-opens its socket after each test: a refusal or a reset before the test
    // right after the previous run of this pass (same host and port) may be that gap, so
    // the run is tried once more.
    if (!run && ran &&
        (run.error().kind == FailureKind::Refused || run.error().kind == FailureKind::Reset)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(PROBE_REFUSED_RETRY_PAUSE_MS));
      run = run_once(method);
    }
    ran = true;
    if (!run) {
      std::string detail = fmt::format("{} failed: {}", method_text(method), run.error().text);
      if (method == Method::Bidir && slots.forward && slots.reverse && broke_streams(run.error()))
        detail += fmt::format("; {}", PROBE_OLD_NAS_NOTE);
      step(ProbeStage::Warn, detail, run.error().kind);
      failures.push_back(std::move(run).error());
      return;
    }
    slots.*slot = clone_run(*run);
    runs.push_back(std::move(*run));
  }
};

// A pass without a completed run: the reason itself when every run failed for the same one
// other than a refusal, so that a busy or unreachable unit does not send the person looking
// for a listener that is running, and the reason is what a status line shows first.
// Refusals, and failures for differing reasons, ask.
std::string no_measurement_text(const ProbeOptions& options,
                                const std::vector<RunFailure>& failures) {
  const bool one_reason =
      !failures.empty() && std::all_of(failures.begin(), failures.end(), [&](const RunFailure& f) {
        return f.text == failures.front().text;
      });
  if (one_reason && failures.front().kind != FailureKind::Refused) return failures.front().text;
  return fmt::format("no measurement completed against {}; is iperf3 listening on port {}?",
                     options.target, options.port);
}

bool gate_opens(const std::vector<Finding>& interim) {
  return std::any_of(interim.begin(), interim.end(),
                     [](const Finding& f) { return f.severity >= Severity::Warning; });
}

}  // namespace

Result<ProbeResult> run_probe(const std::optional<std::filesystem::path>& client,
                              const ProbeOptions& options, const ProbePlatform& platform) {
  if (!client)
    return std::unexpected(std::string("iperf3 is not available; see the note in the title bar"));
  Pass pass{*client, options, platform, {}, {}};

  pass.step(ProbeStage::Adapter, "resolving route");
  std::optional<std::string> alias = platform.route_alias(options.target);
  std::optional<NicInfo> nic;
  if (alias) {
    if (auto found = platform.nic_info_for(*alias)) nic = std::move(*found);
  }
  if (nic) pass.slots.nic = clone_nic_info(*nic);

  pass.step(ProbeStage::Instance, "checking web port");
  std::optional<std::string> instance;
  if (auto found = platform.identify_instance(options.target, PROBE_INSTANCE_TIMEOUT_S);
      found && *found)
    instance = (*found)->name;

  pass.measure(Method::Forward, &MethodSlots::forward, std::string(method_label(Method::Forward)));
  pass.measure(Method::Reverse, &MethodSlots::reverse, std::string(method_label(Method::Reverse)));
  if (options.bidir)
    pass.measure(Method::Bidir, &MethodSlots::bidir, std::string(method_label(Method::Bidir)));

  // The interim findings only decide the gate; nothing else sees them.
  if (options.allow_udp && gate_opens(evaluate_runs(pass.slots)))
    pass.measure(
        Method::Udp, &MethodSlots::udp,
        fmt::format("{} (TCP looked wrong, isolating the layer)", method_label(Method::Udp)));

  if (pass.runs.empty()) return std::unexpected(no_measurement_text(options, pass.failures));

  pass.step(ProbeStage::Verdict, "evaluating");
  std::vector<Finding> findings = evaluate_runs(pass.slots);

  Report report;
  report.generated_local = platform.time_stamp ? platform.time_stamp() : time_stamp();
  report.tool_version = std::string(PROBE_TOOL_VERSION);
  report.target =
      ReportTarget{options.target, options.hostname, options.model, std::move(instance)};
  report.via_alias = std::move(alias);
  report.nic = std::move(nic);
  report.runs = std::move(pass.runs);
  report.findings = std::move(findings);
  return probe_result(report);
}
