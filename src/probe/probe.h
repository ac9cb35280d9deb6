#pragma once
// The probe sequence: one target measured in up to four methods, judged, and answered as a
// report; each step announced as a "probe-step" event. Also the run length rule that
// `probe` and `probe_one` share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "instance/instance.h"
#include "measure/iperf3.h"
#include "measure/run.h"
#include "report/report.h"
#include "shell/app.h"
#include "util/expected.h"
#include "winnet/nic_info.h"

inline constexpr uint32_t PROBE_DEFAULT_SECONDS = 5;
inline constexpr uint32_t PROBE_MIN_SECONDS = 2;
inline constexpr uint32_t PROBE_MAX_SECONDS = 60;
inline constexpr int PROBE_INSTANCE_TIMEOUT_S = 3;
inline constexpr std::string_view PROBE_UDP_RATE = "1500M";
// The build's project version.
inline constexpr std::string_view PROBE_TOOL_VERSION = PATHLUME_VERSION;
// iperf3 3.12 closes and re-opens its listening socket after every test, so a connect right
// after the previous run can be refused although the server is up (seen within 1 ms of the
// close here), or taken in by the closing socket and reset. Half a second leaves a slow NAS ample
// time to re-open and costs a tenth of the shortest run.
inline constexpr long long PROBE_REFUSED_RETRY_PAUSE_MS = 500;

// 5 when absent, else the value held to 2..60.
uint32_t clamp_run_seconds(std::optional<uint32_t> seconds);

struct ProbeOptions {
  std::string target;
  std::string hostname;
  std::string model;
  std::optional<std::string> bind;
  uint16_t port = IPERF3_PORT;
  uint32_t seconds = PROBE_DEFAULT_SECONDS;
  bool bidir = true;
  bool allow_udp = true;
  std::string udp_rate = std::string(PROBE_UDP_RATE);
};

enum class ProbeStage { Adapter, Instance, Measure, Warn, Verdict };

// "adapter", "instance", "measure", "warn", "verdict"
std::string_view probe_stage_text(ProbeStage stage);

// The payload of "probe-step". A warn step also says what kind of failure it reports.
struct ProbeStep {
  std::string stage;
  std::string detail;
  std::optional<std::string> kind;
};

// {"stage":...,"detail":...}, then "kind" when the step has one.
util::Record probe_step_to_record(const ProbeStep& step);

// Sends "probe-step" to every listener. Any thread.
Result<void> emit_probe_step(shell::App& app, ProbeStage stage, std::string_view detail,
                             std::optional<FailureKind> kind = std::nullopt);

// What a warn step adds to a failed both-at-once run while the other two methods measured:
// iperf3 before 3.7 has no --bidir, and such a server breaks its streams.
inline constexpr std::string_view PROBE_OLD_NAS_NOTE =
    "the NAS's iperf3 may be older than 3.7, which has no both-at-once";

// What the sequence asks of the rest of the program; tests put fakes in its place.
struct ProbePlatform {
  std::function<std::optional<std::string>(std::string_view target)> route_alias;
  std::function<Result<NicInfo>(const std::string& alias)> nic_info_for;
  std::function<Result<std::optional<InstanceInfo>>(const std::string& host, int timeout_s)>
      identify_instance;
  std::function<RunResult(const std::filesystem::path& iperf3, Method method, std::string_view host,
                          uint16_t port, uint32_t seconds, const std::optional<std::string>& bind,
                          std::string_view udp_rate)>
      run_iperf3;
  std::function<std::string()> time_stamp;
  // Sends one step (a warn step with its failure's kind); its failure is not looked at.
  std::function<void(ProbeStage stage, const std::string& detail, std::optional<FailureKind> kind)>
      step;
};

// The route, adapter, recognition, iperf3 and clock of the system; steps go to `app`.
ProbePlatform system_probe_platform(shell::App& app);

// The whole sequence for one call, blocking the calling thread through every run. Fails
// with "iperf3 is not available; see the note in the title bar" before any step when there
// is no client, or with "no measurement completed against {}; is iperf3 listening on port
// {}?" when no run completed, or with the runs' failure text itself when every run failed
// for that one reason and it was not a refused connect. A run refused, or reset before its
// test began, after an earlier run of the same call is tried once more,
// PROBE_REFUSED_RETRY_PAUSE_MS later. Keeps nothing; calls may overlap.
Result<ProbeResult> run_probe(const std::optional<std::filesystem::path>& client,
                              const ProbeOptions& options, const ProbePlatform& platform);
