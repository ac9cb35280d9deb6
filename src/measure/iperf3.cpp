#include "measure/iperf3.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "measure/iperf3_json.h"
#include "process/run_to_end.h"
#include "util/enum_table.h"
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

struct KindRow {
  FailureKind kind;
  std::string_view text;
  // iperf3's sentences that name the condition, wherever they stand in its text.
  std::array<std::string_view, 1> sentences;
  // The system's texts that name it after the last ": ". The sentence around them changes
  // between versions ("unable to connect to server: " in 3.12, "unable to connect to
  // server - server may have stopped running ...: " since 3.14; a reset at accept reads
  // "unable to connect", "unable to receive control message", or "Transport endpoint is not
  // connected" in 3.21).
  std::array<std::string_view, 2> conditions;
  bool before_test = false;  // only before the test began: after it, the failure is Other
};

// In enum order, which is the order in which a failure's text is tested.
constexpr std::array kKinds = {
    KindRow{FailureKind::Busy, "busy", {"the server is busy running a test"}, {}},
    // 3.16 servers that demand credentials.
    KindRow{FailureKind::ServerError, "server_error", {"test authorization failed"}, {}},
    KindRow{FailureKind::Refused, "refused", {}, {"Connection refused"}, true},
    KindRow{FailureKind::Reset,
            "reset",
            {},
            {"Connection reset by peer", "Transport endpoint is not connected"},
            true},
    KindRow{FailureKind::Unreachable,
            "unreachable",
            {},
            {"No route to host", "Network is unreachable"}},
    KindRow{FailureKind::TimedOut, "timed_out", {}, {"Connection timed out"}},
    KindRow{FailureKind::Crashed, "crashed", {}, {}},
    KindRow{FailureKind::Other, "other", {}, {}},
};
static_assert(util::in_enum_order(kKinds, &KindRow::kind));

template <size_t N>
bool holds(const std::array<std::string_view, N>& texts, auto&& matches) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](std::string_view t) { return !t.empty() && matches(t); });
}

}  // namespace

std::string_view failure_kind_text(FailureKind kind) {
  return kKinds[static_cast<size_t>(kind)].text;
}

FailureKind failure_kind(std::string_view text, bool began, bool server_marked) {
  if (server_marked) return FailureKind::ServerError;
  const size_t colon = text.rfind(": ");
  const std::string_view condition =
      colon == std::string_view::npos ? std::string_view() : util::trim(text.substr(colon + 2));
  for (const auto& row : kKinds) {
    const bool named =
        holds(row.sentences,
              [&](std::string_view s) { return text.find(s) != std::string_view::npos; }) ||
        holds(row.conditions, [&](std::string_view c) { return condition == c; });
    if (named) return row.before_test && began ? FailureKind::Other : row.kind;
  }
  return FailureKind::Other;
}

std::optional<std::string> iperf3_client_problem(std::string_view version_line) {
  constexpr std::string_view kName = "iperf ";
  if (!version_line.starts_with(kName)) return std::nullopt;
  const std::string_view rest = version_line.substr(kName.size());
  const std::string_view version = rest.substr(0, rest.find(' '));
  unsigned major = 0, minor = 0;
  const char* end = version.data() + version.size();
  auto [dot, e1] = std::from_chars(version.data(), end, major);
  if (e1 != std::errc() || dot == end || *dot != '.') return std::nullopt;
  if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return std::nullopt;
  if (major != 3 || minor >= 11) return std::nullopt;
  const std::string_view cannot = minor < 7 ? "it has no both-at-once (--bidir)"
                                            : "its both-at-once (--bidir) report cannot be read";
  return fmt::format(
      "This computer's iperf3 {} is older than 3.11: {}. Install iperf3 3.11 or later.", version,
      cannot);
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

// The lines before the one that opens the report's object, which iperf3 writes there as
// warnings ("WARNING: ..." of 3.16 and 3.17.1 against an old server), each trimmed, and the
// output with them blanked, so that a fault in the report keeps its line and column.
struct Warned {
  std::string report;
  std::vector<std::string> warnings;
};

Warned split_warnings(std::string out) {
  Warned w;
  const std::string_view text = out;
  const std::string_view lead = util::trim(text);
  size_t open = lead.empty() || lead.front() == '{' || lead.front() == '[' ? 0 : text.find("\n{");
  if (open == 0 || open == std::string_view::npos) {
    w.report = std::move(out);
    return w;
  }
  ++open;
  size_t at = 0;
  while (at < open) {
    const size_t end = text.find('\n', at);
    const std::string_view line = util::trim(text.substr(at, end - at));
    if (!line.empty()) w.warnings.emplace_back(line);
    at = end + 1;
  }
  for (size_t i = 0; i < open; ++i)
    if (out[i] != '\n') out[i] = ' ';
  w.report = std::move(out);
  return w;
}

struct Decision {
  std::optional<int> signal;
  std::string_view signal_name;
  std::vector<std::string> warnings;
};

// A failure as every event and answer that reports the run carries it: one short line, with
// iperf3's warnings after it.
std::unexpected<RunFailure> failure(std::string_view text, FailureKind kind, bool began,
                                    const Decision& how) {
  std::string whole(how.warnings.empty() ? text : util::trim(text));
  if (!how.warnings.empty()) {
    whole += " (";
    for (size_t i = 0; i < how.warnings.size(); ++i) whole += (i ? "; " : "") + how.warnings[i];
    whole += ")";
  }
  return std::unexpected(RunFailure{util::one_line(whole, IPERF3_FAILURE_MAX_BYTES), kind, began});
}

bool test_began(const Iperf3Report& j) {
  return j.intervals.value_or(false) ||
         (j.start && j.start->connected && !j.start->connected->empty());
}

RunResult decide(Method method, std::string_view host, uint32_t seconds,
                 const std::optional<std::string>& bind, Result<Iperf3Report> report,
                 std::string_view err, const Decision& how) {
  // Known before the figures are looked at: a refusal or a reset after the test began is no
  // reason to run it again, whatever else its output holds.
  const bool began = report && test_began(*report);
  // Such a figure makes the whole output unreadable, as a value out of its type's range does;
  // iperf3's own error, when it wrote one, says more and is read first.
  if (report && !report->error && report->end)
    if (auto fault = impossible_figure(*report->end)) report = std::unexpected(std::move(*fault));
  if (!report) {
    const std::string err_text = util::lossy_utf8(err);
    const std::string_view rest = util::trim(err_text);
    // Whatever it wrote is not what a crashed iperf3 meant to say.
    if (how.signal) {
      std::string text = fmt::format("iperf3 ended by signal {}", *how.signal);
      if (!how.signal_name.empty()) text += fmt::format(" ({})", how.signal_name);
      if (!rest.empty()) text += fmt::format(": {}", rest);
      return failure(text, FailureKind::Crashed, began, how);
    }
    if (!rest.empty()) {
      const std::string text = fmt::format("iperf3 failed: {}", rest);
      return failure(text, failure_kind(text, began), began, how);
    }
    return failure(fmt::format("cannot parse iperf3 output: {}", report.error()),
                   FailureKind::Other, began, how);
  }
  const Iperf3Report& j = *report;
  if (j.error) return failure(*j.error, failure_kind(*j.error, began, j.server_error), began, how);
  if (!j.end) return failure("iperf3 returned no end block", FailureKind::Other, began, how);
  std::vector<Stream> streams = streams_of(method, *j.end);
  if (streams.empty())
    return failure("iperf3 reported no throughput", FailureKind::Other, began, how);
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

RunResult run_from_output(Method method, std::string_view host, uint32_t seconds,
                          const std::optional<std::string>& bind, std::string_view out,
                          std::string_view err, std::optional<int> signal,
                          std::string_view signal_name) {
  Warned w = split_warnings(util::lossy_utf8(out));
  return decide(method, host, seconds, bind, read_iperf3_json(w.report), err,
                {signal, signal_name, std::move(w.warnings)});
}

RunResult run_iperf3(const std::filesystem::path& iperf3, Method method, std::string_view host,
                     uint16_t port, uint32_t seconds, const std::optional<std::string>& bind,
                     std::string_view udp_rate) {
  const auto limit = iperf3_time_limit(seconds);
  auto done = run_to_end(iperf3, iperf3_arguments(method, host, port, seconds, bind, udp_rate),
                         {.time = limit, .bytes = kOutputLimit});
  if (!done)
    return std::unexpected(RunFailure{fmt::format("cannot start iperf3: {}", done.error())});
  // Whatever it wrote before it was killed is no report of a finished test.
  if (done->timed_out)
    return std::unexpected(
        RunFailure{fmt::format("iperf3 did not finish within {} s", limit.count())});
  if (done->out_cut) {
    // Not read at all: the kept part alone could read as a whole report.
    const std::string kept = util::lossy_utf8(done->out);
    return decide(method, host, seconds, bind,
                  std::unexpected(fmt::format("output longer than {} bytes{}", kOutputLimit,
                                              position_after(kept))),
                  done->err, {done->signal, done->signal_name, {}});
  }
  return run_from_output(method, host, seconds, bind, done->out, done->err, done->signal,
                         done->signal_name);
}
