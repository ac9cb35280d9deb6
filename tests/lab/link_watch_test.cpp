// The NAS's link goes down and up, and this computer's address goes and comes: each change
// reaches the page as the program's event, and the adapters answered then are the new ones.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "main/setup.h"
#include "shell/headless.h"
#include "support/lab_guard.h"

namespace {

using namespace std::chrono_literals;

// The page's side: counts the link events.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  int links_changed = 0;

  void on_event(std::string_view name) {
    if (name != LINKS_CHANGED_EVENT) return;
    std::lock_guard lock(mu);
    ++links_changed;
    cv.notify_all();
  }
  int seen() {
    std::lock_guard lock(mu);
    return links_changed;
  }
  // Waits for an event after the `after`th; the bound only ends a test that has failed.
  bool next(int after) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 15s, [&] { return links_changed > after; });
  }
};

// Whether the `adapters` answer holds the lab's link with its address.
bool lists_lan0(shell::HeadlessShell& shell) {
  const auto outcome = shell.call("adapters", nlohmann::json::object());
  if (!outcome.answer || !outcome.answer->ok) return false;
  for (const auto& entry : nlohmann::json::parse(outcome.answer->body))
    if (entry["iface"]["alias"] == "lan0" && entry["iface"]["ipv4"] == "10.231.7.1") return true;
  return false;
}

// Leaves the lab's link as the next test expects it, whatever this one left.
struct RestoreLink {
  ~RestoreLink() {
    (void)!std::system("ip -n nas link set eth0 up; ip addr replace 10.231.7.1/24 dev lan0");
  }
};

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

TEST(LinkWatch, EachChangeOfTheLinksReachesThePage) {
  REQUIRE_LAB();
  RestoreLink restore;
  Page page;
  shell::HeadlessShell shell(
      [&page](std::string_view name, const std::string&) { page.on_event(name); }, route_command,
      setup_app, on_run_event);
  shell.start();
  ASSERT_TRUE(lists_lan0(shell));

  struct Step {
    const char* change;
    const char* command;
    bool usable_after;
  };
  const Step steps[] = {
      {"the NAS's link goes down", "ip -n nas link set eth0 down", false},
      {"the NAS's link comes back", "ip -n nas link set eth0 up", true},
      {"this computer's address is removed", "ip addr del 10.231.7.1/24 dev lan0", false},
      {"the address is added again", "ip addr add 10.231.7.1/24 dev lan0", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    // The list is cached before the change, as the listener poll keeps it.
    ASSERT_EQ(lists_lan0(shell), !step.usable_after);
    int seen = page.seen();
    run(step.command);
    // One change may be told in several events; the last leaves the new links.
    bool now = !step.usable_after;
    while (now != step.usable_after) {
      ASSERT_TRUE(page.next(seen)) << "no link event";
      seen = page.seen();
      now = lists_lan0(shell);
    }
  }
  shell.exit();
}
