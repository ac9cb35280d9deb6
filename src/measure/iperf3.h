#pragma once
// One iperf3 client run: the command line for a method, the run itself, and what its
// output makes of it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/run.h"
#include "util/expected.h"

// iperf3's own port: where a probe connects, the scan looks and the local listener starts.
inline constexpr uint16_t IPERF3_PORT = 5201;
// iperf3 gives up on a control connection that is not set up within this time. A LAN peer
// answers a connect at once; five seconds cover two lost SYNs (sent again after 1 s and 3 s)
// and the 3 s neighbour look-up of an address with no host behind it, which then still
// reports "No route to host", while a probe of a unit that answers nothing spends seconds,
// not minutes, on its connects.
inline constexpr uint32_t IPERF3_CONNECT_TIMEOUT_MS = 5000;
// Beyond its seconds, a run may take the connect above, the exchanges before and after the
// test (milliseconds on a LAN, up to 0.4 s in the loaded lab) and a busy machine's delays.
inline constexpr uint32_t IPERF3_RUN_MARGIN_S = 10;

// The longest failure text that carries iperf3's words: a status line's worth. iperf3 may
// write megabytes, and the text rides in every event and answer that reports the run.
inline constexpr size_t IPERF3_FAILURE_MAX_BYTES = 1024;

// How long a run of `seconds` may last before it is killed: seconds plus the margin.
std::chrono::seconds iperf3_time_limit(uint32_t seconds);

// What made a run fail, told apart once here from what iperf3 wrote and did; the page reads
// the kind, never iperf3's words. `Reset` is a reset or a lost connection before the test
// began; after it, the failure is `Other`, as is a refusal then.
enum class FailureKind : uint8_t {
  Busy,
  ServerError,
  Refused,
  Reset,
  Unreachable,
  TimedOut,
  Crashed,
  Other,
};

// "busy", "server_error", "refused", "reset", "unreachable", "timed_out", "crashed", "other"
std::string_view failure_kind_text(FailureKind kind);

// A failed run: the text a person reads, its kind, and whether its test had begun (streams
// connected or an interval written).
struct RunFailure {
  std::string text;
  FailureKind kind = FailureKind::Other;
  bool began = false;
};

using RunResult = std::expected<Run, RunFailure>;

// The kind of a failure text that iperf3 gave (its report's error, or its error output):
// busy and server errors by iperf3's sentence for them, or `server_marked` (iperf3 marked
// its error as the server's); else by the system's text after the last ": ", which names
// the condition in every version's sentence; else `Other`.
FailureKind failure_kind(std::string_view text, bool began, bool server_marked = false);

// What a client of the version that "--version" names first ("iperf 3.9 (cJSON 1.7.13)")
// cannot do, for a version before 3.11: before 3.7 it has no --bidir; 3.7 to 3.10 write its
// report with each summary twice, which is not read. Nothing for a later version or a line
// that names none.
std::optional<std::string> iperf3_client_problem(std::string_view version_line);

// iperf3's arguments after the program: "-c" host, "-p" port, "-t" seconds, "-J",
// "--connect-timeout" and its milliseconds, "-B" bind (whenever a bind text is given, even
// an empty one), then the method's own.
std::vector<std::string> iperf3_arguments(Method method, std::string_view host, uint16_t port,
                                          uint32_t seconds, const std::optional<std::string>& bind,
                                          std::string_view udp_rate);

// The run that a finished iperf3's standard output and error output (raw bytes) describe,
// or the failure: "iperf3 ended by signal {} ({})" when a signal ended it without a
// readable report (with its error output after ": "), "iperf3 failed: {}", "cannot parse
// iperf3 output: {}", iperf3's own `error`, "iperf3 returned no end block" or "iperf3
// reported no throughput", in that order. Lines before a line that opens the report's
// object are iperf3's warnings: they are not read as the report, and a failure's text
// ends with them in brackets. Every text is one line of at most IPERF3_FAILURE_MAX_BYTES
// (`util::one_line`). A summary of `end` whose rate is below 0 or whose loss is outside 0
// to 100 % makes the output unreadable, as a reader's fault does, with a text that names
// the figure.
RunResult run_from_output(Method method, std::string_view host, uint32_t seconds,
                          const std::optional<std::string>& bind, std::string_view out,
                          std::string_view err, std::optional<int> signal = std::nullopt,
                          std::string_view signal_name = {});

// Runs iperf3 at `iperf3` as a client against host:port for `seconds` and reads its report.
// Blocks until iperf3 has exited, at most `iperf3_time_limit(seconds)`: a run still going
// then (a server that stopped answering) is killed and fails with "iperf3 did not finish
// within {} s". Its exit status is not looked at, the signal that ended it is. Fails also
// with "cannot start iperf3: {}"
// or one of the texts of `run_from_output`. `udp_rate` (iperf3's rate notation) is used by
// Method::Udp only. Keeps no state; runs may overlap. iperf3 dies with this program.
// A standard output beyond 16 MiB is not read: the run fails as an unreadable report, with
// "iperf3 failed: {}" when the error output holds something. The error output keeps its
// first 16 MiB.
RunResult run_iperf3(const std::filesystem::path& iperf3, Method method, std::string_view host,
                     uint16_t port, uint32_t seconds, const std::optional<std::string>& bind,
                     std::string_view udp_rate);
