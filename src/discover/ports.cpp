/*
 * Tests whether hosts have something listening on the iperf3 TCP port. tcp_port_answer sorts one
 * connect attempt into open, refused or silent. tcp_port_open and port_check_job reduce that
 * answer to a bool, and check_iperf_ports walks a host list within a time budget, with its probe
 * and clock replaceable.
 */
#include "discover/ports.h"

#include <cerrno>

#include "util/tcp.h"
#include "util/text.h"

PortAnswer tcp_port_answer(util::Ipv4 address, uint16_t port, std::chrono::milliseconds timeout) {
  const auto connection = net::connect_with_timeout(address, port, timeout);
  if (connection) return PortAnswer::Open;
  // A refusal is recognised by comparing the error text with the text for ECONNREFUSED; any other
  // failure, a time-out included, is Silent.
  return connection.error() == util::os_error(ECONNREFUSED) ? PortAnswer::Refused
                                                            : PortAnswer::Silent;
}

bool tcp_port_open(util::Ipv4 address, uint16_t port, std::chrono::milliseconds timeout) {
  return tcp_port_answer(address, port, timeout) == PortAnswer::Open;
}

std::pair<util::Ipv4, bool> port_check_job(util::Ipv4 address, uint16_t port,
                                           std::chrono::milliseconds timeout) {
  return {address, tcp_port_open(address, port, timeout)};
}

PortMap check_iperf_ports(const std::vector<std::string>& hosts, uint16_t port,
                          std::chrono::milliseconds timeout) {
  return check_iperf_ports(hosts, port, timeout, tcp_port_open,
                           [] { return std::chrono::steady_clock::now(); });
}

PortMap check_iperf_ports(const std::vector<std::string>& hosts, uint16_t port,
                          std::chrono::milliseconds timeout, const PortProbe& probe,
                          const SteadyNow& now) {
  constexpr auto kBudget = std::chrono::milliseconds(10'000);
  const auto start = now();
  PortMap out;
  for (const auto& host : hosts) {
    // The budget is checked before each host, so a host started at 9.9 s still runs its full
    // timeout. Hosts after the break are absent from the map rather than false.
    if (now() - start > kBudget) break;
    const auto address = util::parse_ipv4(host);
    out[host] = address ? probe(*address, port, timeout) : false;
  }
  return out;
}
