#pragma once
// The call message that the page's bridge posts: JSON text of the form
// {"name": text, "args": any value, "bytes": boolean}.
#include <optional>
#include <string_view>

#include "shell/app.h"

namespace shell {

// The arguments of every command nest a few levels. A deeper message is refused as it is
// read: copying or writing a JSON value recurses, and on the main thread a page could
// otherwise exhaust its stack.
inline constexpr int kMaxCallDepth = 128;

// The call that `text` carries, still without a responder: `args` as given (an empty object
// when the key is absent), `bytes` only when it is the boolean true; other keys are ignored.
// Nothing when the text is not JSON, nests more than kMaxCallDepth containers below the
// message itself, is not an object, or has no text `name`.
std::optional<Call> read_call_message(std::string_view text);

// The `args` of a call given apart from its message (pathlume-call's command line), read as
// inside one: nothing when the text is not JSON or nests deeper than `args` may there.
std::optional<nlohmann::json> read_call_args(std::string_view text);

}  // namespace shell
