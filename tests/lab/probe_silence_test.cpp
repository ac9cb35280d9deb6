// Units that stop answering: the lab NAS's iperf3 stopped (SIGSTOP), a host that accepts on
// 5201 and never answers, and a NAS that drops every packet. Each run ends within its bound
// (seconds + margin), the probe goes on, and no iperf3 client is left behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "measure/iperf3.h"
#include "support/lab_guard.h"
#include "support/listener_lab.h"
#include "support/probe_lab.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kState = "/run/pathlume-lab";
constexpr const char* kSilentHost = "10.231.8.2";  // nas2's unit address; its iperf3 is on .3

pid_t nas_iperf3() {
  std::ifstream in(std::string(kState) + "/iperf3-nas.pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// This process's live iperf3 clients (its listener, started by the setup hook, aside).
std::vector<int> iperf3_clients() {
  std::vector<int> clients;
  for (const int pid : iperf3_children()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), {});
    if (args.find(std::string("\0-c\0", 4)) != std::string::npos) clients.push_back(pid);
  }
  return clients;
}

// Drops every packet that arrives in the nas namespace; the table is the one the shaping
// cleanup removes, should the test end half-way.
bool drop_all_into_nas(bool on) {
  const std::string off = "ip netns exec nas nft delete table inet pathlume_shape 2>/dev/null";
  if (!on) return std::system(off.c_str()) == 0;
  (void)std::system(off.c_str());
  return std::system(
             "ip netns exec nas nft -f - <<'EOF'\n"
             "table inet pathlume_shape {\n"
             "  chain input {\n"
             "    type filter hook input priority 0; policy drop;\n"
             "  }\n"
             "}\n"
             "EOF") == 0;
}

// A forward run of `seconds` through probe_one: its failure text and how long it took.
std::pair<std::string, Clock::duration> probe_one_failure(shell::HeadlessShell& shell,
                                                          const std::string& target,
                                                          uint32_t seconds) {
  const auto start = Clock::now();
  const auto out = call_probe(
      shell, {{"target", target}, {"method", "forward"}, {"seconds", seconds}}, "probe_one");
  const auto took = Clock::now() - start;
  EXPECT_FALSE(out.ok) << out.answer.dump();
  return {out.failure, took};
}

class ProbeSilence : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_LAB(); }
};

}  // namespace

TEST_F(ProbeSilence, AStoppedServerFailsTheRunWithinItsBound) {
  const pid_t server = nas_iperf3();
  ASSERT_GT(server, 0);
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  // The kernel still completes the connect into the stopped server's queue; nothing more
  // comes back.
  const auto [failure, took] = probe_one_failure(shell, LAB_NAS, 2);
  kill(server, SIGCONT);
  EXPECT_EQ(failure, "iperf3 did not finish within 12 s");
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(iperf3_clients().empty());
  // Once it runs again, the server measures as before.
  bool measured = false;
  for (int i = 0; i < 5 && !measured; ++i) {
    measured =
        call_probe(shell, {{"target", LAB_NAS}, {"method", "forward"}, {"seconds", 2}}, "probe_one")
            .ok;
    if (!measured) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(measured);
  shell.exit();
}

TEST_F(ProbeSilence, AHostThatAcceptsAndStaysSilentFailsTheRunWithinItsBound) {
  ASSERT_TRUE(lab_command("extra up"));
  const std::string pidfile = std::string(kState) + "/silent-nas2.pid";
  std::remove(pidfile.c_str());
  const std::string start = "setsid ip netns exec nas2 /usr/bin/python3 " PATHLUME_SOURCE_DIR
                            "/tests/lab/probe_silent_server.py --bind " +
                            std::string(kSilentHost) + " --port 5201 --pidfile " + pidfile +
                            " </dev/null >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(start.c_str()), 0);
  pid_t silent = -1;
  for (int i = 0; i < 200 && silent <= 0; ++i) {
    std::ifstream(pidfile) >> silent;
    if (silent <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(silent, 0) << "the silent host did not start";
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  const auto [failure, took] = probe_one_failure(shell, kSilentHost, 2);
  EXPECT_EQ(failure, "iperf3 did not finish within 12 s");
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(iperf3_clients().empty());
  shell.exit();
  kill(silent, SIGKILL);
  EXPECT_TRUE(lab_command("extra down"));
}

TEST_F(ProbeSilence, ANasThatAnswersNothingFailsTheProbeInSeconds) {
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  ASSERT_TRUE(drop_all_into_nas(true));
  const auto start = Clock::now();
  const auto out = call_probe(shell, {{"target", LAB_NAS}});
  const auto took = Clock::now() - start;
  EXPECT_TRUE(drop_all_into_nas(false));
  EXPECT_FALSE(out.ok) << out.answer.dump();
  const std::string timed_out = "unable to connect to server: Connection timed out";
  EXPECT_EQ(out.failure, timed_out);
  // The web check's 3 s and three connects given up after their 5 s each.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(log.take(), every_run_failed(timed_out));
  EXPECT_TRUE(iperf3_clients().empty());
  shell.exit();
}
