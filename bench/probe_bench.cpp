// The probe on a link shaped to RATE Mbit/s each way, against the shaped rate and against
// bare iperf3 client runs of the same length made in the same run; and the probe's wall
// time against the sum of its own iperf3 runs (route, adapter, recognition of the lab's web
// application and the judgement are the overhead).
// Run inside the lab: bench/probe.sh (it shapes the link and takes the shaping away again).
//   bench_probe RATE_MBIT [SECONDS] [IPERF3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "measure/iperf3.h"
#include "probe/probe.h"
#include "support/lab_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The throughput of one stream of a report's run of `method`, this computer receiving or not.
double mbits_of(const nlohmann::json& report, const std::string& method, bool desktop_receives) {
  for (const auto& run : report["runs"]) {
    if (run["method"] != method) continue;
    for (const auto& s : run["streams"])
      if (s["desktop_receives"] == desktop_receives && s["mbits"].is_number()) return s["mbits"];
  }
  return 0;
}

double bare_run(const std::filesystem::path& iperf3, Method method, uint32_t seconds) {
  const auto run = run_iperf3(iperf3, method, "10.231.7.2", 5201, seconds, std::nullopt, "1500M");
  if (!run) {
    std::fprintf(stderr, "bare %s run failed: %s\n", std::string(method_text(method)).c_str(),
                 run.error().text.c_str());
    return 0;
  }
  return run->streams.front().mbits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_probe RATE_MBIT [SECONDS] [IPERF3]\n");
    return 64;
  }
  if (!in_lab()) {
    std::fprintf(stderr, "bench_probe sends traffic beyond loopback: run it inside the lab\n");
    return 1;
  }
  const double rate = std::atof(argv[1]);
  const uint32_t seconds =
      clamp_run_seconds(argc > 2 ? std::optional<uint32_t>(std::atoi(argv[2])) : std::nullopt);
  const std::filesystem::path iperf3 = argc > 3 ? argv[3] : "/usr/bin/iperf3";

  shell::App app(nullptr, {});
  ProbePlatform platform = system_probe_platform(app);
  std::mutex mutex;
  double in_runs = 0;
  platform.run_iperf3 = [&](const std::filesystem::path& p, Method m, std::string_view host,
                            uint16_t port, uint32_t s, const std::optional<std::string>& bind,
                            std::string_view udp_rate) {
    const auto start = Clock::now();
    auto r = run_iperf3(p, m, host, port, s, bind, udp_rate);
    std::lock_guard lock(mutex);
    in_runs += seconds_since(start);
    return r;
  };
  ProbeOptions options;
  options.target = "10.231.7.2";
  options.seconds = seconds;
  options.allow_udp = false;

  const auto start = Clock::now();
  const auto result = run_probe(iperf3, options, platform);
  const double wall = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "probe failed: %s\n", result.error().c_str());
    return 1;
  }
  const double forward = mbits_of(result->report, "forward", false);
  const double reverse = mbits_of(result->report, "reverse", true);
  const double bare_forward = bare_run(iperf3, Method::Forward, seconds);
  const double bare_reverse = bare_run(iperf3, Method::Reverse, seconds);

  std::printf("shaped %4.0f Mbit/s, %us runs\n", rate, seconds);
  std::printf("  forward  probe %7.1f Mbit/s   / shaped %.3f   / bare run (%7.1f) %.3f\n", forward,
              forward / rate, bare_forward, bare_forward > 0 ? forward / bare_forward : 0.0);
  std::printf("  reverse  probe %7.1f Mbit/s   / shaped %.3f   / bare run (%7.1f) %.3f\n", reverse,
              reverse / rate, bare_reverse, bare_reverse > 0 ? reverse / bare_reverse : 0.0);
  std::printf("  wall     %.2f s   / its iperf3 runs %.2f s   overhead ratio %.3f\n", wall, in_runs,
              in_runs > 0 ? wall / in_runs : 0.0);
  return 0;
}
