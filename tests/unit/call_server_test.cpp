/*
 * Drives the call server through the headless shell. The shared serving table is played in its
 * order and each answer, or its absence, is checked. A second test submits calls before start()
 * and checks that the setup hook and the Ready event come first, then the held calls are routed in
 * the order they were submitted.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/headless.h"
#include "support/serving_cases.h"

namespace {

void expect_outcome(const shell::HeadlessShell::Outcome& out,
                    const std::optional<shell::Answer>& expected) {
  // ASSERT stops this helper when presence differs, so answer-> is never read when no answer came.
  ASSERT_EQ(out.answer.has_value(), expected.has_value());
  if (!expected) return;
  EXPECT_EQ(out.answer->ok, expected->ok);
  EXPECT_EQ(out.answer->body, expected->body);
}

}  // namespace

// The window's half of this table is the bridge test of tests/shell/window_test.cpp.
TEST(CallServer, ServesTheSharedCasesInTheHeadlessShell) {
  // No event sink and no setup or run hooks: only serving::router and the shell's own names serve
  // the table.
  shell::HeadlessShell sh(nullptr, serving::router, nullptr, nullptr);
  for (const auto& c : serving::kCases) {
    SCOPED_TRACE(std::string(c.name));
    expect_outcome(sh.call(std::string(c.name), nlohmann::json::object()), c.answer);
  }
}

TEST(CallServer, CallsBeforeTheSetupHookWaitForItAndKeepTheirOrder) {
  std::vector<std::string> events;
  auto router = [&](shell::App& app, shell::Call& call) {
    events.push_back("routed " + call.name);
    return serving::router(app, call);
  };
  shell::HeadlessShell sh(
      nullptr, router, [&](shell::App&) { events.push_back("setup"); },
      [&](shell::App&, shell::RunEvent e) {
        if (e == shell::RunEvent::Ready) events.push_back("ready");
      });
  // submit only queues the call, and the empty event list checked after these three proves that
  // nothing was routed or set up yet.
  auto first = sh.submit("answer_here", nlohmann::json::object());
  auto second = sh.submit("no_such", nlohmann::json::object());
  auto third = sh.submit("throw_task", nlohmann::json::object());
  EXPECT_TRUE(events.empty());
  sh.start();
  expect_outcome(first.wait(), shell::Answer{true, "\"answered\""});
  expect_outcome(second.wait(), shell::Answer{false, "Command no_such not found"});
  expect_outcome(third.wait(), shell::Answer{false, "command throw_task failed: boom"});
  // Setup and Ready precede every held call, and the routing order matches the submit order even
  // for a refused name and a task that throws.
  EXPECT_EQ(events, (std::vector<std::string>{"setup", "ready", "routed answer_here",
                                              "routed no_such", "routed throw_task"}));
  // Once open, a call is served as it comes.
  expect_outcome(sh.call("answer_task", nlohmann::json::object()),
                 shell::Answer{true, "\"answered\""});
}
