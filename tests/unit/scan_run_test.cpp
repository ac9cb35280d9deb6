/*
 * Tests the network scan: the settle dwell, the address list for each link, the sweep in batches,
 * how replies and sweep hits merge into units, their order, instance recognition, and the whole
 * run_scan. World stands in for ScanPlatform. Each callback answers from fields a test fills in
 * and records what the scan asked into steps, swept, checked and identified, which the test then
 * compares. Sweep jobs and recognitions run on their own threads, so swept sits behind swept_mutex
 * and identified and fake_now behind identified_mutex. turn lives in the World, so one World
 * carries where recognition stopped from one scan to the next.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discover/scan.h"
#include "shell/app.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using util::Ipv4;

// Callers pass only well-formed dotted quads, because the parse result is dereferenced without a
// check.
Ipv4 ip(const std::string& text) { return *util::parse_ipv4(text); }

// A world of links, replies, open ports and web pages, recorded as the scan uses it.
struct World {
  // Starts as an empty list, so a World with no setup scans no links. A test may store an
  // unexpected error here to make enumeration fail.
  Result<std::vector<Iface>> links = std::vector<Iface>{};
  // A link with no entry here answers with an empty reply list, not a skip or a note.
  std::map<std::string, LinkOutcome> outcomes;  // by link address
  std::set<std::string> swept_open;             // addresses whose port answers the sweep
  std::set<std::string> checked_open;           // addresses whose port answers the port check
  std::set<std::string> throwing;               // sweep jobs that end by an exception
  std::map<std::string, std::string> instances;
  // When set, check_ports puts only the first that many hosts in its map, and the later hosts are
  // left out of it entirely.
  std::optional<size_t> check_budget;  // hosts the port check gets through
  std::vector<Ipv4> local_addresses;   // this computer's, on any adapter

  // Progress texts, in the order the scan sent them.
  std::vector<std::string> steps;
  // Each host list the scan handed to check_ports, one entry per call.
  std::vector<std::vector<std::string>> checked;
  // Every host given to instance_name, including recognitions that then throw.
  std::vector<std::string> identified;
  std::mutex swept_mutex;
  // Pushed to from the sweep threads, hence swept_mutex.
  std::vector<std::string> swept;
  // alive counts the sweep jobs now inside port_check_job. most_alive keeps the highest count
  // seen, and tests compare it with the 64-job batch size.
  std::atomic<int> alive{0}, most_alive{0};

  ScanPlatform platform() {
    ScanPlatform p;
    p.interfaces = [this] { return links; };
    // The dwell argument is ignored. Only the link's address picks the outcome.
    p.query = [this](const Iface& link, uint64_t) -> LinkOutcome {
      auto it = outcomes.find(link.ipv4);
      return it == outcomes.end() ? LinkOutcome{std::vector<DiscoveryReply>{}} : it->second;
    };
    // Fails the test if the scan asks with any port or timeout other than 5201 and 250 ms. It
    // reports an address as open only when swept_open holds it.
    p.port_check_job = [this](Ipv4 a, uint16_t port, std::chrono::milliseconds t) {
      EXPECT_EQ(t, 250ms);
      EXPECT_EQ(port, 5201);
      const int now = ++alive;
      // Raises most_alive to now unless another thread already stored more. On failure
      // compare_exchange_weak reloads seen, so the loop ends once most_alive is at least now.
      for (int seen = most_alive; now > seen && !most_alive.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lock(swept_mutex);
        swept.push_back(a.text());
      }
      // Runs while the job still counts in alive, so a test that holds the job here keeps it
      // counted as running.
      if (during_job) during_job(a);
      // Keeps each job alive briefly, so the jobs of one batch overlap and most_alive reaches the
      // batch size.
      std::this_thread::sleep_for(1ms);
      --alive;
      // The throw comes after the address is recorded, so a failing job still counts in swept.
      if (throwing.contains(a.text())) throw std::runtime_error("job failed");
      return std::make_pair(a, swept_open.contains(a.text()));
    };
    // started counts every attempt, refused ones too, so index n is always the n-th address in
    // sweep order.
    p.start_thread = [this](std::move_only_function<void()> job) {
      // Jobs are started in address order, so the n-th start is the n-th address.
      const auto index = started++;
      // A refused start throws the same resource_unavailable_try_again system_error that
      // std::thread throws when no thread can be had.
      if (no_thread_index.contains(index) || no_threads)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(job));
    };
    // The port check must use 400 ms. The loop stops at check_budget when one is set, leaving the
    // rest of the hosts unreported.
    p.check_ports = [this](const std::vector<std::string>& hosts, uint16_t,
                           std::chrono::milliseconds t) {
      EXPECT_EQ(t, 400ms);
      checked.push_back(hosts);
      PortMap m;
      for (size_t i = 0; i < hosts.size() && (!check_budget || i < *check_budget); ++i)
        m[hosts[i]] = checked_open.contains(hosts[i]);
      return m;
    };
    // The host is recorded and the clock advanced before the hook and before any throw, so even a
    // failed recognition uses up time and is counted.
    p.instance_name = [this](const std::string& host) -> std::optional<std::string> {
      {
        std::lock_guard lock(identified_mutex);
        identified.push_back(host);
        fake_now += recognition_takes;
      }
      if (during_recognition) during_recognition(host);
      if (instance_throwing.contains(host)) throw std::runtime_error("recognition failed");
      auto it = instances.find(host);
      if (it == instances.end()) return std::nullopt;
      return it->second;
    };
    // With recognition_takes at zero, p.now is left as ScanPlatform has it.
    if (recognition_takes > 0ms)
      p.now = [this] {
        std::lock_guard lock(identified_mutex);
        return fake_now;
      };
    // Points into the World, so the World must outlive every scan that uses this platform. That is
    // how the next scan's start survives across platform() calls.
    p.instance_turn = &turn;
    p.step = [this](const std::string& text) { steps.push_back(text); };
    p.local_addresses = [this] { return local_addresses; };
    return p;
  }

  // Index 0 is the first address swept, as the comment in start_thread explains.
  std::set<size_t> no_thread_index;  // sweep threads that cannot be started, by start order
  size_t started = 0;
  std::function<void(Ipv4)> during_job;  // runs inside each sweep job, on its thread
  bool no_threads = false;               // no thread can be started at all

  std::set<std::string> instance_throwing;  // recognitions that end by an exception
  std::function<void(const std::string&)> during_recognition;  // on the recognising thread
  // Each recognition moves the scan's clock on by this much; zero: the real clock.
  std::chrono::milliseconds recognition_takes{0};
  std::chrono::steady_clock::time_point fake_now{};
  std::mutex identified_mutex;
  InstanceTurn turn;
};

// The fields are the unit's address, hostname, model and the address of the link the reply came in
// on.
DiscoveryReply rep(std::string ip, std::string host, std::string model, std::string local) {
  return {std::move(ip), std::move(host), std::move(model), std::move(local)};
}

// An absent value gives 2200. Any given value is clamped to 500..8000: 100 gives 500, 9000 gives
// 8000, and UINT64_MAX also gives 8000.
TEST(SettleDwell, Clamp) {
  struct Case {
    std::optional<uint64_t> given;
    uint64_t dwell;
  };
  const Case cases[] = {{std::nullopt, 2200}, {0, 500},     {100, 500},   {500, 500},
                        {501, 501},           {8000, 8000}, {9000, 8000}, {UINT64_MAX, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? std::to_string(*c.given) : "absent");
    EXPECT_EQ(settle_dwell(c.given), c.dwell);
  }
}

TEST(SweepAddresses, PerPrefix) {
  struct Case {
    const char* address;
    uint8_t prefix;
    size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"192.168.1.10", 24, 253, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.10", 25, 125, "192.168.1.1", "192.168.1.126"},
      {"192.168.1.200", 25, 125, "192.168.1.129", "192.168.1.254"},
      {"192.168.1.10", 26, 61, "192.168.1.1", "192.168.1.62"},
      {"10.231.5.1", 22, 1021, "10.231.4.1", "10.231.7.254"},
      {"10.0.0.1", 30, 1, "10.0.0.2", "10.0.0.2"},
      {"10.0.0.2", 30, 1, "10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << "/" << int(c.prefix));
    const auto list = sweep_addresses({"eth", c.address, c.prefix});
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list.front().text(), c.first);
    EXPECT_EQ(list.back().text(), c.last);
    EXPECT_TRUE(std::ranges::is_sorted(list, {}, &Ipv4::value));
    EXPECT_EQ(std::ranges::count(list, ip(c.address)), 0);
  }
  // Subnets wider than /22 give no list, and so do /31 and /32.
  for (uint8_t prefix : {8, 16, 21, 31, 32}) {
    SCOPED_TRACE(int(prefix));
    EXPECT_TRUE(sweep_addresses({"eth", "10.0.0.1", prefix}).empty());
  }
  // An address with a leading zero does not parse, so its link is not swept.
  EXPECT_TRUE(sweep_addresses({"eth", "10.0.0.01", 24}).empty());

  // This computer's other addresses are skipped too, wherever they fall in the subnet.
  const auto skipping = sweep_addresses({"eth", "192.168.1.10", 24},
                                        {ip("192.168.1.1"), ip("192.168.1.10"), ip("192.168.1.254"),
                                         ip("192.168.1.99"), ip("10.0.0.1")});
  ASSERT_EQ(skipping.size(), 250u);
  EXPECT_EQ(skipping.front().text(), "192.168.1.2");
  EXPECT_EQ(skipping.back().text(), "192.168.1.253");
  EXPECT_EQ(std::ranges::count(skipping, ip("192.168.1.99")), 0);
}

// A step follows each full batch of 64 and never the short last one. 253 gives steps at 64, 128
// and 192, then 61 left with no step. For /22, 1021 = 15 × 64 + 61, so there are fifteen steps.
// /26 has only 61 addresses, so it sends nothing.
TEST(SweepLink, ProgressAfterEveryFullBatchOnly) {
  struct Case {
    uint8_t prefix;
    std::vector<std::string> progress;
  };
  const Case cases[] = {
      {24, {"64 of 253", "128 of 253", "192 of 253"}},
      {25, {"64 of 125"}},
      {26, {}},
      {30, {}},
      {22, {}},  // filled below
  };
  // c is a copy, so the /22 case can fill its own progress list.
  for (auto c : cases) {
    if (c.prefix == 22)
      for (int k = 1; k <= 15; ++k) c.progress.push_back(std::to_string(64 * k) + " of 1021");
    SCOPED_TRACE(int(c.prefix));
    World w;
    const Iface link{"lan0", "192.168.1.10", c.prefix};
    sweep_link(link, 5201, w.platform());
    std::vector<std::string> want;
    for (const auto& p : c.progress)
      want.push_back("Looking for iperf3 on lan0 (192.168.1.10): " + p);
    EXPECT_EQ(w.steps, want);
    // Every address of the link reaches port_check_job exactly as often as the list is long.
    EXPECT_EQ(w.swept.size(), sweep_addresses(link).size());
    EXPECT_LE(w.most_alive.load(), 64);
  }
}

// Each job waits until every job of its batch has started: a sweep that runs its connects
// at once gets through at once, and one that runs fewer together (or one after another)
// leaves the jobs waiting until they give up, which the test sees.
TEST(SweepLink, EveryBatchRunsAllItsConnectsAtOnce) {
  struct Case {
    uint8_t prefix;
    std::vector<size_t> batches;
  };
  // 253 addresses split as 64, 64, 64 and 61. /26 is one short batch of 61, and /30 is one batch
  // of a single job.
  const Case cases[] = {{24, {64, 64, 64, 61}}, {26, {61}}, {30, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.prefix));
    World w;
    const Iface link{"lan0", "192.168.1.10", c.prefix};
    const auto addresses = sweep_addresses(link);
    std::mutex m;
    std::condition_variable cv;
    std::vector<size_t> arrived(c.batches.size());
    std::atomic<bool> gave_up{false};
    w.during_job = [&](Ipv4 a) {
      // The job's position in the address list, divided by 64, gives its batch, because jobs start
      // in list order.
      const size_t index = std::ranges::find(addresses, a) - addresses.begin();
      const size_t batch = index / 64;
      std::unique_lock lock(m);
      ++arrived[batch];
      cv.notify_all();
      // Once one job has given up, the others do not wait as well.
      if (!cv.wait_for(lock, 10s, [&] { return arrived[batch] == c.batches[batch] || gave_up; }))
        gave_up = true;
    };
    sweep_link(link, 5201, w.platform());
    EXPECT_FALSE(gave_up) << "a batch's connects did not all run at once";
    // Every job of every batch arrived.
    EXPECT_EQ(arrived, c.batches);
    // The first batch is the largest, and its jobs all ran together.
    EXPECT_EQ(w.most_alive.load(), static_cast<int>(c.batches.front()));
  }
}

TEST(SweepLink, ThreadsThatCannotStartOrThrowCountAsNoAnswer) {
  World w;
  const Iface link{"lan0", "10.0.0.1", 24};
  // Addresses 10.0.0.2 .. 10.0.0.254 are started in order: index 0 is 10.0.0.2.
  w.swept_open = {"10.0.0.2", "10.0.0.3", "10.0.0.70", "10.0.0.200"};
  w.no_thread_index = {0, 64};  // 10.0.0.2, and 10.0.0.66 which opens the second batch
  w.throwing = {"10.0.0.70"};
  const auto hits = sweep_link(link, 5201, w.platform());
  std::vector<std::string> texts;
  for (auto h : hits) texts.push_back(h.text());
  EXPECT_THAT(texts, ElementsAre("10.0.0.3", "10.0.0.200"));
  // Counting goes on as if every address had been tried.
  EXPECT_THAT(w.steps, ElementsAre("Looking for iperf3 on lan0 (10.0.0.1): 64 of 253",
                                   "Looking for iperf3 on lan0 (10.0.0.1): 128 of 253",
                                   "Looking for iperf3 on lan0 (10.0.0.1): 192 of 253"));
  // 253 addresses less the two refused starts, whose jobs never run: 251.
  EXPECT_EQ(w.swept.size(), 251u);
}

// Hostname and model each keep the first non-empty value. The hostname skips the empty first reply
// and takes nas-a, and the model keeps VX-1. via gathers each link once, with no duplicates.
TEST(MergeUnits, SourcesViaAndFirstNonEmptyNames) {
  UnitMap units;
  merge_reply(units, rep("10.0.0.5", "", "VX-1", "10.0.0.1"));
  merge_reply(units, rep("10.0.0.5", "nas-a", "VX-2", "10.0.1.1"));
  merge_reply(units, rep("10.0.0.5", "nas-b", "", "10.0.0.1"));
  merge_hit(units, ip("10.0.0.5"), "10.0.0.1");
  merge_hit(units, ip("10.0.0.5"), "10.0.2.1");
  merge_hit(units, ip("10.0.0.6"), "10.0.0.1");
  merge_hit(units, ip("10.0.0.6"), "10.0.1.1");
  merge_reply(units, rep("10.0.0.7", "only", "", "10.0.0.1"));

  const Unit& a = units.at("10.0.0.5");
  EXPECT_EQ(a.hostname, "nas-a");
  EXPECT_EQ(a.model, "VX-1");
  EXPECT_THAT(a.via, ElementsAre("10.0.0.1", "10.0.1.1", "10.0.2.1"));
  // A unit seen both by reply and by sweep is VexaIperf3.
  EXPECT_EQ(a.source, UnitSource::VexaIperf3);
  EXPECT_TRUE(a.iperf_open);

  const Unit& b = units.at("10.0.0.6");
  // A unit seen only by the sweep is Iperf3, with iperf_open set.
  EXPECT_EQ(b.source, UnitSource::Iperf3);
  EXPECT_THAT(b.via, ElementsAre("10.0.0.1", "10.0.1.1"));
  EXPECT_TRUE(b.hostname.empty());

  const Unit& c = units.at("10.0.0.7");
  // A unit seen only by reply is Vexa, and its port is not marked open.
  EXPECT_EQ(c.source, UnitSource::Vexa);
  EXPECT_FALSE(c.iperf_open);
}

TEST(OrderUnits, AnsweringFirstThenByText) {
  UnitMap units;
  for (auto [address, open] : {std::pair{"10.0.0.10", false},
                               {"10.0.0.9", true},
                               {"10.0.0.2", false},
                               {"10.0.0.100", true},
                               {"9.0.0.1", false}}) {
    Unit u;
    u.ip = address;
    u.iperf_open = open;
    units[u.ip] = u;
  }
  std::vector<std::string> order;
  for (const auto& u : order_units(units)) order.push_back(u.ip);
  EXPECT_THAT(order, ElementsAre("10.0.0.100", "10.0.0.9", "10.0.0.10", "10.0.0.2", "9.0.0.1"));
}

// Builds count units 10.0.1.first upward, each a sweep hit through link 10.0.1.1.
UnitMap units_from(int first, int count) {
  UnitMap units;
  for (int k = first; k < first + count; ++k) {
    const auto text = "10.0.1." + std::to_string(k);
    merge_hit(units, ip(text), "10.0.1.1");
  }
  return units;
}

// Each of the first recognitions waits until as many have begun as should run at once: a
// phase that runs them together gets through at once, one that runs them one after another
// leaves the first waiting until it gives up, which the test sees.
TEST(IdentifyUnits, RecognitionsRunAtOnceUpToTheLimit) {
  struct Case {
    int units;
    int together;
  };
  // At most 64 recognitions run together. 40 units all run at once, 100 units cap at 64, and a
  // single unit runs alone.
  for (const auto& c : {Case{40, 40}, Case{100, 64}, Case{1, 1}}) {
    SCOPED_TRACE(c.units);
    World w;
    auto units = units_from(10, c.units);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0, alive = 0, most_alive = 0;
    bool gave_up = false;
    w.during_recognition = [&](const std::string&) {
      std::unique_lock lock(m);
      const int index = arrived++;
      most_alive = std::max(most_alive, ++alive);
      cv.notify_all();
      // Only the first `together` arrivals wait. Later ones pass straight through, so the 100-unit
      // case can go on once 64 have begun.
      if (index < c.together &&
          !cv.wait_for(lock, 10s, [&] { return arrived >= c.together || gave_up; }))
        gave_up = true;
      --alive;
    };
    identify_units(units, w.platform());
    EXPECT_FALSE(gave_up) << "the recognitions did not run at once";
    EXPECT_EQ(arrived, c.units);
    EXPECT_EQ(most_alive, c.together);
  }
}

// With no thread to be had the scan's own thread recognises every unit, one after another;
// each takes 2 s on the scan's clock, so the budget lets six begin (at 0, 2, ... 10 s) and the
// next scan begins where this one stopped, wrapping round.
TEST(IdentifyUnits, BudgetLeavesUnitsOutAndTheirTurnComesNextScan) {
  World w;
  w.no_threads = true;
  w.recognition_takes = 2s;
  for (int k = 10; k < 24; ++k)
    w.instances["10.0.1." + std::to_string(k)] = "app" + std::to_string(k);
  // Each call builds fresh units but keeps the same World, so the turn stored by one scan decides
  // where the next begins.
  const auto tried_in_one_scan = [&] {
    auto units = units_from(10, 14);
    w.identified.clear();
    identify_units(units, w.platform());
    for (const auto& [ip, unit] : units) {
      SCOPED_TRACE(ip);
      const bool tried = std::ranges::count(w.identified, ip) == 1;
      // A unit left out claims nothing; a tried one answers what its page says.
      const auto want = tried ? std::optional<std::string>(w.instances[ip]) : std::nullopt;
      EXPECT_EQ(unit.instance, want);
    }
    return w.identified;
  };
  EXPECT_THAT(tried_in_one_scan(), ElementsAre("10.0.1.10", "10.0.1.11", "10.0.1.12", "10.0.1.13",
                                               "10.0.1.14", "10.0.1.15"));
  EXPECT_THAT(tried_in_one_scan(), ElementsAre("10.0.1.16", "10.0.1.17", "10.0.1.18", "10.0.1.19",
                                               "10.0.1.20", "10.0.1.21"));
  // After .23 the list wraps back to .10.
  EXPECT_THAT(tried_in_one_scan(), ElementsAre("10.0.1.22", "10.0.1.23", "10.0.1.10", "10.0.1.11",
                                               "10.0.1.12", "10.0.1.13"));
  // next() names the first unit left out of the last scan.
  EXPECT_EQ(w.turn.next(), "10.0.1.14");

  // A scan that gets through every unit leaves the next to begin at the first.
  w.recognition_takes = 1ms;
  EXPECT_EQ(tried_in_one_scan().size(), 14u);
  EXPECT_EQ(w.turn.next(), "");
  // A unit gone from the roster hands its turn to the next one in `ip` order.
  w.turn.set_next("10.0.1.155");
  EXPECT_EQ(tried_in_one_scan().front(), "10.0.1.16");
}

// Units .11 and .16 throw on their worker threads and get no instance. The other six still read
// app, and all eight were tried.
TEST(IdentifyUnits, RecognitionThatThrowsOnAnotherThreadEndsThatUnitOnly) {
  World w;
  auto units = units_from(10, 8);
  for (const auto& [ip, unit] : units) w.instances[ip] = "app";
  w.instance_throwing = {"10.0.1.11", "10.0.1.16"};
  identify_units(units, w.platform());
  EXPECT_EQ(w.identified.size(), 8u);
  for (const auto& [ip, unit] : units) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(unit.instance,
              w.instance_throwing.contains(ip) ? std::nullopt : std::optional<std::string>("app"));
  }
}

// The wide link is /16, wider than /22, so it gets a sweep heading but no progress steps.
class RunScan : public testing::Test {
 protected:
  World w;
  const Iface lan{"lan0", "10.0.0.1", 24};
  const Iface wide{"wan", "172.16.0.1", 16};
};

TEST_F(RunScan, PhasesAndEventsInOrder) {
  // The odd link's address cannot be parsed. Its outcome is a skip, it is never swept, yet it
  // still appears in the interfaces list.
  w.links = std::vector<Iface>{lan, {"odd", "not-an-ip", 24}, wide};
  w.outcomes["10.0.0.1"] = std::vector<DiscoveryReply>{
      rep("10.0.0.5", "nas", "VX-4200", "10.0.0.1"), rep("10.0.0.6", "quiet", "", "10.0.0.1")};
  w.outcomes["not-an-ip"] = LinkSkipped{};
  w.outcomes["172.16.0.1"] = LinkNote{"wan (172.16.0.1): bind 172.16.0.1:8097: busy"};
  w.swept_open = {"10.0.0.5", "10.0.0.40"};
  w.checked_open = {"10.0.0.6"};
  w.instances = {{"10.0.0.5", "lab"}};

  // The third field turns the sweep on. With false, as in the next test, no sweep runs.
  const auto result = run_scan({500, 5201, true}, w.platform());
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> want = {"Asking each adapter for Vexa units",
                                   "Looking for iperf3 on lan0 (10.0.0.1)"};
  for (int k : {64, 128, 192})
    want.push_back("Looking for iperf3 on lan0 (10.0.0.1): " + std::to_string(k) + " of 253");
  want.push_back("Looking for iperf3 on wan (172.16.0.1)");
  want.push_back("Checking which units have iperf3 running");
  want.push_back("Identifying instances");
  EXPECT_EQ(w.steps, want);
  // Only .6 is port-checked. .5 and .40 already answered the sweep.
  EXPECT_THAT(w.checked, ElementsAre(ElementsAre("10.0.0.6")));
  // Recognitions run on threads, so the order in which they were asked is not fixed.
  EXPECT_THAT(w.identified, testing::UnorderedElementsAre("10.0.0.40", "10.0.0.5", "10.0.0.6"));

  // Every unit has an open port, so the units are ordered by ip text. .6 keeps source "vexa" even
  // though the port check found it open: the check sets iperf_open, not source.
  EXPECT_EQ(
      util::dump(scan_result_to_record(*result)),
      R"({"interfaces":[{"alias":"lan0","ipv4":"10.0.0.1","prefix":24},)"
      R"({"alias":"odd","ipv4":"not-an-ip","prefix":24},{"alias":"wan","ipv4":"172.16.0.1","prefix":16}],)"
      R"("units":[{"ip":"10.0.0.40","hostname":"","model":"","via":["10.0.0.1"],"instance":null,"iperf_open":true,"source":"iperf3"},)"
      R"({"ip":"10.0.0.5","hostname":"nas","model":"VX-4200","via":["10.0.0.1"],"instance":"lab","iperf_open":true,"source":"vexa+iperf3"},)"
      R"({"ip":"10.0.0.6","hostname":"quiet","model":"","via":["10.0.0.1"],"instance":null,"iperf_open":true,"source":"vexa"}],)"
      R"("notes":["wan (172.16.0.1): bind 172.16.0.1:8097: busy"]})");
}

// With the sweep off, .40 is never found. .5 stays Vexa even though it would have answered a
// sweep.
TEST_F(RunScan, SweepOffAddsNoIperfUnitsAndSendsNoSweepText) {
  w.links = std::vector<Iface>{lan};
  w.outcomes["10.0.0.1"] = std::vector<DiscoveryReply>{rep("10.0.0.5", "nas", "", "10.0.0.1")};
  w.swept_open = {"10.0.0.5", "10.0.0.40"};
  const auto result = run_scan({500, 5201, false}, w.platform());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(w.swept.empty());
  EXPECT_THAT(w.steps,
              ElementsAre("Asking each adapter for Vexa units",
                          "Checking which units have iperf3 running", "Identifying instances"));
  ASSERT_EQ(result->units.size(), 1u);
  EXPECT_EQ(result->units[0].source, UnitSource::Vexa);
}

// Nothing is left to check, so neither check_ports nor its step is used.
TEST_F(RunScan, NoPortCheckWhenEveryUnitAnsweredTheSweep) {
  w.links = std::vector<Iface>{lan};
  w.outcomes["10.0.0.1"] = std::vector<DiscoveryReply>{rep("10.0.0.5", "nas", "", "10.0.0.1")};
  w.swept_open = {"10.0.0.5"};
  ASSERT_TRUE(run_scan({500, 5201, true}, w.platform()).has_value());
  EXPECT_TRUE(w.checked.empty());
  EXPECT_EQ(std::ranges::count(w.steps, std::string("Checking which units have iperf3 running")),
            0);
}

// With a budget of 1, .6 is missing from the port map and reads as closed.
TEST_F(RunScan, BudgetLeftOutUnitsKeepPortClosed) {
  w.links = std::vector<Iface>{lan};
  w.outcomes["10.0.0.1"] = std::vector<DiscoveryReply>{rep("10.0.0.5", "a", "", "10.0.0.1"),
                                                       rep("10.0.0.6", "b", "", "10.0.0.1")};
  w.checked_open = {"10.0.0.5", "10.0.0.6"};
  w.check_budget = 1;
  const auto result = run_scan({500, 5201, false}, w.platform());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->units[0].iperf_open);
  EXPECT_EQ(result->units[0].ip, "10.0.0.5");
  EXPECT_FALSE(result->units[1].iperf_open);
}

TEST_F(RunScan, SweepSkipsEveryAddressOfThisComputer) {
  // Two links on one LAN (a wired and a wireless adapter), and a third address of this
  // computer on an adapter that is not a usable link: the program's own listener answers
  // on all three, and none of them is a unit.
  const Iface wired{"lan0", "10.0.0.1", 24};
  const Iface wireless{"wlan0", "10.0.0.2", 24};
  const Iface tiny{"p2p", "10.9.0.1", 30};
  w.links = std::vector<Iface>{wired, wireless, tiny};
  w.local_addresses = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.77"), ip("10.9.0.2"),
                       ip("127.0.0.1")};
  w.swept_open = {"10.0.0.1", "10.0.0.2", "10.0.0.77", "10.9.0.2", "10.0.0.40"};
  const auto result = run_scan({500, 5201, true}, w.platform());
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->units.size(), 1u);
  EXPECT_EQ(result->units[0].ip, "10.0.0.40");
  // Both LAN links swept .40, so both appear in via.
  EXPECT_THAT(result->units[0].via, ElementsAre("10.0.0.1", "10.0.0.2"));
  for (const char* own : {"10.0.0.1", "10.0.0.2", "10.0.0.77", "10.9.0.2"})
    EXPECT_EQ(std::ranges::count(w.swept, std::string(own)), 0) << own;
  // 251 addresses on each LAN link; the /30's only other address is ours, so it is not swept.
  EXPECT_EQ(w.swept.size(), 2 * 251u);
  std::vector<std::string> want = {"Asking each adapter for Vexa units"};
  for (const auto* label : {"lan0 (10.0.0.1)", "wlan0 (10.0.0.2)"}) {
    want.push_back(std::string("Looking for iperf3 on ") + label);
    for (int k : {64, 128, 192})
      want.push_back(std::string("Looking for iperf3 on ") + label + ": " + std::to_string(k) +
                     " of 251");
  }
  want.push_back("Looking for iperf3 on p2p (10.9.0.1)");
  want.push_back("Identifying instances");
  EXPECT_EQ(w.steps, want);
}

// Even with no adapter list, each link skips its own address and the other link's: 253 - 1 = 252
// per link.
TEST_F(RunScan, WithoutTheAdapterListTheLinksOwnAddressesAreStillSkipped) {
  w.links = std::vector<Iface>{{"lan0", "10.0.0.1", 24}, {"wlan0", "10.0.0.2", 24}};
  w.swept_open = {"10.0.0.1", "10.0.0.2"};
  w.local_addresses = {};
  const auto result = run_scan({500, 5201, true}, w.platform());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->units.empty());
  EXPECT_EQ(w.swept.size(), 2 * 252u);
}

// With no links, only the first and last steps are sent, and the record has empty arrays.
TEST_F(RunScan, NoLinksAndFailingEnumeration) {
  const auto empty = run_scan({500, 5201, true}, w.platform());
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(w.steps, ElementsAre("Asking each adapter for Vexa units", "Identifying instances"));
  EXPECT_EQ(util::dump(scan_result_to_record(*empty)),
            R"({"interfaces":[],"units":[],"notes":[]})");

  World failing;
  failing.links = std::unexpected(std::string("GetAdaptersAddresses failed: 232"));
  const auto r = run_scan({500, 5201, true}, failing.platform());
  ASSERT_FALSE(r.has_value());
  // An enumeration error comes back as the error text unchanged, before any step is sent.
  EXPECT_EQ(r.error(), "GetAdaptersAddresses failed: 232");
  EXPECT_TRUE(failing.steps.empty());
}

// The step goes out as one "scan-step" event whose payload is a JSON string, with inner quotes
// escaped.
TEST(EmitScanStep, PayloadIsOneJsonString) {
  std::vector<std::pair<std::string, std::string>> events;
  shell::App app(
      [&](std::string_view name, const std::string& payload) {
        events.emplace_back(std::string(name), payload);
      },
      {});
  ASSERT_TRUE(emit_scan_step(app, "Looking for iperf3 on \"lan0\" (10.0.0.1)").has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "scan-step");
  EXPECT_EQ(events[0].second, R"j("Looking for iperf3 on \"lan0\" (10.0.0.1)")j");
}

}  // namespace
