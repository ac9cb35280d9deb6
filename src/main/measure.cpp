/*
 * Decodes the page's measuring calls, runs them and answers each with JSON text. Each argument is
 * read first, and a read that fails becomes the call's answer before anything runs. probe and
 * probe_one take a copy of the client path from the shared Tools state, so its lock is not held
 * while iperf3 runs for seconds. judge and save_report read no state.
 */
#include <fmt/format.h>

#include "main/args.h"
#include "main/commands.h"
#include "main/tools.h"
#include "measure/iperf3.h"
#include "probe/probe.h"
#include "report/report_file.h"
#include "util/json.h"
#include "verdict/findings.h"
#include "verdict/judge.h"

namespace {

// A copy of the client path, the lock held only while copying.
std::optional<std::filesystem::path> client_path(shell::App& app) {
  auto tools = app.state<Tools>();
  // With no Tools in the store there is no path: run_probe gets an empty one, and probe_one
  // answers "iperf3 is not available".
  if (!tools) return std::nullopt;
  return tools->iperf3_path.with_locked([](const auto& path) { return path; });
}

}  // namespace

namespace commands {

Result<std::string> probe(shell::App& app, const shell::Call& call) {
  TRY_ASSIGN(target, args::required_text(call, "target"));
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
  // A missing port means IPERF3_PORT, and the seconds always pass through clamp_run_seconds, even
  // when absent.
  options.port = port.value_or(IPERF3_PORT);
  options.seconds = clamp_run_seconds(seconds);
  // A missing "bidir" or "allowUdp" counts as true; only an explicit false turns either off.
  options.bidir = bidir.value_or(true);
  options.allow_udp = allow_udp.value_or(true);
  TRY_ASSIGN(result, run_probe(client_path(app), options, system_probe_platform(app)));
  return util::dump(probe_result_to_tree(result));
}

Result<std::string> probe_one(shell::App& app, const shell::Call& call) {
  TRY_ASSIGN(target, args::required_text(call, "target"));
  TRY_ASSIGN(method_arg, args::required_text(call, "method"));
  TRY_ASSIGN(bind, args::optional_text(call, "bind"));
  TRY_ASSIGN(port, args::optional_u16(call, "port"));
  TRY_ASSIGN(seconds, args::optional_u32(call, "seconds"));

  // The missing client comes first, whatever the method text.
  const auto client = client_path(app);
  // This check comes before the method is parsed, so a call with a bad method and no client gets
  // the client error.
  if (!client) return std::unexpected(std::string("iperf3 is not available"));
  const auto method = method_from_text(method_arg);
  if (!method) return std::unexpected(fmt::format("unknown method: {}", method_arg));
  TRY_ASSIGN(run, run_iperf3(*client, *method, target, port.value_or(IPERF3_PORT),
                             clamp_run_seconds(seconds), bind, PROBE_UDP_RATE));
  return util::dump(run_to_record(run));
}

Result<std::string> judge(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(runs, args::value(call, "runs"));
  if (!runs.is_array())
    return std::unexpected(args::invalid_args(
        "runs", call.name, fmt::format("invalid type: {}, expected a sequence", args::describe(runs))));
  // Once `runs` is an array nothing fails: what cannot be decoded is left out.
  nlohmann::json nic = nullptr;
  // A missing "nic" stays JSON null and is handed to judge_slots as it is.
  if (auto it = call.args.find("nic"); it != call.args.end()) nic = *it;
  return findings_json(evaluate_runs(judge_slots(runs, nic)));
}

Result<std::string> save_report(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(path, args::required_text(call, "path"));
  TRY_ASSIGN(text, args::required_text(call, "text"));
  // The report is written before the answer, which is the path as a record.
  TRY(::save_report(path, text));
  return util::dump(util::Record(path));
}

}  // namespace commands
