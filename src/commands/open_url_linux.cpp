#include <gio/gio.h>

#include <fmt/format.h>

#include "commands/router.h"

namespace platform {

Result<void> open_in_browser(const std::string& url) {
  GError* error = nullptr;
  // Reports a missing or failing handler synchronously, unlike gtk_show_uri_on_window.
  const gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (launched) return {};
  const int code = error ? error->code : -1;
  if (error) g_error_free(error);
  return std::unexpected(fmt::format("the shell refused to open it (code {})", code));
}

}  // namespace platform
