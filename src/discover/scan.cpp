/*
 * Finds units for the scan. run_scan asks every link through the platform's discovery query and
 * can sweep each link's subnet for the iperf3 port. It then checks the port on units not yet seen
 * open, names instances, and lists units with open ports first. Units gather in a UnitMap keyed by
 * address text, which merge_reply and merge_hit fill and whose order holds within each group.
 * Every outside action goes through a ScanPlatform, which system_scan_platform wires to the
 * system. InstanceTurn carries the point where naming stopped from one scan to the next.
 */
#include "discover/scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "instance/instance.h"
#include "util/enum_table.h"
#include "winnet/adapters.h"

namespace {

struct SourceRow {
  UnitSource source;
  std::string_view text;
};

constexpr std::array kSources = {
    SourceRow{UnitSource::Vexa, "vexa"},
    SourceRow{UnitSource::Iperf3, "iperf3"},
    SourceRow{UnitSource::VexaIperf3, "vexa+iperf3"},
};
// unit_source_text indexes kSources by the enum's value; this assertion keeps that index pointing
// at the matching row.
static_assert(util::in_enum_order(kSources, &SourceRow::source));

}  // namespace

std::string_view unit_source_text(UnitSource source) {
  return kSources[static_cast<size_t>(source)].text;
}

util::Record unit_to_record(const Unit& unit) {
  util::Record r = util::Record::object();
  r["ip"] = unit.ip;
  r["hostname"] = unit.hostname;
  r["model"] = unit.model;
  r["via"] = util::Record::array();
  for (const auto& v : unit.via) r["via"].push_back(v);
  r["instance"] = util::optional(unit.instance);
  r["iperf_open"] = unit.iperf_open;
  r["source"] = unit_source_text(unit.source);
  return r;
}

util::Record scan_result_to_record(const ScanResult& result) {
  util::Record r = util::Record::object();
  r["interfaces"] = util::Record::array();
  for (const auto& i : result.interfaces) r["interfaces"].push_back(iface_to_record(i));
  r["units"] = util::Record::array();
  for (const auto& u : result.units) r["units"].push_back(unit_to_record(u));
  r["notes"] = util::Record::array();
  for (const auto& n : result.notes) r["notes"].push_back(n);
  return r;
}

// Example: no value gives 2200 ms, 100 gives 500, 20000 gives 8000.
uint64_t settle_dwell(std::optional<uint64_t> dwell_ms) {
  if (!dwell_ms) return 2200;
  return std::clamp<uint64_t>(*dwell_ms, 500, 8000);
}

std::vector<util::Ipv4> sweep_addresses(const Iface& link, const std::vector<util::Ipv4>& local) {
  const auto own = util::parse_ipv4(link.ipv4);
  if (!own || link.prefix < 22 || link.prefix > 30) return {};
  const uint32_t host_mask = (uint32_t{1} << (32 - link.prefix)) - 1;
  const uint32_t network = own->value() & ~host_mask;
  const uint32_t broadcast = network | host_mask;
  std::vector<util::Ipv4> out;
  out.reserve(host_mask);
  for (uint32_t v = network + 1; v < broadcast; ++v)
    if (v != own->value() && std::ranges::find(local, v, &util::Ipv4::value) == local.end())
      out.push_back(util::Ipv4::from_value(v));
  return out;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::ranges::find(list, text) != list.end();
}

std::string link_label(const Iface& link) { return fmt::format("{} ({})", link.alias, link.ipv4); }

}  // namespace

// A unit first seen by discovery is Vexa. A later reply, such as one from another link, fills only
// a host name or model that is still empty, and adds its local address to via once.
void merge_reply(UnitMap& units, const DiscoveryReply& reply) {
  auto [it, added] = units.try_emplace(reply.ip);
  Unit& unit = it->second;
  if (added) {
    unit.ip = reply.ip;
    unit.source = UnitSource::Vexa;
  }
  if (unit.hostname.empty()) unit.hostname = reply.hostname;
  if (unit.model.empty()) unit.model = reply.model;
  if (!contains(unit.via, reply.local_ipv4)) unit.via.push_back(reply.local_ipv4);
}

// A unit found only by the sweep is Iperf3, and a Vexa unit becomes VexaIperf3. iperf_open is set
// either way.
void merge_hit(UnitMap& units, util::Ipv4 address, const std::string& link_ipv4) {
  const auto ip = address.text();
  auto [it, added] = units.try_emplace(ip);
  Unit& unit = it->second;
  if (added) {
    unit.ip = ip;
    unit.source = UnitSource::Iperf3;
  }
  unit.iperf_open = true;
  if (unit.source == UnitSource::Vexa) unit.source = UnitSource::VexaIperf3;
  if (!contains(unit.via, link_ipv4)) unit.via.push_back(link_ipv4);
}

std::vector<Unit> order_units(const UnitMap& units) {
  std::vector<Unit> out;
  out.reserve(units.size());
  for (const auto& [ip, unit] : units) out.push_back(unit);
  // Stable, so the map's address-text order holds within the open group and within the closed
  // group.
  std::ranges::stable_partition(out, [](const Unit& u) { return u.iperf_open; });
  return out;
}

std::vector<util::Ipv4> sweep_link(const Iface& link, uint16_t port, const ScanPlatform& platform,
                                   const std::vector<util::Ipv4>& local) {
  const auto addresses = sweep_addresses(link, local);
  const size_t total = addresses.size();
  const auto label = link_label(link);
  std::vector<util::Ipv4> hits;
  size_t count = 0;
  // Each batch starts one thread per address and joins them all before the next batch, so at most
  // SWEEP_BATCH connects are under way at once.
  for (size_t first = 0; first < total; first += SWEEP_BATCH) {
    const size_t size = std::min(SWEEP_BATCH, total - first);
    // One slot per thread, written by that thread only and read after it is joined.
    std::vector<std::optional<bool>> answers(size);
    std::vector<std::thread> threads(size);
    for (size_t k = 0; k < size; ++k) {
      const auto address = addresses[first + k];
      auto* slot = &answers[k];
      try {
        threads[k] = platform.start_thread([&platform, address, port, slot] {
          try {
            *slot = platform.port_check_job(address, port, SWEEP_CONNECT_TIMEOUT).second;
          } catch (...) {
            // Ends this address only: it counts as not answering.
          }
        });
      } catch (const std::system_error&) {
        // No thread for this address: it counts as not answering.
      }
    }
    for (size_t k = 0; k < size; ++k) {
      // A slot left empty, by a failed start or a job that threw, reads as false. The join comes
      // before the read, so the thread's write is seen.
      if (threads[k].joinable()) threads[k].join();
      ++count;
      if (answers[k].value_or(false)) hits.push_back(addresses[first + k]);
    }
    // count is a multiple of SWEEP_BATCH only after a full batch, so a last, shorter batch sends
    // no step.
    if (count % SWEEP_BATCH == 0)
      platform.step(fmt::format("Looking for iperf3 on {}: {} of {}", label, count, total));
  }
  return hits;
}

std::string InstanceTurn::next() const {
  util::Locked lock(next_);
  return next_.held();
}

void InstanceTurn::set_next(std::string ip) {
  util::Locked lock(next_);
  next_.held() = std::move(ip);
}

void identify_units(UnitMap& units, const ScanPlatform& platform) {
  std::vector<Unit*> order;
  order.reserve(units.size());
  for (auto& [ip, unit] : units) order.push_back(&unit);
  if (order.empty()) return;
  if (platform.instance_turn) {
    const auto from = platform.instance_turn->next();
    std::ranges::rotate(order,
                        std::ranges::find_if(order, [&](const Unit* u) { return u->ip >= from; }));
  }
  const auto now = [&] { return platform.now ? platform.now() : std::chrono::steady_clock::now(); };
  const auto start = now();
  // How many of `order` have been handed out; each slot is written by the thread that took it
  // and read after every thread has been joined.
  util::Guarded<size_t, util::LockKind::Leaf> taken;
  std::vector<std::optional<std::string>> names(order.size());
  auto recognise = [&] {
    while (true) {
      // The clock is read before the lock. Once INSTANCE_BUDGET has passed, no thread takes
      // another unit, but a lookup already under way runs to its end.
      const bool spent = now() - start > INSTANCE_BUDGET;
      const auto k = [&]() -> std::optional<size_t> {
        util::Locked lock(taken);
        size_t& n = taken.held();
        if (n == order.size() || spent) return std::nullopt;
        // Indices are handed out under the lock, one at a time and in order, so each unit goes to
        // one thread and the tried units are a prefix of order.
        return n++;
      }();
      if (!k) return;
      try {
        names[*k] = platform.instance_name(order[*k]->ip);
      } catch (...) {
        // Ends this unit's recognition only: it has no instance.
      }
    }
  };
  // This thread works too, so INSTANCE_AT_ONCE counts it and a single unit starts no helper.
  const size_t at_once = std::min(INSTANCE_AT_ONCE, order.size());
  std::vector<std::thread> helpers;
  helpers.reserve(at_once - 1);
  for (size_t k = 1; k < at_once; ++k) {
    try {
      helpers.push_back(platform.start_thread(recognise));
    } catch (const std::system_error&) {
      // One helper fewer: the others, and this thread, take its units.
    }
  }
  recognise();
  for (auto& t : helpers)
    if (t.joinable()) t.join();

  const size_t tried = [&] {
    util::Locked lock(taken);
    return taken.held();
  }();
  // Only the tried prefix receives results; units past it keep the instance they had.
  for (size_t k = 0; k < tried; ++k) order[k]->instance = std::move(names[k]);
  // The next scan starts at the first untried unit. An empty text, when every unit was tried,
  // leaves the next order unrotated.
  if (platform.instance_turn)
    platform.instance_turn->set_next(tried < order.size() ? order[tried]->ip : std::string());
}

Result<ScanResult> run_scan(const ScanSettings& settings, const ScanPlatform& platform) {
  TRY_ASSIGN(links, platform.interfaces());
  platform.step("Asking each adapter for Vexa units");

  UnitMap units;
  std::vector<std::string> notes;
  for (const auto& link : links) {
    // A LinkSkipped outcome adds neither a note nor units.
    auto outcome = platform.query(link, settings.dwell_ms);
    if (auto* note = std::get_if<LinkNote>(&outcome)) {
      notes.push_back(std::move(note->text));
    } else if (auto* replies = std::get_if<std::vector<DiscoveryReply>>(&outcome)) {
      for (const auto& reply : *replies) merge_reply(units, reply);
    }
  }

  if (settings.sweep) {
    // This computer's own addresses are never units, whichever link they are on.
    std::vector<util::Ipv4> local;
    if (platform.local_addresses) local = platform.local_addresses();
    // Every readable link address joins local before any sweep, so no link's sweep tries another
    // link's address.
    for (const auto& link : links)
      if (const auto own = util::parse_ipv4(link.ipv4)) local.push_back(*own);
    for (const auto& link : links) {
      if (!util::parse_ipv4(link.ipv4)) continue;
      platform.step(fmt::format("Looking for iperf3 on {}", link_label(link)));
      for (const auto hit : sweep_link(link, settings.port, platform, local))
        merge_hit(units, hit, link.ipv4);
    }
  }

  // Only units not yet seen open are rechecked, in address-text order. A host absent from the
  // answer, as the system check leaves when its 10 s budget ends, keeps false.
  std::vector<std::string> unchecked;
  for (const auto& [ip, unit] : units)
    if (!unit.iperf_open) unchecked.push_back(ip);
  if (!unchecked.empty()) {
    platform.step("Checking which units have iperf3 running");
    for (const auto& [host, open] :
         platform.check_ports(unchecked, settings.port, PORT_CHECK_TIMEOUT))
      if (auto it = units.find(host); it != units.end()) it->second.iperf_open = open;
  }

  platform.step("Identifying instances");
  identify_units(units, platform);

  return ScanResult{std::move(links), order_units(units), std::move(notes)};
}

// Sends the step text as a JSON string in a scan-step event; it never fails.
Result<void> emit_scan_step(shell::App& app, std::string_view text) {
  app.emit("scan-step", util::dump(util::Record(std::string(text))));
  return {};
}

ScanPlatform system_scan_platform(shell::App& app) {
  ScanPlatform p;
  p.interfaces = [] { return local_interfaces(); };
  p.query = [](const Iface& link, uint64_t dwell) { return query_link(link, dwell); };
  p.port_check_job = port_check_job;
  // std::thread throws std::system_error when no thread can be started, which sweep_link and
  // identify_units catch.
  p.start_thread = [](std::move_only_function<void()> job) { return std::thread(std::move(job)); };
  p.check_ports = [](const std::vector<std::string>& hosts, uint16_t port,
                     std::chrono::milliseconds timeout) {
    return check_iperf_ports(hosts, port, timeout);
  };
  p.instance_name = [](const std::string& host) -> std::optional<std::string> {
    auto found = identify_instance(host, SCAN_INSTANCE_TIMEOUT_S);
    if (!found || !*found) return std::nullopt;
    return (*found)->name;
  };
  p.step = [&app](const std::string& text) { (void)emit_scan_step(app, text); };
  // One static turn serves every scan made through this platform, so each scan resumes naming
  // where the last one stopped.
  static InstanceTurn turn;
  p.instance_turn = &turn;
  // Every adapter's readable IPv4 address; a failed enumeration gives none.
  p.local_addresses = [] {
    std::vector<util::Ipv4> out;
    if (auto records = enumerate_adapters())
      for (const auto& r : *records)
        if (const auto a = util::parse_ipv4(r.ipv4)) out.push_back(*a);
    return out;
  };
  return p;
}
