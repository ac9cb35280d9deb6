// One probe of the lab unit from desk for each kind of link fault, the link shaped to known
// rates so that the machine's own noise cannot tilt it: the report must name the side the
// fault is on. Also the faults of the target itself: a host name, no listener, no host.
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/tools.h"
#include "process/process.h"
#include "support/held.h"
#include "support/lab_guard.h"
#include "support/probe_lab.h"

using nlohmann::json;

namespace {

const json* finding_titled(const json& report, std::string_view title_part) {
  for (const auto& f : report["findings"])
    if (f["title"].get<std::string>().find(title_part) != std::string::npos) return &f;
  return nullptr;
}

bool has_serious_finding(const json& report) {
  return std::any_of(report["findings"].begin(), report["findings"].end(), [](const json& f) {
    return f["severity"] == "warning" || f["severity"] == "critical";
  });
}

Steps completed_steps(bool udp) {
  Steps s = {{"adapter", "resolving route"},
             {"instance", "checking web port"},
             {"measure", "desktop sends (client here)"},
             {"measure", "NAS sends (-R, client here)"},
             {"measure", "both directions at once (--bidir)"}};
  if (udp)
    s.push_back({"measure", "UDP at fixed rate (-u) (TCP looked wrong, isolating the layer)"});
  s.push_back({"verdict", "evaluating"});
  return s;
}

// The link text's block of the first finding whose title holds `title_part`: its side line.
std::string side_in_text(const std::string& text, std::string_view title_part) {
  const auto at = text.find(std::string(title_part));
  if (at == std::string::npos) return "";
  const auto side = text.find("  side: ", at);
  if (side == std::string::npos) return "";
  const auto end = text.find('\n', side);
  return text.substr(side + 8, end - side - 8);
}

// This namespace's UDP counters: every datagram that reached a socket was either delivered or
// refused for a full receive buffer.
struct UdpCounts {
  long delivered = 0;
  long refused = 0;  // the receiver's own loss: it did not read in time
};

UdpCounts udp_counts() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values))
    if (names.starts_with("Udp: ")) break;
  std::istringstream n(names), v(values);
  UdpCounts c;
  for (std::string name, value; n >> name && v >> value;) {
    if (name == "InDatagrams") c.delivered = std::stol(value);
    if (name == "RcvbufErrors") c.refused = std::stol(value);
  }
  return c;
}

// The share of the datagrams sent that the link itself lost, from iperf3's loss (which also
// counts what the receiving socket refused) and the counters' growth over the run.
double link_loss_percent(double lost_percent, const UdpCounts& before, const UdpCounts& after) {
  const double f = lost_percent / 100.0;
  const double arrived =
      static_cast<double>(after.delivered - before.delivered + after.refused - before.refused);
  const double refused = static_cast<double>(after.refused - before.refused);
  if (f >= 1.0 || arrived <= 0.0) return lost_percent;
  // sent = arrived + link, and f * sent = link + refused.
  const double link = (f * arrived - refused) / (1.0 - f);
  return 100.0 * link / (arrived + link);
}

// Another client's test of the lab unit, long enough to outlast a probe whose runs are all
// turned away.
class BusyUnit {
 public:
  explicit BusyUnit(shell::HeadlessShell& shell) {
    const auto tools = shell.app().state<Tools>();
    const auto client = held_copy(tools->iperf3_path);
    if (!client) return;
    auto started = proc::start(*client, {"-c", LAB_NAS, "-t", "8", "--forceflush"},
                               proc::Tie::DiesWithProgram);
    if (started) started_ = std::move(*started);
  }
  ~BusyUnit() {
    if (started_) proc::kill_and_wait(started_->child);
  }
  // Whether its test began: its first interval line has come.
  bool testing() {
    if (!started_) return false;
    char buffer[4096];
    for (long n; (n = started_->out.read(buffer, sizeof buffer)) > 0;) {
      seen_.append(buffer, static_cast<size_t>(n));
      if (seen_.find(" sec ") != std::string::npos) return true;
    }
    return false;
  }
  // Waits for its end; whether its test completed.
  bool finish() {
    char buffer[4096];
    for (long n; (n = started_->out.read(buffer, sizeof buffer)) > 0;)
      seen_.append(buffer, static_cast<size_t>(n));
    const int code = proc::wait(started_->child);
    started_.reset();
    return code == 0;
  }

 private:
  std::optional<proc::Started> started_;
  std::string seen_;
};

class ProbeLab : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_LAB(); }
  void TearDown() override { EXPECT_TRUE(shape_link("none")); }
};

struct MatrixCase {
  const char* name;
  const char* shape;
  bool udp;  // whether the gate opens
  std::function<void(const json& report, const std::string& text, double link_loss,
                     long refused_here)>
      check;
};

}  // namespace

TEST_F(ProbeLab, FaultMatrixNamesTheLimitedSide) {
  const MatrixCase cases[] = {
      {"clean link", "clean", false,
       [](const json& report, const std::string& text, double, long) {
         EXPECT_FALSE(has_serious_finding(report)) << report["findings"];
         EXPECT_EQ(text.find("[WARNING]"), std::string::npos);
         EXPECT_EQ(text.find("[CRITICAL]"), std::string::npos);
       }},
      {"NAS -> this computer at a fifth", "nas-slow", true,
       [](const json& report, const std::string& text, double, long) {
         const json* f = finding_titled(report, "slower in one direction");
         ASSERT_TRUE(f) << report["findings"];
         EXPECT_EQ((*f)["severity"], "critical");
         EXPECT_EQ((*f)["owner"], "desktop");
         EXPECT_EQ(side_in_text(text, "slower in one direction"), "this computer");
       }},
      {"this computer -> NAS at a fifth", "desk-slow", true,
       [](const json& report, const std::string& text, double, long) {
         const json* f = finding_titled(report, "slower in one direction");
         ASSERT_TRUE(f) << report["findings"];
         EXPECT_EQ((*f)["severity"], "critical");
         EXPECT_EQ((*f)["owner"], "nas");
         EXPECT_EQ(side_in_text(text, "slower in one direction"), "the NAS");
       }},
      {"10 % loss into this computer", "loss-in", true,
       [](const json& report, const std::string& text, double, long) {
         const json* re = finding_titled(report, "retransmits while this computer was receiving");
         ASSERT_TRUE(re) << report["findings"];
         EXPECT_EQ((*re)["owner"], "desktop");
         const json* loss = finding_titled(report, "of datagrams lost on arrival");
         ASSERT_TRUE(loss) << report["findings"];
         EXPECT_EQ((*loss)["severity"], "critical");
         EXPECT_EQ((*loss)["owner"], "desktop");
         EXPECT_EQ(side_in_text(text, "of datagrams lost on arrival"), "this computer");
         EXPECT_EQ(finding_titled(report, "retransmits while the NAS was receiving"), nullptr);
       }},
      {"2 % loss both ways", "loss-both", true,
       [](const json& report, const std::string& text, double link_loss, long refused_here) {
         const auto lines = finding_lines(report);
         const auto desk = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
           return l.find("retransmits while this computer was receiving") != std::string::npos;
         });
         const auto nas = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
           return l.find("retransmits while the NAS was receiving") != std::string::npos;
         });
         ASSERT_NE(desk, lines.end()) << report["findings"];
         ASSERT_NE(nas, lines.end()) << report["findings"];
         EXPECT_LT(desk, nas);
         EXPECT_EQ(desk->substr(0, 16), "warning desktop ");
         EXPECT_EQ(nas->substr(0, 12), "warning nas ");
         EXPECT_EQ(side_in_text(text, "retransmits while the NAS"), "the NAS");
         const json& udp = report["runs"].back();
         ASSERT_EQ(udp["method"], "udp");
         // A starved machine's receiving iperf3 drops datagrams of its own, truly lost on
         // arrival here; what the link lost stays its 2 %.
         EXPECT_LT(link_loss, 5.0) << udp << ", refused here: " << refused_here;
         const json* loss = finding_titled(report, "of datagrams lost on arrival");
         if (refused_here == 0) {
           EXPECT_EQ(loss, nullptr) << udp;
         } else if (loss) {
           EXPECT_EQ((*loss)["owner"], "desktop");
         }
       }},
  };
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(shape_link(c.shape));
    log.take();
    const UdpCounts before = udp_counts();
    const auto out = call_probe(shell, {{"target", LAB_NAS}, {"seconds", 2}});
    const UdpCounts after = udp_counts();
    if (!out.ok) {
      ADD_FAILURE() << out.failure;
      continue;
    }
    const json& report = out.answer["report"];
    const std::string text = out.answer["text"];
    std::vector<std::string> methods = {"forward", "reverse", "bidir"};
    if (c.udp) methods.push_back("udp");
    EXPECT_EQ(run_methods(report), methods);
    EXPECT_EQ(log.take(), completed_steps(c.udp));
    EXPECT_EQ(report["via_alias"], "lan0");
    EXPECT_EQ(report["nic"]["alias"], "lan0");
    EXPECT_EQ(report["target"]["ip"], LAB_NAS);
    EXPECT_EQ(report["target"]["instance"], "lab-instance");
    for (const auto& run : report["runs"]) EXPECT_EQ(run["seconds"], 2) << run;
    const json& last = report["runs"].back();
    const double link_loss =
        last["method"] == "udp" && last["streams"][0]["lost_percent"].is_number()
            ? link_loss_percent(last["streams"][0]["lost_percent"].get<double>(), before, after)
            : 0.0;
    c.check(report, text, link_loss, after.refused - before.refused);
  }
  shell.exit();
}

TEST_F(ProbeLab, TargetsThatCannotBeMeasured) {
  struct Case {
    const char* name;
    json args;
    bool busy;  // another client's test holds the unit's listener throughout
    std::string failure;
    std::string run_failure;  // what each warn step holds after the method's name
  };
  const Case cases[] = {
      {"no listener on the port",
       {{"target", LAB_NAS}, {"seconds", 2}, {"port", 5209}},
       false,
       "no measurement completed against 10.231.7.2; is iperf3 listening on port 5209?",
       "unable to connect to server: Connection refused"},
      // An address of the lab's subnet with no host behind it: the neighbour look-up fails
      // within seconds.
      {"no host at the address",
       {{"target", "10.231.7.99"}, {"seconds", 2}},
       false,
       "unable to connect to server: No route to host",
       "unable to connect to server: No route to host"},
      {"the listener is busy with another client",
       {{"target", LAB_NAS}, {"seconds", 2}},
       true,
       "the server is busy running a test. try again later",
       "the server is busy running a test. try again later"},
  };
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  ASSERT_TRUE(shape_link("clean"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BusyUnit> other;
    if (c.busy) {
      other.emplace(shell);
      ASSERT_TRUE(other->testing()) << "the other client's test never began";
    }
    log.take();
    const auto out = call_probe(shell, c.args);
    if (other) {
      EXPECT_TRUE(other->finish()) << "the other client's test itself failed";
    }
    EXPECT_FALSE(out.ok) << out.answer.dump();
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_EQ(log.take(), every_run_failed(c.run_failure));
  }
  shell.exit();
}

TEST_F(ProbeLab, AHostNameIsMeasuredWithoutRouteOrAdapter) {
  StepLog log;
  auto shell = probe_shell(log);
  shell.start();
  ASSERT_TRUE(shape_link("clean"));
  const auto out = call_probe(
      shell, {{"target", "nas.lab"}, {"seconds", 2}, {"bidir", false}, {"hostname", "lab-nas"}});
  ASSERT_TRUE(out.ok) << out.failure;
  const json& report = out.answer["report"];
  const std::string text = out.answer["text"];
  EXPECT_EQ(report["target"]["ip"], "nas.lab");
  EXPECT_EQ(report["target"]["hostname"], "lab-nas");
  EXPECT_EQ(report["target"]["model"], "");
  EXPECT_EQ(report["via_alias"], nullptr);
  EXPECT_EQ(report["nic"], nullptr);
  // Recognition and iperf3 resolve the name themselves.
  EXPECT_EQ(report["target"]["instance"], "lab-instance");
  EXPECT_EQ(run_methods(report), (std::vector<std::string>{"forward", "reverse"}));
  for (const auto& run : report["runs"]) EXPECT_EQ(run["target"], "nas.lab");
  EXPECT_EQ(text.find("Interface :"), std::string::npos);
  EXPECT_EQ(text.find("\nAdapter\n"), std::string::npos);
  EXPECT_NE(text.find("Target    : nas.lab (lab-nas)\n"), std::string::npos);
  shell.exit();
}
