/*
 * Tests winnet's adapter inventory: filtering usable links, spotting virtual interface names, and
 * enumerating adapters into per-address records with buffer-size retries. It also covers caching
 * of link lists and NIC records with a 30-second lifetime and forget(), parsing route targets,
 * link-speed text, the NIC JSON form, UTF-16 to UTF-8 conversion and calls from many threads. Rig
 * wires one Inventory to a scripted FakeSource and to lambdas that record each question and return
 * values the test sets: the route index, the instance-ID answer and the clock. The tests change
 * those fields between calls and read the source's counters (reads, sizes_seen) to see whether an
 * answer came from a cache.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/inventory_fakes.h"
#include "util/json.h"
#include "windev/device_tree.h"
#include "winnet/adapters.h"
#include "winnet/iface.h"
#include "winnet/nic_info.h"

using namespace std::chrono_literals;
using winnet::AdapterSource;
using winnet::RawAdapter;
using winnet::RawUnicast;

namespace {

using fakes::adapter;
using fakes::v4;
using FakeSource = fakes::AdapterList;

// Members are built in declaration order, so inventory is last and every member its lambdas
// capture already exists.
struct Rig {
  FakeSource source;
  // Starts at the epoch; tests move it forward to age the caches.
  std::chrono::steady_clock::time_point now{};
  std::optional<util::Ipv4> routed;  // the last address asked for
  // Defaults to index 1, so lookups land on the adapter with index 1 unless a test changes it.
  std::optional<uint32_t> route_index = 1;
  // Returned for every instance-ID question; nothing means the adapter has no ID.
  std::optional<std::string> id_answer;
  std::vector<std::string> ids_asked;  // the adapter names given to instance_id
  winnet::Inventory inventory;

  // The lambdas capture this, so a Rig must stay where it was built.
  Rig()
      : inventory(winnet::Platform{
            .adapters = &source,
            .best_interface =
                [this](const util::Ipv4& a) {
                  routed = a;
                  return route_index;
                },
            .instance_id =
                [this](const std::string& name) {
                  ids_asked.push_back(name);
                  return id_answer;
                },
            .devices = nullptr,
            .now = [this] { return now; },
        }) {}
};

// A failed read carrying the given error code and no adapters.
AdapterSource::Answer failed(uint32_t code) {
  return AdapterSource::Answer{AdapterSource::Status::Failed, code, {}};
}

}  // namespace

// Each record goes through usable_links alone. A link must be up and not flagged loopback, its
// name must not be "lo" in any case or carry a virtual mark, its description must not either, its
// prefix must be 8 to 31, and its address must not be link-local or 127.x. The alias falls back to
// the description when the friendly name is empty.
TEST(UsableLinks, FilterTable) {
  struct Case {
    const char* label;
    AdapterAddress record;
    std::optional<std::string> alias;  // nothing: not a usable link
  };
  auto rec = [](std::string friendly, std::string desc, std::string ip, uint8_t prefix,
                bool up = true, bool loopback = false) {
    AdapterAddress a;
    a.friendly_name = std::move(friendly);
    a.description = std::move(desc);
    a.ipv4 = std::move(ip);
    a.prefix = prefix;
    a.up = up;
    a.loopback = loopback;
    return a;
  };
  const Case cases[] = {
      {"plain", rec("Ethernet", "Intel NIC", "192.168.1.5", 24), "Ethernet"},
      {"down", rec("Ethernet", "Intel NIC", "192.168.1.5", 24, false), std::nullopt},
      {"loopback flag", rec("Ethernet", "Intel NIC", "192.168.1.5", 24, true, true), std::nullopt},
      {"name lo", rec("Lo", "", "10.0.0.1", 24), std::nullopt},
      {"name LO", rec("LO", "", "10.0.0.1", 24), std::nullopt},
      {"Local Area Connection", rec("Local Area Connection", "", "10.0.0.1", 24),
       "Local Area Connection"},
      {"Tunnel adapter", rec("Tunnel adapter", "", "10.0.0.1", 24), std::nullopt},
      {"TAP-Windows", rec("TAP-Windows Adapter", "", "10.0.0.1", 24), std::nullopt},
      {"docker0", rec("docker0", "", "172.17.0.1", 16), std::nullopt},
      {"virtual description", rec("Ethernet 3", "Hyper-V Virtual Ethernet Adapter", "10.0.0.1", 24),
       std::nullopt},
      {"prefix 7", rec("Ethernet", "", "10.0.0.1", 7), std::nullopt},
      {"prefix 8", rec("Ethernet", "", "10.0.0.1", 8), "Ethernet"},
      {"prefix 31", rec("Ethernet", "", "10.0.0.1", 31), "Ethernet"},
      {"prefix 32", rec("Ethernet", "", "10.0.0.1", 32), std::nullopt},
      {"link-local", rec("Ethernet", "", "169.254.10.20", 16), std::nullopt},
      {"almost link-local", rec("Ethernet", "", "169.25.1.1", 16), "Ethernet"},
      {"loopback address", rec("Ethernet", "", "127.0.0.1", 8), std::nullopt},
      {"empty friendly name", rec("", "Realtek USB GbE", "10.0.0.9", 24), "Realtek USB GbE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty result for rejected records, otherwise exactly one Iface built from alias, address
    // and prefix.
    auto links = usable_links({c.record});
    if (!c.alias) {
      EXPECT_TRUE(links.empty());
    } else {
      ASSERT_EQ(links.size(), 1u);
      EXPECT_EQ(links[0], (Iface{*c.alias, c.record.ipv4, c.record.prefix}));
    }
  }
}

// The fake's v4 with four octets defaults to prefix 24. Each address becomes its own link with the
// same alias, in address order.
TEST(UsableLinks, TwoAddressesOnOneAdapterStayTwoLinks) {
  Rig rig;
  rig.source.adapters = {adapter(3, "lan0", "", {v4(10, 0, 0, 1), v4(10, 0, 1, 1, 16)})};
  auto links = rig.inventory.local_interfaces();
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, (std::vector<Iface>{{"lan0", "10.0.0.1", 24}, {"lan0", "10.0.1.1", 16}}));
  EXPECT_EQ(rig.inventory.local_ipv4_addresses(),
            (std::vector<std::string>{"10.0.0.1", "10.0.1.1"}));
}

// "lo" matches only exactly, ignoring case, so "lo0", "lo " and "lox" are not virtual. Other marks
// match inside a name ignoring case, as in "LXCBR0" and "br-1a2b", while "bridge0" does not match.
TEST(VirtualInterface, NamesAndMarks) {
  struct Case {
    const char* name;
    bool is_virtual;
  };
  const Case cases[] = {
      {"lo", true},
      {"LO", true},
      {"lo0", false},
      {"", false},
      {"Loopback Pseudo", true},
      {"vEthernet (WSL)", true},
      {"br-1a2b", true},
      {"bridge0", false},
      {"wg0", true},
      {"QVPN", true},
      {"VMware Network", true},
      {"VirtualBox Host-Only", true},
      {"eth0", false},
      {"enp3s0", false},
      {"LXCBR0", true},
      {"lxdbr0", true},
      {"virbr0-nic", true},
      {"veth9f3a", true},
      {"Docker", true},
      {"tun0", true},
      {"tap0", true},
      {"Hyper-V Switch", true},
      {"lo ", false},
      {"lox", false},
      // Only ASCII is folded: a non-ASCII byte never matches a mark.
      {"T\xc3\x84P", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_virtual_interface(c.name), c.is_virtual);
  }
}

// One record per IPv4 address. The unicast entry without an address is skipped, and the adapter
// with no addresses adds nothing, which leaves two records. The speed is the larger of transmit
// and receive, here the maximum value, and a fifth v4 argument sets the prefix (30).
TEST(Enumeration, RecordsPerIpv4AddressWithTheLargerSpeed) {
  Rig rig;
  RawAdapter a =
      adapter(7, "", "Realtek USB GbE",
              {v4(10, 1, 2, 3), RawUnicast{std::nullopt, 64}, v4(10, 9, 9, 9, 30)}, 9000);
  a.transmit_link_speed = 100'000'000;
  a.receive_link_speed = ~uint64_t{0};
  a.loopback = true;
  rig.source.adapters = {a, adapter(8, "none", "", {})};
  auto records = rig.inventory.enumerate_adapters();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  const AdapterAddress& r = (*records)[0];
  EXPECT_EQ(r.friendly_name, "");
  EXPECT_EQ(r.description, "Realtek USB GbE");
  EXPECT_EQ(r.ipv4, "10.1.2.3");
  EXPECT_EQ(r.link_speed, ~uint64_t{0});
  EXPECT_EQ(r.if_index, 7u);
  EXPECT_EQ(r.mtu, 9000u);
  EXPECT_TRUE(r.up);
  EXPECT_TRUE(r.loopback);
  EXPECT_EQ(r.prefix, 24);
  EXPECT_EQ((*records)[1].ipv4, "10.9.9.9");
  EXPECT_EQ((*records)[1].prefix, 30);
}

// The first read offers 16384 bytes and each overflow's requested size is offered next. Three
// overflows in a row end the attempt after three reads.
TEST(Enumeration, BufferSizeHandshakeAndFailures) {
  using S = AdapterSource::Status;
  {
    Rig rig;
    rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)})};
    rig.source.script = {{S::BufferOverflow, 40000, {}}, {S::BufferOverflow, 50000, {}}};
    auto records = rig.inventory.enumerate_adapters();
    ASSERT_TRUE(records);
    EXPECT_EQ(rig.source.sizes_seen, (std::vector<uint32_t>{16384, 40000, 50000}));
  }
  {
    Rig rig;
    rig.source.script = {
        {S::BufferOverflow, 1, {}}, {S::BufferOverflow, 2, {}}, {S::BufferOverflow, 3, {}}};
    auto records = rig.inventory.enumerate_adapters();
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error(), "GetAdaptersAddresses kept asking for a bigger buffer");
    EXPECT_EQ(rig.source.reads, 3);
  }
  {
    Rig rig;
    rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)})};
    // Reads are scripted to fail, so the list call reports the code. The address list comes back
    // empty and route_alias finds nothing.
    rig.source.script = {failed(232), failed(232), failed(232)};
    auto links = rig.inventory.local_interfaces();
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error(), "GetAdaptersAddresses failed: 232");
    EXPECT_TRUE(rig.inventory.local_ipv4_addresses().empty());
    EXPECT_EQ(rig.inventory.route_alias("10.0.0.1"), std::nullopt);
  }
}

// At 29.9 s the cached list is served even though the source changed. At exactly 30 s it is read
// again, so an entry is fresh only while younger than 30 s.
TEST(UsableLinksCache, ServedBelowThirtySeconds) {
  Rig rig;
  rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)})};
  ASSERT_TRUE(rig.inventory.local_interfaces());
  EXPECT_EQ(rig.source.reads, 1);

  rig.source.adapters = {adapter(1, "lan1", "", {v4(10, 0, 0, 2)})};
  rig.now += 29900ms;
  auto served = rig.inventory.local_interfaces();
  ASSERT_TRUE(served);
  EXPECT_EQ(rig.source.reads, 1);
  EXPECT_EQ((*served)[0].alias, "lan0");

  rig.now += 100ms;  // exactly 30 s after the store
  auto renewed = rig.inventory.local_interfaces();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(rig.source.reads, 2);
  EXPECT_EQ((*renewed)[0].alias, "lan1");
}

// Three reads: the first store, the failed renewal, and a fresh read, because the stale list is
// not served after the failure.
TEST(UsableLinksCache, FailureLeavesTheStaleListUnserved) {
  Rig rig;
  rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)})};
  ASSERT_TRUE(rig.inventory.local_interfaces());
  rig.now += 31s;
  rig.source.script = {failed(5)};
  EXPECT_FALSE(rig.inventory.local_interfaces());
  EXPECT_TRUE(rig.inventory.local_interfaces());  // enumerates again, is not served stale
  EXPECT_EQ(rig.source.reads, 3);
}

// A change of the links is heard: both caches are read again at once, and a read that was
// under way when the change came is answered but not kept.
TEST(InventoryForget, ChangedLinksAreReadAgain) {
  Rig rig;
  rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)})};
  ASSERT_TRUE(rig.inventory.local_interfaces());
  ASSERT_TRUE(rig.inventory.nic_info_for("lan0"));
  rig.source.adapters = {adapter(1, "lan1", "", {v4(10, 0, 0, 2)})};
  rig.inventory.forget();
  const int before = rig.source.reads;
  auto links = rig.inventory.local_interfaces();
  ASSERT_TRUE(links);
  EXPECT_EQ((*links)[0].alias, "lan1");
  EXPECT_FALSE(rig.inventory.nic_info_for("lan0"));
  EXPECT_GT(rig.source.reads, before);

  struct Case {
    const char* label;
    std::function<bool(winnet::Inventory&)> call;
  };
  const Case cases[] = {
      {"usable links", [](winnet::Inventory& i) { return i.local_interfaces().has_value(); }},
      {"adapter details", [](winnet::Inventory& i) { return i.nic_info_for("lan1").has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rig.inventory.forget();
    // The hook calls forget() while the read is under way. That answer is returned but must not be
    // stored, so the next call reads again and the one after is served from the cache.
    rig.source.during_read = [&] { rig.inventory.forget(); };
    ASSERT_TRUE(c.call(rig.inventory));
    rig.source.during_read = nullptr;
    const int reads = rig.source.reads;
    ASSERT_TRUE(c.call(rig.inventory));
    EXPECT_GT(rig.source.reads, reads) << "a read from before the change was served";
    const int kept = rig.source.reads;
    ASSERT_TRUE(c.call(rig.inventory));
    EXPECT_EQ(rig.source.reads, kept) << "a read after the change is cached";
  }
}

TEST(RouteAlias, LenientTargetReading) {
  struct Case {
    const char* target;
    std::optional<std::string> looked_up;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.x.5", "10.0.0.5"},
      {"+10.0.0.5", "10.0.0.5"},
      {"10..0.0.5", "10.0.0.5"},
      {"010.000.0.007", "10.0.0.7"},
      {".10.0.0.5.", "10.0.0.5"},
      {"10.-1.0.0.5", "10.0.0.5"},
      {"10.0.0.5.7", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {" 10.0.0.5", std::nullopt},
      {"nas.local", std::nullopt},
      {"10.0.0", std::nullopt},
      {"10.0.+.0.5", "10.0.0.5"},
      {"10.0.++0.5", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.0255", "10.0.0.255"},
      {"10.0.0.00000000000000000005", "10.0.0.5"},
      {"10.0.0.99999999999999999999", std::nullopt},
      {"10.0.0.5 ", std::nullopt},
      {"10.0.0.+5", "10.0.0.5"},
      {"10.0.0.5+", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Rig rig;
    rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)})};
    auto alias = rig.inventory.route_alias(c.target);
    if (c.looked_up) {
      ASSERT_TRUE(rig.routed);
      EXPECT_EQ(rig.routed->text(), *c.looked_up);
      EXPECT_EQ(alias, "lan0");
    } else {
      EXPECT_FALSE(rig.routed);
      EXPECT_EQ(alias, std::nullopt);
    }
  }
}

// The route index is looked up in the full enumeration without the usable-link filter, so loopback
// and down adapters are named, with the description standing in for an empty friendly name. An
// unknown index (9), 0 or no route give nothing.
TEST(RouteAlias, NamesTheRouteAdapterWithoutFiltering) {
  Rig rig;
  RawAdapter lo = adapter(1, "lo", "", {v4(127, 0, 0, 1, 8)});
  lo.loopback = true;
  RawAdapter down = adapter(4, "", "Docker Virtual", {v4(172, 17, 0, 1, 16)});
  down.up = false;
  rig.source.adapters = {lo, adapter(2, "lan0", "", {v4(10, 0, 0, 1)}), down};

  rig.route_index = 1;
  EXPECT_EQ(rig.inventory.route_alias("127.0.0.1"), "lo");
  rig.route_index = 4;
  EXPECT_EQ(rig.inventory.route_alias("172.17.0.9"), "Docker Virtual");
  rig.route_index = 9;
  EXPECT_EQ(rig.inventory.route_alias("10.0.0.9"), std::nullopt);
  rig.route_index = 0;
  EXPECT_EQ(rig.inventory.route_alias("10.0.0.9"), std::nullopt);
  rig.route_index = std::nullopt;
  EXPECT_EQ(rig.inventory.route_alias("10.0.0.9"), std::nullopt);
}

// From 1e9 up, Gbps with one decimal and no trailing ".0" (1'000'000'000 gives "1 Gbps"). Below
// that, whole Mbps cut down but never below 1 (999'999'999 gives 999, 500'000 gives 1). Zero and
// the maximum value give nothing.
TEST(LinkSpeedText, FormsOfTheNegotiatedSpeed) {
  struct Case {
    uint64_t bits;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {2'500'000'000, "2.5 Gbps"},
      {10'000'000'000, "10 Gbps"},
      {1'000'000'000, "1 Gbps"},
      {1'250'000'000, "1.2 Gbps"},
      {2'450'000'000, "2.5 Gbps"},
      {999'999'999, "999 Mbps"},
      {100'000'000, "100 Mbps"},
      {500'000, "1 Mbps"},
      {1, "1 Mbps"},
      {1'999'999, "1 Mbps"},
      {2'000'000, "2 Mbps"},
      {0, std::nullopt},
      {1'050'000'000, "1.1 Gbps"},
      {40'000'000'000, "40 Gbps"},
      {999'999'999'999, "1000 Gbps"},
      {~uint64_t{0} - 1, "18446744073.7 Gbps"},
      {~uint64_t{0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(link_speed_text(c.bits), c.text);
  }
}

// Keys come out sorted, empty optionals become null, settings become arrays of pairs, and the
// maximum 64-bit count is written exactly.
TEST(NicInfoJson, SortedKeysAndValueForms) {
  NicInfo nic;
  nic.name = "Realtek USB GbE";
  nic.alias = "Ethernet 2";
  nic.ipv4 = "10.0.0.2";
  nic.prefix = 24;
  nic.link_speed = "1 Gbps";
  nic.is_usb = true;
  nic.parent_name = "Generic USB Hub";
  nic.hub_siblings = {"Keyboard", "Mouse"};
  nic.settings = {{"MTU", "1500"}};
  EXPECT_EQ(util::dump(nic_info_to_value(nic)),
            R"({"alias":"Ethernet 2","driver_version":null,"hub_siblings":["Keyboard","Mouse"],)"
            R"("ipv4":"10.0.0.2","is_usb":true,"link_speed":"1 Gbps","name":"Realtek USB GbE",)"
            R"("parent_name":"Generic USB Hub","prefix":24,"received_discarded":null,)"
            R"("settings":[["MTU","1500"]]})");

  NicInfo bare;
  bare.received_discarded = 18446744073709551615ull;
  EXPECT_EQ(util::dump(nic_info_to_value(bare)),
            R"({"alias":"","driver_version":null,"hub_siblings":[],"ipv4":null,"is_usb":false,)"
            R"("link_speed":null,"name":"","parent_name":null,"prefix":null,)"
            R"("received_discarded":18446744073709551615,"settings":[]})");
  EXPECT_EQ(util::dump(nic_info_to_value(std::nullopt)), "null");
  EXPECT_EQ(clone_nic_info(nic), nic);
}

// Indexes follow field order, not the sorted JSON order, and the lookup is case-sensitive.
TEST(NicInfoJson, FieldIndexOfEachKey) {
  const char* keys[] = {
      "name",           "alias",  "ipv4",        "prefix",       "link_speed",
      "driver_version", "is_usb", "parent_name", "hub_siblings", "received_discarded",
      "settings"};
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(nic_info_field_index(keys[i]), i);
  }
  EXPECT_EQ(nic_info_field_index("Name"), std::nullopt);
  EXPECT_EQ(nic_info_field_index("mtu"), std::nullopt);
  EXPECT_EQ(nic_info_field_index(""), std::nullopt);
}

// A record is found by friendly name or description. Its name comes from the description (or the
// alias when that is empty), with the first address and the larger link speed. Each lookup makes
// two reads, which gives four for two names.
TEST(NicInfoFor, BuildsTheRecord) {
  Rig rig;
  RawAdapter usb = adapter(5, "Ethernet 2", "Realtek USB GbE", {v4(10, 0, 0, 2), v4(10, 0, 1, 2)});
  usb.transmit_link_speed = 2'500'000'000;
  rig.source.adapters = {adapter(1, "lan0", "", {v4(10, 0, 0, 1)}, 0), usb};
  rig.id_answer = "usb\\VID_0BDA&PID_8153\\000001";

  auto by_alias = rig.inventory.nic_info_for("Ethernet 2");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->name, "Realtek USB GbE");
  EXPECT_EQ(by_alias->alias, "Ethernet 2");
  EXPECT_EQ(by_alias->ipv4, "10.0.0.2");
  EXPECT_EQ(by_alias->prefix, 24);
  EXPECT_EQ(by_alias->link_speed, "2.5 Gbps");
  EXPECT_TRUE(by_alias->is_usb);
  EXPECT_EQ(by_alias->parent_name, std::nullopt);  // no device tree in this rig
  EXPECT_EQ(by_alias->settings,
            (std::vector<std::pair<std::string, std::string>>{{"MTU", "1500"}}));

  auto by_description = rig.inventory.nic_info_for("Realtek USB GbE");
  ASSERT_TRUE(by_description);
  EXPECT_EQ(*by_description, *by_alias);
  EXPECT_EQ(rig.source.reads, 4);  // two names, two cache entries

  rig.id_answer = "PCI\\VEN_8086";
  auto lan = rig.inventory.nic_info_for("lan0");
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->name, "lan0");
  EXPECT_EQ(lan->alias, "lan0");
  EXPECT_FALSE(lan->is_usb);
  // Adapter lan0 was built with MTU 0.
  EXPECT_TRUE(lan->settings.empty());  // MTU 0

  // Names are matched with case, so "ethernet 2" is not found and the error text names what was
  // asked.
  auto missing = rig.inventory.nic_info_for("ethernet 2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no adapter named ethernet 2");
}

// is_usb follows the instance ID as the table shows, with any case of "usb" at the start and
// "USBX" rejected. An MTU of 4294967295 adds no setting, while 1 does.
TEST(NicInfoFor, UsbTestAndMtuSettings) {
  struct Case {
    std::optional<std::string> id;
    uint32_t mtu;
    bool is_usb;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  const Case cases[] = {
      {"USB\\VID_1", 1500, true, {{"MTU", "1500"}}},
      {"usbstor\\disk", 4294967295u, true, {}},
      {"Usb\\x", 9000, true, {{"MTU", "9000"}}},
      {"USBX\\x", 1500, false, {{"MTU", "1500"}}},
      {"pci\\VEN_8086", 1500, false, {{"MTU", "1500"}}},
      {"   ", 1500, false, {{"MTU", "1500"}}},
      {std::nullopt, 1, false, {{"MTU", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    Rig rig;
    rig.source.adapters = {adapter(1, "eth0", "", {v4(10, 0, 0, 1)}, c.mtu)};
    rig.id_answer = c.id;
    auto nic = rig.inventory.nic_info_for("eth0");
    ASSERT_TRUE(nic);
    EXPECT_EQ(nic->is_usb, c.is_usb);
    EXPECT_EQ(nic->settings, c.settings);
  }
}

// The second read is searched for the first adapter with the record's index that has an
// adapter_name, and only that name goes to instance_id. Other indexes and nameless entries are
// passed over.
TEST(NicInfoFor, DeviceNameFromTheSecondReadByIndex) {
  using S = AdapterSource::Status;
  auto with_name = [](RawAdapter a, std::optional<std::string> adapter_name) {
    a.adapter_name = std::move(adapter_name);
    return a;
  };
  const RawAdapter usb = adapter(5, "Ethernet 2", "Realtek USB GbE", {v4(10, 0, 0, 2)});
  {
    SCOPED_TRACE("first adapter of the index that has a name");
    Rig rig;
    rig.source.adapters = {with_name(adapter(4, "Ethernet", "", {v4(10, 0, 9, 1)}), "{GUID-4}"),
                           with_name(usb, std::nullopt), with_name(usb, "{GUID-5}"),
                           with_name(usb, "{GUID-5b}")};
    rig.id_answer = "USB\\VID_0BDA";
    auto nic = rig.inventory.nic_info_for("Realtek USB GbE");
    ASSERT_TRUE(nic);
    EXPECT_EQ(rig.ids_asked, (std::vector<std::string>{"{GUID-5}"}));
    EXPECT_TRUE(nic->is_usb);
    EXPECT_EQ(rig.source.reads, 2);
  }
  struct Case {
    const char* label;
    std::deque<AdapterSource::Answer> second;  // what the second read answers
    std::vector<RawAdapter> adapters;
  };
  const Case cases[] = {
      {"second read fails", {failed(8)}, {usb}},
      {"second read keeps overflowing",
       {{S::BufferOverflow, 1, {}}, {S::BufferOverflow, 2, {}}, {S::BufferOverflow, 3, {}}},
       {usb}},
      {"no adapter of the index has a name", {}, {with_name(usb, std::nullopt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig rig;
    rig.source.adapters = c.adapters;
    rig.source.script = c.second;
    // The first read is made to succeed, so the case's answers apply to the second read. When that
    // read fails, overflows or finds no name, instance_id is never asked, is_usb stays false, and
    // the record is still built and cached.
    rig.source.script.push_front(AdapterSource::Answer{S::Ok, 0, c.adapters});
    rig.id_answer = "USB\\VID_0BDA";
    auto nic = rig.inventory.nic_info_for("Ethernet 2");
    ASSERT_TRUE(nic);
    EXPECT_TRUE(rig.ids_asked.empty());
    EXPECT_FALSE(nic->is_usb);
    EXPECT_EQ(nic->link_speed, "1 Gbps");
    EXPECT_EQ(nic->settings, (std::vector<std::pair<std::string, std::string>>{{"MTU", "1500"}}));
    // Still stored: the next ask is served without reading.
    const int reads = rig.source.reads;
    auto again = rig.inventory.nic_info_for("Ethernet 2");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *nic);
    EXPECT_EQ(rig.source.reads, reads);
  }
}

// One timestamp covers the whole NIC cache. Storing B at 20 s renews A as well, so A is served at
// 40 s. Once the stamp is 30 s old, the next store clears the cache first, so A must be read
// again.
TEST(NicInfoCache, OneStampForTheWholeList) {
  Rig rig;
  rig.source.adapters = {adapter(1, "A", "", {v4(10, 0, 0, 1)}),
                         adapter(2, "B", "", {v4(10, 0, 1, 1)})};
  ASSERT_TRUE(rig.inventory.nic_info_for("A"));  // 0 s
  const int after_a = rig.source.reads;
  rig.now += 20s;
  ASSERT_TRUE(rig.inventory.nic_info_for("B"));  // 20 s: renews the stamp for A as well
  const int after_b = rig.source.reads;
  rig.now += 20s;
  ASSERT_TRUE(rig.inventory.nic_info_for("A"));  // 40 s
  EXPECT_EQ(rig.source.reads, after_b);
  EXPECT_GT(after_b, after_a);

  // Once stale, the next store starts over with only the adapter stored.
  rig.now += 30s;
  ASSERT_TRUE(rig.inventory.nic_info_for("B"));
  const int after_restart = rig.source.reads;
  EXPECT_GT(after_restart, after_b);
  ASSERT_TRUE(rig.inventory.nic_info_for("B"));
  EXPECT_EQ(rig.source.reads, after_restart);
  ASSERT_TRUE(rig.inventory.nic_info_for("A"));
  EXPECT_GT(rig.source.reads, after_restart);
}

// A lookup that fails is not stored, so the same name is read again once the adapter exists.
// Records share the 30-second freshness limit of the link list.
TEST(NicInfoCache, FreshUntilThirtySecondsAndFailuresNeverCached) {
  Rig rig;
  rig.source.adapters = {adapter(1, "A", "", {v4(10, 0, 0, 1)})};
  EXPECT_FALSE(rig.inventory.nic_info_for("Z"));
  const int after_miss = rig.source.reads;
  rig.source.adapters.push_back(adapter(2, "Z", "", {v4(10, 0, 2, 1)}));
  EXPECT_TRUE(rig.inventory.nic_info_for("Z"));  // the failure was not kept
  EXPECT_GT(rig.source.reads, after_miss);

  const int stored = rig.source.reads;
  rig.now += 29900ms;
  EXPECT_TRUE(rig.inventory.nic_info_for("Z"));
  EXPECT_EQ(rig.source.reads, stored);
  rig.now += 100ms;
  EXPECT_TRUE(rig.inventory.nic_info_for("Z"));
  EXPECT_GT(rig.source.reads, stored);
}

// Each hit is a copy, so changing the returned record does not reach the cache.
TEST(NicInfoCache, HitsAreCopies) {
  Rig rig;
  rig.source.adapters = {adapter(1, "A", "", {v4(10, 0, 0, 1)})};
  auto first = rig.inventory.nic_info_for("A");
  ASSERT_TRUE(first);
  first->hub_siblings.push_back("changed by a caller");
  first->settings.clear();
  auto second = rig.inventory.nic_info_for("A");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->hub_siblings.empty());
  EXPECT_EQ(second->settings.size(), 1u);
}

// The enumeration error text is passed through unchanged.
TEST(NicInfoFor, EnumerationFailurePassesItsText) {
  Rig rig;
  rig.source.script = {failed(1)};
  auto nic = rig.inventory.nic_info_for("A");
  ASSERT_FALSE(nic);
  EXPECT_EQ(nic.error(), "GetAdaptersAddresses failed: 1");
}

// Conversion stops after 512 UTF-16 units, and a null pointer gives an empty string. A lone
// surrogate becomes one replacement sequence, while a valid pair becomes one four-byte UTF-8
// character.
TEST(Utf16Text, CutAndLossyDecoding) {
  std::u16string long_name(600, u'a');
  EXPECT_EQ(pwstr_to_string(long_name.c_str()), std::string(512, 'a'));
  EXPECT_EQ(wide_buffer_to_string(long_name.data(), long_name.size()), std::string(512, 'a'));
  EXPECT_EQ(pwstr_to_string(nullptr), "");

  const char16_t lone[] = {u'A', 0xD800, u'B', 0xDC00, 0};
  EXPECT_EQ(pwstr_to_string(lone),
            "A\xEF\xBF\xBD"
            "B\xEF\xBF\xBD");
  const char16_t pair[] = {0xD83D, 0xDE00, u'\u00e9', 0};
  EXPECT_EQ(pwstr_to_string(pair), "\xF0\x9F\x98\x80\xC3\xA9");

  // The text ends at the first NUL of the buffer, or with the buffer.
  const char16_t buffer[] = {u'e', u't', u'h', 0, u'x', u'y'};
  EXPECT_EQ(wide_buffer_to_string(buffer, 6), "eth");
  EXPECT_EQ(wide_buffer_to_string(buffer + 4, 2), "xy");
  // A pair split by the 512-unit cut leaves its first half unpaired.
  std::u16string split(511, u'a');
  split += char16_t(0xD83D);
  split += char16_t(0xDE00);
  EXPECT_EQ(pwstr_to_string(split.c_str()), std::string(511, 'a') + "\xEF\xBF\xBD");
}

namespace {
// A fixed adapter list that any number of threads may read.
class SharedSource : public AdapterSource {
 public:
  // Ignores the size argument and keeps no state, so concurrent reads need no locking.
  Answer read(uint32_t&) override {
    return Answer{Status::Ok,
                  0,
                  {adapter(1, "A", "", {v4(10, 0, 0, 1)}), adapter(2, "B", "", {v4(10, 0, 1, 1)})}};
  }
};
}  // namespace

// Eight threads each make 200 rounds of three calls. Every clock reading moves time on by a
// second, so the caches keep going stale and being stored again while other threads read them. A
// partial or wrong answer counts as bad.
TEST(InventoryThreads, ConcurrentCallersSeeWholeAnswers) {
  SharedSource source;
  std::atomic<int64_t> ticks{0};
  winnet::Inventory inventory(winnet::Platform{
      .adapters = &source,
      .best_interface = [](const util::Ipv4&) { return std::optional<uint32_t>(2); },
      .instance_id = [](const std::string&) { return std::optional<std::string>(); },
      .devices = nullptr,
      // Every call moves the clock on, so the caches go stale and are stored again.
      .now =
          [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(ticks++); },
  });
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto links = inventory.local_interfaces();
        if (!links || links->size() != 2) ++bad;
        // Threads alternate between A and B with an offset, so both cache entries are stored and
        // read at the same time.
        auto nic = inventory.nic_info_for((i + t) % 2 ? "A" : "B");
        if (!nic || nic->settings.size() != 1) ++bad;
        if (inventory.route_alias("10.0.1.9") != "B") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
