// Probes that overlap with each other, with a scan and with listener restarts, and a client
// iperf3 killed mid-run: every call answers with its own whole report. Also built with
// ThreadSanitizer (probe_tsan.sh). The pool may have only two workers, so no test counts on
// more overlap than that.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process_fixtures.h"
#include "support/lab_guard.h"
#include "support/listener_lab.h"
#include "support/probe_lab.h"

using nlohmann::json;

namespace {

// Live iperf3 clients ("-c" among their arguments) started by this process.
std::vector<int> iperf3_clients() {
  // Reads each child's /proc cmdline, where every argument ends in a NUL; the four-byte needle
  // keeps its embedded NULs, so it matches only a whole "-c" argument after the program name, and
  // a listener's arguments never match.
  std::vector<int> found;
  for (const int pid : iperf3_children()) {
    std::ifstream cmd_in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmd_in)), {});
    if (cmd.find(std::string("\0-c\0", 4)) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Each test starts on a link shaped "clean"; TearDown takes the second listener down and clears
// shaping after every test, even those that never brought the listener up.
class ProbeConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LAB();
    ASSERT_TRUE(shape_link("clean"));
  }
  void TearDown() override {
    EXPECT_TRUE(lab_command("listen2 down"));
    EXPECT_TRUE(shape_link("none"));
  }
};

}  // namespace

// The first probe uses the default port and the second uses 5202 from "listen2", so the two iperf3
// runs never share a listener.
TEST_F(ProbeConcurrency, TwoProbesAtOnceKeepTheirOwnReports) {
  // One iperf3 listener serves one test at a time: each probe has a port of its own.
  ASSERT_TRUE(lab_command("listen2 up"));
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  // std::launch::async forces a thread of its own, so both calls really overlap on the one shared
  // shell.
  auto first = std::async(std::launch::async, [&] {
    return call_probe(shell, {{"target", LAB_NAS},
                              {"seconds", 2},
                              {"hostname", "first"},
                              {"bidir", false},
                              {"allowUdp", false}});
  });
  auto second = std::async(std::launch::async, [&] {
    return call_probe(shell, {{"target", LAB_NAS},
                              {"port", 5202},
                              {"seconds", 2},
                              {"hostname", "second"},
                              {"model", "M2"},
                              {"allowUdp", false}});
  });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.ok) << a.failure;
  ASSERT_TRUE(b.ok) << b.failure;
  EXPECT_EQ(a.answer["report"]["target"]["hostname"], "first");
  EXPECT_EQ(b.answer["report"]["target"]["hostname"], "second");
  // With "bidir" false, the first probe makes two runs; the second keeps the default and adds a
  // bidir run.
  EXPECT_EQ(run_methods(a.answer["report"]), (std::vector<std::string>{"forward", "reverse"}));
  EXPECT_EQ(run_methods(b.answer["report"]),
            (std::vector<std::string>{"forward", "reverse", "bidir"}));
  // The text's heading shows "(hostname)" when no model is given and "(hostname, model)" when one
  // is.
  EXPECT_NE(a.answer["text"].get<std::string>().find("(first)\n"), std::string::npos);
  EXPECT_NE(b.answer["text"].get<std::string>().find("(second, M2)\n"), std::string::npos);
  const auto steps = log.take();
  EXPECT_EQ(std::count(steps.begin(), steps.end(),
                       std::pair<std::string, std::string>("verdict", "evaluating")),
            2);
  std::vector<std::string> warnings;
  for (const auto& [stage, detail] : steps)
    if (stage == "warn") warnings.push_back(detail);
  EXPECT_EQ(warnings, std::vector<std::string>{});
  // The first probe logs adapter, instance, two measures and a verdict, which is five steps; the
  // second logs six with its bidir measure. Any extra or warn step from crossed reports would
  // change the count.
  EXPECT_EQ(steps.size(), 5u + 6u);
  shell.exit();
}

TEST_F(ProbeConcurrency, AProbeDuringAScan) {
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  // The scan sweeps another port: iperf3 pauses its listening socket after every
  // connection, and a sweep of 5201 could fall on the probe's own.
  auto scan = std::async(std::launch::async, [&] {
    // The scan runs on its own thread while the probe stays on this one; 800 ms of dwell keeps the
    // scan alive across the probe's start.
    return shell.call("scan", {{"port", 5299}, {"dwellMs", 800}});
  });
  const auto probe = call_probe(shell, {{"target", LAB_NAS}, {"seconds", 2}, {"allowUdp", false}});
  const auto scanned = scan.get();
  ASSERT_TRUE(probe.ok) << probe.failure;
  EXPECT_EQ(run_methods(probe.answer["report"]),
            (std::vector<std::string>{"forward", "reverse", "bidir"}));
  // answer is optional: it is empty when the scan gave no reply at all.
  ASSERT_TRUE(scanned.answer && scanned.answer->ok) << (scanned.answer ? scanned.answer->body : "");
  const json result = json::parse(scanned.answer->body);
  bool unit_found = false;
  for (const auto& u : result["units"]) unit_found |= u["ip"] == LAB_NAS;
  EXPECT_TRUE(unit_found) << result;
  // Only the probe's steps are expected, so the scan must add nothing to the step log.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"adapter", "resolving route"},
      {"instance", "checking web port"},
      {"measure", "desktop sends (client here)"},
      {"measure", "NAS sends (-R, client here)"},
      {"measure", "both directions at once (--bidir)"},
      {"verdict", "evaluating"}};
  EXPECT_EQ(log.take(), want);
  shell.exit();
}

TEST_F(ProbeConcurrency, ListenerRestartsDuringAProbe) {
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  // Written here after the probe and read by the other thread; it is atomic so that read is
  // race-free under ThreadSanitizer.
  std::atomic<bool> probing{true};
  auto restarts = std::async(std::launch::async, [&] {
    int done = 0;
    while (probing && done < 20) {
      // Even counts ask for status and odd counts restart the listener, so the sequence goes
      // status, start, status, and so on, up to 20 calls.
      const auto out = shell.call(done % 2 ? "server_start" : "server_status", json::object());
      EXPECT_TRUE(out.answer && out.answer->ok) << (out.answer ? out.answer->body : "no answer");
      if (out.answer && out.answer->ok) {
        const json status = json::parse(out.answer->body);
        EXPECT_TRUE(status["port"].is_number_unsigned() && status["addresses"].is_array())
            << status;
      }
      ++done;
    }
    return done;
  });
  const auto probe = call_probe(shell, {{"target", LAB_NAS}, {"seconds", 2}, {"allowUdp", false}});
  probing = false;
  // At least one call must have finished; the first one starts as soon as the probe begins, so it
  // overlaps the probe.
  EXPECT_GT(restarts.get(), 0);
  // A lost run says why in its warn step.
  std::vector<std::string> warnings;
  for (const auto& [stage, detail] : log.take())
    if (stage == "warn") warnings.push_back(detail);
  EXPECT_EQ(warnings, std::vector<std::string>{});
  ASSERT_TRUE(probe.ok) << probe.failure;
  EXPECT_EQ(run_methods(probe.answer["report"]),
            (std::vector<std::string>{"forward", "reverse", "bidir"}));
  shell.exit();
}

TEST_F(ProbeConcurrency, AClientKilledMidRunFailsOnlyThatRun) {
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  auto probe = std::async(std::launch::async, [&] {
    // Four seconds leaves time to find and kill the forward client. With "bidir" false, only
    // forward and reverse run, so losing forward leaves reverse alone in the report.
    return call_probe(shell,
                      {{"target", LAB_NAS}, {"seconds", 4}, {"bidir", false}, {"allowUdp", false}});
  });
  // The first client seen is the forward run's.
  std::vector<int> clients;
  ASSERT_TRUE(
      wait_until([&] { return !(clients = iperf3_clients()).empty(); }, std::chrono::seconds(30)));
  // Waits so the forward run is under way, not still starting, when its client dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(clients.front(), SIGKILL);
  const auto out = probe.get();
  const auto steps = log.take();
  std::string said;
  for (const auto& [stage, detail] : steps) said += "\n" + stage + ": " + detail;
  ASSERT_TRUE(out.ok) << out.failure << said;
  EXPECT_EQ(run_methods(out.answer["report"]), std::vector<std::string>{"reverse"});
  // The six steps are adapter, instance, the forward measure, its warn, the reverse measure and
  // the verdict, which puts the warn at index 3.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[3].first, "warn");
  EXPECT_EQ(steps[3].second, "forward failed: iperf3 ended by signal 9 (Killed)")
      << steps[3].second;
  EXPECT_EQ(steps[4],
            (std::pair<std::string, std::string>("measure", "NAS sends (-R, client here)")));
  shell.exit();
}
