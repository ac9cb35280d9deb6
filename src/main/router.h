#pragma once
#include <string>
#include <string_view>

#include "shell/app.h"
#include "util/expected.h"

enum class CommandKind { Task, MainThread };

// Routes one call of a system command; main thread only. Answers it through its responder
// (at once, or from a task) and returns true, or declines a name it does not know and
// returns false, leaving the answer "Command {} not found" to the shell.
bool route_command(shell::App& app, shell::Call call);

// "Command {} not found"
std::string command_not_found(std::string_view name);

// The browser hand-over that `open_url` uses; replaceable so tests never start a browser.
// Answers 0 on success, else a non-zero error code.
namespace platform {
Result<void> open_in_browser(const std::string& url);
}

// Accepts only http:// and https:// addresses, then hands the address to the browser.
Result<void> open_url(const std::string& url);
