/*
 * Tests the discovery query. This covers the directed broadcast address, the text taken from a
 * reply after its eight-byte header, and echo detection. It also drives query_link through
 * FakeNet, whose virtual clock moves only when the code pauses or receives, so send times, the
 * listening deadline and the arrival of each scripted datagram can be checked exactly. The last
 * test opens the real socket layer only to see a bind failure's text.
 */
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/discovery.h"

namespace {

using namespace std::chrono_literals;
using util::Ipv4;

// Dereferences without a check, so it is only given literals that parse.
Ipv4 ip(const char* text) { return *util::parse_ipv4(text); }

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Eight header bytes that are not the echo signature, then `text`.
std::vector<uint8_t> reply(std::string_view text) {
  // The explicit length of 8 keeps the embedded zero bytes, which a plain literal would stop at.
  std::string out("VX\0\1\0\0\0\0", 8);
  out += text;
  return bytes(out);
}

TEST(DirectedBroadcast, HostBitsSet) {
  struct Case {
    const char* address;
    uint8_t prefix;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.10", 24, "192.168.1.255"}, {"10.1.2.3", 8, "10.255.255.255"},
      {"10.0.0.0", 31, "10.0.0.1"},          {"10.0.0.5", 32, "10.0.0.5"},
      {"10.0.0.5", 40, "10.0.0.5"},          {"10.0.0.5", 0, "255.255.255.255"},
      {"10.231.7.1", 22, "10.231.7.255"},    {"172.16.5.4", 12, "172.31.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << "/" << int(c.prefix));
    EXPECT_EQ(directed_broadcast(ip(c.address), c.prefix).text(), c.expected);
  }
}

TEST(ParseDiscoveryReply, RunsAfterTheHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* hostname;
    const char* model;
  };
  // The explicit length of 32 keeps the zero bytes. After the header the printable runs are ab,
  // 1234, lab-nas, q, fw 5.1 and zq-77, with 0x01 and 0x7F ending runs. The two-byte, all-digit
  // and one-byte runs are passed over, so lab-nas becomes the hostname and fw 5.1, the next
  // candidate, becomes the model.
  const std::string area(
      "\x03"
      "ab\x00"
      "1234\x00"
      "lab-nas\x00"
      "q\x01"
      "fw 5.1\x00"
      "zq-77\x7F",
      32);
  const auto worked = reply(area);
  // The cases between them show the following: a three-byte run can be a hostname (cde) but not a
  // model (a-1), and a run of digits alone is never used. The header is never read as text, and
  // any datagram of eight bytes or fewer yields two empty fields.
  const Case cases[] = {
      {"worked example", worked, "lab-nas", "fw 5.1"},
      {"one run with a space", reply("NAS-7 home"), "NAS-7 home", ""},
      {"first candidate wins", reply(std::string("host-a\0fw2.0\0Model 9", 20)), "host-a", "fw2.0"},
      {"digits in the only run", reply("box-12"), "box-12", ""},
      {"three bytes never a model", reply(std::string("host\0a-1\0x123", 13)), "host", "x123"},
      {"digits alone dropped", reply(std::string("2024\0unit", 9)), "unit", ""},
      {"high bytes split runs",
       reply("ab\x80"
             "cde\xFF"
             "fgh1\x7F"
             "zz9z"),
       "cde", "fgh1"},
      {"header never read", bytes("lab-nas1"), "", ""},
      {"header alone", bytes("12345678"), "", ""},
      {"short datagram", bytes("abc"), "", ""},
      {"empty datagram", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [hostname, model] = parse_discovery_reply(c.datagram);
    EXPECT_EQ(hostname, c.hostname);
    EXPECT_EQ(model, c.model);
  }
}

TEST(ParseDiscoveryReply, MarkupKeptAsTextInsideOneRun) {
  // Only the zero byte splits runs here, so the markup's spaces, quotes and brackets stay inside
  // one hostname, returned verbatim.
  const auto [hostname, model] =
      parse_discovery_reply(reply(std::string("<img src=x onerror=alert(1)>\0VX-4200", 36)));
  EXPECT_EQ(hostname, "<img src=x onerror=alert(1)>");
  EXPECT_EQ(model, "VX-4200");
}

TEST(DiscoveryEcho, OnlyTheFirstEightBytesDecide) {
  // Only the first eight bytes of DISCOVERY_QUERY are compared: any tail is allowed, while seven
  // bytes or an empty datagram are not an echo.
  std::vector<uint8_t> query(DISCOVERY_QUERY.begin(), DISCOVERY_QUERY.end());
  EXPECT_TRUE(is_discovery_echo(query));
  std::vector<uint8_t> head(DISCOVERY_QUERY.begin(), DISCOVERY_QUERY.begin() + 8);
  EXPECT_TRUE(is_discovery_echo(head));
  head.insert(head.end(), 5000, 'x');
  EXPECT_TRUE(is_discovery_echo(head));
  std::vector<uint8_t> seven(DISCOVERY_QUERY.begin(), DISCOVERY_QUERY.begin() + 7);
  EXPECT_FALSE(is_discovery_echo(seven));
  EXPECT_FALSE(is_discovery_echo({}));
}

// A link whose clock moves only when the exchange waits: each pause by its length, each
// receive by 200 ms unless a scripted datagram arrives first.
class FakeNet final : public DiscoveryNet {
 public:
  // A datagram the fake delivers once the virtual clock is within 200 ms of its `at` time.
  struct Scripted {
    std::chrono::milliseconds at;  // since the link was opened
    Ipv4 sender;
    std::vector<uint8_t> data;
  };
  struct Sent {
    std::chrono::milliseconds at;
    Ipv4 destination;
  };

  // When set, open still records its arguments and counts the call, then fails with this text.
  std::optional<std::string> open_error;
  std::deque<Scripted> script;
  std::vector<Sent> sent;
  Ipv4 opened_local{}, opened_directed{};
  int opens = 0;
  bool closed = false;
  std::chrono::milliseconds clock{0};

  class Socket final : public DiscoverySocket {
   public:
    explicit Socket(FakeNet& net) : net_(net) {}
    // Marks the socket as released, which lets a test check that query_link does not keep it past
    // the exchange.
    ~Socket() override { net_.closed = true; }
    Result<size_t> send_query(Ipv4 destination) override {
      net_.sent.push_back({net_.clock, destination});
      // Always reports the whole query as sent, so no short-send path is taken through this fake.
      return DISCOVERY_QUERY.size();
    }
    std::optional<Datagram> receive(std::span<uint8_t> buffer) override {
      // std::max keeps the clock from going back for a datagram scripted before the current time,
      // so such a datagram is delivered at once. One that does not fit the buffer is taken from
      // the script and lost, and the clock stays as it was.
      if (!net_.script.empty() && net_.script.front().at <= net_.clock + 200ms) {
        auto d = std::move(net_.script.front());
        net_.script.pop_front();
        net_.clock = std::max(net_.clock, d.at);
        if (d.data.size() > buffer.size()) return std::nullopt;
        std::ranges::copy(d.data, buffer.begin());
        return Datagram{d.sender, d.data.size()};
      }
      net_.clock += 200ms;
      return std::nullopt;
    }

   private:
    FakeNet& net_;
  };

  Result<std::unique_ptr<DiscoverySocket>> open(Ipv4 local, Ipv4 directed) override {
    ++opens;
    opened_local = local;
    opened_directed = directed;
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<Socket>(*this);
  }
  void pause(std::chrono::milliseconds d) override { clock += d; }
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(clock);
  }
};

const Iface kLink{"Ethernet", "192.168.1.10", 24};

// Adds a test failure, and yields no replies, when the outcome is a skip or a note instead of a
// list of replies.
std::vector<DiscoveryReply> replies_of(const LinkOutcome& o) {
  const auto* r = std::get_if<std::vector<DiscoveryReply>>(&o);
  EXPECT_NE(r, nullptr);
  return r ? *r : std::vector<DiscoveryReply>{};
}

TEST(QueryLink, SendsThreeRoundsToBothBroadcastsThenListensForTheDwell) {
  FakeNet net;
  const auto outcome = query_link(kLink, 500, net);
  EXPECT_TRUE(replies_of(outcome).empty());
  EXPECT_EQ(net.opened_local.text(), "192.168.1.10");
  EXPECT_EQ(net.opened_directed.text(), "192.168.1.255");
  ASSERT_EQ(net.sent.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(net.sent[i].destination.text(), i % 2 == 0 ? "192.168.1.255" : "255.255.255.255");
    EXPECT_EQ(net.sent[i].at, std::chrono::milliseconds(100 * (i / 2)));
  }
  // 300 ms of rounds, then receives of 200 ms until the deadline at 800 ms has passed.
  EXPECT_GE(net.clock, 800ms);
  EXPECT_LE(net.clock, 1000ms);
  EXPECT_TRUE(net.closed);
}

TEST(QueryLink, FirstReplyPerAddressWinsEchoIgnoredOrderedByText) {
  FakeNet net;
  std::vector<uint8_t> echo(DISCOVERY_QUERY.begin(), DISCOVERY_QUERY.end());
  std::vector<uint8_t> echo_with_text(DISCOVERY_QUERY.begin(), DISCOVERY_QUERY.begin() + 8);
  for (char c : std::string("spoofed-host")) echo_with_text.push_back(c);
  net.script = {
      {310ms, ip("192.168.1.10"), echo},
      {320ms, ip("192.168.1.9"), reply(std::string("first\0VX-1000", 13))},
      {330ms, ip("192.168.1.9"), reply(std::string("second-longer\0VX-9999", 21))},
      {340ms, ip("192.168.1.10"), echo_with_text},
      {350ms, ip("192.168.1.10"), bytes("abc")},
      {360ms, ip("192.168.1.20"), std::vector<uint8_t>(5000, 'x')},
      {370ms, ip("192.168.1.20"), reply("late-but-fits")},
      {380ms, ip("10.9.9.9"), {}},
      // After the deadline at 300 + 500 ms: never read.
      {1200ms, ip("192.168.1.30"), reply("too-late")},
  };
  const auto got = replies_of(query_link(kLink, 500, net));
  const std::vector<DiscoveryReply> want = {
      {"10.9.9.9", "", "", "192.168.1.10"},
      {"192.168.1.10", "", "", "192.168.1.10"},
      {"192.168.1.20", "late-but-fits", "", "192.168.1.10"},
      {"192.168.1.9", "first", "VX-1000", "192.168.1.10"},
  };
  EXPECT_EQ(got, want);
}

TEST(QueryLink, TheLinksBroadcastAndNetworkAddressesAreNoSenders) {
  // Such datagrams arrive only where reverse-path filtering is off; a /31 link's two
  // addresses are both hosts.
  struct Case {
    const char* name;
    Iface link;
    std::vector<const char*> senders;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"/24",
       kLink,
       {"192.168.1.255", "192.168.1.0", "192.168.1.1", "10.9.9.255", "192.168.0.255"},
       {"10.9.9.255", "192.168.0.255", "192.168.1.1"}},
      {"/30", {"lan", "10.0.0.5", 30}, {"10.0.0.4", "10.0.0.7", "10.0.0.6"}, {"10.0.0.6"}},
      {"/8", {"lan", "10.1.2.3", 8}, {"10.255.255.255", "10.0.0.0", "10.0.0.1"}, {"10.0.0.1"}},
      {"/31", {"lan", "10.0.0.0", 31}, {"10.0.0.1"}, {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    // The first datagram lands at 320 ms, after the rounds end at 300 ms, and they follow 10 ms
    // apart.
    auto at = 310ms;
    for (const char* sender : c.senders)
      net.script.push_back({at += 10ms, ip(sender), reply("nas-x")});
    std::vector<std::string> kept;
    for (const auto& r : replies_of(query_link(c.link, 500, net))) kept.push_back(r.ip);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(QueryLink, DatagramsBeforeTheListeningPhaseStartAreStillReadFromTheQueue) {
  // Answers that arrive during the rounds wait in the socket until the first receive.
  FakeNet net;
  // Scripted at 50 ms, during the rounds. The first receive comes later, at 300 ms, and delivers
  // it at once because its time is already past.
  net.script = {{50ms, ip("192.168.1.2"), reply("early-bird")}};
  const auto got = replies_of(query_link(kLink, 500, net));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hostname, "early-bird");
}

TEST(QueryLink, UnreadableAddressIsSkippedWithoutOpening) {
  // Every text here fails strict dotted-quad parsing: empty, leading zero, an octet over 255, a
  // leading space and a host name. Each ends in LinkSkipped with open never called.
  for (const char* address : {"", "010.0.0.1", "10.0.0.256", " 10.0.0.1", "nas.local"}) {
    SCOPED_TRACE(address);
    FakeNet net;
    EXPECT_TRUE(
        std::holds_alternative<LinkSkipped>(query_link({"Ethernet", address, 24}, 500, net)));
    EXPECT_EQ(net.opens, 0);
  }
}

TEST(QueryLink, PreparationFailureIsOneNoteAndNothingSent) {
  FakeNet net;
  net.open_error = "bind 192.168.1.10:8097: Cannot assign requested address (os error 99)";
  const auto outcome = query_link(kLink, 500, net);
  ASSERT_TRUE(std::holds_alternative<LinkNote>(outcome));
  // The note is the link's name and address in parentheses, followed by the open error unchanged.
  EXPECT_EQ(std::get<LinkNote>(outcome).text,
            "Ethernet (192.168.1.10): bind 192.168.1.10:8097: Cannot assign requested address (os "
            "error 99)");
  EXPECT_TRUE(net.sent.empty());
}

// The real socket layer, opened only (nothing is sent): an address this machine does not
// hold cannot be bound, and the step text carries the system's message.
TEST(SystemDiscoveryNet, BindFailureStepText) {
  auto opened = system_discovery_net().open(ip("192.0.2.77"), ip("192.0.2.255"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "bind 192.0.2.77:8097: Cannot assign requested address (os error 99)");
}

}  // namespace
