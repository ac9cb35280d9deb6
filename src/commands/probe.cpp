// The probe and probe_one commands.
#include <fmt/format.h>

#include "commands/args.h"
#include "commands/commands.h"
#include "commands/tools.h"
#include "measure/iperf3.h"
#include "probe/probe.h"
#include "util/json.h"

namespace {

// A copy of the client path, the lock held only while copying.
std::optional<std::filesystem::path> client_path(shell::App& app) {
  auto tools = app.state<Tools>();
  // With no Tools record in the app's state, there is no client path, the same answer as a record
  // that holds none.
  if (!tools) return std::nullopt;
  util::Locked locked_path(tools->iperf3_path);
  return tools->iperf3_path.held();
}

}  // namespace

namespace commands {

// Every argument is read before anything runs, so a malformed one fails the call with its own
// error and no probe starts. When absent, the port is IPERF3_PORT, bidirectional and UDP runs are
// on, and the run length always goes through clamp_run_seconds.
Result<std::string> probe(shell::App& app, const shell::Call& call) {
  TRY_ASSIGN(target, args::required_target(call, "target"));
  TRY_ASSIGN(hostname, args::optional_text(call, "hostname"));
  TRY_ASSIGN(model, args::optional_text(call, "model"));
  TRY_ASSIGN(bind, args::optional_text(call, "bind"));
  TRY_ASSIGN(port, args::optional_u16(call, "port"));
  TRY_ASSIGN(seconds, args::optional_u32(call, "seconds"));
  TRY_ASSIGN(bidir, args::optional_bool(call, "bidir"));
  TRY_ASSIGN(allow_udp, args::optional_bool(call, "allowUdp"));

  ProbeOptions options;
  options.target = std::move(target);
  options.hostname = hostname.value_or("");
  options.model = model.value_or("");
  options.bind = std::move(bind);
  options.port = port.value_or(IPERF3_PORT);
  options.seconds = clamp_run_seconds(seconds);
  options.bidir = bidir.value_or(true);
  options.allow_udp = allow_udp.value_or(true);
  // The client path is passed on even when there is none, so run_probe decides what happens
  // without a client, unlike probe_one, which refuses first.
  TRY_ASSIGN(result, run_probe(client_path(app), options, system_probe_platform(app)));
  return util::dump(probe_result_to_tree(result));
}

// Runs one iperf3 method against the target, the method named by its text, and answers with that
// single run's record.
Result<std::string> probe_one(shell::App& app, const shell::Call& call) {
  TRY_ASSIGN(target, args::required_target(call, "target"));
  TRY_ASSIGN(method_arg, args::required_text(call, "method"));
  TRY_ASSIGN(bind, args::optional_text(call, "bind"));
  TRY_ASSIGN(port, args::optional_u16(call, "port"));
  TRY_ASSIGN(seconds, args::optional_u32(call, "seconds"));

  // The missing client comes first, whatever the method text.
  const auto client = client_path(app);
  if (!client) return std::unexpected(std::string("iperf3 is not available"));
  const auto method = method_from_text(method_arg);
  if (!method) return std::unexpected(fmt::format("unknown method: {}", method_arg));
  // The UDP rate is fixed at PROBE_UDP_RATE here. A failed run answers with its error's text
  // alone.
  auto run = run_iperf3(*client, *method, target, port.value_or(IPERF3_PORT),
                        clamp_run_seconds(seconds), bind, PROBE_UDP_RATE);
  if (!run) return std::unexpected(std::move(run).error().text);
  return util::dump(run_to_record(*run));
}

}  // namespace commands
