#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/call_server.h"
#include "util/expected.h"

enum class CommandKind { Task, MainThread };

// Routes one call of a system command; main thread only. Takes the call over and answers it
// through its responder (at once, or from a task) and returns true, or declines a name it
// does not know, leaving the call untouched, and returns false.
bool route_command(shell::App& app, shell::Call& call);

// The kind of a system command by exact name; nothing for a name the router declines.
std::optional<CommandKind> command_kind(std::string_view name);

// The names of the commands the router serves, in its table's order.
std::vector<std::string_view> command_names();

// Runs `handler` for `call` as `kind` says: on a worker (answering when it ends) or here.
void dispatch(shell::App& app, shell::Call call, CommandKind kind, shell::Handler handler);

// Hands an address to the desktop's default browser; the failure names the error code.
namespace platform {
Result<void> open_in_browser(const std::string& url);
}

// Accepts only http:// and https:// addresses, then hands the address to the browser.
Result<void> open_url(const std::string& url);
