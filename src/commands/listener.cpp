// The listener and health commands, which take the tools record's locks in its order.
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/commands.h"
#include "commands/tools.h"
#include "listener/server.h"
#include "measure/iperf3.h"
#include "process/process.h"
#include "process/run_to_end.h"
#include "util/json.h"
#include "util/text.h"
#include "winnet/iface.h"

namespace {

constexpr auto START_PAUSE = std::chrono::milliseconds(400);
// "--version" answers at once; five seconds is plenty on a loaded machine, and `health`
// holds the client path's lock (so every probe waits) for as long as the query runs.
constexpr auto VERSION_TIME_LIMIT = std::chrono::seconds(5);
// Of the query's output only the first line is wanted; a banner is some tens of bytes.
constexpr size_t VERSION_OUTPUT_LIMIT = 4096;

Result<std::shared_ptr<Tools>> tools_of(shell::App& app) {
  auto tools = app.state<Tools>();
  if (!tools) return std::unexpected(std::string("the shared tools record is not set up"));
  return tools;
}

std::optional<std::string> first_line(const std::string& output) {
  if (output.empty()) return std::nullopt;
  const std::string text = util::lossy_utf8(output);
  std::string_view line = text;
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return std::string(util::trim(line));
}

}  // namespace

namespace commands {

Result<std::string> health(shell::App& app, const shell::Call&) {
  TRY_ASSIGN(tools, tools_of(app));
  util::Record r;
  {
    util::Locked locked_path(tools->iperf3_path);
    const auto& path = tools->iperf3_path.held();
    if (!path) {
      r["iperf3"] = nullptr;
      r["iperf3_version"] = nullptr;
      r["problem"] =
          "iperf3 was not found next to the application. Reinstall, or place iperf3 in the "
          "program folder.";
      return util::dump(r);
    }
    r["iperf3"] = util::lossy_utf8(path->string());
    std::optional<std::string> version;
    auto output = run_to_end(*path, {"--version"},
                             {.time = VERSION_TIME_LIMIT, .bytes = VERSION_OUTPUT_LIMIT});
    if (output && output->timed_out) {
      r["iperf3_version"] = nullptr;
      r["problem"] = fmt::format(
          "iperf3 did not finish within {} s when asked for its version. Reinstall, or place "
          "iperf3 in the program folder.",
          VERSION_TIME_LIMIT.count());
      return util::dump(r);
    }
    if (output) {
      std::string_view kept = output->out;
      if (output->out_cut) kept = util::whole_characters(kept);
      version = first_line(std::string(kept));
    }
    r["iperf3_version"] = util::optional(version);
    r["problem"] = util::optional(version ? iperf3_client_problem(*version) : std::nullopt);
  }
  return util::dump(r);
}

Result<std::string> server_start(shell::App& app, const shell::Call& call) {
  TRY_ASSIGN(tools, tools_of(app));
  TRY_ASSIGN(requested, args::optional_u16(call, "port"));
  // iperf3 refuses port 0 only after the old listener would be stopped.
  if (requested == 0)
    return std::unexpected(args::invalid_args(
        "port", call.name, "invalid value: integer `0`, expected a port from 1 to 65535"));
  std::optional<std::filesystem::path> path;
  {
    util::Locked locked_path(tools->iperf3_server_path);
    path = tools->iperf3_server_path.held();
  }
  if (!path) return std::unexpected(std::string("no iperf3 server binary is available"));

  // Chosen before the old listener stops: a restart moves on to the next free port.
  const uint16_t port = choose_listener_port(requested.value_or(IPERF3_PORT));

  util::Locked held(tools->server);
  auto& server = tools->server.held();
  if (server) kill_server(*server);
  TRY_ASSIGN(handle, spawn_server(*path, port));
  std::this_thread::sleep_for(START_PAUSE);
  const auto status = compute_server_status(handle, local_ipv4_addresses());
  server = std::move(handle);
  {
    util::Locked held_port(tools->port);
    tools->port.held() = port;
  }
  return server_status_json(status);
}

Result<std::string> server_stop(shell::App& app, const shell::Call&) {
  TRY_ASSIGN(tools, tools_of(app));
  ServerStatus status;
  util::Locked server(tools->server);
  if (auto& held = tools->server.held()) {
    kill_server(*held);
    held.reset();
  }
  util::Locked port(tools->port);
  status.port = tools->port.held();
  // `server` is let go first, then `port`.
  server.unlock();
  port.unlock();
  status.state = ServerState::Stopped;
  return server_status_json(status);
}

Result<std::string> server_status(shell::App& app, const shell::Call&) {
  TRY_ASSIGN(tools, tools_of(app));
  auto candidates = local_ipv4_addresses();
  util::Locked server(tools->server);
  if (const auto& held = tools->server.held())
    return server_status_json(compute_server_status(*held, candidates));
  ServerStatus status;
  {
    util::Locked port(tools->port);
    status.port = tools->port.held();
  }
  status.addresses = std::move(candidates);
  return server_status_json(status);
}

}  // namespace commands
