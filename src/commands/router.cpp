/*
 * Maps a system command's name to its handler and to the thread it runs on, through one constant
 * table searched by exact name. route_command finds the route and passes the call to dispatch.
 * dispatch runs Task handlers on a worker and MainThread handlers on the calling thread.
 * command_kind and command_names read the same table. The open_url command reads its url argument,
 * the free open_url allows only http and https, and the platform function launches the address.
 */
#include "commands/router.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "commands/args.h"
#include "commands/commands.h"

namespace {

struct Route {
  std::string_view name;
  CommandKind kind;
  commands::Handler handler;
};

// Grouped by name length.
constexpr std::array kRoutes = {
    Route{"scan", CommandKind::Task, commands::scan},
    Route{"probe", CommandKind::Task, commands::probe},
    Route{"judge", CommandKind::MainThread, commands::judge},
    Route{"health", CommandKind::Task, commands::health},
    Route{"adapters", CommandKind::Task, commands::adapters},
    Route{"open_url", CommandKind::MainThread, commands::open_url},
    Route{"probe_one", CommandKind::Task, commands::probe_one},
    Route{"adapter_for", CommandKind::Task, commands::adapter_for},
    Route{"server_stop", CommandKind::Task, commands::server_stop},
    Route{"save_report", CommandKind::MainThread, commands::save_report},
    Route{"server_start", CommandKind::Task, commands::server_start},
    Route{"check_target", CommandKind::Task, commands::check_target},
    Route{"server_status", CommandKind::Task, commands::server_status},
};

// The lengths of the table's names, the only ones that can match: a name of any other
// length is declined before a byte is compared.
constexpr size_t kLongestName =
    std::ranges::max(kRoutes, {}, [](const Route& r) { return r.name.size(); }).name.size();
// Indexed by length. The table's names are 4, 5, 6, 8, 9, 11, 12 or 13 bytes long, so a 7-byte
// name such as "scanner" finds false and a 20-byte name is out of range, both without any
// comparison.
constexpr auto kNameLengths = [] {
  std::array<bool, kLongestName + 1> lengths{};
  for (const auto& r : kRoutes) lengths[r.name.size()] = true;
  return lengths;
}();

const Route* find_route(std::string_view name) {
  // The size test comes first, so a name longer than 13 bytes never indexes past the array.
  if (name.size() >= kNameLengths.size() || !kNameLengths[name.size()]) return nullptr;
  // Comparing sizes first keeps memcmp within both strings; the names in the table are distinct,
  // so the first match is the only one.
  for (const auto& r : kRoutes)
    if (r.name.size() == name.size() && std::memcmp(r.name.data(), name.data(), name.size()) == 0)
      return &r;
  return nullptr;
}

}  // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
  const Route* r = find_route(name);
  if (!r) return std::nullopt;
  return r->kind;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& r : kRoutes) names.push_back(r.name);
  return names;
}

void dispatch(shell::App& app, shell::Call call, CommandKind kind, commands::Handler handler) {
  if (kind == CommandKind::Task) shell::serve_on_worker(app, std::move(call), handler);
  else shell::serve_here(app, call, handler);
}

bool route_command(shell::App& app, shell::Call& call) {
  const Route* route = find_route(call.name);
  if (!route) return false;
  // The call is moved only after the name matched, so a declined call stays whole for the caller.
  dispatch(app, std::move(call), route->kind, route->handler);
  return true;
}

Result<void> open_url(const std::string& url) {
  const std::string_view u = url;
  if (!u.starts_with("https://") && !u.starts_with("http://"))
    return std::unexpected(std::string("only http and https URLs can be opened"));
  return platform::open_in_browser(url);
}

namespace commands {

Result<std::string> open_url(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(url, args::required_text(call, "url"));
  TRY(::open_url(url));
  // The answer is the JSON text null; a refused address or a failed launch answers with its error
  // text through TRY instead.
  return std::string("null");
}

}  // namespace commands
