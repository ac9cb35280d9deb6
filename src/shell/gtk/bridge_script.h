#pragma once
// The script injected at document start that gives the page `window.shell`.
#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

// Message channels between the injected script and the shell.
inline constexpr const char* kInvokeChannel = "pathlumeInvoke";
inline constexpr const char* kWindowChannel = "pathlumeWindow";

// The user script, with the downloads folder filled in.
std::string bridge_script(std::string_view download_dir);

// The statement that hands one event to the page's listeners; nothing when the payload is
// not JSON (it is evaluated as script, so it must be exactly one JSON value).
std::optional<std::string> dispatch_script(std::string_view name, std::string_view payload_json);

}  // namespace shell::gtk
