// The Linux adapter answers and the adapter commands against the lab's real kernel.
#include <net/if.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/lab_guard.h"
#include "winnet/adapters.h"
#include "winnet/adapters_linux.h"
#include "winnet/iface.h"
#include "winnet/nic_info.h"

namespace {

// Returns a pointer to the first record whose friendly_name matches, or nullptr when none does;
// the pointer is only valid while `records` is alive.
const AdapterAddress* find(const std::vector<AdapterAddress>& records, const std::string& name) {
  for (const auto& r : records)
    if (r.friendly_name == name) return &r;
  return nullptr;
}

// A status of -1 means that popen failed or that the child did not exit normally.
struct CallResult {
  int status = -1;
  std::string out;
};

// pathlume-call NAME ARGS; its stdout and exit status.
CallResult call(const std::string& name, const std::string& args = "{}") {
  // stderr is sent to /dev/null, so `out` holds only what the command wrote to stdout.
  const std::string cmd = std::string("'") + PATHLUME_BINARY_DIR + "/pathlume-call' " + name +
                          " '" + args + "' 2>/dev/null";
  CallResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = pclose(p);
  // WEXITSTATUS is only meaningful after a normal exit; a child killed by a signal leaves status
  // at -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

}  // namespace

TEST(KernelAdapters, LabLinkAndLoopback) {
  REQUIRE_LAB();
  auto records = enumerate_adapters();
  ASSERT_TRUE(records) << records.error();
  const AdapterAddress* lan = find(*records, "lan0");
  ASSERT_NE(lan, nullptr);
  EXPECT_EQ(lan->ipv4, "10.231.7.1");
  EXPECT_EQ(lan->prefix, 24);
  EXPECT_EQ(lan->if_index, if_nametoindex("lan0"));
  EXPECT_EQ(lan->mtu, 1500u);
  EXPECT_TRUE(lan->up);
  EXPECT_FALSE(lan->loopback);
  // Link speed is in bits per second: 10000 Mb/s × 1,000,000 = 10,000,000,000.
  EXPECT_EQ(lan->link_speed, 10'000'000'000u);  // veth says 10000 Mb/s
  EXPECT_EQ(lan->description, "");              // no hardware behind a veth

  const AdapterAddress* lo = find(*records, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->ipv4, "127.0.0.1");
  EXPECT_TRUE(lo->loopback);
  // For loopback the test expects the value with all 64 bits set.
  EXPECT_EQ(lo->link_speed, ~uint64_t{0});

  // Other lab tests may add links of their own to desk; lan0 is always there, lo never.
  auto links = local_interfaces();
  ASSERT_TRUE(links);
  // The Iface comparison covers alias, address and prefix together.
  EXPECT_THAT(*links, ::testing::Contains(Iface{"lan0", "10.231.7.1", 24}));
  for (const auto& l : *links) EXPECT_NE(l.alias, "lo");
  EXPECT_THAT(local_ipv4_addresses(), ::testing::Contains("10.231.7.1"));
  EXPECT_EQ(winnet::ethtool_speed_mbps("lan0"), 10000u);
  EXPECT_EQ(winnet::ethtool_speed_mbps("lo"), std::nullopt);
  EXPECT_EQ(winnet::ethtool_speed_mbps("nosuch0"), std::nullopt);
}

namespace {
// A veth pair of the test's own inside desk, removed again however the test ends.
struct SparePair {
  // True only when all three commands succeeded, because the && chain stops at the first failure
  // and system then returns non-zero.
  bool made = false;
  SparePair() {
    made = std::system(
               "ip link add lnkb0 type veth peer name lnkb1 && "
               "ip addr add 10.231.99.1/24 dev lnkb0 && "
               "ip addr add 10.231.98.1/24 dev lnkb1") == 0;
  }
  // Deleting one end of a veth pair also removes its peer. The destructor also runs when an ASSERT
  // ends the test early, since ASSERT returns from the test body.
  ~SparePair() { std::system("ip link del lnkb0 2>/dev/null"); }
};

std::optional<AdapterAddress> record_of(const std::string& name) {
  auto records = enumerate_adapters();
  if (!records) return std::nullopt;
  const AdapterAddress* r = find(*records, name);
  // Returns a copy, because the vector that `find` points into is destroyed when this function
  // returns.
  return r ? std::optional<AdapterAddress>(*r) : std::nullopt;
}

// The kernel tells a carrier change to its flags a moment later.
bool wait_until_up(const std::string& name, bool up) {
  // Polls up to 100 times, 50 ms apart, so it gives up after about five seconds.
  for (int i = 0; i < 100; ++i) {
    auto r = record_of(name);
    if (r && r->up == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
}  // namespace

// Up means the link runs: switched on without a carrier is not up.
TEST(KernelAdapters, UpMeansRunning) {
  REQUIRE_LAB();
  SparePair pair;
  ASSERT_TRUE(pair.made);
  // Only lnkb0 is switched on. With lnkb1 still down, lnkb0 is administratively up but has no
  // carrier.
  ASSERT_EQ(std::system("ip link set lnkb0 up"), 0);

  auto on = record_of("lnkb0");
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->up);  // its peer is down: no carrier
  auto off = record_of("lnkb1");
  ASSERT_TRUE(off);  // a down adapter is still listed
  EXPECT_FALSE(off->up);
  EXPECT_EQ(off->link_speed, 10'000'000'000u);  // the ioctl answers for a down link too
  // With both ends lacking a running link, usable_links returns none of them.
  EXPECT_TRUE(usable_links({*on, *off}).empty());

  ASSERT_EQ(std::system("ip link set lnkb1 up"), 0);
  EXPECT_TRUE(wait_until_up("lnkb0", true));
  EXPECT_TRUE(wait_until_up("lnkb1", true));
  ASSERT_EQ(std::system("ip link set lnkb1 down"), 0);
  // Switching the peer off removes lnkb0's carrier even though lnkb0 itself stays switched on.
  EXPECT_TRUE(wait_until_up("lnkb0", false));
}

TEST(KernelRoutes, AdapterOnTheRoute) {
  REQUIRE_LAB();
  EXPECT_EQ(route_alias("10.231.7.2"), "lan0");
  EXPECT_EQ(route_alias("10.231.7.200"), "lan0");
  EXPECT_EQ(route_alias("127.0.0.1"), "lo");
  EXPECT_EQ(route_alias("10.231.7.1"), "lo");            // our own address is reached through lo
  EXPECT_EQ(route_alias("198.51.100.7"), std::nullopt);  // the lab has no default route
  EXPECT_EQ(route_alias("nas.lab"), std::nullopt);
  // linux_best_interface answers with an interface index, so it is compared against the kernel's
  // index for lan0.
  EXPECT_EQ(winnet::linux_best_interface(*util::parse_ipv4("10.231.7.2")), if_nametoindex("lan0"));
}

TEST(KernelNicInfo, LabAdapterDetails) {
  REQUIRE_LAB();
  auto nic = nic_info_for("lan0");
  ASSERT_TRUE(nic) << nic.error();
  EXPECT_EQ(nic->name, "lan0");
  EXPECT_EQ(nic->alias, "lan0");
  EXPECT_EQ(nic->ipv4, "10.231.7.1");
  // The 10,000,000,000 bits per second that the kernel reports comes out here as the text "10
  // Gbps".
  EXPECT_EQ(nic->link_speed, "10 Gbps");
  EXPECT_FALSE(nic->is_usb);
  EXPECT_EQ(nic->parent_name, std::nullopt);
  EXPECT_EQ(nic->settings, (std::vector<std::pair<std::string, std::string>>{{"MTU", "1500"}}));
  auto missing = nic_info_for("eth0");
  ASSERT_FALSE(missing);
  // An unknown name gives an error rather than an empty record.
  EXPECT_EQ(missing.error(), "no adapter named eth0");
}

TEST(AdapterCommands, AdaptersListsTheLabLink) {
  REQUIRE_LAB();
  auto r = call("adapters");
  ASSERT_EQ(r.status, 0) << r.out;
  // The match is byte for byte, so it depends on the output's key order and its compact form
  // without spaces.
  const std::string lan0 =
      R"({"iface":{"alias":"lan0","ipv4":"10.231.7.1","prefix":24},"nic":{"alias":"lan0",)"
      R"("driver_version":null,"hub_siblings":[],"ipv4":"10.231.7.1","is_usb":false,)"
      R"("link_speed":"10 Gbps","name":"lan0","parent_name":null,"prefix":24,)"
      R"("received_discarded":null,"settings":[["MTU","1500"]]}})";
  EXPECT_TRUE(r.out.starts_with("[")) << r.out;
  EXPECT_NE(r.out.find(lan0), std::string::npos) << r.out;
  // Loopback is left out of the adapters list.
  EXPECT_EQ(r.out.find(R"("alias":"lo")"), std::string::npos) << r.out;
}

TEST(AdapterCommands, AdapterForTargets) {
  REQUIRE_LAB();
  auto nas = call("adapter_for", R"({"target":"10.231.7.2"})");
  ASSERT_EQ(nas.status, 0) << nas.out;
  auto v = nlohmann::json::parse(nas.out);
  EXPECT_EQ(v["alias"], "lan0");
  EXPECT_EQ(v["nic"]["name"], "lan0");
  EXPECT_EQ(v["nic"]["settings"], nlohmann::json::parse(R"([["MTU","1500"]])"));
  // Checks key order as well: alias before nic, and within nic, alias before driver_version.
  EXPECT_TRUE(nas.out.starts_with(R"({"alias":"lan0","nic":{"alias":"lan0","driver_version")"));

  auto lo = call("adapter_for", R"({"target":"127.0.0.1"})");
  ASSERT_EQ(lo.status, 0) << lo.out;
  v = nlohmann::json::parse(lo.out);
  EXPECT_EQ(v["alias"], "lo");
  EXPECT_EQ(v["nic"]["alias"], "lo");
  EXPECT_EQ(v["nic"]["ipv4"], "127.0.0.1");

  auto name = call("adapter_for", R"({"target":"nas.lab"})");
  ASSERT_EQ(name.status, 0) << name.out;
  // A name is not resolved, so both fields come back null while the command still succeeds.
  EXPECT_EQ(name.out, R"({"alias":null,"nic":null})");

  auto missing = call("adapter_for", "{}");
  // Without a target the command fails with exit status 1.
  EXPECT_EQ(missing.status, 1);
}
