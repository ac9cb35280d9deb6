#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "listener/server.h"
#include "support/child_process_fixtures.h"

namespace {

using namespace std::chrono_literals;

// A loopback TCP socket on a port the kernel picks; listening or only bound.
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackSocket(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) std::abort();
    if (listening && listen(fd, 8) != 0) std::abort();
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { close(fd); }
};

bool readers_done(const ServerHandle& h) {
  return h.last_line.use_count() == 1 && h.last_peer.use_count() == 1;
}

// Stands in for iperf3 on 127.0.0.1: it takes one connection at a time as a test and waits
// for its end (iperf3 waits for the test's parameters), then complains into `complaints`,
// closes its listening socket, and listens again `gap` later, announcing itself there.
class ReopeningListener {
 public:
  ReopeningListener(std::chrono::milliseconds gap, std::shared_ptr<SharedText> complaints)
      : gap_(gap), complaints_(std::move(complaints)) {
    open();
    thread_ = std::thread([this] { serve(); });
  }
  ~ReopeningListener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  bool wait_closes(int n) {
    return wait([&] { return closes_ >= n; });
  }
  bool wait_listening() {
    return wait([&] { return listening_; });
  }

 private:
  void open() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 64) != 0) std::abort();
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ++tests_;
    store_shared_text(*complaints_,
                      fmt::format("Server listening on {} (test #{})", port_, tests_));
    std::lock_guard lock(mutex_);
    listening_ = true;
    changed_.notify_all();
  }
  // Waits up to 20 ms for `fd` to become readable; false when stopped.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (poll(&p, 1, 20) > 0) return true;
    return false;
  }
  void serve() {
    while (readable(fd_)) {
      const int test = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char bytes[64];
      while (readable(test) && recv(test, bytes, sizeof bytes, 0) > 0) {
      }
      close(test);
      store_shared_text(*complaints_, "iperf3: error - unable to receive parameters from client:");
      {
        // Closed and marked in one step: a test that sees it listening can connect.
        std::lock_guard lock(mutex_);
        close(fd_);
        fd_ = -1;
        listening_ = false;
        ++closes_;
        changed_.notify_all();
      }
      if (stop_) return;
      std::this_thread::sleep_for(gap_);
      open();
    }
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  const std::chrono::milliseconds gap_;
  std::shared_ptr<SharedText> complaints_;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  uint16_t port_ = 0;
  int tests_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;
  int closes_ = 0;
  std::thread thread_;
};

// A running stand-in child on `port` whose output cell the test writes itself.
ServerHandle running_handle(const TempDir& dir, uint16_t port) {
  auto handle = spawn_server(dir.script("listener", "exec sleep 30"), port);
  if (!handle) std::abort();
  return std::move(*handle);
}

}  // namespace

TEST(ServerStatusJson, CompactRecordInDeclaredOrder) {
  struct Case {
    ServerStatus status;
    const char* json;
  };
  const Case cases[] = {
      {{ServerState::Stopped, 5201, {}, std::nullopt, std::nullopt},
       R"({"state":"stopped","port":5201,"addresses":[],"detail":null,"last_peer":null})"},
      {{ServerState::Listening, 5202, {"10.0.0.1", "192.168.1.20"}, "Server \"up\"", ""},
       R"({"state":"listening","port":5202,"addresses":["10.0.0.1","192.168.1.20"],"detail":"Server \"up\"","last_peer":""})"},
      {{ServerState::Blocked, 0, {"x"}, "tab\there", "10.0.0.7"},
       R"({"state":"blocked","port":0,"addresses":["x"],"detail":"tab\there","last_peer":"10.0.0.7"})"},
      {{ServerState::Failed, 65535, {}, "iperf3 server exited with code -1", std::nullopt},
       R"({"state":"failed","port":65535,"addresses":[],"detail":"iperf3 server exited with code -1","last_peer":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(server_status_json(c.status), c.json);
  }
}

TEST(JudgeListener, StateTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool loopback;
    V reachable, candidates;
    ServerState state;
    V addresses;
  };
  const Case cases[] = {
      {"answers here and outside",
       true,
       {"10.0.0.2"},
       {"10.0.0.1", "10.0.0.2"},
       ServerState::Listening,
       {"10.0.0.2"}},
      {"answers here only",
       true,
       {},
       {"192.168.1.20", "x"},
       ServerState::Blocked,
       {"192.168.1.20", "x"}},
      {"no address to try", true, {}, {}, ServerState::Listening, {}},
      {"loopback silent, one reachable",
       false,
       {"10.0.0.2"},
       {"10.0.0.1", "10.0.0.2"},
       ServerState::Failed,
       {"10.0.0.2"}},
      {"nothing answers", false, {}, {"10.0.0.1", "x"}, ServerState::Failed, {"10.0.0.1", "x"}},
      {"nothing answers, no candidates", false, {}, {}, ServerState::Failed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [state, addresses] = judge_listener(c.loopback, c.reachable, c.candidates);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(addresses, c.addresses);
  }
}

TEST(SpawnServer, PassesTheListenerArgumentsWithInputOnTheNullDevice) {
  TempDir dir;
  auto handle = spawn_server(dir.script("listener", R"sh(echo "$# $* $(cat | wc -c)")sh"), 5301);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(wait_until([&] { return readers_done(*handle); }));
  EXPECT_EQ(read_shared_text(*handle->last_line), "4 -s -p 5301 --forceflush 0");
  EXPECT_EQ(handle->port, 5301);
}

TEST(SpawnServer, StartFailuresCarryTheSystemText) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* text;
  };
  const Case cases[] = {
      {"missing", dir.path() / "nothing-here",
       "cannot start iperf3 server: No such file or directory (os error 2)"},
      {"not executable", dir.write("plain", "#!/bin/sh\n", false),
       "cannot start iperf3 server: Permission denied (os error 13)"},
      {"not a program",
       dir.write("garbage",
                 "\x7f"
                 "ELF-but-not-really"),
       "cannot start iperf3 server: Exec format error (os error 8)"},
      {"a folder", dir.path(), "cannot start iperf3 server: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = spawn_server(c.path, 5201);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), c.text);
  }
}

TEST(ComputeServerStatus, ListenerThatEndedByItself) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  };
  const Case cases[] = {
      {"silent exit", "exit 3", "iperf3 server exited with code 3"},
      {"ended by a signal", "kill -KILL $$", "iperf3 server exited with code 137"},
      {"last line wins",
       "echo first >&2; echo 'iperf3: error - unable to start listener' >&2; exit 1",
       "iperf3: error - unable to start listener"},
      {"a lost port: the line that says why, not the closing word",
       "echo 'iperf3: error - unable to start listener for connections: Address already in use' "
       ">&2\n"
       "echo 'iperf3: exiting' >&2; exit 1",
       "iperf3: error - unable to start listener for connections: Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto handle = spawn_server(dir.script("listener", c.body), 5201);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(wait_until([&] { return readers_done(*handle); }));
    ASSERT_TRUE(wait_until([&] { return proc::exit_code(*handle->child).has_value(); }));
    const auto status = compute_server_status(*handle, {"10.0.0.1"});
    EXPECT_EQ(status.state, ServerState::Failed);
    EXPECT_EQ(status.port, 5201);
    EXPECT_TRUE(status.addresses.empty());
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(status.last_peer, std::nullopt);
  }
}

TEST(ComputeServerStatus, RunningChildWhosePortIsSilentIsFailed) {
  TempDir dir;
  LoopbackSocket closed(false);  // bound, never listening: connects are refused
  auto handle = spawn_server(
      dir.script("listener",
                 "printf 'Accepted connection from 10.0.0.7, port 1\\n'; exec sleep 30"),
      closed.port);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(wait_until([&] { return read_shared_text(*handle->last_peer).has_value(); }));
  const auto status = compute_server_status(*handle, {"not an address"});
  EXPECT_EQ(status.state, ServerState::Failed);
  EXPECT_EQ(status.addresses, std::vector<std::string>{"not an address"});
  EXPECT_EQ(status.detail, "Accepted connection from 10.0.0.7, port 1");
  EXPECT_EQ(status.last_peer, "10.0.0.7");
}

TEST(ComputeServerStatus, CheckThatBeginsWhileTheListenerReopens) {
  // Another client's test has just ended: the listener is closed for longer than iperf3's
  // moment, so the check surely begins inside it.
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    ServerState state;
  };
  const Case cases[] = {
      {"no address", {}, ServerState::Listening},
      {"an address", {"127.0.0.1"}, ServerState::Listening},
  };
  TempDir dir;
  auto cell = std::make_shared<SharedText>();
  ReopeningListener listener(25ms, cell);
  auto handle = running_handle(dir, listener.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(listener.wait_listening());
    const int closes = listener.closes();
    {
      LoopbackSocket other(false);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(listener.port());
      ASSERT_EQ(connect(other.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ASSERT_TRUE(listener.wait_closes(closes + 1));
    const auto status = compute_server_status(handle, c.candidates);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.addresses, c.candidates);
    // The check was a test too: the next case begins once the listener is done with it.
    ASSERT_TRUE(listener.wait_closes(closes + 2));
  }
}

TEST(ComputeServerStatus, ChecksInARowOfAListenerThatReopensAfterEachTest) {
  // iperf3's moment between closing and listening again is about a millisecond.
  TempDir dir;
  auto handle_cell = std::make_shared<SharedText>();
  std::optional<ReopeningListener> listener;
  listener.emplace(2ms, handle_cell);
  auto handle = running_handle(dir, listener->port());
  handle.last_line = handle_cell;
  const std::string listening = fmt::format("Server listening on {} ", listener->port());
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(listener->wait_listening());
    const int closes = listener->closes();
    const auto status = compute_server_status(handle, {"127.0.0.1"});
    EXPECT_EQ(status.state, ServerState::Listening);
    EXPECT_EQ(status.addresses, std::vector<std::string>{"127.0.0.1"});
    // What the listener said before the check, not its complaint about the check itself.
    ASSERT_TRUE(status.detail);
    EXPECT_TRUE(status.detail->starts_with(listening)) << *status.detail;
    // The check was one test, ended as the check returned.
    ASSERT_TRUE(listener->wait_closes(closes + 1));
    EXPECT_EQ(listener->closes(), closes + 1);
  }
  // An address where nothing listens is still refused, after its tries: blocked.
  ASSERT_TRUE(listener->wait_listening());
  auto status = compute_server_status(handle, {"127.0.0.2", "x"});
  EXPECT_EQ(status.state, ServerState::Blocked);
  EXPECT_EQ(status.addresses, (std::vector<std::string>{"127.0.0.2", "x"}));
  // The listener gone from its port: failed.
  listener.reset();
  status = compute_server_status(handle, {"127.0.0.1"});
  EXPECT_EQ(status.state, ServerState::Failed);
  EXPECT_EQ(status.addresses, std::vector<std::string>{"127.0.0.1"});
}

TEST(KillServer, StopsOnceAndKeepsTheLastLine) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto handle = spawn_server(
      dir.script("listener", "echo $$ > '" + pid_file.string() + "'; echo ready; exec sleep 30"),
      5310);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(wait_until([&] { return read_shared_text(*handle->last_line) == "ready"; }));
  const int pid = handle->child->pid;
  kill_server(*handle);
  EXPECT_FALSE(handle->child);
  EXPECT_NE(kill(pid, 0), 0) << "the child was not reaped";
  kill_server(*handle);  // nothing left to stop
  const auto status = compute_server_status(*handle, {"10.0.0.1"});
  EXPECT_EQ(status.state, ServerState::Stopped);
  EXPECT_EQ(status.port, 5310);
  EXPECT_TRUE(status.addresses.empty());
  EXPECT_EQ(status.detail, "ready");
  EXPECT_EQ(status.last_peer, std::nullopt);
  // The stop is immediate: no interrupt line from the child.
  ASSERT_TRUE(wait_until([&] { return readers_done(*handle); }));
  EXPECT_EQ(read_shared_text(*handle->last_line), "ready");
}

TEST(KillServer, DroppingOrReplacingAHandleStopsItsChild) {
  TempDir dir;
  const auto script = dir.script("listener", "exec sleep 30");
  int first_pid, second_pid;
  {
    auto first = spawn_server(script, 5201);
    auto second = spawn_server(script, 5202);
    ASSERT_TRUE(first && second);
    first_pid = first->child->pid;
    second_pid = second->child->pid;
    *first = std::move(*second);  // the first child is stopped here
    EXPECT_NE(kill(first_pid, 0), 0);
    EXPECT_EQ(kill(second_pid, 0), 0);
    EXPECT_EQ(first->port, 5202);
  }
  EXPECT_NE(kill(second_pid, 0), 0);
}

TEST(LoopbackPortAnswers, ConnectNotBind) {
  LoopbackSocket listening(true), bound(false);
  EXPECT_TRUE(loopback_port_answers(listening.port, 120ms));
  EXPECT_FALSE(loopback_port_answers(bound.port, 120ms));
  EXPECT_FALSE(loopback_port_answers(0, 120ms));
}

TEST(ChooseListenerPort, WindowOfTwentyBelowTheTopPort) {
  // 65535 tries nothing; 0 never answers.
  EXPECT_EQ(choose_listener_port(65535), 65535);
  EXPECT_EQ(choose_listener_port(0), 0);
  LoopbackSocket taken(true);
  const uint16_t chosen = choose_listener_port(taken.port);
  EXPECT_GT(chosen, taken.port);
  EXPECT_FALSE(loopback_port_answers(chosen, 120ms));
}

TEST(SpawnServer, ListenerOutlivesTheThreadThatAskedForIt) {
  // The parent-death signal follows the forking thread: a start from a thread that then
  // ends must not take the listener with it.
  TempDir dir;
  const auto script = dir.script("listener", "exec sleep 30");
  std::optional<ServerHandle> handle;
  std::thread([&] {
    auto h = spawn_server(script, 5201);
    if (h) handle = std::move(*h);
  }).join();
  ASSERT_TRUE(handle);
  // Absence of an event: watch for a while that the child keeps running.
  EXPECT_FALSE(wait_until([&] { return proc::exit_code(*handle->child).has_value(); }, 500ms));
}
