/*
 * Tests the iperf port sweep and the TCP connect helpers. check_iperf_ports is fed a FakeClock
 * whose time moves only by each probe's time-out, which makes its ten-second budget exact, and
 * filtering and duplicates are checked the same way. The TCP tests use real loopback sockets: a
 * listener, a port freed by closing one, and a listener whose full backlog leaves a connect
 * hanging until its time-out.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "discover/ports.h"
#include "util/tcp.h"

namespace {

using namespace std::chrono_literals;

// A clock that moves only when a probe runs, by the probe's time-out.
struct FakeClock {
  std::chrono::milliseconds elapsed{0};
  std::vector<std::string> probed;
  SteadyNow now() {
    return [this] { return std::chrono::steady_clock::time_point(elapsed); };
  }
  // Every probe records the address it was given and advances the clock by its own time-out,
  // whatever it answers.
  PortProbe probe(bool answer) {
    return [this, answer](util::Ipv4 a, uint16_t, std::chrono::milliseconds t) {
      probed.push_back(a.text());
      elapsed += t;
      return answer;
    };
  }
};

// Host k starts at (k - 1) × 400 ms, so host 26 starts at 10000 ms and is still probed, while host
// 27 would start at 10400 ms. Hosts past the budget are left out of the map, not entered as false.
TEST(CheckIperfPorts, BudgetOfTenSecondsLeavesTheRestOut) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 30; ++i) hosts.push_back("10.0.0." + std::to_string(i));
  FakeClock clock;
  const auto map = check_iperf_ports(hosts, 5201, 400ms, clock.probe(false), clock.now());
  // Hosts start at 0, 400, ..., 10000 ms: 10.000 s is not past the budget, 10.4 s is.
  EXPECT_EQ(map.size(), 26u);
  for (int i = 1; i <= 26; ++i) EXPECT_EQ(map.at("10.0.0." + std::to_string(i)), false);
  EXPECT_FALSE(map.contains("10.0.0.27"));
}

TEST(CheckIperfPorts, OnlyStrictDottedQuadsAreConnected) {
  FakeClock clock;
  // Only the first text is a strict dotted quad. The leading zero, the trailing space, the host
  // name and the empty text are entered as false without a probe.
  const auto map = check_iperf_ports({"10.0.0.5", "nas.local", "010.0.0.5", "10.0.0.5 ", ""}, 5201,
                                     400ms, clock.probe(true), clock.now());
  EXPECT_EQ(clock.probed, std::vector<std::string>{"10.0.0.5"});
  const PortMap want = {{"", false},
                        {"010.0.0.5", false},
                        {"10.0.0.5", true},
                        {"10.0.0.5 ", false},
                        {"nas.local", false}};
  EXPECT_EQ(map, want);
}

TEST(CheckIperfPorts, HostGivenTwiceHoldsItsLaterTest) {
  FakeClock clock;
  int calls = 0;
  // Answers true on the first call only, so a map that held true would mean the second result of
  // the repeated host was dropped.
  const PortProbe flip = [&](util::Ipv4, uint16_t, std::chrono::milliseconds) {
    return ++calls == 1;
  };
  const auto map = check_iperf_ports({"10.0.0.5", "10.0.0.5"}, 5201, 400ms, flip, clock.now());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(map.at("10.0.0.5"), false);
}

// Loopback only: a listening socket answers, a closed port does not.
struct Listener {
  util::Fd fd;
  uint16_t port = 0;
  // The address is bound with port zero, so the kernel picks a free loopback port, and getsockname
  // reads back which one it was.
  Listener() {
    fd = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
};

TEST(TcpPortOpen, LoopbackListenerAndClosedPort) {
  const auto loopback = *util::parse_ipv4("127.0.0.1");
  Listener open;
  EXPECT_TRUE(tcp_port_open(loopback, open.port, 250ms));
  EXPECT_EQ(tcp_port_answer(loopback, open.port, 250ms), PortAnswer::Open);
  EXPECT_EQ(port_check_job(loopback, open.port, 250ms), std::make_pair(loopback, true));

  // The port comes from a listener that is closed at the end of the inner scope, so nothing
  // listens there any more and a connect is expected to be refused.
  uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  EXPECT_FALSE(tcp_port_open(loopback, closed_port, 250ms));
  EXPECT_EQ(tcp_port_answer(loopback, closed_port, 250ms), PortAnswer::Refused);
  const auto refused = net::connect_with_timeout(loopback, closed_port, 250ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
}

// listen again with a backlog of zero, then up to eight held connects, fill the queue. A further
// connect then gets no answer instead of a refusal, and it must give up inside its 250 ms
// time-out, well under the one-second bound.
TEST(TcpPortOpen, FullBacklogTimesOutWithinItsTimeOut) {
  // A listener that never accepts, with its backlog full, leaves later connects pending.
  Listener full;
  ::listen(full.fd.get(), 0);
  const auto loopback = *util::parse_ipv4("127.0.0.1");
  std::vector<util::Fd> held;
  for (int i = 0; i < 8; ++i)
    if (auto c = net::connect_with_timeout(loopback, full.port, 100ms))
      held.push_back(std::move(*c));
  const auto start = std::chrono::steady_clock::now();
  const auto r = net::connect_with_timeout(loopback, full.port, 250ms);
  const auto took = std::chrono::steady_clock::now() - start;
  // If the kernel took every connect, the backlog never filled and nothing can time out, so the
  // test is skipped rather than failed.
  if (r) GTEST_SKIP() << "the kernel accepted every connect";
  EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
  EXPECT_LT(took, 1s);
  EXPECT_EQ(tcp_port_answer(loopback, full.port, 250ms), PortAnswer::Silent);
}

}  // namespace
