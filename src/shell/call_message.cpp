#include "shell/call_message.h"

#include <stdexcept>
#include <utility>

namespace shell {

std::optional<Call> read_call_message(std::string_view text) {
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(
        text, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          using E = nlohmann::json::parse_event_t;
          const bool opens = event == E::object_start || event == E::array_start;
          if (opens && depth > kMaxCallDepth) throw std::length_error("the call nests too deeply");
          return true;
        });
  } catch (const std::exception&) {
    return std::nullopt;
  }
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

}  // namespace shell
