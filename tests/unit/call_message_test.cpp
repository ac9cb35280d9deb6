// The call message as the window shell reads it, without a window: the end-to-end path
// through the page is the window test's.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/call_message.h"

namespace {

using nlohmann::json;

// Arrays nested `n` deep around nothing, as text and as a value.
std::string nested_text(size_t n) { return std::string(n, '[') + std::string(n, ']'); }
// Starts from one empty array and wraps it n - 1 times, so the innermost array counts as one
// level: nested_value(3) is [[[]]], the same value nested_text(3) spells as "[[[]]]".
json nested_value(size_t n) {
  json v = json::array();
  for (size_t i = 1; i < n; ++i) v = json::array({v});
  return v;
}

}  // namespace

// The table pins what read_call_message accepts. The name must be a JSON string, kept byte for
// byte and allowed to be empty. Missing args become an empty object, while any args that are
// present pass through as they are, null included. Bytes is set only by a JSON true, and other
// keys are ignored. Anything but one object of valid UTF-8 is refused. Nesting of 128 levels
// inside args is accepted and 129 is refused, in any key.
TEST(CallMessage, ReadsTheBridgesFormAndRefusesTheRest) {
  struct Read {
    std::string name;
    json args;
    bool bytes;
  };
  struct Case {
    const char* name;
    std::string text;
    // An empty optional means the text must be refused, so only `call` decides which way each case
    // has to go.
    std::optional<Read> call;  // nothing: refused
  };
  const Case cases[] = {
      {"the bridge's form", R"({"name":"scan","args":{"port":5201},"bytes":false})",
       Read{"scan", {{"port", 5201}}, false}},
      {"a bytes payload", R"({"name":"echo","args":{},"bytes":true})",
       Read{"echo", json::object(), true}},
      {"no args is an empty object", R"({"name":"scan"})", Read{"scan", json::object(), false}},
      {"null args stay null", R"({"name":"scan","args":null})", Read{"scan", nullptr, false}},
      {"a number as args", R"({"name":"scan","args":5})", Read{"scan", 5, false}},
      {"a text as args", R"({"name":"scan","args":"x"})", Read{"scan", "x", false}},
      {"an array as args", R"({"name":"scan","args":[1,2]})", Read{"scan", {1, 2}, false}},
      {"bytes not a boolean is no bytes", R"({"name":"scan","bytes":"yes"})",
       Read{"scan", json::object(), false}},
      {"bytes as a number is no bytes", R"({"name":"scan","bytes":1})",
       Read{"scan", json::object(), false}},
      {"other keys are ignored", R"({"x":[1],"name":"scan","y":null})",
       Read{"scan", json::object(), false}},
      {"the name byte for byte", R"({"name":" Scan\u00e9 "})",
       Read{" Scan\xC3\xA9 ", json::object(), false}},
      {"an empty name is a name", R"({"name":""})", Read{"", json::object(), false}},
      {"white space around", " \n{\"name\":\"scan\"}\t", Read{"scan", json::object(), false}},
      {"args nested to the limit", R"({"name":"echo","args":)" + nested_text(128) + "}",
       Read{"echo", nested_value(128), false}},
      {"args nested one past the limit", R"({"name":"echo","args":)" + nested_text(129) + "}",
       std::nullopt},
      {"another key nested past the limit", R"({"name":"echo","x":)" + nested_text(129) + "}",
       std::nullopt},
      {"far deeper than any stack", R"({"name":"echo","args":)" + nested_text(300000) + "}",
       std::nullopt},
      {"no name", R"({"args":{}})", std::nullopt},
      {"a number as name", R"({"name":42})", std::nullopt},
      {"null as name", R"({"name":null})", std::nullopt},
      {"an array of the fields", R"(["scan",{},false])", std::nullopt},
      {"a text", R"("scan")", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"not JSON", "scan", std::nullopt},
      {"cut short", R"({"name":"scan")", std::nullopt},
      {"something after the object", R"({"name":"scan"}x)", std::nullopt},
      {"two objects", R"({"name":"scan"}{"name":"scan"})", std::nullopt},
      {"a byte that is not UTF-8", "{\"name\":\"sc\xFF\"}", std::nullopt},
  };
  // Presence is compared first, and the fields only when both sides hold a call, so a wrongly
  // accepted or refused case fails once without reading an empty optional.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = shell::read_call_message(c.text);
    EXPECT_EQ(got.has_value(), c.call.has_value());
    if (!got || !c.call) continue;
    EXPECT_EQ(got->name, c.call->name);
    EXPECT_EQ(got->args, c.call->args);
    EXPECT_EQ(got->bytes_payload, c.call->bytes);
  }
}

// Arguments given apart from their message (pathlume-call's) are taken exactly when the window
// would take them inside one.
TEST(CallMessage, ArgumentsApartAreReadAsInsideAMessage) {
  // Each text is read alone by read_call_args and again as the args of a message.
  struct Case {
    const char* name;
    std::string text;
    std::optional<json> args;  // nothing: refused
  };
  // The object case shows that depth counts every level: {"a": around 128 arrays is 129 deep and
  // is refused, even though 128 bare arrays pass.
  const Case cases[] = {
      {"an object", R"({"target":"10.0.0.5","port":5201})",
       json{{"target", "10.0.0.5"}, {"port", 5201}}},
      {"null", "null", nullptr},
      {"nested to the limit", nested_text(128), nested_value(128)},
      {"nested one past the limit", nested_text(129), std::nullopt},
      {"an object nested past the limit", R"({"a":)" + nested_text(128) + "}", std::nullopt},
      {"far deeper than any stack", nested_text(300000), std::nullopt},
      {"not JSON", "{target}", std::nullopt},
      {"two values", "{} {}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = shell::read_call_args(c.text);
    EXPECT_EQ(got, c.args);
    const auto inside = shell::read_call_message(R"({"name":"echo","args":)" + c.text + "}");
    // Only acceptance must agree here, so a limit that differed between the two readers would fail
    // even where both parse the same value.
    EXPECT_EQ(inside.has_value(), got.has_value());
  }
}
