#include "measure/iperf3.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "measure/iperf3_json.h"
#include "process/run_to_end.h"
#include "util/text.h"

namespace {

Stream stream_from(const JSum& sum, bool desktop_receives) {
  return Stream{
      .desktop_receives = desktop_receives,
      .mbits = sum.bits_per_second ? *sum.bits_per_second / 1'000'000.0 : 0.0,
      .retransmits = sum.retransmits,
      .lost_percent = sum.lost_percent,
  };
}

std::vector<Stream> streams_of(Method method, const JEnd& end) {
  std::vector<Stream> streams;
  switch (method) {
    case Method::Forward:
      if (end.sum_sent) streams.push_back(stream_from(*end.sum_sent, false));
      break;
    case Method::Reverse:
      if (end.sum_sent) streams.push_back(stream_from(*end.sum_sent, true));
      break;
    case Method::Bidir:
      // iperf3 writes both summaries of the forward direction as `sum_sent` and
      // `sum_received`; the NAS -> this computer direction is the `_bidir_reverse` pair, and
      // its sending side is the one that carries the retransmits.
      if (end.sum_sent) streams.push_back(stream_from(*end.sum_sent, false));
      if (end.sum_sent_bidir_reverse)
        streams.push_back(stream_from(*end.sum_sent_bidir_reverse, true));
      else if (end.sum_received) streams.push_back(stream_from(*end.sum_received, true));
      break;
    case Method::Udp:
      if (end.sum) streams.push_back(stream_from(*end.sum, true));
      else if (end.sum_received) streams.push_back(stream_from(*end.sum_received, true));
      break;
  }
  return streams;
}

std::optional<double> cpu_local(const JCpu& cpu) {
  if (cpu.host_total && *cpu.host_total < 99.5) return cpu.host_total;
  if (cpu.host_user && cpu.host_system) return *cpu.host_user + *cpu.host_system;
  return std::nullopt;
}

// What no measurement can have given, in the first summary of `end` that holds it: a rate
// below 0 or not finite, a loss outside 0 to 100 %. Retransmits below 0 never get here: the
// reader takes only plain non-negative integers.
std::optional<std::string> impossible_figure(const JEnd& end) {
  const std::pair<const char*, const std::optional<JSum>*> sums[] = {
      {"sum_sent", &end.sum_sent},
      {"sum_received", &end.sum_received},
      {"sum", &end.sum},
      {"sum_sent_bidir_reverse", &end.sum_sent_bidir_reverse},
  };
  for (const auto& [key, sum] : sums) {
    if (!*sum) continue;
    if (const auto& rate = (*sum)->bits_per_second; rate && !(std::isfinite(*rate) && *rate >= 0))
      return fmt::format("`bits_per_second` of `end.{}` is {}, not a rate of 0 or more", key,
                         *rate);
    if (const auto& loss = (*sum)->lost_percent; loss && !(*loss >= 0 && *loss <= 100))
      return fmt::format("`lost_percent` of `end.{}` is {}, not a loss from 0 to 100 %", key,
                         *loss);
  }
  return std::nullopt;
}

// The sentence around the system's text changes between versions ("unable to connect to
// server: " in 3.12, "unable to connect to server - server may have stopped running ...: "
// since 3.14); the system's text after the last ": " names the condition.
bool says(std::string_view failure, std::string_view words, std::string_view condition) {
  const size_t colon = failure.rfind(": ");
  if (colon == std::string_view::npos || failure.substr(colon + 2) != condition) return false;
  return failure.substr(0, colon).find(words) != std::string_view::npos;
}

}  // namespace

bool iperf3_refused_at_connect(std::string_view failure) {
  return says(failure, "unable to connect to server", "Connection refused");
}

bool iperf3_reset_at_connect(std::string_view failure) {
  return says(failure, "unable to receive control message", "Connection reset by peer");
}

std::chrono::seconds iperf3_time_limit(uint32_t seconds) {
  return std::chrono::seconds(seconds) + std::chrono::seconds(IPERF3_RUN_MARGIN_S);
}

std::vector<std::string> iperf3_arguments(Method method, std::string_view host, uint16_t port,
                                          uint32_t seconds, const std::optional<std::string>& bind,
                                          std::string_view udp_rate) {
  std::vector<std::string> args = {"-c",
                                   std::string(host),
                                   "-p",
                                   std::to_string(port),
                                   "-t",
                                   std::to_string(seconds),
                                   "-J",
                                   "--connect-timeout",
                                   std::to_string(IPERF3_CONNECT_TIMEOUT_MS)};
  if (bind) {
    args.push_back("-B");
    args.push_back(*bind);
  }
  switch (method) {
    case Method::Forward: break;
    case Method::Reverse: args.push_back("-R"); break;
    case Method::Bidir: args.push_back("--bidir"); break;
    case Method::Udp: args.insert(args.end(), {"-R", "-u", "-b", std::string(udp_rate)}); break;
  }
  return args;
}

namespace {

// Far beyond any report iperf3 writes for the longest run (a few hundred kilobytes).
constexpr size_t kOutputLimit = 16 << 20;

// " at line L, column C" of the byte just past the end of `text`.
std::string position_after(std::string_view text) {
  const size_t last = text.rfind('\n');
  const size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return fmt::format(" at line {}, column {}", lines + 1, text.size() - line_start + 1);
}

// A failure text that carries iperf3's words, made once for every event and answer that
// reports the run.
std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(util::one_line(text, IPERF3_FAILURE_MAX_BYTES));
}

Result<Run> decide(Method method, std::string_view host, uint32_t seconds,
                   const std::optional<std::string>& bind, Result<Iperf3Report> report,
                   std::string_view err) {
  // Such a figure makes the whole output unreadable, as a value out of its type's range does.
  if (report && report->end)
    if (auto fault = impossible_figure(*report->end)) report = std::unexpected(std::move(*fault));
  if (!report) {
    const std::string err_text = util::lossy_utf8(err);
    const std::string_view rest = util::trim(err_text);
    if (!rest.empty()) return failure(fmt::format("iperf3 failed: {}", rest));
    return failure(fmt::format("cannot parse iperf3 output: {}", report.error()));
  }
  const Iperf3Report& j = *report;
  if (j.error) return failure(*j.error);
  if (!j.end) return std::unexpected(std::string("iperf3 returned no end block"));
  std::vector<Stream> streams = streams_of(method, *j.end);
  if (streams.empty()) return std::unexpected(std::string("iperf3 reported no throughput"));

  Run run;
  run.method = method;
  run.method_label = std::string(method_label(method));
  run.target = std::string(host);
  if (bind) {
    run.via_local_ip = *bind;
  } else if (j.start && j.start->connected && !j.start->connected->empty()) {
    run.via_local_ip = j.start->connected->front().local_host;
  }
  run.seconds = seconds;
  run.streams = std::move(streams);
  if (const auto& cpu = j.end->cpu_utilization_percent) {
    run.cpu_local_percent = cpu_local(*cpu);
    run.cpu_remote_percent = cpu->remote_total;
  }
  if (j.start) {
    run.mss = j.start->tcp_mss_default;
    run.remote_version = j.start->version;
  }
  return run;
}

}  // namespace

Result<Run> run_from_output(Method method, std::string_view host, uint32_t seconds,
                            const std::optional<std::string>& bind, std::string_view out,
                            std::string_view err) {
  return decide(method, host, seconds, bind, read_iperf3_json(util::lossy_utf8(out)), err);
}

Result<Run> run_iperf3(const std::filesystem::path& iperf3, Method method, std::string_view host,
                       uint16_t port, uint32_t seconds, const std::optional<std::string>& bind,
                       std::string_view udp_rate) {
  const auto limit = iperf3_time_limit(seconds);
  auto done = run_to_end(iperf3, iperf3_arguments(method, host, port, seconds, bind, udp_rate),
                         {.time = limit, .bytes = kOutputLimit});
  if (!done) return std::unexpected(fmt::format("cannot start iperf3: {}", done.error()));
  // Whatever it wrote before it was killed is no report of a finished test.
  if (done->timed_out)
    return std::unexpected(fmt::format("iperf3 did not finish within {} s", limit.count()));
  if (done->out_cut) {
    // Not read at all: the kept part alone could read as a whole report.
    const std::string kept = util::lossy_utf8(done->out);
    return decide(method, host, seconds, bind,
                  std::unexpected(fmt::format("output longer than {} bytes{}", kOutputLimit,
                                              position_after(kept))),
                  done->err);
  }
  return run_from_output(method, host, seconds, bind, done->out, done->err);
}
