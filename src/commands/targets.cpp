// The scan and check_target commands.
#include <chrono>

#include "commands/args.h"
#include "commands/commands.h"
#include "discover/ports.h"
#include "discover/scan.h"
#include "instance/instance.h"
#include "measure/iperf3.h"
#include "util/json.h"
#include "winnet/iface.h"

namespace commands {

// The dwell goes through settle_dwell, so it is 2200 ms when absent and otherwise held to
// 500..8000 ms. The port defaults to IPERF3_PORT, and the subnet sweep is on unless the call says
// false.
Result<std::string> scan(shell::App& app, const shell::Call& call) {
  TRY_ASSIGN(dwell, args::optional_u64(call, "dwellMs"));
  TRY_ASSIGN(port, args::optional_u16(call, "port"));
  TRY_ASSIGN(sweep, args::optional_bool(call, "sweepSubnets"));
  const ScanSettings settings{settle_dwell(dwell), port.value_or(IPERF3_PORT),
                              sweep.value_or(true)};
  TRY_ASSIGN(result, run_scan(settings, system_scan_platform(app)));
  return util::dump(scan_result_to_record(result));
}

Result<std::string> check_target(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(target, args::required_target(call, "target"));
  TRY_ASSIGN(port_arg, args::optional_u16(call, "port"));
  const uint16_t port = port_arg.value_or(IPERF3_PORT);

  // A refusal shows a host at that address without a listener; silence shows neither, so
  // the page must not send the person to start iperf3 on a unit that may not be there.
  bool refused = false;
  // Wraps tcp_port_answer so the one connect both answers whether the port is open and records a
  // refusal; with a single host, refused is that host's answer.
  const PortProbe probe = [&refused](util::Ipv4 address, uint16_t p,
                                     std::chrono::milliseconds timeout) {
    const PortAnswer found = tcp_port_answer(address, p, timeout);
    refused = found == PortAnswer::Refused;
    return found == PortAnswer::Open;
  };
  // A 700 ms connect for one host. The 10 s budget of check_iperf_ports is checked before each
  // host and never stops the first.
  const auto ports = check_iperf_ports({target}, port, std::chrono::milliseconds(700), probe,
                                       [] { return std::chrono::steady_clock::now(); });
  const auto it = ports.find(target);
  // A host absent from the map counts as closed.
  const bool iperf_open = it != ports.end() && it->second;

  std::optional<std::string> instance;
  // An error from identify_instance and an empty answer both leave instance unset.
  if (auto found = identify_instance(target, 2); found && *found) instance = (*found)->name;

  util::Tree answer = util::Tree::object();
  // alias and instance are optional fields, filled only when there is a route alias or a
  // recognised instance.
  answer["alias"] = util::optional<util::Tree>(route_alias(target));
  answer["instance"] = util::optional<util::Tree>(instance);
  answer["ip"] = target;
  answer["iperf_open"] = iperf_open;
  answer["port"] = port;
  answer["refused"] = refused;
  return util::dump(answer);
}

}  // namespace commands
