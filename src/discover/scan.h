#pragma once
// The scan: discovery on every usable link, the iperf3 sweep of the small subnets, the
// port check of the units not yet answering and the web-application recognition, in that
// order, with a "scan-step" event before each. Everything belongs to one call, but for where
// the next recognition begins (`InstanceTurn`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discover/discovery.h"
#include "discover/ports.h"
#include "measure/iperf3.h"
#include "shell/app.h"
#include "util/expected.h"
#include "util/guarded.h"
#include "util/ipv4.h"
#include "util/json.h"
#include "winnet/iface.h"

enum class UnitSource { Vexa, Iperf3, VexaIperf3 };
std::string_view unit_source_text(UnitSource source);

struct Unit {
  std::string ip;
  std::string hostname;
  std::string model;
  std::vector<std::string> via;
  std::optional<std::string> instance;
  bool iperf_open = false;
  UnitSource source = UnitSource::Vexa;
  friend bool operator==(const Unit&, const Unit&) = default;
};

struct ScanResult {
  std::vector<Iface> interfaces;
  std::vector<Unit> units;
  std::vector<std::string> notes;
};

util::Record unit_to_record(const Unit& unit);
util::Record scan_result_to_record(const ScanResult& result);

struct ScanSettings {
  uint64_t dwell_ms = 2200;
  uint16_t port = IPERF3_PORT;
  bool sweep = true;
};

// 2200 when absent, else the value held to 500..8000.
uint64_t settle_dwell(std::optional<uint64_t> dwell_ms);

inline constexpr size_t SWEEP_BATCH = 64;
inline constexpr std::chrono::milliseconds SWEEP_CONNECT_TIMEOUT{250};
inline constexpr std::chrono::milliseconds PORT_CHECK_TIMEOUT{400};
inline constexpr int SCAN_INSTANCE_TIMEOUT_S = 2;
// Recognitions run this many at once; none starts once the budget has passed since the first.
inline constexpr size_t INSTANCE_AT_ONCE = 64;
inline constexpr std::chrono::milliseconds INSTANCE_BUDGET{10'000};

// Where the next scan's recognition begins: at the first unit that the last scan's budget
// left out, so that over successive scans every unit has its turn. Shared by every scan of
// the process; any thread.
class InstanceTurn {
 public:
  // The `ip` to begin at; empty for the first unit.
  std::string next() const;
  void set_next(std::string ip);

 private:
  util::Guarded<std::string, util::LockKind::Leaf> next_;
};

// The addresses a link's sweep tries: every host address of a /22 to /30 but the link's
// own and those in `local` (this computer's others), ascending; none for any other prefix
// or an address that does not read.
std::vector<util::Ipv4> sweep_addresses(const Iface& link,
                                        const std::vector<util::Ipv4>& local = {});

// Units keyed by `ip` text, so every phase walks them in that order.
using UnitMap = std::map<std::string, Unit>;
void merge_reply(UnitMap& units, const DiscoveryReply& reply);
void merge_hit(UnitMap& units, util::Ipv4 address, const std::string& link_ipv4);
// Answering units first, each group in `ip` text order.
std::vector<Unit> order_units(const UnitMap& units);

// What the scan asks of the world; `system_scan_platform` gives the real one.
struct ScanPlatform {
  std::function<Result<std::vector<Iface>>()> interfaces;
  std::function<LinkOutcome(const Iface&, uint64_t dwell_ms)> query;
  std::function<std::pair<util::Ipv4, bool>(util::Ipv4, uint16_t, std::chrono::milliseconds)>
      port_check_job;
  // Starts one sweep thread; throws std::system_error when it cannot, as std::thread does.
  std::function<std::thread(std::move_only_function<void()>)> start_thread;
  std::function<PortMap(const std::vector<std::string>&, uint16_t, std::chrono::milliseconds)>
      check_ports;
  // The recognised application's name on a host, or nothing; called from several threads.
  std::function<std::optional<std::string>(const std::string& host)> instance_name;
  // The recognition's clock; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Unset: every scan's recognition begins at its first unit.
  InstanceTurn* instance_turn = nullptr;
  std::function<void(const std::string& text)> step;
  // Every IPv4 address of this computer, on any adapter: the sweep skips them, since the
  // program's own listener would answer there. Unset: the usable links' addresses only.
  std::function<std::vector<util::Ipv4>()> local_addresses;
};

ScanPlatform system_scan_platform(shell::App& app);

// The hits of one link's sweep in address order, sending its progress texts, whose total
// counts the addresses swept (those in `local` are not). A sweep thread that cannot be
// started, or ends by an exception, counts as no answer.
std::vector<util::Ipv4> sweep_link(const Iface& link, uint16_t port, const ScanPlatform& platform,
                                   const std::vector<util::Ipv4>& local = {});

// Recognises the units' web applications, INSTANCE_AT_ONCE at a time in unit order from the
// turn's unit on (wrapping round), the scan's own thread among them, so that the phase goes
// on when no thread can be started. No recognition starts once INSTANCE_BUDGET has passed;
// a unit left out keeps `instance` none, which the page reads as nothing new, and the turn
// moves to the first of them. A recognition that throws counts as none.
void identify_units(UnitMap& units, const ScanPlatform& platform);

// Fails only with the text of `interfaces`, before any event.
Result<ScanResult> run_scan(const ScanSettings& settings, const ScanPlatform& platform);

// Sends "scan-step" with `text` as one JSON string.
Result<void> emit_scan_step(shell::App& app, std::string_view text);
