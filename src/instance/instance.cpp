/*
 * Builds the HTTP request sent to the instance port and reads the answered page's title to decide
 * whether a recognised application is there. identify_instance delegates to identify_instance_at
 * with the fixed port, and instance_from_page parses whatever bytes arrived.
 */
#include "instance/instance.h"

#include <fmt/format.h>

#include "util/text.h"

std::string instance_request(std::string_view host) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: Kelm-Tracewren\r\nConnection: close\r\n"
      "Accept: text/html\r\n\r\n",
      host, INSTANCE_PORT);
}

Result<std::optional<InstanceInfo>> identify_instance(const std::string& host, int timeout_s) {
  return identify_instance_at(host, INSTANCE_PORT, timeout_s);
}

std::optional<InstanceInfo> instance_from_page(std::string_view bytes) {
  const std::string text = util::lossy_utf8(bytes);
  // Same length and byte positions as `text`: only A to Z change.
  const std::string lower = util::ascii_lower(text);
  const auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  // The title tag may carry attributes, so its text starts after the first '>' that follows it:
  // "<title lang=x>Merrow</title>" gives "Merrow".
  const auto close_angle = lower.find('>', open);
  if (close_angle == std::string::npos) return std::nullopt;
  const auto end = lower.find("</title>", close_angle + 1);
  if (end == std::string::npos) return std::nullopt;
  const std::string title(
      util::trim(std::string_view(text).substr(close_angle + 1, end - close_angle - 1)));
  if (title.empty()) return std::nullopt;

  const std::string folded = util::ascii_lower(title);
  // A title counts only if it holds either word, in any letter case.
  if (folded.find("vaultcheck") == std::string::npos && folded.find("merrow") == std::string::npos)
    return std::nullopt;

  std::string name = title;
  constexpr std::string_view kMiddleDot = "\xC2\xB7";
  // The name is the trimmed text after the last middle dot: "Vaultcheck · Office" gives "Office".
  // With no dot, or nothing after it, the whole title is the name.
  if (const auto dot = title.rfind(kMiddleDot); dot != std::string::npos) {
    const auto after = util::trim(std::string_view(title).substr(dot + kMiddleDot.size()));
    if (!after.empty()) name = std::string(after);
  }
  // The unit's page is anybody's text; its name goes on to the roster and the report file.
  return InstanceInfo{util::escape_controls(name), util::escape_controls(title), INSTANCE_PORT};
}
