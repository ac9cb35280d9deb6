/*
 * Turns the measured runs and adapter facts in a MethodSlots into findings for the report: each
 * rule reads the forward, reverse and UDP runs or the adapter and appends at most one Finding when
 * its threshold is crossed. evaluate_runs calls the rules in a fixed order and then orders them by
 * severity. Severities and owners become their JSON words through tables whose rows follow the
 * enum order, and one template writes a finding in either JSON form.
 */
#include "verdict/findings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/enum_table.h"
#include "util/text.h"

namespace {

using util::fixed;

// Only the first stream of the wanted direction counts, never a later one.
const Stream* first_stream(const Run& run, bool desktop_receives) {
  for (const auto& s : run.streams)
    if (s.desktop_receives == desktop_receives) return &s;
  return nullptr;
}

// An absent run, or one with no stream of that direction, gives null, which every rule takes as
// nothing to judge.
const Stream* sending(const std::optional<Run>& run) {
  return run ? first_stream(*run, false) : nullptr;
}
const Stream* receiving(const std::optional<Run>& run) {
  return run ? first_stream(*run, true) : nullptr;
}

void direction_asymmetry(const MethodSlots& slots, std::vector<Finding>& out) {
  const Stream* sent = sending(slots.forward);
  const Stream* received = receiving(slots.reverse);
  if (!sent || !received) return;
  const double b = sent->mbits;
  const double a = received->mbits;
  // A zero or NaN rate fails "> 0", which also keeps the ratio below from dividing by zero.
  if (!(b > 0) || !(a > 0)) return;
  // The ratio is at least 1 whichever way is faster: 900 against 300 Mbit/s gives 3.0, Critical;
  // 450 against 300 gives 1.5, Warning.
  const double ratio = a <= b ? b / a : a / b;
  if (!(ratio >= 1.5)) return;
  // b is what this computer sent and a what it received, so a smaller a puts the slow side on the
  // desktop's receive.
  const bool desktop_slow = b > a;
  out.push_back(Finding{
      .severity = ratio >= 3.0 ? Severity::Critical : Severity::Warning,
      .owner = desktop_slow ? Owner::Desktop : Owner::Nas,
      .title = fmt::format("Transfer is {}x slower in one direction", fixed(ratio, 1)),
      .plain = fmt::format(
          "The same link carries {} Mbit/s one way and {} Mbit/s the other. The slow direction "
          "is {}, so that is the side to investigate. A one-way test would have reported the "
          "fast number and looked healthy.",
          fixed(b, 0), fixed(a, 0),
          desktop_slow ? "receiving on this computer" : "receiving on the NAS"),
      // The methods' fixed labels, whatever the runs carry.
      .evidence = {fmt::format("{}: {} Mbit/s", method_label(Method::Forward), fixed(b, 0)),
                   fmt::format("{}: {} Mbit/s", method_label(Method::Reverse), fixed(a, 0))},
  });
}

void retransmits(const std::optional<Run>& run, const Stream* stream, std::string_view receiver,
                 Owner owner, std::vector<Finding>& out) {
  // A missing retransmit count or a run of zero seconds is skipped, so the rate never divides by
  // zero.
  if (!run || !stream || !stream->retransmits || run->seconds == 0) return;
  const uint64_t n = *stream->retransmits;
  const uint32_t s = run->seconds;
  // 300 retransmits over 10 s is 30 per second and is reported; 90 over 10 s is 9 and is not.
  const double rate = static_cast<double>(n) / static_cast<double>(s);
  if (!(rate >= 10.0)) return;
  out.push_back(Finding{
      .severity = Severity::Warning,
      .owner = owner,
      .title = fmt::format("{} retransmits while {} was receiving", n, receiver),
      .plain = fmt::format(
          "TCP had to resend {} segments in {}s, about {} per second. Packets are being dropped "
          "on the receiving side rather than simply arriving slowly. Throughput alone would not "
          "have shown this.",
          n, s, fixed(rate, 0)),
      .evidence = {fmt::format("{}: {} retransmits over {}s", run->method_label, n, s)},
  });
}

void datagram_loss(const MethodSlots& slots, std::vector<Finding>& out) {
  if (!slots.udp || slots.udp->streams.empty()) return;
  const auto& lost = slots.udp->streams.front().lost_percent;
  // A missing loss figure gives no finding here; 4.9% stays under the 5% line.
  if (!lost || !(*lost >= 5.0)) return;
  const std::string l = fixed(*lost, 0);
  out.push_back(Finding{
      .severity = Severity::Critical,
      .owner = Owner::Desktop,
      .title = fmt::format("{}% of datagrams lost on arrival", l),
      .plain = fmt::format(
          "With flow control out of the way, {}% of what the NAS sent never arrived. The NAS "
          "transmitted every datagram, so the loss happens on this computer or on the path into "
          "it, below TCP. This rules out a transport or tuning problem.",
          l),
      .evidence = {fmt::format("{}: {}% loss", slots.udp->method_label, l)},
  });
}

void receive_cost(const MethodSlots& slots, std::vector<Finding>& out) {
  const Stream* sent = sending(slots.forward);
  const Stream* received = receiving(slots.reverse);
  if (!sent || !received) return;
  // CPU figures belong to whole runs rather than streams, so both runs must carry one.
  if (!slots.forward->cpu_local_percent || !slots.reverse->cpu_local_percent) return;
  const double b = sent->mbits;
  const double a = received->mbits;
  const double c = *slots.forward->cpu_local_percent;
  const double f = *slots.reverse->cpu_local_percent;
  // c, b and a are divisors and must be positive; f may be zero, which gives h of 0 and no
  // finding.
  if (!(c > 0) || !(b > 0) || !(a > 0)) return;
  // CPU per Mbit/s received over CPU per Mbit/s sent: 40% at 400 against 10% at 800 gives 0.1 /
  // 0.0125 = 8.
  const double h = (f / a) / (c / b);
  if (!(h >= 2.0)) return;
  out.push_back(Finding{
      .severity = Severity::Info,
      .owner = Owner::Desktop,
      .title = "Receiving used more CPU per bit than sending",
      .plain = fmt::format(
          "This computer spent {}% CPU to receive {} Mbit/s and {}% to send {}, about {}x the "
          "cost per bit. Treat this as a hint only: the measuring tool's own overhead can "
          "produce a gap this size, so it is not evidence of a fault on its own.",
          fixed(f, 0), fixed(a, 0), fixed(c, 0), fixed(b, 0), fixed(h, 0)),
      .evidence = {fmt::format("receive: {}% CPU at {} Mbit/s", fixed(f, 0), fixed(a, 0)),
                   fmt::format("send: {}% CPU at {} Mbit/s", fixed(c, 0), fixed(b, 0))},
  });
}

void usb_adapter(const MethodSlots& slots, std::vector<Finding>& out) {
  // Only a USB adapter is reported; the evidence names it, the device it is connected through and
  // every other device on its hub.
  if (!slots.nic || !slots.nic->is_usb) return;
  const NicInfo& nic = *slots.nic;
  std::vector<std::string> evidence;
  evidence.push_back(fmt::format("adapter: {}", nic.name));
  if (nic.parent_name) evidence.push_back(fmt::format("connected through: {}", *nic.parent_name));
  for (const auto& sibling : nic.hub_siblings)
    evidence.push_back(fmt::format("sharing that hub: {}", sibling));
  // Other devices on the hub make this a warning; alone on USB it is only information.
  if (!nic.hub_siblings.empty()) {
    out.push_back(Finding{
        .severity = Severity::Warning,
        .owner = Owner::Desktop,
        .title = "Network adapter is on a USB hub shared with other devices",
        .plain = "This adapter reaches the computer through USB, and other devices sit on the "
                 "same hub. They share one controller and one bandwidth budget, so receiving at "
                 "full speed competes with everything else plugged into it. This is a property "
                 "of how the machine is connected, not a fault to repair.",
        .evidence = std::move(evidence),
    });
  } else {
    out.push_back(Finding{
        .severity = Severity::Info,
        .owner = Owner::Desktop,
        .title = "Network adapter is connected over USB",
        .plain = "This adapter reaches the computer over USB rather than an internal bus, which "
                 "puts a shared controller in the receive path.",
        .evidence = std::move(evidence),
    });
  }
}

void no_discards(const MethodSlots& slots, std::vector<Finding>& out) {
  // Runs only when the adapter reports exactly zero discards: an unknown count or any discard
  // leaves the rule out.
  if (!slots.nic || slots.nic->received_discarded != std::optional<uint64_t>(0)) return;
  if (!slots.udp || slots.udp->streams.empty()) return;
  // Unlike the loss rule, a missing figure counts as no loss here.
  const double lost = slots.udp->streams.front().lost_percent.value_or(0.0);
  // Loss of 5% or more beside zero counted discards places the loss below what the driver counts.
  if (!(lost >= 5.0)) return;
  const std::string l = fixed(lost, 0);
  out.push_back(Finding{
      .severity = Severity::Info,
      .owner = Owner::Desktop,
      .title = "Driver reports no discards despite measured loss",
      .plain = fmt::format(
          "The adapter counted zero discarded packets while {}% of datagrams went missing. The "
          "frames are being lost below the level the driver counts, which fits a shared bus "
          "rather than a full buffer.",
          l),
      .evidence = {"adapter discard counter: 0", fmt::format("measured UDP loss: {}%", l)},
  });
}

// One builder for both JSON forms; Record keeps the keys in the order written here, Tree sorts
// them.
template <class J>
J finding_json(const Finding& f) {
  J j = J::object();
  j["severity"] = std::string(severity_text(f.severity));
  j["owner"] = std::string(owner_text(f.owner));
  j["title"] = f.title;
  j["plain"] = f.plain;
  J evidence = J::array();
  for (const auto& e : f.evidence) evidence.push_back(e);
  j["evidence"] = std::move(evidence);
  return j;
}

struct SeverityRow {
  Severity severity;
  std::string_view text;
};

// severity_text indexes this table by the enum's value, so row i must hold the enumerator whose
// value is i.
constexpr std::array kSeverities = {
    SeverityRow{Severity::Info, "info"},
    SeverityRow{Severity::Warning, "warning"},
    SeverityRow{Severity::Critical, "critical"},
};
static_assert(util::in_enum_order(kSeverities, &SeverityRow::severity));

struct OwnerRow {
  Owner owner;
  std::string_view text;
};

// owner_text indexes this table the same way, so its rows too follow the enum's values.
constexpr std::array kOwners = {
    OwnerRow{Owner::Desktop, "desktop"},
    OwnerRow{Owner::Nas, "nas"},
    OwnerRow{Owner::Path, "path"},
};
static_assert(util::in_enum_order(kOwners, &OwnerRow::owner));

}  // namespace

// Expects a declared enumerator; there is one row per value and no bounds check.
std::string_view severity_text(Severity s) { return kSeverities[static_cast<size_t>(s)].text; }

std::string_view owner_text(Owner o) { return kOwners[static_cast<size_t>(o)].text; }

// The order of these calls sets the order of findings that share a severity.
std::vector<Finding> evaluate_runs(const MethodSlots& slots) {
  std::vector<Finding> out;
  direction_asymmetry(slots, out);
  // Retransmits while receiving come from the reverse run and fall to this computer; those while
  // sending come from the forward run and fall to the NAS.
  retransmits(slots.reverse, receiving(slots.reverse), "this computer", Owner::Desktop, out);
  retransmits(slots.forward, sending(slots.forward), "the NAS", Owner::Nas, out);
  datagram_loss(slots, out);
  receive_cost(slots, out);
  usb_adapter(slots, out);
  no_discards(slots, out);
  // Higher severity first by the enum's numeric value; stable_sort keeps the call order among
  // equals, so a Critical asymmetry stays ahead of a Critical loss.
  std::stable_sort(out.begin(), out.end(), [](const Finding& x, const Finding& y) {
    return static_cast<int>(x.severity) > static_cast<int>(y.severity);
  });
  return out;
}

util::Record finding_to_record(const Finding& f) { return finding_json<util::Record>(f); }
util::Tree finding_to_tree(const Finding& f) { return finding_json<util::Tree>(f); }
