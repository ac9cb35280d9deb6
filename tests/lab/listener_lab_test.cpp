// The listener commands against the real iperf3, inside the lab's "desk" namespace, whose
// only address beside loopback is 10.231.7.1; the unit is 10.231.7.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iostream>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include <thread>

#include <gtest/gtest.h>

#include "commands/tools.h"
#include "listener/server.h"
#include "support/child_process_fixtures.h"
#include "support/held.h"
#include "support/lab_guard.h"
#include "support/listener_lab.h"
#include "util/ipv4.h"
#include "util/tcp.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string DESK = "10.231.7.1";
const std::string DASHES(59, '-');  // iperf3's last start-up line

// iperf3 reads each connection that sends nothing as a test without parameters and complains
// ("WARNING: ..." on its output, "iperf3: error - ..." on its error output), then writes its
// start-up lines again, between separator lines. The two outputs have a reader each, so the
// complaint may be stored after the start-up line that followed it; a separator never shows.
bool is_listener_line(const json& detail) {
  if (!detail.is_string()) return false;
  const auto text = detail.get<std::string>();
  return text.starts_with("Server listening on ") || text.starts_with("iperf3: error - ") ||
         text.starts_with("WARNING:");
}

// The status without its `detail`, which must be one of the listener's own lines.
json without_listener_line(json status) {
  EXPECT_TRUE(is_listener_line(status["detail"])) << status["detail"];
  status.erase("detail");
  return status;
}

// A TCP socket on every IPv4 address of the namespace: listening, or only bound, as another
// program's listener is in the moment before it listens (connects are refused, a bind fails).
struct Occupied {
  int fd = -1;
  explicit Occupied(uint16_t port, bool listening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listening) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && listen(fd, 8) != 0)) {
      ADD_FAILURE() << "cannot occupy port " << port;
    }
  }
  ~Occupied() { close(fd); }
};

void expect_started(const json& started) {
  EXPECT_EQ(started["state"], "listening") << started;
  EXPECT_EQ(started["addresses"], json::array({DESK})) << started;
}

bool is_listening(const json& s) { return s["state"] == "listening"; }

std::shared_ptr<Tools> tools_of(shell::HeadlessShell& shell) { return shell.app().state<Tools>(); }

// The first status that satisfies `done`; a failure of the test when none does in time.
json status_until(shell::HeadlessShell& shell, const std::function<bool(const json&)>& done) {
  json last;
  const bool reached = wait_until([&] {
    last = answer_of(shell, "server_status");
    return done(last);
  });
  EXPECT_TRUE(reached) << "the status never got there; the last was " << last;
  return last;
}

}  // namespace

TEST(ListenerLab, SetupListensAClientSetsThePeerAndExitStops) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  auto tools = tools_of(shell);
  ASSERT_TRUE(tools);
  const auto bin = std::filesystem::path(PATHLUME_BINARY_DIR) / "bin" / "iperf3";
  EXPECT_EQ(held_copy(tools->iperf3_path), bin);
  EXPECT_EQ(held_copy(tools->iperf3_server_path), bin);
  const uint16_t port = held_copy(tools->port);
  EXPECT_GE(port, 5201);
  EXPECT_LE(port, 5220);

  // The start-up lines may still be on their way when the port first answers.
  auto status = status_until(shell, [](const json& s) {
    return s["state"] == "listening" && is_listener_line(s["detail"]);
  });
  EXPECT_EQ(
      without_listener_line(status),
      json::parse(fmt::format(
          R"({{"state":"listening","port":{},"addresses":["{}"],"last_peer":null}})", port, DESK)));

  // A client in the unit's namespace, measuring towards this computer.
  ASSERT_EQ(
      std::system(
          fmt::format("ip netns exec nas iperf3 -c {} -p {} -t 1 >/dev/null", DESK, port).c_str()),
      0);
  status = status_until(shell, [](const json& s) {
    return s["last_peer"] == "10.231.7.2" && s["state"] == "listening";
  });
  EXPECT_EQ(status["last_peer"], "10.231.7.2");
  EXPECT_EQ(status["state"], "listening");

  shell.exit();
  EXPECT_FALSE(held_has_value(tools->server));
  EXPECT_TRUE(iperf3_children().empty());
  EXPECT_FALSE(loopback_port_answers(port, 400ms));
  // A second exit event finds the slot empty.
  on_run_event(shell.app(), shell::RunEvent::Exit);
}

TEST(ListenerLab, SetupTakesTheNextPortWhenTheFirstAnswers) {
  REQUIRE_LAB();
  const uint16_t first = choose_listener_port(5201);
  Occupied taken(first);
  auto shell = listener_shell();
  shell.start();
  const uint16_t port = held_copy(tools_of(shell)->port);
  EXPECT_GT(port, first);
  EXPECT_EQ(status_until(shell, [](const json& s) { return s["state"] == "listening"; })["port"],
            port);
  shell.exit();
}

// The lab's loopback is its own, so only the ports taken here answer.
TEST(ListenerLab, PortChoiceTakesTheFirstFreePortOfTheWindow) {
  REQUIRE_LAB();
  struct Case {
    const char* name;
    uint16_t start;
    std::vector<uint16_t> taken;  // offsets from start
    uint16_t chosen;              // offset from start
  };
  std::vector<uint16_t> all_twenty(20), nineteen(19);
  std::iota(all_twenty.begin(), all_twenty.end(), 0);
  std::iota(nineteen.begin(), nineteen.end(), 0);
  const Case cases[] = {
      {"nothing taken", 41000, {}, 0},
      {"a gap after two", 41000, {0, 1, 3, 4}, 2},
      {"only the start free", 41000, {1, 2, 3}, 0},
      {"the window's last port", 41000, nineteen, 19},
      {"all twenty taken: the start, not the free port past the window", 41000, all_twenty, 0},
      {"65535 is never tried", 65530, {0, 1, 2, 3, 4}, 0},
      {"free port before the top", 65530, {0, 1, 2, 3}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Occupied>> held;
    for (uint16_t offset : c.taken) held.push_back(std::make_unique<Occupied>(c.start + offset));
    EXPECT_EQ(choose_listener_port(c.start), c.start + c.chosen);
  }
}

TEST(ListenerLab, RestartStopAndStatusWithoutAListener) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  auto tools = tools_of(shell);
  const uint16_t old_port = held_copy(tools->port);
  ASSERT_TRUE(wait_until([&] { return loopback_port_answers(old_port, 400ms); }));
  // iperf3 stops listening for a moment after each connection, this probe's included; let it
  // settle so that the restart's own probe sees the port held.
  std::this_thread::sleep_for(1s);

  // The old listener still holds the requested port while the new one's port is chosen.
  auto started = answer_of(shell, "server_start", {{"port", old_port}});
  const uint16_t new_port = started["port"];
  EXPECT_GT(new_port, old_port);
  expect_started(started);
  EXPECT_TRUE(is_listener_line(started["detail"])) << started["detail"];
  EXPECT_EQ(status_until(shell, is_listening)["port"], new_port);
  EXPECT_FALSE(loopback_port_answers(old_port, 400ms));
  EXPECT_EQ(held_copy(tools->port), new_port);
  EXPECT_EQ(iperf3_children().size(), 1u);

  EXPECT_EQ(answer_of(shell, "server_stop"),
            json::parse(fmt::format(
                R"({{"state":"stopped","port":{},"addresses":[],"detail":null,"last_peer":null}})",
                new_port)));
  EXPECT_TRUE(iperf3_children().empty());
  EXPECT_EQ(
      answer_of(shell, "server_status"),
      json::parse(fmt::format(
          R"({{"state":"stopped","port":{},"addresses":["{}"],"detail":null,"last_peer":null}})",
          new_port, DESK)));
  // Started again without a port: from 5201 on.
  started = answer_of(shell, "server_start");
  expect_started(started);
  EXPECT_GE(started["port"], 5201);
  shell.exit();
  EXPECT_TRUE(iperf3_children().empty());
}

// Port 0 is no port iperf3 can listen on: refused before the working listener is stopped.
TEST(ListenerLab, APortOutOfRangeStopsNothing) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  auto tools = tools_of(shell);
  const uint16_t port = held_copy(tools->port);
  ASSERT_TRUE(wait_until([&] { return loopback_port_answers(port, 400ms); }));
  const auto children = iperf3_children();
  ASSERT_EQ(children.size(), 1u);

  const auto outcome = shell.call("server_start", {{"port", 0}});
  ASSERT_TRUE(outcome.answer);
  EXPECT_FALSE(outcome.answer->ok);
  EXPECT_EQ(outcome.answer->body,
            "invalid args `port` for command `server_start`: invalid value: integer `0`, "
            "expected a port from 1 to 65535");
  EXPECT_EQ(iperf3_children(), children);
  EXPECT_EQ(held_copy(tools->port), port);
  EXPECT_EQ(status_until(shell, is_listening)["port"], port);
  shell.exit();
  EXPECT_TRUE(iperf3_children().empty());
}

TEST(ListenerLab, BlockedWhenNoLocalAddressAnswers) {
  REQUIRE_LAB();
  const uint16_t port = choose_listener_port(5240);
  auto handle = spawn_server("/usr/bin/iperf3", port);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(wait_until([&] { return loopback_port_answers(port, 400ms); }));
  // The unit's address has no listener on this port, and "x" is not tried. Each status
  // follows the last at once, while iperf3 re-opens its socket after the last one's test.
  auto status = compute_server_status(*handle, {"10.231.7.2", "x"});
  EXPECT_EQ(status.state, ServerState::Blocked);
  EXPECT_EQ(status.addresses, (std::vector<std::string>{"10.231.7.2", "x"}));
  status = compute_server_status(*handle, {"x", DESK, "10.231.7.2"});
  EXPECT_EQ(status.state, ServerState::Listening);
  EXPECT_EQ(status.addresses, std::vector<std::string>{DESK});
  status = compute_server_status(*handle, {});
  EXPECT_EQ(status.state, ServerState::Listening);
  EXPECT_TRUE(status.addresses.empty());
}

TEST(ListenerLab, ListenerKilledFromOutsideShowsFailedUntilRestarted) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  auto tools = tools_of(shell);
  status_until(shell, [](const json& s) { return s["state"] == "listening"; });
  int pid;
  {
    util::Locked held(tools->server);
    pid = tools->server.held()->child->pid;
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto status = status_until(shell, [](const json& s) { return s["state"] == "failed"; });
  EXPECT_EQ(
      without_listener_line(status),
      json::parse(fmt::format(R"({{"state":"failed","port":{},"addresses":[],"last_peer":null}})",
                              held_copy(tools->port))));
  expect_started(answer_of(shell, "server_start"));
  shell.exit();
}

TEST(ListenerLab, ListenerThatEndsWithinThePause) {
  REQUIRE_LAB();
  // Every port of the window answers: the start port is used, and iperf3 cannot bind it.
  std::vector<std::unique_ptr<Occupied>> taken;
  for (uint16_t p = 65530; p < 65535; ++p) taken.push_back(std::make_unique<Occupied>(p));
  auto shell = listener_shell();
  shell.start();
  auto started = answer_of(shell, "server_start", {{"port", 65530}});
  EXPECT_EQ(
      started,
      json::parse(
          R"({"state":"failed","port":65530,"addresses":[],"detail":"iperf3: error - unable to start listener for connections: Address already in use","last_peer":null})"));
  EXPECT_EQ(held_copy(tools_of(shell)->port), 65530);
  shell.exit();
}

TEST(ListenerLab, AListenerThatLosesItsPortSaysWhy) {
  REQUIRE_LAB();
  // Another program takes the port between the search, which finds it free, and the bind.
  Occupied taken(65530, false);
  auto shell = listener_shell();
  shell.start();
  auto started = answer_of(shell, "server_start", {{"port", 65530}});
  EXPECT_EQ(started["state"], "failed") << started;
  EXPECT_EQ(started["port"], 65530) << started;
  EXPECT_EQ(started["detail"],
            "iperf3: error - unable to start listener for connections: Address already in use");
  // It keeps saying so after the listener has ended.
  EXPECT_EQ(status_until(shell, [](const json& s) { return s["state"] == "failed"; })["detail"],
            started["detail"]);
  shell.exit();
}

TEST(ListenerLab, FailedStartKeepsTheStoppedHandle) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  auto tools = tools_of(shell);
  const uint16_t port = held_copy(tools->port);
  status_until(shell, [](const json& s) { return s["state"] == "listening"; });
  store_held(tools->iperf3_server_path, "/nonexistent/iperf3");
  const auto outcome = shell.call("server_start", json::object());
  ASSERT_TRUE(outcome.answer);
  EXPECT_FALSE(outcome.answer->ok);
  EXPECT_EQ(outcome.answer->body,
            "cannot start iperf3 server: No such file or directory (os error 2)");
  EXPECT_TRUE(iperf3_children().empty());
  EXPECT_EQ(held_copy(tools->port), port);
  // The stopped handle keeps the last line its listener wrote.
  EXPECT_EQ(without_listener_line(answer_of(shell, "server_status")),
            json::parse(fmt::format(
                R"({{"state":"stopped","port":{},"addresses":[],"last_peer":null}})", port)));
  shell.exit();
}

TEST(ListenerLab, StatusChecksInARowWhileAnotherClientKeepsConnecting) {
  REQUIRE_LAB();
  auto shell = listener_shell();
  shell.start();
  const uint16_t port = held_copy(tools_of(shell)->port);
  ASSERT_TRUE(wait_until([&] { return loopback_port_answers(port, 400ms); }));
  const json healthy = json::parse(fmt::format(
      R"({{"state":"listening","port":{},"addresses":["{}"],"last_peer":null}})", port, DESK));

  // Checks spaced like the page's, only closer.
  int startup_lines = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(100ms);
    const auto status = answer_of(shell, "server_status");
    startup_lines += status["detail"].get<std::string>().starts_with("Server listening on ");
    EXPECT_EQ(without_listener_line(status), healthy);
  }
  std::cerr << startup_lines << " of 20 spaced checks read a start-up line\n";

  // Another client connects every few milliseconds and hangs up at once, so iperf3 re-opens
  // its socket all the time; the checks follow each other at once or after a little while.
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::thread other([&] {
    std::minstd_rand random(7);
    const auto address = *util::parse_ipv4(DESK);
    while (!stop) {
      if (net::connect_with_timeout(address, port, 100ms)) ++connects;
      std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
    }
  });
  std::minstd_rand random(11);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(without_listener_line(answer_of(shell, "server_status")), healthy);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
  }
  stop = true;
  other.join();
  EXPECT_GT(connects, 300) << "the other client hardly connected";
  shell.exit();
}
