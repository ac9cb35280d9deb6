/*
 * Checks the command router's name table, its argument readers and its dispatch paths.
 * command_kind and command_names must match a fixed list of thirteen names, and each
 * invoke('name') in the page's scripts must have a route. Unknown names must get the shell's "not
 * found" text. The args readers must give exact error texts for wrong types, out-of-range ports,
 * bytes payloads and control characters. dispatch must run Task handlers off the calling thread
 * and MainThread handlers inline, and turn errors and exceptions into failing Answers. The slow
 * handler's gate is shared state, so any test that starts that handler must open the gate before
 * it waits for the handler's answer.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/args.h"
#include "commands/router.h"
#include "shell/headless.h"

namespace {

// The third field is false, so the payload counts as JSON rather than bytes; the bytes cases build
// their Call by hand with true. The Responder defaults to empty for calls whose answer is never
// read.
shell::Call make_call(std::string name, nlohmann::json args, shell::Responder r = {}) {
  return shell::Call{std::move(name), std::move(args), false, std::move(r)};
}

}  // namespace

// The system's thirteen commands and their kinds, as their definitions list them, then names
// that are none of them.
TEST(CommandNames, MatchExactlyByteForByte) {
  // A nullopt kind means command_kind must decline the name.
  struct Case {
    const char* name;
    std::optional<CommandKind> kind;
  };
  // The near misses differ by letter case, a padding space, one character too few or too many, or
  // are empty, so only a byte-exact match may resolve.
  const Case cases[] = {
      {"scan", CommandKind::Task},
      {"probe", CommandKind::Task},
      {"judge", CommandKind::MainThread},
      {"health", CommandKind::Task},
      {"adapters", CommandKind::Task},
      {"open_url", CommandKind::MainThread},
      {"probe_one", CommandKind::Task},
      {"adapter_for", CommandKind::Task},
      {"server_stop", CommandKind::Task},
      {"save_report", CommandKind::MainThread},
      {"server_start", CommandKind::Task},
      {"check_target", CommandKind::Task},
      {"server_status", CommandKind::Task},
      {"Scan", std::nullopt},
      {"PROBE", std::nullopt},
      {"scan ", std::nullopt},
      {" scan", std::nullopt},
      {"probe_", std::nullopt},
      {"probe_o", std::nullopt},
      {"server_statu", std::nullopt},
      {"server_statuss", std::nullopt},
      {"", std::nullopt},
      {"sca", std::nullopt},
      {"abcdefg", std::nullopt},
      {"abcdefghij", std::nullopt},
      {"open_ur", std::nullopt},
      {"adapter_fo", std::nullopt},
  };
  // Only rows with a kind go in, so the set compared against command_names() holds exactly the
  // thirteen routed names.
  std::set<std::string_view> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_kind(c.name), c.kind);
    if (c.kind) listed.insert(c.name);
  }
  // A route added without its row here fails too.
  const auto routed = command_names();
  // Comparing as sets ignores order and duplicates in command_names(); a name on only one side
  // fails either way.
  EXPECT_EQ(std::set<std::string_view>(routed.begin(), routed.end()), listed);
}

TEST(CommandNames, EveryCommandThePageCallsIsRouted) {
  // Captures what lies between invoke(' and the next single quote; calls written with double
  // quotes or a variable name are not seen.
  const std::regex call(R"(invoke\('([^']*)')");
  std::set<std::string> called;
  // Walks only the top level of the ui directory under the source-directory macro, and reads only
  // files ending in .js.
  for (const auto& entry : std::filesystem::directory_iterator(PATHLUME_SOURCE_DIR "/ui")) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m)
      called.insert((*m)[1]);
  }
  // Stops a vacuous pass if the path or the pattern ever matches nothing.
  ASSERT_FALSE(called.empty()) << "no invoke('name' found in ui/*.js";
  for (const auto& name : called) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(command_kind(name)) << "the page calls a command that has no route";
  }
}

TEST(CommandNames, UnknownNamesAreDeclinedWithTheShellsText) {
  // Only route_command is supplied; every call here is expected to be refused during name lookup
  // or argument reading.
  shell::HeadlessShell sh(nullptr, route_command, nullptr, nullptr);
  for (const char* name : {"no_such", "Open_url", "open_url ", "probe_", "1234567890"}) {
    SCOPED_TRACE(name);
    const auto out = sh.call(name, nlohmann::json::object());
    ASSERT_TRUE(out.answer);
    EXPECT_FALSE(out.answer->ok);
    // The name appears unchanged in the text, trailing space included.
    EXPECT_EQ(out.answer->body, fmt::format("Command {} not found", name));
  }
}

TEST(ArgumentReaders, AnswerTheInvalidArgsTexts) {
  using nlohmann::json;
  // Each key holds a value that is wrong for some reader: 70000 is above the u16 maximum of 65535,
  // and 4294967296 is one past the u32 maximum but fits in u64.
  auto call = make_call("check_target", json{{"target", 5},
                                             {"port", 70000},
                                             {"neg", -1},
                                             {"frac", 1.5},
                                             {"nul", nullptr},
                                             {"flag", "yes"},
                                             {"text", "x"},
                                             {"big", 4294967296ull}});
  // Used where only the start of a message is pinned, for the negative and too-large cases.
  const std::string pre = "invalid args `";
  // Every error reads "invalid args `key` for command `name`: " followed by the cause.
  EXPECT_EQ(args::required_text(call, "missing").error(),
            "invalid args `missing` for command `check_target`: command check_target missing "
            "required key missing");
  EXPECT_EQ(args::required_text(call, "target").error(),
            "invalid args `target` for command `check_target`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(args::required_text(call, "nul").error(),
            "invalid args `nul` for command `check_target`: invalid type: null, expected a string");
  EXPECT_EQ(args::optional_u16(call, "port").error(),
            "invalid args `port` for command `check_target`: invalid value: integer `70000`, "
            "expected u16");
  EXPECT_TRUE(args::optional_u16(call, "neg").error().starts_with(pre + "neg"));
  EXPECT_EQ(args::optional_u16(call, "frac").error(),
            "invalid args `frac` for command `check_target`: invalid type: floating point `1.5`, "
            "expected u16");
  EXPECT_EQ(args::optional_bool(call, "flag").error(),
            "invalid args `flag` for command `check_target`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_TRUE(args::optional_u32(call, "big").error().starts_with(pre + "big"));
  // The same value read as u64 succeeds, so the limit comes from the width of the reader.
  EXPECT_EQ(*args::optional_u64(call, "big"), 4294967296ull);

  // Absent and null optional values both take the default.
  EXPECT_EQ(*args::optional_u16(call, "absent"), std::nullopt);
  EXPECT_EQ(*args::optional_u16(call, "nul"), std::nullopt);
  EXPECT_EQ(*args::optional_text(call, "nul"), std::nullopt);
  EXPECT_EQ(*args::optional_text(call, "text"), "x");
  // value returns a JSON null for a null key rather than an error.
  EXPECT_EQ(*args::value(call, "nul"), nullptr);

  // A bytes call: the payload is null and the third field is true, so the reader fails before any
  // key is looked up.
  shell::Call bytes{"open_url", nullptr, true, {}};
  EXPECT_EQ(args::required_text(bytes, "url").error(),
            "invalid args `url` for command `open_url`: command open_url expected a value for key "
            "url but the IPC call used a bytes payload");
}

TEST(ArgumentReaders, EveryReaderRefusesABytesPayload) {
  using Reader = std::function<std::optional<std::string>(const shell::Call&)>;
  // Maps each reader's result to nullopt on success or to its error text, so readers with
  // different value types fit one Reader signature.
  const auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  // All seven readers ask for "port", so one expected text fits every row.
  const std::pair<const char*, Reader> readers[] = {
      {"required_text",
       [&](const shell::Call& c) { return error_of(args::required_text(c, "port")); }},
      {"optional_text",
       [&](const shell::Call& c) { return error_of(args::optional_text(c, "port")); }},
      {"optional_bool",
       [&](const shell::Call& c) { return error_of(args::optional_bool(c, "port")); }},
      {"optional_u16",
       [&](const shell::Call& c) { return error_of(args::optional_u16(c, "port")); }},
      {"optional_u32",
       [&](const shell::Call& c) { return error_of(args::optional_u32(c, "port")); }},
      {"optional_u64",
       [&](const shell::Call& c) { return error_of(args::optional_u64(c, "port")); }},
      {"value", [&](const shell::Call& c) { return error_of(args::value(c, "port")); }},
  };
  const std::string text =
      "invalid args `port` for command `scan`: command scan expected a value for key port but the "
      "IPC call used a bytes payload";
  // Whatever object may sit beside the bytes, nothing is read from it.
  for (const nlohmann::json& beside :
       {nlohmann::json::object(), nlohmann::json{{"port", 5201}}, nlohmann::json(nullptr)}) {
    for (const auto& [name, read] : readers) {
      SCOPED_TRACE(fmt::format("{} beside {}", name, beside.dump()));
      // The payload beside the bytes flag may even hold a valid port of 5201, and it must still be
      // ignored; seven readers times three payloads gives twenty-one checks.
      const shell::Call call{"scan", beside, true, {}};
      EXPECT_EQ(read(call), text);
    }
  }
}

TEST(ArgumentReaders, ABytesPayloadRunsNothing) {
  shell::HeadlessShell sh(nullptr, route_command, nullptr, nullptr);
  // The url is a well-formed https one, so the refusal can only come from the bytes flag.
  const auto out = sh.call("open_url", nlohmann::json{{"url", "https://example.invalid/"}}, true);
  ASSERT_TRUE(out.answer);
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->body,
            "invalid args `url` for command `open_url`: command open_url expected a value for key "
            "url but the IPC call used a bytes payload");
}

TEST(ArgumentReaders, PortBoundaries) {
  struct Case {
    nlohmann::json v;
    std::optional<uint16_t> port;
    bool ok;
  };
  // 5201.0 is refused even though it is a whole number, because a floating-point JSON value is not
  // taken as u16. Null is accepted with no port, while the string "5201" and true are refused.
  const Case cases[] = {
      {0, 0, true},        {5201, 5201, true},  {65535, 65535, true}, {65536, {}, false},
      {-1, {}, false},     {5201.5, {}, false}, {5201.0, {}, false},  {nullptr, {}, true},
      {"5201", {}, false}, {true, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    auto call = make_call("scan", nlohmann::json{{"port", c.v}});
    const auto r = args::optional_u16(call, "port");
    EXPECT_EQ(r.has_value(), c.ok);
    // The port is only compared when the read succeeded.
    if (r) {
      EXPECT_EQ(*r, c.port);
    }
  }
}

// What reaches iperf3's command line, the resolver, a browser or the report carries no
// control character: every text argument refuses one before its command does anything. A
// target keeps its own words, which the page shares; the other texts the readers' form.
TEST(ArgumentReaders, EveryTextArgumentRefusesAControlCharacter) {
  // The fixture holds control_cases, each with a raw text, the form an error shows, and a reason,
  // plus a control_refusal template with one "{}" placeholder.
  std::ifstream in(std::string(PATHLUME_SOURCE_DIR) + "/tests/fixtures/targets/forms.json");
  const auto forms = nlohmann::json::parse(in);
  struct Argument {
    const char* command;
    const char* key;
    nlohmann::json others;  // plain values of the arguments read before it
  };
  // Earlier arguments get plain values so reading gets as far as the key under test.
  const nlohmann::json target = {{"target", "10.231.7.2"}};
  const Argument arguments[] = {
      {"check_target", "target", nlohmann::json::object()},
      {"adapter_for", "target", nlohmann::json::object()},
      {"probe", "target", nlohmann::json::object()},
      {"probe", "hostname", target},
      {"probe", "model", target},
      {"probe", "bind", target},
      {"probe_one", "target", nlohmann::json::object()},
      {"probe_one", "method", target},
      {"probe_one", "bind", {{"target", "10.231.7.2"}, {"method", "forward"}}},
      {"open_url", "url", nlohmann::json::object()},
  };
  shell::HeadlessShell sh(nullptr, route_command, nullptr, nullptr);
  for (const auto& a : arguments) {
    for (const auto& c : forms["control_cases"]) {
      const std::string text = c["text"];
      const std::string shown = c["shown"];
      SCOPED_TRACE(fmt::format("{} {}: {}", a.command, a.key, c["why"].get<std::string>()));
      auto args = a.others;
      // A url no browser is asked to open, should the reading let it through.
      args[a.key] = std::string_view(a.key) == "url" ? "ftp://" + text : text;
      std::string want;
      // A target refusal uses the fixture's shared template, with its first "{}" replaced by the
      // shown form. The other keys use the readers' own "invalid value" format.
      if (std::string_view(a.key) == "target") {
        want = forms["control_refusal"];
        want.replace(want.find("{}"), 2, shown);
      } else {
        want = fmt::format(
            "invalid args `{}` for command `{}`: invalid value: string \"{}{}\", expected a text "
            "without control characters",
            a.key, a.command, std::string_view(a.key) == "url" ? "ftp://" : "", shown);
      }
      const auto out = sh.call(a.command, args);
      // ASSERT ends the whole test at the first call that gets no answer.
      ASSERT_TRUE(out.answer);
      EXPECT_FALSE(out.answer->ok);
      EXPECT_EQ(out.answer->body, want);
    }
  }
  // Printable text of any script is no control character.
  auto call =
      make_call("probe", nlohmann::json{{"hostname", "Ger\xC3\xA4t \xE5\xAE\xB6 \xC2\xA0x"}});
  EXPECT_EQ(*args::optional_text(call, "hostname"), "Ger\xC3\xA4t \xE5\xAE\xB6 \xC2\xA0x");
}

TEST(OpenUrl, AcceptsOnlyHttpAndHttpsSchemesAsWritten) {
  // The scheme check is case-sensitive. It also refuses a leading space, a single slash after
  // "https:", a bare "http:", an empty string and non-web schemes.
  for (const char* url : {"HTTPS://example.invalid", "Http://x", " https://x", "ftp://x",
                          "file:///etc/passwd", "https:/x", "", "javascript:alert(1)", "http:"}) {
    SCOPED_TRACE(url);
    const auto r = open_url(url);
    ASSERT_FALSE(r);
    // Every refusal carries the same message, whatever the reason.
    EXPECT_EQ(r.error(), "only http and https URLs can be opened");
  }
}

TEST(OpenUrl, ArgumentErrorsOpenNothing) {
  shell::HeadlessShell sh(nullptr, route_command, nullptr, nullptr);
  // A missing key and a wrong type both fail at the reader, so open_url itself never runs.
  auto out = sh.call("open_url", nlohmann::json::object());
  ASSERT_TRUE(out.answer);
  EXPECT_EQ(out.answer->body,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  out = sh.call("open_url", nlohmann::json{{"url", 7}});
  EXPECT_EQ(out.answer->body,
            "invalid args `url` for command `open_url`: invalid type: integer `7`, expected a "
            "string");
}

namespace {

// Incremented on each entry to slow_handler.
std::atomic<int> slow_started{0};
std::mutex gate_mutex;
std::condition_variable gate_cv;
// Guarded by gate_mutex and never reset, so once a test opens it, later runs of slow_handler
// return at once.
bool gate_open = false;

// Blocks its worker until the gate opens, then answers with the JSON string "slow".
Result<std::string> slow_handler(shell::App&, const shell::Call&) {
  ++slow_started;
  std::unique_lock lock(gate_mutex);
  // The predicate form covers spurious wakeups and a notify sent before the wait begins.
  gate_cv.wait(lock, [] { return gate_open; });
  return std::string("\"slow\"");
}

// Throws instead of returning, so dispatch's exception path is exercised.
Result<std::string> throwing_handler(shell::App&, const shell::Call&) {
  throw std::runtime_error("boom");
}

// Answers with a hash of the running thread's id as JSON number text, so a test can compare where
// a handler ran with its own thread.
Result<std::string> thread_id_handler(shell::App&, const shell::Call&) {
  return nlohmann::json(std::hash<std::thread::id>{}(std::this_thread::get_id())).dump();
}

// Fails through the result rather than an exception, and its text should pass through without any
// "command … failed:" prefix.
Result<std::string> failing_handler(shell::App&, const shell::Call&) {
  return std::unexpected(std::string("it failed"));
}

}  // namespace

TEST(Dispatch, TasksRunOnWorkersAndMainThreadCommandsInline) {
  shell::App app(nullptr, {});
  std::promise<shell::Answer> task_answer;
  // The Task responder fulfils a promise from the worker, and the test blocks on the matching
  // future.
  dispatch(
      app,
      make_call("health", {}, shell::Responder([&](shell::Answer a) { task_answer.set_value(a); })),
      CommandKind::Task, thread_id_handler);
  const auto here = std::hash<std::thread::id>{}(std::this_thread::get_id());
  const auto a = task_answer.get_future().get();
  EXPECT_TRUE(a.ok);
  // A different hash shows that the Task handler ran on another thread than the caller.
  EXPECT_NE(a.body, nlohmann::json(here).dump());

  std::optional<shell::Answer> inline_answer;
  dispatch(app,
           make_call("judge", {}, shell::Responder([&](shell::Answer x) { inline_answer = x; })),
           CommandKind::MainThread, thread_id_handler);
  ASSERT_TRUE(inline_answer);  // answered before dispatch returned
  // An equal hash shows that the MainThread handler ran on the calling thread.
  EXPECT_EQ(inline_answer->body, nlohmann::json(here).dump());

  std::optional<shell::Answer> failed;
  dispatch(app, make_call("judge", {}, shell::Responder([&](shell::Answer x) { failed = x; })),
           CommandKind::MainThread, failing_handler);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  // An error result becomes the body unchanged.
  EXPECT_EQ(failed->body, "it failed");
}

TEST(Dispatch, AFaultingTaskEndsOnlyItselfAndIsAnsweredWithAFailure) {
  // The held task keeps one worker busy; the others need a second one.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two workers";
  shell::App app(nullptr, {});
  // One task holds a worker while another throws; both the held one and later ones go on.
  std::promise<shell::Answer> slow_answer;
  // This task holds one worker until the gate opens at the end of the test.
  dispatch(
      app,
      make_call("scan", {}, shell::Responder([&](shell::Answer a) { slow_answer.set_value(a); })),
      CommandKind::Task, slow_handler);

  std::promise<shell::Answer> thrown;
  std::atomic<bool> dropped{false};
  // The Responder's second callback marks a call dropped without an answer; it must not fire,
  // because the throw is turned into an answer.
  dispatch(app,
           make_call("probe", {},
                     shell::Responder([&](shell::Answer a) { thrown.set_value(a); },
                                      [&] { dropped = true; })),
           CommandKind::Task, throwing_handler);
  const auto a = thrown.get_future().get();
  EXPECT_FALSE(a.ok);
  // An exception is answered as "command <name> failed: " followed by its what() text.
  EXPECT_EQ(a.body, "command probe failed: boom");
  EXPECT_FALSE(dropped);

  std::promise<shell::Answer> after;
  // A new task is still served after the throw, so the thrown exception did not stop task
  // dispatch.
  dispatch(app,
           make_call("health", {}, shell::Responder([&](shell::Answer a) { after.set_value(a); })),
           CommandKind::Task, thread_id_handler);
  EXPECT_TRUE(after.get_future().get().ok);

  {
    // The gate must open under the lock and be notified before the test waits on slow_answer, or
    // that wait would never end.
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(slow_answer.get_future().get().body, "\"slow\"");
}

TEST(Dispatch, AMainThreadCommandThatThrowsIsAnsweredWithAFailure) {
  shell::App app(nullptr, {});
  std::optional<shell::Answer> a;
  dispatch(app, make_call("judge", {}, shell::Responder([&](shell::Answer x) { a = x; })),
           CommandKind::MainThread, throwing_handler);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  // The MainThread path wraps an exception in the same text as the Task path.
  EXPECT_EQ(a->body, "command judge failed: boom");
}

TEST(HeadlessShell, ReportsATaskThatEndedWithoutAnswering) {
  // The task lets the call go without a word.
  auto router = [](shell::App& app, shell::Call& call) {
    // The router moves the call into a task that ends without answering, and returning true tells
    // the shell the call was taken.
    app.tasks().spawn([c = std::move(call)] {});
    return true;
  };
  shell::HeadlessShell sh(nullptr, router, nullptr, nullptr);
  const auto out = sh.call("probe", nlohmann::json::object());
  // The call returns with an empty answer rather than a fabricated one, so an unanswered task
  // shows up as no answer at all.
  EXPECT_FALSE(out.answer);
}
