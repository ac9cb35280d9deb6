#pragma once
// Argument readers: each looks its key up in the call's JSON object and answers the
// value, or the shell's invalid-arguments text naming the key and the command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "util/expected.h"

namespace args {

// A text with a control character (C0, DEL, C1) fails with its refusal, the value shown
// escaped; so does optional_text's.
Result<std::string> required_text(const shell::Call& call, std::string_view key);
// The text as sent, control characters and all: the content and the path of a file.
Result<std::string> required_raw_text(const shell::Call& call, std::string_view key);
// required_text for a host to measure or look up: a text with a control character, or an IPv4
// number form other than a plain dotted quad, fails with its refusal, before anything
// resolves, connects to or routes it.
Result<std::string> required_target(const shell::Call& call, std::string_view key);
Result<std::optional<std::string>> optional_text(const shell::Call& call, std::string_view key);
Result<std::optional<bool>> optional_bool(const shell::Call& call, std::string_view key);
Result<std::optional<uint16_t>> optional_u16(const shell::Call& call, std::string_view key);
Result<std::optional<uint32_t>> optional_u32(const shell::Call& call, std::string_view key);
Result<std::optional<uint64_t>> optional_u64(const shell::Call& call, std::string_view key);
// The value as the page sent it, for a command that decodes it itself; a missing key is
// an error, null is handed over as null.
Result<nlohmann::json> value(const shell::Call& call, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// What a JSON value is, in the reader's words: "null", "integer `5`", "a string"-style texts.
std::string describe(const nlohmann::json& value);

}  // namespace args
