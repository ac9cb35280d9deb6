#pragma once
// The iperf3 port tests of the scan and of `check_target`. Any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/ipv4.h"

// Host text -> whether its port answered; a host that was not tested is absent.
using PortMap = std::map<std::string, bool>;

// What a TCP connect to the address and port met within `timeout`: a listener (the
// connection is closed at once, nothing sent), a refusal (a host answered that nothing
// listens there), or nothing that tells either (no answer in time, no route, any other error).
enum class PortAnswer { Open, Refused, Silent };
PortAnswer tcp_port_answer(util::Ipv4 address, uint16_t port, std::chrono::milliseconds timeout);

// True when a TCP connection to the address and port is established within `timeout`;
// it is closed at once without sending anything. Every failure is false.
bool tcp_port_open(util::Ipv4 address, uint16_t port, std::chrono::milliseconds timeout);

// The work of one sweep thread: (address, tcp_port_open of it with `timeout`).
std::pair<util::Ipv4, bool> port_check_job(util::Ipv4 address, uint16_t port,
                                           std::chrono::milliseconds timeout);

// Every host, in order, while no more than 10 s have passed since the start; a host
// text that is not a strict dotted quad is false without a connect.
PortMap check_iperf_ports(const std::vector<std::string>& hosts, uint16_t port,
                          std::chrono::milliseconds timeout);

// The same with its clock and connect test given, for tests.
using PortProbe = std::function<bool(util::Ipv4, uint16_t, std::chrono::milliseconds)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
PortMap check_iperf_ports(const std::vector<std::string>& hosts, uint16_t port,
                          std::chrono::milliseconds timeout, const PortProbe& probe,
                          const SteadyNow& now);
