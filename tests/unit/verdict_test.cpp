/*
 * Tests for the verdict rules and the `judge` command. `evaluate_runs` turns a `MethodSlots` value
 * (forward, reverse, UDP and bidir runs plus optional adapter info) into an ordered list of
 * findings. These tests pin each rule's thresholds, severity, owner, wording, rounding and order.
 * A second group checks that `decode_stream`, `decode_run` and `decode_nic_info` accept JSON
 * objects and fixed-length arrays, and that they enforce types and integer ranges. The last group
 * drives the `judge` command through a headless shell, checking the compact JSON answer, the error
 * texts and how unusable run elements are dropped.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "shell/headless.h"
#include "verdict/findings.h"
#include "verdict/judge.h"

namespace {

// Builds a `Stream` in aggregate order: direction, throughput in Mbit/s, then an optional
// retransmit count and loss percentage. Both optional figures default to absent, so rules that
// need them stay silent unless a case supplies them.
Stream stream(bool desktop_receives, double mbits, std::optional<uint64_t> retransmits = {},
              std::optional<double> lost = {}) {
  return Stream{desktop_receives, mbits, retransmits, lost};
}

// Gives the run the label that `method_label(m)` returns, so evidence lines carry the method's own
// label unless a test overwrites it. Seconds defaults to 5, which is the divisor the retransmit
// rate uses.
Run run(Method m, std::vector<Stream> streams, uint32_t seconds = 5) {
  Run r;
  r.method = m;
  r.method_label = std::string(method_label(m));
  r.target = "10.231.7.2";
  r.seconds = seconds;
  r.streams = std::move(streams);
  return r;
}

// A forward run sending b and a reverse run receiving a: the input of the direction rules.
MethodSlots tcp(double b, double a) {
  // The forward stream has the desktop sending and the reverse stream has it receiving. These are
  // the directions each slot's stream is picked by, as the `StreamChoice` test shows.
  MethodSlots s;
  s.forward = run(Method::Forward, {stream(false, b)});
  s.reverse = run(Method::Reverse, {stream(true, a)});
  return s;
}

// Fills only the UDP slot with one receiving stream. When `lost` is absent, the loss rules find no
// figure and report nothing.
MethodSlots udp_loss(std::optional<double> lost) {
  MethodSlots s;
  s.udp = run(Method::Udp, {stream(true, 900, {}, lost)});
  return s;
}

// Reduces findings to their titles so that an ordering test can compare the whole sequence in one
// assertion.
std::vector<std::string> titles(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.title);
  return out;
}

}  // namespace

// The ratio is the larger throughput over the smaller one. A ratio of 3.0 or more is critical,
// from 1.5 up to 3.0 is a warning, and below 1.5 there is no finding. The title rounds the ratio
// to one decimal, half to even: 3.25 gives 3.2, 2.96 gives 3.0, and 941 / 313.6 = 3.0006 gives
// 3.0. If the forward (desktop-sending) figure is the low one, the NAS owns the finding: 466 / 100
// = 4.66 is shown as 4.7. Zero, negative and NaN figures produce nothing.
TEST(DirectionAsymmetry, RatioThresholdsSeverityAndSide) {
  struct Case {
    const char* name;
    double b, a;
    std::optional<Severity> severity;
    Owner owner;
    const char* title;
  };
  const Case cases[] = {
      {"3.0006 is critical, shown as 3.0", 941, 313.6, Severity::Critical, Owner::Desktop,
       "Transfer is 3.0x slower in one direction"},
      {"exactly 1.5 fires", 150, 100, Severity::Warning, Owner::Desktop,
       "Transfer is 1.5x slower in one direction"},
      {"exactly 3.0 is critical", 300, 100, Severity::Critical, Owner::Desktop,
       "Transfer is 3.0x slower in one direction"},
      {"2.96 is a warning shown as 3.0", 296, 100, Severity::Warning, Owner::Desktop,
       "Transfer is 3.0x slower in one direction"},
      {"just under 1.5", 149.99, 100, std::nullopt, Owner::Desktop, ""},
      {"equal figures", 500, 500, std::nullopt, Owner::Desktop, ""},
      {"the NAS receives slowly", 100, 466, Severity::Critical, Owner::Nas,
       "Transfer is 4.7x slower in one direction"},
      {"3.25 rounds to even", 325, 100, Severity::Critical, Owner::Desktop,
       "Transfer is 3.2x slower in one direction"},
      {"zero sending", 0, 100, std::nullopt, Owner::Desktop, ""},
      {"negative receiving", 100, -50, std::nullopt, Owner::Desktop, ""},
      {"not a number", std::nan(""), 100, std::nullopt, Owner::Desktop, ""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, so one loop can report which row broke.
    SCOPED_TRACE(c.name);
    const auto fs = evaluate_runs(tcp(c.b, c.a));
    if (!c.severity) {
      // gtest evaluates the streamed message only when the expectation fails. `front()` is
      // therefore reached only when `fs` is non-empty.
      EXPECT_TRUE(fs.empty()) << fs.front().title;
      continue;
    }
    // `ASSERT_EQ` leaves the whole test on a size mismatch, so the indexing below never runs on a
    // wrong-sized list.
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].severity, *c.severity);
    EXPECT_EQ(fs[0].owner, c.owner);
    EXPECT_EQ(fs[0].title, c.title);
  }
}

// The run labels are overwritten, yet the expected evidence still names each direction by a fixed
// text, so the asymmetry rule ignores `method_label`. The plain text writes 313.6 as 314 and names
// the side where the slow direction is received.
TEST(DirectionAsymmetry, TextsAndFixedMethodLabels) {
  auto slots = tcp(941, 313.6);
  slots.forward->method_label = "own forward label";
  slots.reverse->method_label = "own reverse label";
  const auto fs = evaluate_runs(slots);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].plain,
            "The same link carries 941 Mbit/s one way and 314 Mbit/s the other. The slow "
            "direction is receiving on this computer, so that is the side to investigate. A "
            "one-way test would have reported the fast number and looked healthy.");
  EXPECT_EQ(fs[0].evidence, (std::vector<std::string>{"desktop sends (client here): 941 Mbit/s",
                                                      "NAS sends (-R, client here): 314 Mbit/s"}));

  // 100 against 250.5 is a ratio of 2.505, a warning owned by the NAS. The text writes 250.5 as
  // 250, so throughput is rounded half to even.
  const auto nas = evaluate_runs(tcp(100, 250.5));
  ASSERT_EQ(nas.size(), 1u);
  EXPECT_NE(nas[0].plain.find("carries 100 Mbit/s one way and 250 Mbit/s the other. The slow "
                              "direction is receiving on the NAS,"),
            std::string::npos)
      << nas[0].plain;
}

// The forward slot takes its first desktop-sending stream and the reverse slot its first
// desktop-receiving stream. If either slot has none, the rules that use that slot stay silent.
TEST(StreamChoice, OnlyTheFirstStreamOfTheRightDirectionCounts) {
  // A forward run that only received, a reverse run that only sent: nothing to compare.
  MethodSlots wrong;
  wrong.forward = run(Method::Forward, {stream(true, 900, 500)});
  wrong.reverse = run(Method::Reverse, {stream(false, 100, 500)});
  // These CPU figures would give a large receive-cost ratio, but the rule stays silent because
  // neither slot has a stream of the required direction.
  wrong.forward->cpu_local_percent = 10;
  wrong.reverse->cpu_local_percent = 90;
  EXPECT_TRUE(evaluate_runs(wrong).empty());

  // A later stream of the right direction is never looked at.
  MethodSlots later;
  // The forward slot sees only the 100 Mbit/s stream with no retransmits, and the reverse slot
  // sees only the first receiving stream at 100. That makes the throughputs equal and leaves no
  // retransmit figure.
  later.forward = run(Method::Forward, {stream(false, 100), stream(false, 900, 500)});
  later.reverse = run(Method::Reverse, {stream(false, 5), stream(true, 100), stream(true, 10)});
  EXPECT_TRUE(evaluate_runs(later).empty());
}

// The rule fires when retransmits per second reach 10: 50 / 5 = 10 fires, 49 / 5 = 9.8 does not.
// Zero seconds gives no finding instead of a division. The largest `uint64_t` count over 1 s still
// yields exactly one finding.
TEST(Retransmits, RateThresholdAndTexts) {
  struct Case {
    const char* name;
    std::optional<uint64_t> n;
    uint32_t seconds;
    bool fires;
  };
  const Case cases[] = {
      {"50 over 5 s is 10 per second", 50, 5, true},
      {"49 over 5 s", 49, 5, false},
      {"seconds 0 is skipped", 50, 0, false},
      {"no figure", std::nullopt, 5, false},
      {"the largest count", std::numeric_limits<uint64_t>::max(), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodSlots s;
    s.forward = run(Method::Forward, {stream(false, 500, c.n)}, c.seconds);
    const auto fs = evaluate_runs(s);
    EXPECT_EQ(fs.size(), c.fires ? 1u : 0u);
  }

  MethodSlots s;
  // In a forward run the desktop sends, so the NAS was the receiver and owns the warning. The
  // evidence prefix is the label `run()` took from `method_label(Method::Forward)`.
  s.forward = run(Method::Forward, {stream(false, 500, 50)}, 5);
  const auto fs = evaluate_runs(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].severity, Severity::Warning);
  EXPECT_EQ(fs[0].owner, Owner::Nas);
  EXPECT_EQ(fs[0].title, "50 retransmits while the NAS was receiving");
  EXPECT_EQ(fs[0].plain,
            "TCP had to resend 50 segments in 5s, about 10 per second. Packets are being "
            "dropped on the receiving side rather than simply arriving slowly. Throughput alone "
            "would not have shown this.");
  EXPECT_EQ(fs[0].evidence,
            std::vector<std::string>{"desktop sends (client here): 50 retransmits over 5s"});
}

TEST(Retransmits, RateIsRoundedHalfToEven) {
  // 125 over 10 s is exactly 12.5 per second: written 12.
  MethodSlots s;
  // A reverse run has the desktop receiving, so this finding is owned by the desktop.
  s.reverse = run(Method::Reverse, {stream(true, 500, 125)}, 10);
  const auto fs = evaluate_runs(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_NE(fs[0].plain.find("125 segments in 10s, about 12 per second."), std::string::npos)
      << fs[0].plain;
}

// Both runs reach the rate (70 / 5 = 14 and 100 / 5 = 20 per second). The reverse finding still
// comes first although its count is smaller, so order follows slot, not size.
TEST(Retransmits, ReverseRunBeforeForwardRun) {
  MethodSlots s;
  s.forward = run(Method::Forward, {stream(false, 500, 100)});
  s.reverse = run(Method::Reverse, {stream(true, 500, 70)});
  const auto fs = evaluate_runs(s);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].title, "70 retransmits while this computer was receiving");
  EXPECT_EQ(fs[0].owner, Owner::Desktop);
  EXPECT_EQ(fs[1].title, "100 retransmits while the NAS was receiving");
  EXPECT_EQ(fs[1].owner, Owner::Nas);
}

// The loss figure comes from the first stream of the UDP run, whatever its direction. 5.0 or more
// is critical and owned by the desktop. The percentage is written as a whole number rounded half
// to even: 12.5 gives 12 and 13.5 gives 14. A first stream without a figure blocks a later one,
// and an empty stream list or NaN gives nothing.
TEST(DatagramLoss, ThresholdRoundingAndFirstStreamOnly) {
  struct Case {
    const char* name;
    std::vector<Stream> streams;
    const char* title;  // nullptr: no finding
  };
  const Case cases[] = {
      {"exactly 5.0", {stream(true, 900, {}, 5.0)}, "5% of datagrams lost on arrival"},
      {"12.5 is written 12", {stream(true, 900, {}, 12.5)}, "12% of datagrams lost on arrival"},
      {"13.5 is written 14", {stream(true, 900, {}, 13.5)}, "14% of datagrams lost on arrival"},
      {"4.99", {stream(true, 900, {}, 4.99)}, nullptr},
      {"the first stream whatever its direction",
       {stream(false, 900, {}, 40.0), stream(true, 900, {}, 1.0)},
       "40% of datagrams lost on arrival"},
      {"first stream without a figure, a later one with",
       {stream(true, 900), stream(true, 900, {}, 50.0)},
       nullptr},
      {"no stream", {}, nullptr},
      {"not a number", {stream(true, 900, {}, std::nan(""))}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodSlots s;
    s.udp = run(Method::Udp, c.streams);
    // A zero discard counter would add rule 6 whenever rule 3 fires, and never otherwise.
    s.nic = NicInfo{.name = "eth", .received_discarded = 0};
    const auto fs = evaluate_runs(s);
    if (!c.title) {
      EXPECT_TRUE(fs.empty()) << fs.front().title;
      continue;
    }
    // Each firing case gives two findings: the loss finding, followed by the driver finding that
    // the zero discard counter adds.
    ASSERT_EQ(fs.size(), 2u);
    EXPECT_EQ(fs[0].severity, Severity::Critical);
    EXPECT_EQ(fs[0].owner, Owner::Desktop);
    EXPECT_EQ(fs[0].title, c.title);
    EXPECT_EQ(fs[1].title, "Driver reports no discards despite measured loss");
  }
}

TEST(DatagramLoss, Texts) {
  // With no adapter info only the loss finding appears. 7.5 is written as 8, and the evidence
  // prefix is the UDP method's own label.
  const auto fs = evaluate_runs(udp_loss(7.5));
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].plain,
            "With flow control out of the way, 8% of what the NAS sent never arrived. The NAS "
            "transmitted every datagram, so the loss happens on this computer or on the path "
            "into it, below TCP. This rules out a transport or tuning problem.");
  EXPECT_EQ(fs[0].evidence, std::vector<std::string>{"UDP at fixed rate (-u): 8% loss"});
}

// The rule compares CPU per bit: H = (receive CPU / reverse Mbit/s) / (send CPU / forward Mbit/s).
// It fires with severity info when H is 2 or more. With both throughputs at 100, 20 / 10 = 2 fires
// and 19.99 / 10 does not. A zero, negative, absent or NaN CPU figure gives no finding.
TEST(ReceiveCost, ThresholdAndTexts) {
  struct Case {
    const char* name;
    std::optional<double> c, f;
    bool fires;
  };
  const Case cases[] = {
      {"exactly 2.0", 10, 20, true},         {"just under", 10, 19.99, false},
      {"no bound on F: zero", 10, 0, false}, {"c zero", 0, 20, false},
      {"c negative", -5, 20, false},         {"c absent", std::nullopt, 20, false},
      {"F absent", 10, std::nullopt, false}, {"F not a number", 10, std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = tcp(100, 100);
    s.forward->cpu_local_percent = c.c;
    s.reverse->cpu_local_percent = c.f;
    EXPECT_EQ(evaluate_runs(s).size(), c.fires ? 1u : 0u);
  }

  // 900 against 800 is a ratio of 1.125, below the asymmetry threshold, so only the CPU finding
  // appears. The send figure 10.5 is written as 10.
  auto s = tcp(900, 800);
  s.forward->cpu_local_percent = 10.5;
  s.reverse->cpu_local_percent = 40;
  const auto fs = evaluate_runs(s);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].severity, Severity::Info);
  EXPECT_EQ(fs[0].owner, Owner::Desktop);
  EXPECT_EQ(fs[0].title, "Receiving used more CPU per bit than sending");
  // H = (40 / 800) / (10.5 / 900) = 4.2857...
  EXPECT_EQ(fs[0].plain,
            "This computer spent 40% CPU to receive 800 Mbit/s and 10% to send 900, about 4x "
            "the cost per bit. Treat this as a hint only: the measuring tool's own overhead can "
            "produce a gap this size, so it is not evidence of a fault on its own.");
  EXPECT_EQ(fs[0].evidence, (std::vector<std::string>{"receive: 40% CPU at 800 Mbit/s",
                                                      "send: 10% CPU at 900 Mbit/s"}));
}

// A USB adapter alone is info. With hub siblings it becomes a warning, and the evidence lists the
// adapter, the parent and then each sibling in order. A parent without siblings keeps severity
// info but adds a "connected through" line. A non-USB adapter gives nothing even with a parent and
// siblings.
TEST(UsbAdapter, AloneOrSharingAHub) {
  MethodSlots alone;
  alone.nic = NicInfo{.name = "USB 10/100/1000 LAN", .is_usb = true};
  auto fs = evaluate_runs(alone);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].severity, Severity::Info);
  EXPECT_EQ(fs[0].owner, Owner::Desktop);
  EXPECT_EQ(fs[0].title, "Network adapter is connected over USB");
  EXPECT_EQ(fs[0].plain,
            "This adapter reaches the computer over USB rather than an internal bus, which puts "
            "a shared controller in the receive path.");
  EXPECT_EQ(fs[0].evidence, std::vector<std::string>{"adapter: USB 10/100/1000 LAN"});

  MethodSlots shared;
  shared.nic = NicInfo{.name = "AX88179",
                       .is_usb = true,
                       .parent_name = "Generic USB Hub",
                       .hub_siblings = {"Webcam", "Keyboard"}};
  fs = evaluate_runs(shared);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].severity, Severity::Warning);
  EXPECT_EQ(fs[0].title, "Network adapter is on a USB hub shared with other devices");
  EXPECT_EQ(fs[0].plain,
            "This adapter reaches the computer through USB, and other devices sit on the same "
            "hub. They share one controller and one bandwidth budget, so receiving at full speed "
            "competes with everything else plugged into it. This is a property of how the "
            "machine is connected, not a fault to repair.");
  EXPECT_EQ(fs[0].evidence,
            (std::vector<std::string>{"adapter: AX88179", "connected through: Generic USB Hub",
                                      "sharing that hub: Webcam", "sharing that hub: Keyboard"}));

  // A parent alone is no shared hub.
  MethodSlots parent_only;
  parent_only.nic = NicInfo{.name = "AX88179", .is_usb = true, .parent_name = "Root hub"};
  fs = evaluate_runs(parent_only);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].severity, Severity::Info);
  EXPECT_EQ(fs[0].title, "Network adapter is connected over USB");
  EXPECT_EQ(fs[0].evidence,
            (std::vector<std::string>{"adapter: AX88179", "connected through: Root hub"}));

  MethodSlots internal;
  internal.nic = NicInfo{.name = "PCIe", .parent_name = "Root port", .hub_siblings = {"x"}};
  EXPECT_TRUE(evaluate_runs(internal).empty());
}

// The driver finding needs a discard counter of exactly 0 and a first-stream UDP loss of at least
// 5.0. An absent counter, any nonzero count or a lower loss suppresses it.
TEST(NoDiscards, NeedsAZeroCounterAndLoss) {
  struct Case {
    const char* name;
    std::optional<uint64_t> discarded;
    std::optional<double> lost;
    bool fires;
  };
  const Case cases[] = {
      {"zero counter, 5.0 loss", 0, 5.0, true},
      {"counter absent", std::nullopt, 50.0, false},
      {"counter 1", 1, 50.0, false},
      {"loss 4.99", 0, 4.99, false},
      {"first stream without a figure counts as no loss", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = udp_loss(c.lost);
    s.nic = NicInfo{.name = "eth", .received_discarded = c.discarded};
    const auto fs = evaluate_runs(s);
    // The driver finding is checked with `back()` because the loss finding, when present, comes
    // before it. The emptiness test guards that call.
    const bool found =
        !fs.empty() && fs.back().title == "Driver reports no discards despite measured loss";
    EXPECT_EQ(found, c.fires);
  }

  auto s = udp_loss(12.5);
  // `is_usb` plays no part; the USB finding comes between the two loss findings' ranks.
  s.nic = NicInfo{.name = "eth", .is_usb = true, .received_discarded = 0};
  const auto fs = evaluate_runs(s);
  // Three findings: the critical loss finding, the USB info finding, then the driver info finding,
  // with 12.5 written as 12 in both loss texts.
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[2].title, "Driver reports no discards despite measured loss");
  EXPECT_EQ(fs[2].severity, Severity::Info);
  EXPECT_EQ(fs[2].owner, Owner::Desktop);
  EXPECT_EQ(fs[2].plain,
            "The adapter counted zero discarded packets while 12% of datagrams went missing. "
            "The frames are being lost below the level the driver counts, which fits a shared "
            "bus rather than a full buffer.");
  EXPECT_EQ(fs[2].evidence,
            (std::vector<std::string>{"adapter discard counter: 0", "measured UDP loss: 12%"}));
}

// All seven findings fire at once. Critical comes first, then warnings in rule order (asymmetry
// 200 / 100 = 2.0, reverse retransmits 60 / 5 = 12/s, forward retransmits 500 / 5 = 100/s, shared
// USB hub), then infos (CPU with H = (50 / 100) / (1 / 200) = 100, then the driver finding).
TEST(FindingOrder, CriticalFirstThenRuleOrderWithinASeverity) {
  auto s = tcp(200, 100);                   // warning asymmetry, rule 1
  s.forward->streams[0].retransmits = 500;  // warning, rule 2 (forward)
  s.reverse->streams[0].retransmits = 60;   // warning, rule 2 (reverse)
  s.forward->cpu_local_percent = 1;         // info, rule 4
  s.reverse->cpu_local_percent = 50;
  s.udp = run(Method::Udp, {stream(true, 900, {}, 30.0)});  // critical, rule 3
  s.nic = NicInfo{.name = "eth",
                  .is_usb = true,
                  .hub_siblings = {"Disk"},
                  .received_discarded = 0};  // warning rule 5, info rule 6
  const auto fs = evaluate_runs(s);
  EXPECT_EQ(titles(fs), (std::vector<std::string>{
                            "30% of datagrams lost on arrival",
                            "Transfer is 2.0x slower in one direction",
                            "60 retransmits while this computer was receiving",
                            "500 retransmits while the NAS was receiving",
                            "Network adapter is on a USB hub shared with other devices",
                            "Receiving used more CPU per bit than sending",
                            "Driver reports no discards despite measured loss",
                        }));
}

// A bidir run whose figures would trip several rules leaves the result equal to the one without
// it. The comparison relies on `Finding` supporting `==`. Empty slots give no findings.
TEST(FindingOrder, BidirSlotNeverChangesTheResult) {
  auto s = tcp(941, 313.6);
  const auto without = evaluate_runs(s);
  s.bidir = run(Method::Bidir, {stream(false, 1, 10000), stream(true, 9000, 10000, 90.0)});
  EXPECT_EQ(evaluate_runs(s), without);
  EXPECT_TRUE(evaluate_runs(MethodSlots{}).empty());
}

// ---- decoding ----

namespace {

// Throws on malformed text. Every string passed here is fixed, well-formed JSON.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// A run object that decodes as is: every key present, the nullable ones null and `streams` empty.
const char* kRun =
    R"({"method":"forward","method_label":"L","target":"10.0.0.2","via_local_ip":null,)"
    R"("seconds":5,"streams":[],"cpu_local_percent":null,"cpu_remote_percent":null,)"
    R"("mss":null,"remote_version":null})";

// The base run with one key set to `value` (raw JSON), or removed when `value` is empty.
nlohmann::json run_with(const std::string& key, const std::string& value) {
  auto j = parse(kRun);
  // Erasing a key that is absent leaves the object unchanged, so removing an optional key still
  // tests the base run.
  if (value.empty()) j.erase(key);
  else j[key] = parse(value);
  return j;
}

}  // namespace

// An object needs a boolean `desktop_receives` and a numeric `mbits`. It may carry `retransmits`
// as a non-negative integer up to 18446744073709551615 and `lost_percent` as a number, and other
// keys are ignored. One past that maximum, 2.0, -1 and a quoted number are all refused. An array
// must have exactly four elements, in the order direction, throughput, retransmits, loss.
TEST(DecodeStream, ObjectAndFourElementArray) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"desktop_receives":true,"mbits":941.5})", true},
      {R"({"desktop_receives":true,"mbits":5,"retransmits":0,"lost_percent":0})", true},
      {R"({"desktop_receives":false,"mbits":1,"retransmits":18446744073709551615})", true},
      {R"({"desktop_receives":false,"mbits":1,"retransmits":18446744073709551616})", false},
      {R"({"desktop_receives":false,"mbits":1,"retransmits":2.0})", false},
      {R"({"desktop_receives":false,"mbits":1,"retransmits":-1})", false},
      {R"({"desktop_receives":false,"mbits":1,"lost_percent":"5"})", false},
      {R"({"desktop_receives":false,"mbits":null})", false},
      {R"({"mbits":1})", false},
      {R"({"desktop_receives":1,"mbits":1})", false},
      {R"({"desktop_receives":true,"mbits":1,"extra":{"x":[1,2]}})", true},
      {R"([true, 941.2, null, null])", true},
      {R"([true, 941.2, 3, 0.5])", true},
      {R"([true, 941.2])", false},
      {R"([true, 941.2, null, null, null])", false},
      {R"([null, 941.2, null, null])", false},
      {R"("stream")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode_stream(parse(c.json)).has_value(), c.ok);
  }
  // The array form fills every field. 941.2 is compared exactly because it comes from the same
  // parse.
  const auto s = decode_stream(parse(R"([true, 941.2, 3, 0.5])"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->desktop_receives);
  EXPECT_EQ(s->mbits, 941.2);
  EXPECT_EQ(s->retransmits, 3u);
  EXPECT_EQ(s->lost_percent, 0.5);
}

// Each case changes one key of the base run. The method must be a lowercase known name, and the
// label and target must be strings. `seconds` and `mss` must be plain integers within 32 bits
// (4294967295 passes, 4294967296 fails), and 5.0, 5e0, -1 and -0 are refused. CPU figures may be
// integers. Every element of `streams` must decode, and unknown keys are ignored.
TEST(DecodeRun, RequiredFieldsFormsAndRanges) {
  struct Case {
    const char* name;
    std::string key, value;  // value empty: the key is removed
    bool ok;
  };
  const Case cases[] = {
      {"the base run", "method", R"("forward")", true},
      {"every method", "method", R"("udp")", true},
      {"method case differs", "method", R"("Forward")", false},
      {"method as object", "method", R"({"m":"forward"})", false},
      {"no method", "method", "", false},
      {"no target", "target", "", false},
      {"null label", "method_label", "null", false},
      {"optional keys may be missing", "via_local_ip", "", true},
      {"via_local_ip as number", "via_local_ip", "7", false},
      {"seconds 5.0", "seconds", "5.0", false},
      {"seconds 5e0", "seconds", "5e0", false},
      {"seconds -1", "seconds", "-1", false},
      {"seconds -0", "seconds", "-0", false},
      {"seconds 4294967295", "seconds", "4294967295", true},
      {"seconds 4294967296", "seconds", "4294967296", false},
      {"mss 4294967296", "mss", "4294967296", false},
      {"mss 1448", "mss", "1448", true},
      {"cpu as integer", "cpu_local_percent", "12", true},
      {"cpu as text", "cpu_remote_percent", R"("12")", false},
      {"no streams", "streams", "", false},
      {"streams not a list", "streams", "{}", false},
      {"one good stream", "streams", R"([[false,1,null,null]])", true},
      {"one bad stream fails the run", "streams", R"([[false,1,null,null],[true,2]])", false},
      {"unknown key", "surprise", R"([1,{"a":null}])", true},
      {"remote_version number", "remote_version", "3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_run(run_with(c.key, c.value)).has_value(), c.ok);
  }
  // Unlike the iperf3 reader, these records have no repeated-key fault.
  EXPECT_TRUE(decode_run(parse(
      R"({"method":"udp","method_label":"L","target":"a","target":"b","seconds":5,"streams":[]})")));
  EXPECT_TRUE(decode_stream(parse(R"({"desktop_receives":true,"mbits":1,"mbits":2})")));
  EXPECT_TRUE(decode_nic_info(parse(
      R"({"name":"n","alias":"","is_usb":false,"is_usb":true,"hub_siblings":[],"settings":[]})")));

  // A run is never read from an array, even one holding every field in order.
  EXPECT_FALSE(decode_run(parse(R"(["forward","L","t",null,5,[],null,null,null,null])")));

  // A complete bidir run with every optional field set. The integer `cpu_remote_percent` 2 reads
  // back as 2.0.
  const auto r = decode_run(parse(
      R"({"method":"bidir","method_label":"x","target":"nas","via_local_ip":"10.0.0.1",)"
      R"("seconds":10,"streams":[{"desktop_receives":false,"mbits":2}],"cpu_local_percent":1.5,)"
      R"("cpu_remote_percent":2,"mss":1448,"remote_version":"3.12"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, Method::Bidir);
  EXPECT_EQ(r->method_label, "x");
  EXPECT_EQ(r->target, "nas");
  EXPECT_EQ(r->via_local_ip, "10.0.0.1");
  EXPECT_EQ(r->seconds, 10u);
  ASSERT_EQ(r->streams.size(), 1u);
  EXPECT_EQ(r->streams[0].mbits, 2.0);
  EXPECT_EQ(r->cpu_local_percent, 1.5);
  EXPECT_EQ(r->cpu_remote_percent, 2.0);
  EXPECT_EQ(r->mss, 1448u);
  EXPECT_EQ(r->remote_version, "3.12");
}

// Adapter info comes as an object or an array of exactly eleven elements in field order. `name`,
// `alias`, `is_usb`, `hub_siblings` and `settings` are required; the rest may be missing or null.
// `prefix` must fit 0 to 255, discards must be non-negative, siblings must be strings, settings
// must be two-string arrays, and key names are case-sensitive.
TEST(DecodeNicInfo, ObjectAndElevenElementArray) {
  const std::string full =
      R"({"name":"AX88179","alias":"enx1","ipv4":"10.0.0.1","prefix":24,"link_speed":"1 Gbps",)"
      R"("driver_version":"1.2","is_usb":true,"parent_name":"Hub","hub_siblings":["Cam"],)"
      R"("received_discarded":0,"settings":[["MTU","1500"]]})";
  // Positional initialisation follows the same field order as the array form, which is why both
  // decodes compare equal to this value.
  const NicInfo expected{"AX88179", "enx1", "10.0.0.1", 24, "1 Gbps",         "1.2",
                         true,      "Hub",  {"Cam"},    0,  {{"MTU", "1500"}}};
  EXPECT_EQ(decode_nic_info(parse(full)), expected);
  EXPECT_EQ(
      decode_nic_info(parse(
          R"(["AX88179","enx1","10.0.0.1",24,"1 Gbps","1.2",true,"Hub",["Cam"],0,[["MTU","1500"]]])")),
      expected);

  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"required keys only",
       R"({"name":"n","alias":"","is_usb":false,"hub_siblings":[],"settings":[]})", true},
      {"optional keys null",
       R"({"name":"n","alias":"","ipv4":null,"prefix":null,"is_usb":false,"hub_siblings":[],"settings":[],"received_discarded":null})",
       true},
      {"no is_usb", R"({"name":"n","alias":"","hub_siblings":[],"settings":[]})", false},
      {"null name", R"({"name":null,"alias":"","is_usb":false,"hub_siblings":[],"settings":[]})",
       false},
      {"prefix 255",
       R"({"name":"n","alias":"","prefix":255,"is_usb":false,"hub_siblings":[],"settings":[]})",
       true},
      {"prefix 256",
       R"({"name":"n","alias":"","prefix":256,"is_usb":false,"hub_siblings":[],"settings":[]})",
       false},
      {"discards -1",
       R"({"name":"n","alias":"","received_discarded":-1,"is_usb":false,"hub_siblings":[],"settings":[]})",
       false},
      {"sibling not text",
       R"({"name":"n","alias":"","is_usb":false,"hub_siblings":[1],"settings":[]})", false},
      {"pair of three",
       R"({"name":"n","alias":"","is_usb":false,"hub_siblings":[],"settings":[["a","b","c"]]})",
       false},
      {"pair with a number",
       R"({"name":"n","alias":"","is_usb":false,"hub_siblings":[],"settings":[["MTU",1500]]})",
       false},
      {"pair as object",
       R"({"name":"n","alias":"","is_usb":false,"hub_siblings":[],"settings":[{"MTU":"1500"}]})",
       false},
      {"key case differs",
       R"({"Name":"n","alias":"","is_usb":false,"hub_siblings":[],"settings":[]})", false},
      {"unknown key",
       R"({"name":"n","alias":"","is_usb":false,"hub_siblings":[],"settings":[],"speed":{}})",
       true},
      {"array with nulls for optionals", R"(["n","",null,null,null,null,false,null,[],null,[]])",
       true},
      {"array of ten", R"(["n","",null,null,null,null,false,null,[],null])", false},
      {"array with null is_usb", R"(["n","",null,null,null,null,null,null,[],null,[]])", false},
      {"a text", R"("eth0")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_nic_info(parse(c.json)).has_value(), c.ok);
  }
}

// ---- the command ----

namespace {

class JudgeCommand : public ::testing::Test {
 protected:
  // The shell gets a callback that ignores both of its arguments, `route_command` to dispatch
  // commands, and two null arguments. Only the command's answer is examined.
  shell::HeadlessShell shell_{[](std::string_view, const std::string&) {}, route_command, nullptr,
                              nullptr};

  // The answer is optional. Falling back to a default `Answer` after the failed expectation lets a
  // test report failures instead of reading an empty optional.
  shell::Answer call(const std::string& args) {
    auto outcome = shell_.call("judge", nlohmann::json::parse(args));
    EXPECT_TRUE(outcome.answer);
    return outcome.answer.value_or(shell::Answer{});
  }
  // The findings of an answer that must succeed.
  nlohmann::json findings(const std::string& args) {
    const auto a = call(args);
    EXPECT_TRUE(a.ok) << a.body;
    // The body is parsed only when the command succeeded. Otherwise an empty array is returned so
    // the caller's checks fail without a parse exception.
    return a.ok ? nlohmann::json::parse(a.body) : nlohmann::json::array();
  }
};

std::string tcp_run(const std::string& method, const std::string& label, double mbits,
                    bool desktop_receives, uint64_t retransmits) {
  // The outer pairs form an object. The single four-element stream is not a list of key-value
  // pairs, so it becomes an array inside the `streams` array, which is the four-element stream
  // form.
  return nlohmann::json{{"method", method},
                        {"method_label", label},
                        {"target", "10.0.0.2"},
                        {"seconds", 5u},
                        {"streams", {{desktop_receives, mbits, retransmits, nullptr}}}}
      .dump();
}

std::vector<std::string> texts(const nlohmann::json& findings, const char* key) {
  std::vector<std::string> out;
  for (const auto& f : findings)
    out.push_back(f[key].is_array() ? f[key].dump() : f[key].get<std::string>());
  return out;
}

}  // namespace

// An empty run list answers "[]", and a null `nic` is treated as if the key were absent.
TEST_F(JudgeCommand, EmptyRunsAnswerAnEmptyList) {
  const auto a = call(R"({"runs":[]})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(call(R"({"runs":[], "nic":null})").body, "[]");
}

// A missing or non-array `runs` fails the whole command, and the body carries the exact error
// text.
TEST_F(JudgeCommand, RunsMustBeAnArray) {
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {R"({})", "invalid args `runs` for command `judge`: command judge missing required key runs"},
      {R"({"runs":null})",
       "invalid args `runs` for command `judge`: invalid type: null, expected a sequence"},
      {R"({"runs":{"method":"forward"}})",
       "invalid args `runs` for command `judge`: invalid type: map, expected a sequence"},
      {R"({"runs":"[]"})",
       R"(invalid args `runs` for command `judge`: invalid type: string "[]", expected a sequence)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto a = call(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text);
  }
}

// The answer is compact JSON with the keys `severity`, `owner`, `title`, `plain` and `evidence` in
// that order, and the enum values are lowercase. 7.5 % loss is written as 8 in both findings.
TEST_F(JudgeCommand, AnswerIsCompactWithKeysInDeclaredOrder) {
  // Only a UDP run losing 7.5 % and an internal adapter with a zero discard counter.
  const auto a = call(
      R"j({"runs":[{"method":"udp","method_label":"UDP at fixed rate (-u)","target":"10.0.0.2",)j"
      R"("seconds":5,"streams":[{"desktop_receives":true,"mbits":1400,"lost_percent":7.5}]}],)"
      R"("nic":{"name":"eth","alias":"lan0","is_usb":false,"hub_siblings":[],"settings":[],)"
      R"("received_discarded":0}})");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(
      a.body,
      R"([{"severity":"critical","owner":"desktop","title":"8% of datagrams lost on arrival",)"
      R"("plain":"With flow control out of the way, 8% of what the NAS sent never arrived. The NAS )"
      R"(transmitted every datagram, so the loss happens on this computer or on the path into it, )"
      R"(below TCP. This rules out a transport or tuning problem.",)"
      R"("evidence":["UDP at fixed rate (-u): 8% loss"]},)"
      R"({"severity":"info","owner":"desktop","title":"Driver reports no discards despite measured loss",)"
      R"("plain":"The adapter counted zero discarded packets while 8% of datagrams went missing. )"
      R"(The frames are being lost below the level the driver counts, which fits a shared bus )"
      R"(rather than a full buffer.","evidence":["adapter discard counter: 0","measured UDP loss: 8%"]}])");
}

TEST_F(JudgeCommand, EvidenceLabelsFixedForAsymmetryOwnForRetransmitsAndLoss) {
  // 900 / 300 = 3.0 is a critical asymmetry with fixed labels, and 6 % loss is a critical finding
  // labelled "my udp". The retransmit warnings follow, reverse (60 / 5 = 12/s) before forward (100
  // / 5 = 20/s), each carrying its run's own label.
  const auto fs = findings(R"({"runs":[)" + tcp_run("forward", "my forward", 900, false, 100) +
                           "," + tcp_run("reverse", "my reverse", 300, true, 60) +
                           R"(,{"method":"udp","method_label":"my udp","target":"t","seconds":5,)"
                           R"("streams":[[true,800,null,6.0]]}]})");
  EXPECT_EQ(
      texts(fs, "evidence"),
      (std::vector<std::string>{
          R"(["desktop sends (client here): 900 Mbit/s","NAS sends (-R, client here): 300 Mbit/s"])",
          R"(["my udp: 6% loss"])",
          R"(["my reverse: 60 retransmits over 5s"])",
          R"(["my forward: 100 retransmits over 5s"])",
      }));
}

// Each unusable element is dropped without an error, and the earlier good forward run keeps its
// slot. Its 100 / 5 = 20 per second retransmits give the only finding.
TEST_F(JudgeCommand, UnusableElementsAreSkippedAndNeverDisplaceAnEarlierRun) {
  const std::string good = tcp_run("forward", "kept", 500, false, 100);
  const std::string skipped[] = {
      tcp_run("Forward", "wrong case", 500, false, 200),
      R"({"method":{"forward":1},"method_label":"x","target":"t","seconds":5,"streams":[]})",
      R"(["forward","x","t",null,5,[],null,null,null,null])",
      R"({"method":"forward","method_label":"no target","seconds":5,"streams":[[false,1,300,null]]})",
      R"({"method":"forward","method_label":"x","target":"t","seconds":5.0,"streams":[[false,1,300,null]]})",
      R"({"method":"forward","method_label":"x","target":"t","seconds":5,"streams":[[false,1]]})",
      R"({"method":"forward","method_label":"x","target":"t","seconds":5,"mss":4294967296,"streams":[]})",
      "42",
      "null",
      R"("forward")",
  };
  for (const auto& bad : skipped) {
    SCOPED_TRACE(bad);
    const auto fs = findings(R"({"runs":[)" + good + "," + bad + "]}");
    EXPECT_EQ(texts(fs, "evidence"),
              std::vector<std::string>{R"(["kept: 100 retransmits over 5s"])"});
  }
}

TEST_F(JudgeCommand, TheLastUsableRunOfAMethodWins) {
  // A later decodable run of the same method replaces the earlier one. Only 70 / 5 = 14 per second
  // is reported, though the first run's 100 would also have fired.
  const auto fs = findings(R"({"runs":[)" + tcp_run("reverse", "first", 500, true, 100) + "," +
                           tcp_run("reverse", "second", 500, true, 70) + "]}");
  EXPECT_EQ(texts(fs, "title"),
            std::vector<std::string>{"70 retransmits while this computer was receiving"});

  // An extra key is ignored; a bidir run is stored but changes nothing.
  const auto extra = findings(
      R"({"runs":[{"method":"bidir","method_label":"b","target":"t","seconds":5,"streams":[[false,1,999,null],[true,1,999,99]]},)"
      R"({"method":"reverse","method_label":"r","target":"t","seconds":5,"colour":"blue","streams":[[true,1,0,null]]}]})");
  EXPECT_TRUE(extra.empty()) << extra.dump();
}

// Adapter info that fails to decode counts as no adapter and causes no error. The 9 % loss alone
// gives one finding. The valid eleven-element array (USB, one sibling, zero discards) adds the
// shared-hub warning and the driver finding, for three.
TEST_F(JudgeCommand, AnUndecodableNicCountsAsNone) {
  const std::string udp =
      R"({"method":"udp","method_label":"u","target":"t","seconds":5,"streams":[[true,1,null,9.0]]})";
  struct Case {
    const char* name;
    std::string nic;
    size_t findings;
  };
  const Case cases[] = {
      {"absent", "", 1},
      {"a text", R"("eth0")", 1},
      {"no is_usb",
       R"({"name":"n","alias":"","hub_siblings":["h"],"settings":[],"received_discarded":0})", 1},
      {"array of eleven", R"(["n","",null,null,null,null,true,null,["h"],0,[]])", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args =
        R"({"runs":[)" + udp + "]" + (c.nic.empty() ? "" : R"(,"nic":)" + c.nic) + "}";
    EXPECT_EQ(findings(args).size(), c.findings);
  }
}
