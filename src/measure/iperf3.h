#pragma once
// One iperf3 client run: the command line for a method, the run itself, and what its
// output makes of it.
#include <chrono>
#include <cstdint>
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

// Whether a run's failure text (as `run_iperf3` gives it, from iperf3's report or its error
// output) is iperf3's own for a connect that met no listener: "Connection refused" after
// the last ": ", and "unable to connect to server" before it.
bool iperf3_refused_at_connect(std::string_view failure);

// Whether a run's failure text is iperf3's own for a connection that the server took in and
// reset before the test began, as a listening socket that closes to re-open does:
// "Connection reset by peer" after the last ": ", and "unable to receive control message"
// before it.
bool iperf3_reset_at_connect(std::string_view failure);

// iperf3's arguments after the program: "-c" host, "-p" port, "-t" seconds, "-J",
// "--connect-timeout" and its milliseconds, "-B" bind (whenever a bind text is given, even
// an empty one), then the method's own.
std::vector<std::string> iperf3_arguments(Method method, std::string_view host, uint16_t port,
                                          uint32_t seconds, const std::optional<std::string>& bind,
                                          std::string_view udp_rate);

// The run that a finished iperf3's standard output and error output (raw bytes) describe,
// or the failure text: "iperf3 failed: {}", "cannot parse iperf3 output: {}", iperf3's own
// `error`, "iperf3 returned no end block" or "iperf3 reported no throughput", in that order.
// The first three are made one line of at most IPERF3_FAILURE_MAX_BYTES (`util::one_line`).
// A summary of `end` whose rate is below 0 or whose loss is outside 0 to 100 % makes the
// output unreadable, as a reader's fault does, with a text that names the figure.
Result<Run> run_from_output(Method method, std::string_view host, uint32_t seconds,
                            const std::optional<std::string>& bind, std::string_view out,
                            std::string_view err);

// Runs iperf3 at `iperf3` as a client against host:port for `seconds` and reads its report.
// Blocks until iperf3 has exited, at most `iperf3_time_limit(seconds)`: a run still going
// then (a server that stopped answering) is killed and fails with "iperf3 did not finish
// within {} s". Its exit status is not looked at. Fails also with "cannot start iperf3: {}"
// or one of the texts of `run_from_output`. `udp_rate` (iperf3's rate notation) is used by
// Method::Udp only. Keeps no state; runs may overlap. iperf3 dies with this program.
// A standard output beyond 16 MiB is not read: the run fails as an unreadable report, with
// "iperf3 failed: {}" when the error output holds something. The error output keeps its
// first 16 MiB.
Result<Run> run_iperf3(const std::filesystem::path& iperf3, Method method, std::string_view host,
                       uint16_t port, uint32_t seconds, const std::optional<std::string>& bind,
                       std::string_view udp_rate);
