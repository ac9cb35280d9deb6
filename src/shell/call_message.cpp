#include "shell/call_message.h"

#include <stdexcept>
#include <utility>

namespace shell {

namespace {

// `text` as one JSON value, nothing when it is not JSON or opens a container deeper than
// `deepest` (the value itself is at depth 0).
std::optional<nlohmann::json> read_limited(std::string_view text, int deepest) {
  try {
    return nlohmann::json::parse(
        text, [deepest](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          using E = nlohmann::json::parse_event_t;
          const bool opens = event == E::object_start || event == E::array_start;
          if (opens && depth > deepest) throw std::length_error("the call nests too deeply");
          return true;
        });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Call> read_call_message(std::string_view text) {
  auto read = read_limited(text, kMaxCallDepth);
  if (!read) return std::nullopt;
  nlohmann::json message = std::move(*read);
  if (!message.is_object()) return std::nullopt;
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return std::nullopt;
  Call call;
  call.name = name->get<std::string>();
  if (auto it = message.find("args"); it != message.end()) call.args = std::move(*it);
  if (auto it = message.find("bytes"); it != message.end() && it->is_boolean())
    call.bytes_payload = it->get<bool>();
  return call;
}

std::optional<nlohmann::json> read_call_args(std::string_view text) {
  // Inside a message the arguments sit one level below it.
  return read_limited(text, kMaxCallDepth - 1);
}

}  // namespace shell
