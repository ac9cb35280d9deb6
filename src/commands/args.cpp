/*
 * Implements the argument readers: each finds its key in the call's JSON object through find,
 * checks the value's type and range, and returns the value or a refusal built by invalid_args.
 * Three helpers word the refusals for a missing key, a wrong type and a control character, the
 * wrong-type one naming the value through describe. A bytes payload counts as having no keys, and
 * the optional readers fail on it at once rather than reading every key as absent.
 */
#include "commands/args.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/ipv4.h"
#include "util/text.h"

namespace args {
namespace {

std::string missing(const shell::Call& call, std::string_view key) {
  // A bytes payload has no keys at all, so the text says why the key is absent rather than only
  // calling it missing.
  if (call.bytes_payload)
    return invalid_args(key, call.name,
                        fmt::format("command {} expected a value for key {} but the IPC call used "
                                    "a bytes payload",
                                    call.name, key));
  return invalid_args(key, call.name,
                      fmt::format("command {} missing required key {}", call.name, key));
}

std::string wrong_type(const shell::Call& call, std::string_view key, const nlohmann::json& v,
                       std::string_view expected) {
  return invalid_args(key, call.name,
                      fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// A C string ends at a NUL, and the others act in a terminal or bend a command line: what
// reaches iperf3, a browser or a report must not carry them. Shown escaped, so that the
// refusal itself carries none.
std::string holds_control(const shell::Call& call, std::string_view key, std::string_view text) {
  return invalid_args(key, call.name,
                      fmt::format("invalid value: string \"{}\", expected a text without control "
                                  "characters",
                                  util::escape_controls(text)));
}

// The value under `key`, null when absent (for optional readers).
const nlohmann::json* find(const shell::Call& call, std::string_view key) {
  // A bytes payload or a non-object args value has no keys, and callers then see the key as
  // absent.
  if (call.bytes_payload || !call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

template <class T>
Result<std::optional<T>> optional_unsigned(const shell::Call& call, std::string_view key,
                                           std::string_view type_name) {
  // Checked here as well as in find: find would return null and the key would read as not given,
  // yet an optional key must still fail for a bytes payload.
  if (call.bytes_payload) return std::unexpected(missing(call, key));
  const auto* v = find(call, key);
  if (!v || v->is_null()) return std::optional<T>{};
  // Parsed JSON gives non-negative integers as unsigned; values built in code may be signed.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    // For u16, 70000 passes the sign check but exceeds 65535 and fails as integer `70000`,
    // expected u16.
    const auto n = v->get<uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return std::unexpected(invalid_args(
          key, call.name, fmt::format("invalid value: integer `{}`, expected {}", n, type_name)));
    return std::optional<T>{static_cast<T>(n)};
  }
  // Only negative integers reach here and are reported with their sign, so -1 shows as integer
  // `-1`.
  if (v->is_number_integer())
    return std::unexpected(invalid_args(
        key, call.name,
        fmt::format("invalid value: integer `{}`, expected {}", v->get<int64_t>(), type_name)));
  // Floats, even whole-valued ones such as 5.0, fail here as a wrong type, as do strings and
  // booleans.
  return std::unexpected(wrong_type(call, key, *v, type_name));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Integers show in backticks; strings show as their JSON dump with quotes and escapes, so a tab
// reads as \t.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}",
                         v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

Result<std::string> required_raw_text(const shell::Call& call, std::string_view key) {
  const auto* v = find(call, key);
  // No separate bytes check is needed: find returns null, and missing already explains the bytes
  // payload.
  if (!v) return std::unexpected(missing(call, key));
  if (!v->is_string()) return std::unexpected(wrong_type(call, key, *v, "a string"));
  return v->get<std::string>();
}

Result<std::string> required_text(const shell::Call& call, std::string_view key) {
  TRY_ASSIGN(text, required_raw_text(call, key));
  if (util::holds_control(text)) return std::unexpected(holds_control(call, key, text));
  return text;
}

Result<std::string> required_target(const shell::Call& call, std::string_view key) {
  TRY_ASSIGN(target, required_raw_text(call, key));
  // Read raw because target_form_refusal is the only check applied here; its refusal text is
  // returned as is.
  if (auto refusal = util::target_form_refusal(target)) return std::unexpected(std::move(*refusal));
  return target;
}

Result<std::optional<std::string>> optional_text(const shell::Call& call, std::string_view key) {
  if (call.bytes_payload) return std::unexpected(missing(call, key));
  const auto* v = find(call, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(call, key, *v, "a string"));
  auto text = v->get<std::string>();
  if (util::holds_control(text)) return std::unexpected(holds_control(call, key, text));
  return std::optional<std::string>{std::move(text)};
}

Result<std::optional<bool>> optional_bool(const shell::Call& call, std::string_view key) {
  if (call.bytes_payload) return std::unexpected(missing(call, key));
  const auto* v = find(call, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong_type(call, key, *v, "a boolean"));
  return std::optional<bool>{v->get<bool>()};
}

Result<std::optional<uint16_t>> optional_u16(const shell::Call& call, std::string_view key) {
  return optional_unsigned<uint16_t>(call, key, "u16");
}
Result<std::optional<uint32_t>> optional_u32(const shell::Call& call, std::string_view key) {
  return optional_unsigned<uint32_t>(call, key, "u32");
}
Result<std::optional<uint64_t>> optional_u64(const shell::Call& call, std::string_view key) {
  return optional_unsigned<uint64_t>(call, key, "u64");
}

Result<nlohmann::json> value(const shell::Call& call, std::string_view key) {
  const auto* v = find(call, key);
  // A null under the key is returned as null, not treated as missing; a bytes payload reaches
  // missing through find.
  if (!v) return std::unexpected(missing(call, key));
  return *v;
}

}  // namespace args
