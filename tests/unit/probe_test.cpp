// The probe sequence and probe_one with a script in place of iperf3: the order of the steps,
// the UDP gate, the report, the arguments as iperf3 receives them and the failure texts.
// Off the network: the route, adapter and recognition calls are fakes, or the target is a
// loopback address or a name.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "commands/tools.h"
#include "measure/iperf3.h"
#include "probe/probe.h"
#include "shell/headless.h"
#include "support/child_process_fixtures.h"
#include "support/held.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads the whole file as raw bytes; the later test uses it to load a recorded iperf3 report from
// the source tree.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A report of one TCP direction (`sum_sent`) or of UDP (`sum`).
std::string tcp_report(double mbits, uint64_t retransmits, double cpu_local = 10) {
  // The rate is given in Mbit/s and stored as bits per second, so 900 becomes 9e8. local_host and
  // the "iperf 3.12" version return in a probe_one record as via_local_ip and remote_version. The
  // local CPU figure defaults to 10 and the remote one is fixed at 5.0.
  return json{
      {"start", {{"connected", {{{"local_host", "127.0.0.1"}}}}, {"version", "iperf 3.12"}}},
      {"end",
       {{"sum_sent", {{"bits_per_second", mbits * 1e6}, {"retransmits", retransmits}}},
        {"cpu_utilization_percent", {{"host_total", cpu_local}, {"remote_total", 5.0}}}}}}
      .dump();
}
// The same rate is written for both sent and received, and the report carries no start section and
// no retransmits.
std::string bidir_report(double mbits) {
  return json{{"end",
               {{"sum_sent", {{"bits_per_second", mbits * 1e6}}},
                {"sum_received", {{"bits_per_second", mbits * 1e6}}}}}}
      .dump();
}
// A UDP summary carries lost_percent, which the probe can turn into a datagram-loss finding.
std::string udp_report(double mbits, double lost) {
  return json{{"end", {{"sum", {{"bits_per_second", mbits * 1e6}, {"lost_percent", lost}}}}}}
      .dump();
}

// A stand-in for iperf3: writes each call's arguments as one line to `calls`, then the
// method's report when the folder holds one (`forward.json`, ...), after running the
// method's script (`forward.sh`, ...) when there is one; otherwise it fails as iperf3 does
// against a closed port.
class FakeIperf3 {
 public:
  // The method is taken from the flags, and the last matching flag wins. A UDP call carries "-R
  // -u", so m becomes reverse and then udp. The arguments are logged before the method's script
  // runs, so a run that the script kills or hangs is still counted. The script is sourced with
  // ".", so its exit or "kill $$" ends the fake itself, and it can use $dir.
  FakeIperf3() {
    path_ = dir_.script("iperf3", R"(dir=$(dirname "$0")
m=forward
for a in "$@"; do case "$a" in -R) m=reverse;; --bidir) m=bidir;; -u) m=udp;; esac; done
printf '%s\n' "$*" >> "$dir/calls"
if [ -f "$dir/$m.sh" ]; then . "$dir/$m.sh"; fi
if [ -f "$dir/$m.json" ]; then cat "$dir/$m.json"; exit 0; fi
echo "iperf3: error - unable to connect to server: Connection refused" >&2
exit 1)");
  }
  const fs::path& path() const { return path_; }
  // Writes "<method>.json" into the fake's folder. The fake prints this file as its whole standard
  // output and exits with status 0.
  void report(const std::string& method, const std::string& text) const {
    dir_.write(method + ".json", text, false);
  }
  // Writes "<method>.sh", which the fake sources before it checks for a report. A script that
  // exits first therefore decides the run's whole output.
  void script(const std::string& method, const std::string& body) const {
    dir_.write(method + ".sh", body, false);
  }
  // One entry per invocation, holding the arguments as iperf3 received them. Entries pile up
  // across every probe that uses this fake.
  std::vector<std::string> calls() const { return dir_.lines("calls"); }

 private:
  // The folder holds the script, the log and the per-method files, and it goes away with the fake.
  TempDir dir_;
  fs::path path_;
};

using Steps = std::vector<std::string>;  // "stage: detail"

// Canned answers for each platform hook, plus records of how each hook was asked. The defaults
// describe a wired adapter reached through alias lan0 and a detected instance named "Backup
// station".
struct Fixture {
  std::optional<std::string> alias = "lan0";
  Result<NicInfo> nic = NicInfo{.name = "PCIe Controller", .alias = "lan0"};
  Result<std::optional<InstanceInfo>> instance =
      std::optional<InstanceInfo>(InstanceInfo{"Backup station", "t", 58090});
  // Returned by time_stamp and expected back as generated_local and on the report's Generated
  // line.
  std::string stamp = "2024-05-14 10:32:07";
  Steps steps;
  std::vector<std::string> nic_asked;
  std::vector<std::pair<std::string, int>> instance_asked;
  // A step with no kind adds nothing here, so the entries line up with the warn steps only.
  std::vector<std::string> kinds;  // of each warn step, in order

  // The lambdas capture this and read the fields when they are called. A test can change alias,
  // nic or instance before run_probe, and the Fixture must outlive the run.
  ProbePlatform platform() {
    ProbePlatform p;
    p.route_alias = [this](std::string_view) { return alias; };
    p.nic_info_for = [this](const std::string& a) {
      nic_asked.push_back(a);
      return nic;
    };
    p.identify_instance = [this](const std::string& host, int timeout_s) {
      instance_asked.emplace_back(host, timeout_s);
      return instance;
    };
    // This is the library's own runner, so each run starts the fake script as a real child
    // process, with its exit status, signals and time limit.
    p.run_iperf3 = run_iperf3;
    p.time_stamp = [this] { return stamp; };
    // Each step is flattened to "stage: detail", matching the k* constants below.
    p.step = [this](ProbeStage stage, const std::string& detail, std::optional<FailureKind> kind) {
      if (kind) kinds.emplace_back(failure_kind_text(*kind));
      steps.push_back(std::string(probe_stage_text(stage)) + ": " + detail);
    };
    return p;
  }
};

// An empty sibling list stays an info finding and keeps the UDP gate shut. Any sibling makes a
// shared hub, which opens it.
NicInfo usb_nic(std::vector<std::string> siblings) {
  return NicInfo{.name = "USB 2.5GbE",
                 .alias = "lan0",
                 .is_usb = true,
                 .parent_name = "Hub",
                 .hub_siblings = std::move(siblings)};
}

// The exact steps the probe reports, in "stage: detail" form as Fixture records them.
const std::string kAdapter = "adapter: resolving route";
const std::string kInstance = "instance: checking web port";
const std::string kForward = "measure: desktop sends (client here)";
const std::string kReverse = "measure: NAS sends (-R, client here)";
const std::string kBidir = "measure: both directions at once (--bidir)";
// Announced only when the UDP gate opens, and always after the TCP runs.
const std::string kUdp = "measure: UDP at fixed rate (-u) (TCP looked wrong, isolating the layer)";
const std::string kVerdict = "verdict: evaluating";
const std::string kRefused = "unable to connect to server: Connection refused";
// The same refusal in the words of iperf3 3.14 and later.
const std::string kRefused321 =
    "unable to connect to server - server may have stopped running or use a different port, "
    "firewall issue, etc.: Connection refused";
// What a refused run's warn detail reads when the fake prints its refusal line on standard error:
// the runner's prefix followed by that line.
const std::string kRefusedText = "iperf3 failed: iperf3: error - " + kRefused;

// A probe of 127.0.0.1:5299 for 2 s whose client answers `reports` (a method without one is
// refused) and whose adapter lookup answers `nic` (none: the lookup fails).
Result<ProbeResult> probe_fake(const FakeIperf3& iperf3, Fixture& fx,
                               const std::map<std::string, std::string>& reports,
                               const std::optional<NicInfo>& nic, bool bidir = true,
                               bool allow_udp = true) {
  // The reports must be written before run_probe, since the fake looks for them on each call.
  for (const auto& [method, text] : reports) iperf3.report(method, text);
  // With no NicInfo the lookup fails, and the report's nic field is expected to be null.
  if (nic) fx.nic = *nic;
  else fx.nic = std::unexpected(std::string("no adapter named lan0"));
  ProbeOptions o;
  o.target = "127.0.0.1";
  o.port = 5299;
  o.seconds = 2;
  o.bidir = bidir;
  o.allow_udp = allow_udp;
  // Port 5299 and 2 s both show up in the common argument prefix checked by the sequence test.
  return run_probe(iperf3.path(), o, fx.platform());
}

// Lists the method of each recorded run in report order; a failed run leaves no entry.
std::vector<std::string> methods_of(const ProbeResult& r) {
  std::vector<std::string> m;
  for (const auto& run : r.report["runs"]) m.push_back(run["method"]);
  return m;
}

}  // namespace

TEST(ProbeSequence, StepsRunsAndTheUdpGate) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> reports;  // method -> output; missing: the run fails
    std::optional<NicInfo> nic;                  // none: the adapter lookup fails
    bool bidir, allow_udp;
    Steps steps;
    std::vector<std::string> runs;  // empty: the probe fails
  };
  // Even: 900 Mbit/s each way with no retransmits, 800 at once, and a UDP report ready. Nothing
  // looks wrong, so the UDP report goes unused.
  const auto even = std::map<std::string, std::string>{{"forward", tcp_report(900, 0)},
                                                       {"reverse", tcp_report(900, 0)},
                                                       {"bidir", bidir_report(800)},
                                                       {"udp", udp_report(900, 0.1)}};
  // Reverse drops to 150 against 900 forward, an asymmetry that opens the UDP gate.
  auto slow_reverse = even;
  slow_reverse["reverse"] = tcp_report(150, 0);
  // 500 retransmits open the gate. Without a UDP report the UDP run is refused, so its warn
  // follows kUdp and no udp run is listed.
  auto lossy = even;
  lossy["reverse"] = tcp_report(900, 500);
  lossy.erase("udp");
  const std::string warn_fwd = "warn: forward failed: " + kRefusedText;
  const std::string warn_rev = "warn: reverse failed: " + kRefusedText;
  const std::string warn_bidir = "warn: bidir failed: " + kRefusedText;
  const std::string warn_udp = "warn: udp failed: " + kRefusedText;
  const NicInfo wired{.name = "PCIe Controller", .alias = "lan0"};
  // A failed UDP run after all-failed TCP runs on a wired adapter never happens: the gate stays
  // shut there, so no kUdp step appears. A shared hub opens the gate even when no TCP run
  // measured.
  const Case cases[] = {
      {"every run completes, nothing looks wrong: the gate stays shut",
       even,
       wired,
       true,
       true,
       {kAdapter, kInstance, kForward, kReverse, kBidir, kVerdict},
       {"forward", "reverse", "bidir"}},
      {"an asymmetry opens the gate",
       slow_reverse,
       wired,
       true,
       true,
       {kAdapter, kInstance, kForward, kReverse, kBidir, kUdp, kVerdict},
       {"forward", "reverse", "bidir", "udp"}},
      {"retransmits open the gate; a failed UDP run warns after its step",
       lossy,
       wired,
       true,
       true,
       {kAdapter, kInstance, kForward, kReverse, kBidir, kUdp, warn_udp, kVerdict},
       {"forward", "reverse", "bidir"}},
      {"a failed run warns right after its own step and the sequence goes on",
       {{"forward", tcp_report(900, 0)}, {"bidir", bidir_report(800)}},
       wired,
       true,
       true,
       {kAdapter, kInstance, kForward, kReverse, warn_rev, kBidir, kVerdict},
       {"forward", "bidir"}},
      {"info findings alone keep the gate shut (USB adapter without hub siblings)",
       even,
       usb_nic({}),
       true,
       true,
       {kAdapter, kInstance, kForward, kReverse, kBidir, kVerdict},
       {"forward", "reverse", "bidir"}},
      {"bidir false: no both-directions step or run",
       slow_reverse,
       wired,
       false,
       true,
       {kAdapter, kInstance, kForward, kReverse, kUdp, kVerdict},
       {"forward", "reverse", "udp"}},
      {"allowUdp false: no UDP run, even on a shared hub",
       slow_reverse,
       usb_nic({"Webcam"}),
       true,
       false,
       {kAdapter, kInstance, kForward, kReverse, kBidir, kVerdict},
       {"forward", "reverse", "bidir"}},
      {"every TCP run fails: the no-measurement failure, no verdict step",
       {{"udp", udp_report(900, 0)}},
       wired,
       true,
       true,
       {kAdapter, kInstance, kForward, warn_fwd, kReverse, warn_rev, kBidir, warn_bidir},
       {}},
      {"every TCP run fails on a shared hub: the UDP run alone makes the report",
       {{"udp", udp_report(400, 20)}},
       usb_nic({"Webcam", "Disk"}),
       true,
       true,
       {kAdapter, kInstance, kForward, warn_fwd, kReverse, warn_rev, kBidir, warn_bidir, kUdp,
        kVerdict},
       {"udp"}},
      {"every run fails on a shared hub",
       {},
       usb_nic({"Webcam"}),
       true,
       true,
       {kAdapter, kInstance, kForward, warn_fwd, kReverse, warn_rev, kBidir, warn_bidir, kUdp,
        warn_udp},
       {}},
  };
  // A fresh fake and Fixture per case keep calls and steps from carrying over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIperf3 iperf3;
    Fixture fx;
    const auto r = probe_fake(iperf3, fx, c.reports, c.nic, c.bidir, c.allow_udp);
    EXPECT_EQ(fx.steps, c.steps);
    // An empty runs list means the probe fails. Every case here ends in refusals, so the text asks
    // about the listener and names the target and port.
    if (c.runs.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                "no measurement completed against 127.0.0.1; is iperf3 listening on port 5299?");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(methods_of(*r), c.runs);
    // nic is null exactly when the adapter lookup failed.
    EXPECT_EQ(r->report["nic"].is_null(), !c.nic.has_value());
    // No trace of a failed run in a successful answer.
    EXPECT_EQ(r->text.find("failed"), std::string::npos);
    EXPECT_EQ(r->report.dump().find("Connection refused"), std::string::npos);
    // Every call got the same target, port and length; the UDP call its fixed rate.
    for (const auto& call : iperf3.calls()) {
      EXPECT_EQ(call.rfind("-c 127.0.0.1 -p 5299 -t 2 -J --connect-timeout 5000", 0), 0u) << call;
      if (call.find("-u") != std::string::npos) {
        // The UDP run goes from the NAS (-R) at the fixed 1500M rate.
        EXPECT_NE(call.find("-R -u -b 1500M"), std::string::npos);
      }
    }
  }
}

TEST(ProbeSequence, APassWithNoRunSaysWhatEveryRunFailedFor) {
  // iperf3 3.12's own reports (with -J) of a busy server and of a host without a route.
  const auto error_report = [](const std::string& error) {
    // A -J error report: an empty connected list, empty intervals and end, and the reason in
    // "error".
    return json{{"start", {{"connected", json::array()}, {"version", "iperf 3.12"}}},
                {"intervals", json::array()},
                {"end", json::object()},
                {"error", error}}
        .dump();
  };
  const std::string busy = "the server is busy running a test. try again later";
  const std::string unreachable = "unable to connect to server: Network is unreachable";
  const std::string asks =
      "no measurement completed against 127.0.0.1; is iperf3 listening on port 5299?";
  struct Case {
    const char* name;
    std::map<std::string, std::string> reports;  // method -> output; missing: refused on stderr
    std::optional<NicInfo> nic;                  // a shared hub opens the UDP gate
    std::string failure;
  };
  // Refusals never name the failure; they give the listener question. When every failed run shares
  // one other reason, UDP included if it ran, that reason becomes the failure. Mixed reasons, or
  // any refusal among them, fall back to the question.
  const Case cases[] = {
      {"every run refused: the listener question", {}, std::nullopt, asks},
      {"refused in the report and on the error output alike",
       {{"reverse", error_report(kRefused)}},
       std::nullopt,
       asks},
      {"every run refused in the words of 3.14 and later",
       {{"forward", error_report(kRefused321)},
        {"reverse", error_report(kRefused321)},
        {"bidir", error_report(kRefused321)}},
       std::nullopt,
       asks},
      {"every run met a busy server",
       {{"forward", error_report(busy)},
        {"reverse", error_report(busy)},
        {"bidir", error_report(busy)}},
       std::nullopt,
       busy},
      {"every run had no route",
       {{"forward", error_report(unreachable)},
        {"reverse", error_report(unreachable)},
        {"bidir", error_report(unreachable)}},
       std::nullopt,
       unreachable},
      {"the UDP run failed for the same reason as the TCP ones",
       {{"forward", error_report(busy)},
        {"reverse", error_report(busy)},
        {"bidir", error_report(busy)},
        {"udp", error_report(busy)}},
       usb_nic({"Webcam"}),
       busy},
      {"busy, then refused: no one reason, the listener question",
       {{"forward", error_report(busy)}},
       std::nullopt,
       asks},
      {"busy and unreachable: no one reason",
       {{"forward", error_report(busy)},
        {"reverse", error_report(unreachable)},
        {"bidir", error_report(busy)}},
       std::nullopt,
       asks},
      {"the UDP run's reason differs from the TCP ones'",
       {{"forward", error_report(busy)},
        {"reverse", error_report(busy)},
        {"bidir", error_report(busy)}},
       usb_nic({"Webcam"}),
       asks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIperf3 iperf3;
    Fixture fx;
    // bidir and allow_udp keep their defaults of true, so the shared-hub cases also run UDP.
    const auto r = probe_fake(iperf3, fx, c.reports, c.nic);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.failure);
  }
}

// Forward is 900 and reverse 300, a 3.0x asymmetry that opens the UDP gate. The UDP run loses
// 12.5%, which the title shows as 12%.
TEST(ProbeSequence, FinalJudgementIncludesTheUdpRunAndTheInterimOneIsDropped) {
  FakeIperf3 iperf3;
  iperf3.report("forward", tcp_report(900, 0));
  iperf3.report("reverse", tcp_report(300, 0, 5));
  iperf3.report("bidir", bidir_report(800));
  iperf3.report("udp", udp_report(300, 12.5));
  Fixture fx;
  ProbeOptions o;
  o.target = "127.0.0.1";
  o.hostname = "storage-room";
  o.model = "M-420";
  o.seconds = 2;
  const auto r = run_probe(iperf3.path(), o, fx.platform());
  ASSERT_TRUE(r.has_value()) << r.error();
  const json& report = r->report;
  // Both critical, in rule order; the interim asymmetry finding is not there twice.
  ASSERT_EQ(report["findings"].size(), 2u) << report["findings"];
  EXPECT_EQ(report["findings"][0]["title"], "Transfer is 3.0x slower in one direction");
  EXPECT_EQ(report["findings"][1]["title"], "12% of datagrams lost on arrival");
  EXPECT_EQ(report["generated_local"], "2024-05-14 10:32:07");
  EXPECT_EQ(report["tool_version"], "0.1.0");
  // The target object gathers the options' hostname and model, the detected instance name and the
  // address.
  EXPECT_EQ(report["target"], (json{{"hostname", "storage-room"},
                                    {"instance", "Backup station"},
                                    {"ip", "127.0.0.1"},
                                    {"model", "M-420"}}));
  EXPECT_EQ(report["via_alias"], "lan0");
  EXPECT_EQ(report["nic"]["name"], "PCIe Controller");
  // The adapter is looked up once, by the alias the route gave.
  EXPECT_EQ(fx.nic_asked, std::vector<std::string>{"lan0"});
  // The instance is identified on the target address with a 3 s timeout.
  EXPECT_EQ(fx.instance_asked, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 3}}));
  // Both forms come from the one report: the text lists the same findings in the same order.
  const auto asym_at = r->text.find("[CRITICAL] Transfer is 3.0x slower in one direction\n");
  const auto loss_at = r->text.find("[CRITICAL] 12% of datagrams lost on arrival\n");
  ASSERT_NE(asym_at, std::string::npos);
  EXPECT_LT(asym_at, loss_at);
  EXPECT_NE(loss_at, std::string::npos);
  EXPECT_NE(r->text.find("Generated : 2024-05-14 10:32:07\n"), std::string::npos);
  // The Target line puts the hostname and model in brackets after the address.
  EXPECT_NE(r->text.find("Target    : 127.0.0.1 (storage-room, M-420)\n"), std::string::npos);
  EXPECT_NE(r->text.find("Instance  : Backup station\nInterface : lan0\n"), std::string::npos);
}

// A single fake serves both cases. Only forward and reverse have reports and bidir is off, so UDP
// can open only through a finding.
TEST(ProbeSequence, WithoutRouteAdapterOrInstance) {
  FakeIperf3 iperf3;
  iperf3.report("forward", tcp_report(900, 0));
  iperf3.report("reverse", tcp_report(900, 0));
  struct Case {
    const char* name;
    std::optional<std::string> alias;
    Result<NicInfo> nic;
    Result<std::optional<InstanceInfo>> instance;
    bool nic_asked;
  };
  // First, with no alias the adapter is never asked. Second, both the adapter lookup and the
  // instance lookup fail. Either way the probe still reports.
  const Case cases[] = {
      {"no route alias: the adapter is not asked", std::nullopt, NicInfo{},
       std::optional<InstanceInfo>{}, false},
      {"the adapter lookup fails", "lan0", std::unexpected(std::string("no adapter named lan0")),
       std::unexpected(std::string("connect: Connection refused (os error 111)")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.alias = c.alias;
    fx.nic = c.nic;
    fx.instance = c.instance;
    ProbeOptions o;
    o.target = "nas.local";
    o.bidir = false;
    const auto r = run_probe(iperf3.path(), o, fx.platform());
    ASSERT_TRUE(r.has_value()) << r.error();
    // The adapter hook runs only when the route gave an alias.
    EXPECT_EQ(fx.nic_asked.size(), c.nic_asked ? 1u : 0u);
    EXPECT_EQ(r->report["via_alias"], c.alias ? json(*c.alias) : json(nullptr));
    EXPECT_EQ(r->report["nic"], nullptr);
    // A failed instance lookup reads like an empty one: a null instance and the "none detected"
    // text line.
    EXPECT_EQ(r->report["target"]["instance"], nullptr);
    // Options with no hostname or model yield empty strings, not nulls.
    EXPECT_EQ(r->report["target"]["hostname"], "");
    EXPECT_EQ(r->report["target"]["model"], "");
    EXPECT_EQ(r->report["target"]["ip"], "nas.local");
    EXPECT_EQ(r->text.find("\nAdapter\n"), std::string::npos);
    EXPECT_NE(r->text.find("Instance  : none detected on the web port\n"), std::string::npos);
    // The adapter step is still announced first even when there is no alias to resolve.
    EXPECT_EQ(fx.steps.front(), kAdapter);
  }
}

TEST(ProbeSequence, NoClientFailsBeforeAnyStep) {
  Fixture fx;
  ProbeOptions o;
  o.target = "127.0.0.1";
  // With no client path the probe fails before the adapter step and before the instance is asked.
  const auto r = run_probe(std::nullopt, o, fx.platform());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "iperf3 is not available; see the note in the title bar");
  EXPECT_TRUE(fx.steps.empty());
  EXPECT_TRUE(fx.instance_asked.empty());
}

TEST(ProbeSequence, AnIperf3ThatMisbehavesFailsOnlyItsRun) {
  // Garbage, a report cut short by a kill, a hang-up without output, and an unstartable
  // program: each run's failure text reaches its warn step, and the other runs go on.
  struct Case {
    const char* name;
    std::string forward_script;
    std::string warn;
  };
  // The parse case is compared by prefix only, since the parser's own message follows it. "kill -9
  // $$" kills the fake shell itself, because the script is sourced. Any standard-error text
  // follows the signal name.
  const Case cases[] = {
      {"garbage on the standard output", "echo 'this is not json'; exit 0",
       "warn: forward failed: cannot parse iperf3 output: "},
      {"killed half-way through its report", "printf '{\"start\":{'; kill -9 $$",
       "warn: forward failed: iperf3 ended by signal 9 (Killed)"},
      {"killed after a line on the error output",
       "echo 'iperf3: interrupt - the client has terminated' >&2; kill -9 $$",
       "warn: forward failed: iperf3 ended by signal 9 (Killed): iperf3: interrupt - the client "
       "has terminated"},
      {"its own error text in a report",
       "printf '{\"error\":\"unable to send control message: Broken pipe\"}'; exit 0",
       "warn: forward failed: unable to send control message: Broken pipe"},
  };
  // Each case gets a fresh fake, since only the forward script differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIperf3 iperf3;
    iperf3.script("forward", c.forward_script);
    iperf3.report("reverse", tcp_report(900, 0));
    Fixture fx;
    ProbeOptions o;
    o.target = "127.0.0.1";
    o.bidir = false;
    const auto r = run_probe(iperf3.path(), o, fx.platform());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(methods_of(*r), std::vector<std::string>{"reverse"});
    ASSERT_GE(fx.steps.size(), 4u);
    // Index 3 is the step right after kForward, since steps 0 to 2 are adapter, instance and
    // forward. Index 4 shows the sequence went on to reverse.
    EXPECT_EQ(fx.steps[3].substr(0, c.warn.size()), c.warn) << fx.steps[3];
    EXPECT_EQ(fx.steps[4], kReverse);
  }
  Fixture fx;
  ProbeOptions o;
  o.target = "127.0.0.1";
  // An explicit path that cannot start is not the no-client case. The steps run, each run's start
  // fails, and the probe fails because nothing measured.
  const auto r = run_probe("/nonexistent/iperf3", o, fx.platform());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fx.steps[3],
            "warn: forward failed: cannot start iperf3: No such file or directory (os error 2)");
}

TEST(ProbeSequence, ARunThatDoesNotEndFailsAtItsBoundAndTheProbeGoesOn) {
  // A server stopped mid-way: iperf3 waits for it without end.
  FakeIperf3 iperf3;
  // exec replaces the shell with sleep, so the child never exits and no report or exit status
  // comes.
  iperf3.script("forward", "exec sleep 1000");
  iperf3.report("reverse", tcp_report(900, 0));
  Fixture fx;
  ProbeOptions o;
  o.target = "127.0.0.1";
  o.seconds = 2;
  o.bidir = false;
  o.allow_udp = false;
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_probe(iperf3.path(), o, fx.platform());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(methods_of(*r), std::vector<std::string>{"reverse"});
  // For a 2 s run the warn names a 12 s limit, and the reverse run still follows.
  EXPECT_EQ(fx.steps,
            (Steps{kAdapter, kInstance, kForward,
                   "warn: forward failed: iperf3 did not finish within 12 s", kReverse, kVerdict}));
  // The elapsed time brackets that limit: at least 11 s, showing the child was waited on, and
  // under 25 s, showing it was stopped.
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST(ProbeSequence, ARunRefusedRightAfterAnEarlierOneIsTriedOnceMore) {
  // A stand-in server that, like iperf3 3.12 re-opening its socket after each test, turns
  // away the first connection after each test, in the words of the client's version: refused
  // once the socket has closed, or taken into the closing socket and reset. Each call logs its
  // start in nanoseconds.
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"refused, 3.12", kRefused},
      {"refused, 3.21", kRefused321},
      {"reset, 3.12", "unable to receive control message: Connection reset by peer"},
      {"reset at connect, 3.12", "unable to connect to server: Connection reset by peer"},
      {"reset at connect, 3.16 and 3.18",
       "unable to connect to server - server may have stopped running or use a different port, "
       "firewall issue, etc.: Connection reset by peer"},
      {"not connected, 3.21",
       "unable to receive control message - server may have stopped running or use a different "
       "port, firewall issue, etc.: Transport endpoint is not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("forward.json", tcp_report(900, 0), false);
    dir.write("reverse.json", tcp_report(800, 0), false);
    dir.write("bidir.json", bidir_report(700), false);
    // One failed report serves every refusal. Only its error text changes from case to case.
    dir.write("refused.json",
              json{{"start", {{"connected", json::array()}, {"version", "iperf 3.21"}}},
                   {"intervals", json::array()},
                   {"end", json::object()},
                   {"error", c.error}}
                  .dump(),
              false);
    // The "tested" marker makes a call that follows a completed call fail once and clear the
    // marker. The next call succeeds and sets it again. So forward passes, while reverse and bidir
    // each fail once and pass on retry, which makes five calls. Each line logs nanoseconds since
    // the epoch and the method.
    const auto path = dir.script("iperf3", R"sh(dir=$(dirname "$0")
m=forward
for a in "$@"; do case "$a" in -R) m=reverse;; --bidir) m=bidir;; -u) m=udp;; esac; done
printf '%s %s\n' "$(date +%s%N)" "$m" >> "$dir/calls"
if [ -f "$dir/tested" ]; then
  rm "$dir/tested"
  cat "$dir/refused.json"
  exit 1
fi
touch "$dir/tested"
cat "$dir/$m.json")sh");
    Fixture fx;
    ProbeOptions o;
    o.target = "127.0.0.1";
    o.allow_udp = false;
    const auto r = run_probe(path, o, fx.platform());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(methods_of(*r), (std::vector<std::string>{"forward", "reverse", "bidir"}));
    // Retries that succeed leave no warn step.
    EXPECT_EQ(fx.steps, (Steps{kAdapter, kInstance, kForward, kReverse, kBidir, kVerdict}));
    std::ifstream in(dir.path() / "calls");
    std::vector<std::pair<long long, std::string>> calls;
    // Reads "stamp method" pairs until extraction fails at the end of the log.
    for (std::pair<long long, std::string> call; in >> call.first >> call.second;)
      calls.push_back(call);
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::string> want = {"forward", "reverse", "reverse", "bidir", "bidir"};
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].second, want[i]) << i;
    // The second try of each waits out the pause.
    EXPECT_GE(calls[2].first - calls[1].first, PROBE_REFUSED_RETRY_PAUSE_MS * 1'000'000LL);
    EXPECT_GE(calls[4].first - calls[3].first, PROBE_REFUSED_RETRY_PAUSE_MS * 1'000'000LL);
  }

  // bidir keeps its default of true here, and allow_udp is false throughout. o is reused, so its
  // bidir=false below also holds for the last block.
  ProbeOptions o;
  o.target = "127.0.0.1";
  o.allow_udp = false;
  // A server that refuses every connection: the first run has no earlier one to blame and is
  // not tried again; each later run is tried once more, and its warn step is as before.
  FakeIperf3 refusing;
  Fixture fx2;
  const auto none = run_probe(refusing.path(), o, fx2.platform());
  ASSERT_FALSE(none.has_value());
  const auto lines = refusing.calls();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with(" -R"); }),
            2);
  // Retries add calls but not steps: there is one warn per run, each of kind refused.
  EXPECT_EQ(fx2.steps,
            (Steps{kAdapter, kInstance, kForward, "warn: forward failed: " + kRefusedText, kReverse,
                   "warn: reverse failed: " + kRefusedText, kBidir,
                   "warn: bidir failed: " + kRefusedText}));
  EXPECT_EQ(fx2.kinds, (std::vector<std::string>{"refused", "refused", "refused"}));

  // Other failures are not tried again.
  FakeIperf3 broken;
  broken.report("forward", tcp_report(900, 0));
  broken.script("reverse",
                "echo 'iperf3: error - unable to send control message: Broken pipe' >&2; exit 1");
  Fixture fx3;
  o.bidir = false;
  ASSERT_TRUE(run_probe(broken.path(), o, fx3.platform()).has_value());
  EXPECT_EQ(broken.calls().size(), 2u);
  EXPECT_EQ(fx3.kinds, std::vector<std::string>{"other"});

  // Nor is a reset once data moved.
  FakeIperf3 moved;
  moved.report("forward", tcp_report(900, 0));
  // Unlike the empty-intervals reset above, this report has an interval, so data moved and the
  // reset is not retried.
  moved.script("reverse", R"(printf '{"intervals":[{}],"end":{},"error":"%s"}' \
  'unable to read from stream socket: Connection reset by peer'; exit 1)");
  Fixture fx4;
  ASSERT_TRUE(run_probe(moved.path(), o, fx4.platform()).has_value());
  EXPECT_EQ(moved.calls().size(), 2u);
  EXPECT_EQ(fx4.kinds, std::vector<std::string>{"other"});
}

TEST(ProbeSequence, ABothAtOnceThatBreaksBesideTheOtherMethodsNamesAnOldNas) {
  // A recorded report is used as the both-at-once failure. It is written as old.json so the bidir
  // script can cat it from $dir.
  const std::string old_nas = read_file(
      fs::path(PATHLUME_SOURCE_DIR) / "tests/fixtures/iperf3-3.21/old-nas-3.6-bidir-by-3.12.json");
  const std::string note = "; the NAS's iperf3 may be older than 3.7, which has no both-at-once";
  struct Case {
    const char* name;
    std::string bidir_script;  // what the both-at-once run does
    bool forward = true;       // whether the forward run measures
    std::string warn;          // the bidir warn step
    std::string kind;
  };
  // The old-NAS note is added for a reset, a crash or a not-connected failure, and only when
  // forward measured. A busy server, an unreadable report or a forward run that did not measure
  // leaves the warn plain. The not-connected failure is retried, and each try fails the same way.
  const Case cases[] = {
      {"3.12 against 3.6, recorded", "cat \"$dir/old.json\"; exit 1", true,
       "warn: bidir failed: unable to read from stream socket: Connection reset by peer" + note,
       "other"},
      {"3.16 crashes against 3.6", "kill -SEGV $$", true,
       "warn: bidir failed: iperf3 ended by signal 11 (Segmentation fault)" + note, "crashed"},
      {"not connected before the streams, every try",
       R"(printf '{"end":{},"error":"unable to initialize stream: Transport endpoint is not connected"}'; exit 1)",
       true,
       "warn: bidir failed: unable to initialize stream: Transport endpoint is not connected" +
           note,
       "reset"},
      {"the forward run did not measure", "cat \"$dir/old.json\"; exit 1", false,
       "warn: bidir failed: unable to read from stream socket: Connection reset by peer", "other"},
      {"a busy server is no old NAS",
       R"(printf '{"error":"the server is busy running a test. try again later"}'; exit 1)", true,
       "warn: bidir failed: the server is busy running a test. try again later", "busy"},
      {"an unreadable report is no old NAS", "echo '{'; exit 1", true,
       "warn: bidir failed: cannot parse iperf3 output: syntax error while parsing object key - "
       "unexpected end of input; expected string literal at line 2, column 0",
       "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIperf3 iperf3;
    iperf3.report("old", old_nas);
    if (c.forward) iperf3.report("forward", tcp_report(900, 0));
    iperf3.report("reverse", tcp_report(800, 0));
    iperf3.script("bidir", c.bidir_script);
    Fixture fx;
    ProbeOptions o;
    o.target = "127.0.0.1";
    o.allow_udp = false;
    const auto r = run_probe(iperf3.path(), o, fx.platform());
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_FALSE(fx.steps.empty());
    // allow_udp is off, so the last step is the verdict and the bidir warn is the one before it.
    EXPECT_EQ(fx.steps[fx.steps.size() - 2], c.warn);
    ASSERT_FALSE(fx.kinds.empty());
    EXPECT_EQ(fx.kinds.back(), c.kind);
  }
}

// ---- Through the router, with the fake iperf3 in the shared tools record ----

namespace {

// Runs the real command router headless with the client path in the shared Tools record. It keeps
// each probe-step event both flattened and raw. The mutex guards both lists, and the tests take it
// before reading them.
struct RoutedShell {
  std::mutex mutex;
  Steps steps;
  std::vector<std::string> payloads;  // as sent
  shell::HeadlessShell shell;

  explicit RoutedShell(std::optional<fs::path> client)
      : shell(
            [this](std::string_view name, const std::string& payload) {
              // Only step events are kept; any other event name is ignored.
              if (name != "probe-step") return;
              const auto j = json::parse(payload);
              // Written field by field: stage first.
              EXPECT_EQ(payload.rfind("{\"stage\":", 0), 0u) << payload;
              std::lock_guard lock(mutex);
              steps.push_back(j["stage"].get<std::string>() + ": " +
                              j["detail"].get<std::string>());
              payloads.push_back(payload);
            },
            route_command, nullptr, nullptr) {
    // store_held puts the client path, or nullopt for no client, into Tools, which manage
    // registers with the app as the shared record.
    auto tools = std::make_shared<Tools>();
    store_held(tools->iperf3_path, std::move(client));
    shell.app().manage(tools);
  }
  // A call that ends without an answer fails the expectation and then returns a failed Answer, so
  // later checks still run.
  shell::Answer call(const std::string& name, json args) {
    auto out = shell.call(name, std::move(args));
    EXPECT_TRUE(out.answer) << name << " ended without answering";
    return out.answer.value_or(shell::Answer{false, "(no answer)"});
  }
};

}  // namespace

TEST(ProbeCommand, ArgumentsReachIperf3ClampedOrAsGiven) {
  struct Case {
    const char* name;
    json args;
    std::string common;  // the first arguments of every call
  };
  // seconds is clamped to the range 2 to 60, so 0 and 1 become 2, and 61 and the largest u32
  // become 60. port goes through as given, 0 included. A bind address adds -B after the connect
  // timeout.
  const Case cases[] = {
      {"defaults", {}, "-c 127.0.0.1 -p 5201 -t 5 -J --connect-timeout 5000"},
      {"nulls are defaults",
       {{"port", nullptr}, {"seconds", nullptr}, {"bind", nullptr}},
       "-c 127.0.0.1 -p 5201 -t 5 -J --connect-timeout 5000"},
      {"seconds 0 is 2", {{"seconds", 0}}, "-c 127.0.0.1 -p 5201 -t 2 -J --connect-timeout 5000"},
      {"seconds 1 is 2", {{"seconds", 1}}, "-c 127.0.0.1 -p 5201 -t 2 -J --connect-timeout 5000"},
      {"seconds 60 stays",
       {{"seconds", 60}},
       "-c 127.0.0.1 -p 5201 -t 60 -J --connect-timeout 5000"},
      {"seconds 61 is 60",
       {{"seconds", 61}},
       "-c 127.0.0.1 -p 5201 -t 60 -J --connect-timeout 5000"},
      {"the largest seconds is 60",
       {{"seconds", 4294967295u}},
       "-c 127.0.0.1 -p 5201 -t 60 -J --connect-timeout 5000"},
      {"port 0 is passed on", {{"port", 0}}, "-c 127.0.0.1 -p 0 -t 5 -J --connect-timeout 5000"},
      {"the largest port",
       {{"port", 65535}},
       "-c 127.0.0.1 -p 65535 -t 5 -J --connect-timeout 5000"},
      {"a bind address",
       {{"bind", "127.0.0.2"}},
       "-c 127.0.0.1 -p 5201 -t 5 -J --connect-timeout 5000 -B 127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIperf3 fresh;
    fresh.report("forward", tcp_report(900, 0));
    fresh.report("reverse", tcp_report(900, 0));
    RoutedShell rs(fresh.path());
    // Turning off bidir and UDP leaves exactly a forward call and a reverse call.
    json args = c.args;
    args["target"] = "127.0.0.1";
    args["bidir"] = false;
    args["allowUdp"] = false;
    const auto a = rs.call("probe", args);
    ASSERT_TRUE(a.ok) << a.body;
    const auto calls = fresh.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], c.common);
    EXPECT_EQ(calls[1], c.common + " -R");
    const json answer = json::parse(a.body);
    // Everything after "-t " is taken, and stoul stops at the following space, so "-t 60 -J ..."
    // gives 60. The recorded run's seconds must match the clamped value.
    const std::string t = c.common.substr(c.common.find("-t ") + 3);
    EXPECT_EQ(answer["report"]["runs"][0]["seconds"], std::stoul(t));
  }
}

TEST(ProbeCommand, AnswerFormAndBadArguments) {
  FakeIperf3 iperf3;
  iperf3.report("forward", tcp_report(900, 0));
  iperf3.report("reverse", tcp_report(900, 0));
  RoutedShell rs(iperf3.path());
  // A host name: no route is looked up for it, so neither alias nor adapter facts.
  const auto ok = rs.call("probe", {{"target", "localhost"}, {"bidir", false}, {"hostname", ""}});
  ASSERT_TRUE(ok.ok) << ok.body;
  // The answer's JSON starts with report and then findings, so key order is checked as well.
  EXPECT_EQ(ok.body.rfind("{\"report\":{\"findings\":", 0), 0u) << ok.body.substr(0, 80);
  const json answer = json::parse(ok.body);
  EXPECT_EQ(answer["report"]["via_alias"], nullptr);
  EXPECT_EQ(answer["report"]["nic"], nullptr);
  EXPECT_EQ(answer["report"]["target"]["ip"], "localhost");
  EXPECT_EQ(answer["report"]["target"]["hostname"], "");
  EXPECT_EQ(answer["text"].get<std::string>().find("Interface :"), std::string::npos);
  {
    std::lock_guard lock(rs.mutex);
    EXPECT_EQ(rs.steps, (Steps{kAdapter, kInstance, kForward, kReverse, kVerdict}));
    // Cleared so that the argument-error calls below can be shown to send no step.
    rs.steps.clear();
  }
  // A failed run's warn step names its kind after the detail; the other steps have none.
  {
    FakeIperf3 no_bidir;
    no_bidir.report("forward", tcp_report(900, 0));
    no_bidir.report("reverse", tcp_report(900, 0));
    RoutedShell routed(no_bidir.path());
    // bidir stays on and has no report, so its run is refused.
    ASSERT_TRUE(routed.call("probe", {{"target", "localhost"}, {"allowUdp", false}}).ok);
    std::lock_guard lock(routed.mutex);
    // Seven payloads: adapter, instance, forward, reverse, bidir, the bidir warn and the verdict.
    ASSERT_EQ(routed.payloads.size(), 7u);
    EXPECT_EQ(routed.payloads[4],
              R"j({"stage":"measure","detail":"both directions at once (--bidir)"})j");
    // The kind follows the detail as a third key. kRefusedText holds no quote or backslash, so it
    // can be spliced in unescaped.
    EXPECT_EQ(routed.payloads[5], R"j({"stage":"warn","detail":"bidir failed: )j" + kRefusedText +
                                      R"j(","kind":"refused"})j");
  }

  struct Case {
    const char* name;
    json args;
    std::string text;
  };
  // An argument error names the key and the expected type. In the last case allowUdp is also given
  // a number, yet the expected text names model.
  const Case cases[] = {
      {"no target",
       {},
       "invalid args `target` for command `probe`: command probe missing required key target"},
      {"null target",
       {{"target", nullptr}},
       "invalid args `target` for command `probe`: invalid type: null, expected a string"},
      {"port past its bound",
       {{"target", "127.0.0.1"}, {"port", 65536}},
       "invalid args `port` for command `probe`: invalid value: integer `65536`, expected u16"},
      {"negative seconds",
       {{"target", "127.0.0.1"}, {"seconds", -1}},
       "invalid args `seconds` for command `probe`: invalid value: integer `-1`, expected u32"},
      {"seconds past its bound",
       {{"target", "127.0.0.1"}, {"seconds", 4294967296u}},
       "invalid args `seconds` for command `probe`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"bidir as text",
       {{"target", "127.0.0.1"}, {"bidir", "yes"}},
       "invalid args `bidir` for command `probe`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"first wrong key in reading order",
       {{"target", "127.0.0.1"}, {"allowUdp", 1}, {"model", 2}},
       "invalid args `model` for command `probe`: invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = rs.call("probe", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text);
  }
  std::lock_guard lock(rs.mutex);
  EXPECT_TRUE(rs.steps.empty()) << "a refused call sends no step";
  // Only the first successful probe reached the client; the rejected calls started nothing.
  EXPECT_EQ(iperf3.calls().size(), 2u);
}

TEST(ProbeCommand, NoClientPathFailsWithoutAStep) {
  for (bool with_tools : {true, false}) {
    SCOPED_TRACE(with_tools);
    RoutedShell rs(std::nullopt);
    // A Tools record replaced by nullptr gives the same answer as a record with no path.
    if (!with_tools) rs.shell.app().manage<Tools>(nullptr);
    const auto a = rs.call("probe", {{"target", "127.0.0.1"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "iperf3 is not available; see the note in the title bar");
    std::lock_guard lock(rs.mutex);
    EXPECT_TRUE(rs.steps.empty());
  }
}

TEST(ProbeOneCommand, OrderOfChecksMethodsAndClamping) {
  FakeIperf3 iperf3;
  iperf3.report("forward", tcp_report(941.5, 3));
  iperf3.report("reverse", tcp_report(500, 0));
  iperf3.report("bidir", bidir_report(400));
  iperf3.report("udp", udp_report(1498.2, 0.04));
  RoutedShell rs(iperf3.path());
  // A shell without a client, used to show that the client check comes first.
  RoutedShell none(std::nullopt);

  struct Case {
    const char* name;
    RoutedShell* shell;
    json args;
    std::string failure;  // empty: success
    std::string call;     // the arguments iperf3 got
  };
  // The client check comes before method validation. Methods match exactly, with no case folding
  // or trimming. A missing method fails at argument reading. Clamping is the same as for probe.
  const Case cases[] = {
      {"no client comes before an unknown method",
       &none,
       {{"target", "127.0.0.1"}, {"method", "sideways"}},
       "iperf3 is not available",
       ""},
      {"no client, a known method",
       &none,
       {{"target", "127.0.0.1"}, {"method", "forward"}},
       "iperf3 is not available",
       ""},
      {"a method in other letter case",
       &rs,
       {{"target", "127.0.0.1"}, {"method", "Forward"}},
       "unknown method: Forward",
       ""},
      {"a method with a blank",
       &rs,
       {{"target", "127.0.0.1"}, {"method", "udp "}},
       "unknown method: udp ",
       ""},
      {"a missing method is an argument error",
       &rs,
       {{"target", "127.0.0.1"}},
       "invalid args `method` for command `probe_one`: command probe_one missing required key "
       "method",
       ""},
      {"forward with the defaults",
       &rs,
       {{"target", "127.0.0.1"}, {"method", "forward"}},
       "",
       "-c 127.0.0.1 -p 5201 -t 5 -J --connect-timeout 5000"},
      {"reverse, seconds 0 and port 0",
       &rs,
       {{"target", "127.0.0.1"}, {"method", "reverse"}, {"seconds", 0}, {"port", 0}},
       "",
       "-c 127.0.0.1 -p 0 -t 2 -J --connect-timeout 5000 -R"},
      {"bidir, seconds 61 and a bind",
       &rs,
       {{"target", "127.0.0.1"}, {"method", "bidir"}, {"seconds", 61}, {"bind", "127.0.0.3"}},
       "",
       "-c 127.0.0.1 -p 5201 -t 60 -J --connect-timeout 5000 -B 127.0.0.3 --bidir"},
      {"udp at the fixed rate, seconds 1",
       &rs,
       {{"target", "127.0.0.1"}, {"method", "udp"}, {"seconds", 1}, {"port", nullptr}},
       "",
       "-c 127.0.0.1 -p 5201 -t 2 -J --connect-timeout 5000 -R -u -b 1500M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's log is shared across cases, so each case compares against the count before its
    // call.
    const size_t before = iperf3.calls().size();
    const auto a = c.shell->call("probe_one", c.args);
    if (!c.failure.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body, c.failure);
      // A call that fails its checks never starts the client.
      EXPECT_EQ(iperf3.calls().size(), before);
      continue;
    }
    ASSERT_TRUE(a.ok) << a.body;
    ASSERT_EQ(iperf3.calls().size(), before + 1);
    EXPECT_EQ(iperf3.calls().back(), c.call);
    const json run = json::parse(a.body);
    // The record starts with method and then method_label.
    EXPECT_EQ(
        a.body.rfind(
            "{\"method\":\"" + c.args["method"].get<std::string>() + "\",\"method_label\":", 0),
        0u)
        << a.body;
    EXPECT_EQ(run["seconds"], std::stoul(c.call.substr(c.call.find("-t ") + 3)));
  }
  // The run's record as iperf3's report gave it.
  const auto fwd = rs.call("probe_one", {{"target", "127.0.0.1"}, {"method", "forward"}});
  EXPECT_EQ(
      fwd.body,
      R"j({"method":"forward","method_label":"desktop sends (client here)","target":"127.0.0.1",)j"
      R"("via_local_ip":"127.0.0.1","seconds":5,"streams":[{"desktop_receives":false,"mbits":941.5,)"
      R"("retransmits":3,"lost_percent":null}],"cpu_local_percent":10.0,"cpu_remote_percent":5.0,)"
      R"("mss":null,"remote_version":"iperf 3.12"})");
  // A failed run's text is the command's, unchanged.
  FakeIperf3 refusing;
  RoutedShell rs2(refusing.path());
  const auto refused = rs2.call("probe_one", {{"target", "127.0.0.1"}, {"method", "reverse"}});
  EXPECT_FALSE(refused.ok);
  // probe_one hands back the runner's failure text without the probe's framing.
  EXPECT_EQ(refused.body, kRefusedText);
}

TEST(ProbeCommands, BothNamesAreRoutedToTheirHandlers) {
  // A bytes payload is refused by the first argument reader, so nothing runs.
  shell::HeadlessShell sh(nullptr, route_command, nullptr, nullptr);
  for (const char* name : {"probe", "probe_one"}) {
    SCOPED_TRACE(name);
    // The third argument marks the payload as bytes. Each name's error names its own command, so
    // each reached its own argument reader.
    const auto out = sh.call(name, json::object(), true);
    ASSERT_TRUE(out.answer);
    EXPECT_FALSE(out.answer->ok);
    EXPECT_EQ(
        out.answer->body,
        fmt::format("invalid args `target` for command `{0}`: command {0} expected a value for "
                    "key target but the IPC call used a bytes payload",
                    name));
  }
}
