// Discovery, recognition, the scan and check_target on the lab's one link, lan0, with the
// fake unit and web page in nas reconfigured case by case.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "discover/discovery.h"
#include "discover/ports.h"
#include "discover/scan.h"
#include "instance/instance.h"
#include "shell/headless.h"
#include "support/lab_guard.h"
#include "support/lab_script.h"
#include "util/tcp.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

const Iface kLan0{"lan0", "10.231.7.1", 24};

// Binds `holder` to `address`:8097 without sharing the port, as another program would.
void hold_discovery_port(const char* address, util::Fd& holder) {
  holder = util::Fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8097);
  inet_pton(AF_INET, address, &sa.sin_addr);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << address;
}

// Runs one command through the real router, recording its events; `on_event` runs on the
// command's thread before the command goes on.
struct Outcome {
  bool ok = false;
  std::string body;
  std::vector<std::string> steps;
};
Outcome call(const std::string& name, nlohmann::json args,
             std::function<void(const std::string&)> on_event = {}) {
  auto steps = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  shell::HeadlessShell shell(
      [=](std::string_view event, const std::string& payload) {
        EXPECT_EQ(event, "scan-step");
        const auto text = nlohmann::json::parse(payload).get<std::string>();
        if (on_event) on_event(text);
        std::lock_guard lock(*mutex);
        steps->push_back(text);
      },
      route_command, {}, {});
  const auto out = shell.call(name, std::move(args));
  EXPECT_TRUE(out.answer.has_value());
  if (!out.answer) return {};
  return {out.answer->ok, out.answer->body, *steps};
}

class DiscoveryLab : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_LAB(); }
};

TEST_F(DiscoveryLab, RepliesByUnicastAndByBroadcastAndHostileDatagrams) {
  const std::string header = "VX\x01\x02\x03\x04\x05\x06";
  const std::string echo(reinterpret_cast<const char*>(DISCOVERY_QUERY.data()), 8);
  struct Case {
    const char* name;
    std::string unit_args;
    std::vector<DiscoveryReply> replies;
  };
  const Case cases[] = {
      {"default unicast", "", {{"10.231.7.2", "lab-nas", "VX-4200", "10.231.7.1"}}},
      {"limited broadcast",
       "--broadcast limited --text 'bc-host\\0VX-7'",
       {{"10.231.7.2", "bc-host", "VX-7", "10.231.7.1"}}},
      {"directed broadcast",
       "--broadcast 10.231.7.255 --text 'dir-host\\0VX-8'",
       {{"10.231.7.2", "dir-host", "VX-8", "10.231.7.1"}}},
      {"echo only", "--hex " + hex(echo + "spoofed-host"), {}},
      {"huge only", "--hex " + hex(std::string(5000, 'h')), {}},
      {"echo and huge, then a reply",
       "--hex " + hex(echo) + " --hex " + hex(std::string(4097, 'h')) + " --text 'late\\0VX-42'",
       {{"10.231.7.2", "late", "VX-42", "10.231.7.1"}}},
      {"exactly the buffer",
       "--hex " + hex(header + std::string(4088, 'b')),
       {{"10.231.7.2", std::string(4088, 'b'), "", "10.231.7.1"}}},
      {"empty datagram", "--hex ''", {{"10.231.7.2", "", "", "10.231.7.1"}}},
      {"non-printable",
       "--hex " + hex(header + std::string("\x01\x02\xff\xfe\x7f\x80", 6)),
       {{"10.231.7.2", "", "", "10.231.7.1"}}},
      {"markup",
       "--text '<script>alert(1)</script>\\0<b>VX-1</b>'",
       {{"10.231.7.2", "<script>alert(1)</script>", "<b>VX-1</b>", "10.231.7.1"}}},
      {"first reply wins",
       "--text 'first\\0VX-1' --text 'second\\0VX-2'",
       {{"10.231.7.2", "first", "VX-1", "10.231.7.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab("unit " + c.unit_args);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = query_link(kLan0, 500);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto* replies = std::get_if<std::vector<DiscoveryReply>>(&outcome);
    ASSERT_NE(replies, nullptr);
    EXPECT_EQ(*replies, c.replies);
    // It listened for the dwell after the queries, and then stopped (timing is in bench/).
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 5s);
  }
  lab("unit");
}

TEST_F(DiscoveryLab, DatagramsWaitingOnSeveralSocketsAreTakenInArrivalOrder) {
  // The unit's broadcast answer arrives before its unicast one, and both wait unread when
  // the link starts listening: the broadcast one is the sender's first datagram.
  auto opened = system_discovery_net().open(*util::parse_ipv4("10.231.7.1"),
                                            *util::parse_ipv4("10.231.7.255"));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const std::string sender =
      "ip netns exec nas python3 -c \"import socket,time\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
      "s.bind(('10.231.7.2',0))\n"
      "s.sendto(b'VX\\x01\\x02\\x03\\x04\\x05\\x06bc-first',('255.255.255.255',8097))\n"
      "time.sleep(0.05)\n"
      "s.sendto(b'VX\\x01\\x02\\x03\\x04\\x05\\x06dir-second',('10.231.7.255',8097))\n"
      "time.sleep(0.05)\n"
      "s.sendto(b'VX\\x01\\x02\\x03\\x04\\x05\\x06uni-third',('10.231.7.1',8097))\n\"";
  ASSERT_EQ(std::system(sender.c_str()), 0);
  std::vector<uint8_t> buffer(DISCOVERY_BUFFER);
  std::vector<std::string> order;
  for (int i = 0; i < 10 && order.size() < 3; ++i) {
    const auto got = (*opened)->receive(buffer);
    if (!got) continue;
    EXPECT_EQ(got->sender.text(), "10.231.7.2");
    order.push_back(parse_discovery_reply({buffer.data(), got->length}).first);
  }
  EXPECT_THAT(order, ElementsAre("bc-first", "dir-second", "uni-third"));
}

TEST_F(DiscoveryLab, SocketThatCannotBeBoundGivesItsNoteAndTheScanGoesOn) {
  // Another socket holds 10.231.7.1:8097 without sharing it.
  util::Fd holder;
  ASSERT_NO_FATAL_FAILURE(hold_discovery_port("10.231.7.1", holder));

  const auto out = call("scan", {{"dwellMs", 500}});
  ASSERT_TRUE(out.ok) << out.body;
  const auto v = nlohmann::json::parse(out.body);
  EXPECT_EQ(v["notes"],
            nlohmann::json::array(
                {"lan0 (10.231.7.1): bind 10.231.7.1:8097: Address already in use (os error 98)"}));
  // The sweep still finds the unit's iperf3 port.
  ASSERT_EQ(v["units"].size(), 1u);
  EXPECT_EQ(v["units"][0]["ip"], "10.231.7.2");
  EXPECT_EQ(v["units"][0]["source"], "iperf3");
  EXPECT_EQ(v["units"][0]["hostname"], "");
}

TEST_F(DiscoveryLab, PortHeldOnAnotherAddressLeavesTheLinkItsUnicastAnswers) {
  // Another socket holds 127.0.0.1:8097, so no socket here gets the port's wildcard
  // address; the link's own address is still free.
  util::Fd holder;
  ASSERT_NO_FATAL_FAILURE(hold_discovery_port("127.0.0.1", holder));

  const auto outcome = query_link(kLan0, 500);
  const auto* note = std::get_if<LinkNote>(&outcome);
  ASSERT_EQ(note, nullptr) << note->text;
  const auto* replies = std::get_if<std::vector<DiscoveryReply>>(&outcome);
  ASSERT_NE(replies, nullptr);
  EXPECT_THAT(*replies,
              ElementsAre(DiscoveryReply{"10.231.7.2", "lab-nas", "VX-4200", "10.231.7.1"}));

  const auto out = call("scan", {{"dwellMs", 500}});
  ASSERT_TRUE(out.ok) << out.body;
  const auto v = nlohmann::json::parse(out.body);
  EXPECT_EQ(v["notes"], nlohmann::json::array());
  ASSERT_EQ(v["units"].size(), 1u);
  EXPECT_EQ(v["units"][0]["ip"], "10.231.7.2");
  EXPECT_EQ(v["units"][0]["source"], "vexa+iperf3");
  EXPECT_EQ(v["units"][0]["hostname"], "lab-nas");
}

TEST_F(DiscoveryLab, PortOpenedOnlyAfterTheSweepIsCaughtByThePortCheck) {
  const std::string pidfile = "/run/pathlume-lab/iperf3-nas-5299.pid";
  const auto nas = *util::parse_ipv4("10.231.7.2");
  bool started = false;
  const auto out = call("scan", {{"dwellMs", 500}, {"port", 5299}}, [&](const std::string& text) {
    if (text != "Checking which units have iperf3 running") return;
    started = std::system(("ip netns exec nas iperf3 -s -p 5299 -D -I " + pidfile).c_str()) == 0;
    for (int i = 0; i < 100 && !tcp_port_open(nas, 5299, 100ms); ++i)
      std::this_thread::sleep_for(20ms);
  });
  (void)std::system(("kill $(cat " + pidfile + ") 2>/dev/null; rm -f " + pidfile).c_str());
  ASSERT_TRUE(started);
  ASSERT_TRUE(out.ok) << out.body;
  EXPECT_EQ(out.body,
            R"({"interfaces":[{"alias":"lan0","ipv4":"10.231.7.1","prefix":24}],"units":[)"
            R"({"ip":"10.231.7.2","hostname":"lab-nas","model":"VX-4200","via":["10.231.7.1"],)"
            R"("instance":"lab-instance","iperf_open":true,"source":"vexa"}],"notes":[]})");
  EXPECT_THAT(
      out.steps,
      ElementsAre("Asking each adapter for Vexa units", "Looking for iperf3 on lan0 (10.231.7.1)",
                  "Looking for iperf3 on lan0 (10.231.7.1): 64 of 253",
                  "Looking for iperf3 on lan0 (10.231.7.1): 128 of 253",
                  "Looking for iperf3 on lan0 (10.231.7.1): 192 of 253",
                  "Checking which units have iperf3 running", "Identifying instances"));
}

// Thirty more addresses of the unit, each answering on the scan's port, sending discovery
// replies all through the scan, and with its web port dropped, so that each recognition
// waits out its connect time-out. The scan still ends within its budgets, and the one web
// page that answers is recognised.
TEST_F(DiscoveryLab, CrowdWithDroppedWebPortsAndAStormOfRepliesEndsWithinTheBudgets) {
  constexpr int kFirst = 100, kCount = 30;
  const std::string pidfile = "/run/pathlume-lab/crowd.pid";
  std::string storm;
  for (int k = kFirst; k < kFirst + kCount; ++k) storm += " 10.231.7." + std::to_string(k);
  struct Crowd {
    std::string pidfile;
    ~Crowd() {
      // Gone before the next test, which may want the port.
      (void)std::system(
          ("pid=$(cat " + pidfile + ") && kill $pid && " +
           "for i in $(seq 250); do kill -0 $pid 2>/dev/null || break; sleep 0.02; done; rm -f " +
           pidfile)
              .c_str());
      (void)std::system("ip netns exec nas nft delete table inet pathlume_crowd 2>/dev/null");
      (void)std::system(
          "for k in $(seq 100 129); do ip -n nas addr del 10.231.7.$k/24 dev eth0; done "
          "2>/dev/null");
    }
  } crowd{pidfile};
  ASSERT_EQ(std::system("for k in $(seq 100 129); do ip -n nas addr add 10.231.7.$k/24 dev eth0 "
                        "|| exit 1; done"),
            0);
  ASSERT_EQ(std::system("ip netns exec nas nft add table inet pathlume_crowd && "
                        "ip netns exec nas nft add chain inet pathlume_crowd in "
                        "'{ type filter hook input priority 0; }' && "
                        "ip netns exec nas nft add rule inet pathlume_crowd in "
                        "ip daddr 10.231.7.100-10.231.7.129 tcp dport 58090 drop"),
            0);
  ASSERT_EQ(std::system(("setsid ip netns exec nas python3 " + std::string(PATHLUME_SOURCE_DIR) +
                         "/tests/lab/crowd.py --port 5298 --to 10.231.7.1 --storm" + storm +
                         " --pidfile " + pidfile + " </dev/null >/dev/null 2>&1 &")
                            .c_str()),
            0);
  for (int i = 0; i < 500 && !std::filesystem::exists(pidfile); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(pidfile)) << "the crowd did not start";

  const auto start = std::chrono::steady_clock::now();
  const auto out = call("scan", {{"dwellMs", 500}, {"port", 5298}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.ok) << out.body;
  const auto v = nlohmann::json::parse(out.body);
  ASSERT_EQ(v["units"].size(), size_t{kCount + 1}) << out.body;
  for (const auto& u : v["units"]) {
    SCOPED_TRACE(u.dump());
    EXPECT_EQ(u["iperf_open"], true);
    if (u["ip"] == "10.231.7.2") {
      EXPECT_EQ(u["instance"], "lab-instance");
    } else {
      EXPECT_EQ(u["instance"], nullptr);
      EXPECT_EQ(u["source"], "vexa+iperf3");
    }
  }
  // The budgets: discovery (queries, the dwell, one more receive), the sweep's four batches,
  // no port check (every unit answered the sweep), the recognition's budget and the last
  // recognition's connect time-out; twice that, for a loaded machine. One recognition after
  // another would take a connect time-out for each of the thirty.
  const auto budgets = 300ms + 500ms + 200ms + 4 * SWEEP_CONNECT_TIMEOUT + INSTANCE_BUDGET +
                       std::chrono::seconds(SCAN_INSTANCE_TIMEOUT_S);
  EXPECT_LT(took, 2 * budgets);
}

TEST_F(DiscoveryLab, WebPages) {
  struct Case {
    const char* name;
    std::string webapp_args;
    std::optional<std::string> instance;
    std::chrono::milliseconds at_most;  // 2 s: ended before the receive time-out could
    std::chrono::milliseconds at_least{0};
  };
  const Case cases[] = {
      {"marker and middle dot", "", "lab-instance", 2s},
      {"marker without dot", "--title 'VaultCheck home'", "VaultCheck home", 2s},
      {"no marker word", "--title 'Router admin \xC2\xB7 x'", std::nullopt, 2s},
      {"markup in the name", "--title 'Merrow \xC2\xB7 <img src=x onerror=alert(1)>'",
       "<img src=x onerror=alert(1)>", 2s},
      {"no title", "--mode notitle", std::nullopt, 2s},
      {"title past the read limit", "--mode huge", std::nullopt, 2s},
      // Ended by the one receive time-out: it happened, and it ended the wait.
      {"silent server", "--mode silent", std::nullopt, 4s, 2s},
      {"trickling server", "--mode trickle --interval 0.002", "lab-instance", 10s},
      // A byte a second: ended by the reading's deadline, twice the receive time-out.
      {"server trickling a byte a second", "--mode trickle --interval 1", std::nullopt, 6s, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab("webapp " + c.webapp_args);
    const auto start = std::chrono::steady_clock::now();
    const auto got = identify_instance("10.231.7.2", 2);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.has_value()) << got.error();
    if (c.instance) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->name, *c.instance);
    } else {
      EXPECT_FALSE(got->has_value());
    }
    EXPECT_LT(took, c.at_most);
    EXPECT_GE(took, c.at_least);
  }
  lab("webapp");
  // Nobody listens on 58090 here: a failure, not a none.
  const auto refused = identify_instance("10.231.7.1", 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "connect: Connection refused (os error 111)");
  const auto unreachable = identify_instance("10.231.7.77", 1);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "connect: Connection timed out (os error 110)");
}

TEST_F(DiscoveryLab, CheckTarget) {
  struct Case {
    nlohmann::json args;
    std::string answer;
  };
  const Case cases[] = {
      {{{"target", "10.231.7.2"}},
       R"({"alias":"lan0","instance":"lab-instance","ip":"10.231.7.2","iperf_open":true,"port":5201,"refused":false})"},
      // The unit is there and answers: nothing listens on that port.
      {{{"target", "10.231.7.2"}, {"port", 5202}},
       R"({"alias":"lan0","instance":"lab-instance","ip":"10.231.7.2","iperf_open":false,"port":5202,"refused":true})"},
      {{{"target", "10.231.7.2"}, {"port", nullptr}},
       R"({"alias":"lan0","instance":"lab-instance","ip":"10.231.7.2","iperf_open":true,"port":5201,"refused":false})"},
      // From the namespace's own hosts file: recognised, but neither port-checked nor routed.
      {{{"target", "nas.lab"}},
       R"({"alias":null,"instance":"lab-instance","ip":"nas.lab","iperf_open":false,"port":5201,"refused":false})"},
      // The resolver asks 127.0.0.1 inside desk, and nobody answers there.
      {{{"target", "nowhere.lab"}},
       R"({"alias":null,"instance":null,"ip":"nowhere.lab","iperf_open":false,"port":5201,"refused":false})"},
      // No host at that address: nothing answers the connect, which is no refusal.
      {{{"target", "10.231.7.200"}, {"port", 5201}},
       R"({"alias":"lan0","instance":null,"ip":"10.231.7.200","iperf_open":false,"port":5201,"refused":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto out = call("check_target", c.args);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.body, c.answer);
    EXPECT_TRUE(out.steps.empty());
  }
  const auto bad = call("check_target", {{"port", 5201}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body,
            "invalid args `target` for command `check_target`: command check_target missing "
            "required key target");
}

TEST_F(DiscoveryLab, ScanArgumentsOfTheWrongTypeRunNothing) {
  const auto out = call("scan", {{"dwellMs", "long"}, {"port", "x"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(
      out.body,
      "invalid args `dwellMs` for command `scan`: invalid type: string \"long\", expected u64");
  EXPECT_TRUE(out.steps.empty());

  // The first argument in reading order that is of the wrong type is the one named.
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* named;
  };
  const Case cases[] = {
      {"scan", {{"port", "x"}, {"sweepSubnets", 1}}, "invalid args `port` for command `scan`"},
      {"scan",
       {{"dwellMs", 500}, {"sweepSubnets", 1}},
       "invalid args `sweepSubnets` for command `scan`"},
      {"scan", {{"dwellMs", -1}}, "invalid args `dwellMs` for command `scan`"},
      {"scan", {{"port", 70000}}, "invalid args `port` for command `scan`"},
      {"check_target",
       {{"target", 5}, {"port", "x"}},
       "invalid args `target` for command `check_target`"},
      {"check_target",
       {{"target", "10.231.7.2"}, {"port", "x"}},
       "invalid args `port` for command `check_target`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto bad = call(c.command, c.args);
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.body.starts_with(c.named)) << bad.body;
    EXPECT_TRUE(bad.steps.empty());
  }
}

}  // namespace
