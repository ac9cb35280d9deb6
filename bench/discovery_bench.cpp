// The scan of the lab's /24 with one unit, and the sweep of a lab /22, each against the
// time the design allows and against a plain single-threaded loop of the same connects
// (non-blocking connects of one batch, polled together for the same 250 ms).
// Run inside the lab: bench/discovery.sh (it adds the /22 and takes it away again).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "discover/scan.h"
#include "support/lab_guard.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The reference: every batch's connects started in one loop, then polled until 250 ms.
size_t plain_sweep(const std::vector<util::Ipv4>& addresses, uint16_t port) {
  size_t open = 0;
  for (size_t first = 0; first < addresses.size(); first += SWEEP_BATCH) {
    const size_t n = std::min(SWEEP_BATCH, addresses.size() - first);
    std::vector<pollfd> fds;
    for (size_t k = 0; k < n; ++k) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(addresses[first + k].value());
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fds.push_back({fd, POLLOUT, 0});
    }
    const auto deadline = Clock::now() + SWEEP_CONNECT_TIMEOUT;
    size_t pending = fds.size();
    while (pending > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) break;
      for (auto& p : fds) {
        if (p.fd < 0 || !p.revents) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0 && (p.revents & POLLOUT)) ++open;
        ::close(p.fd);
        p.fd = -1;
        --pending;
      }
    }
    for (auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  }
  return open;
}

ScanPlatform quiet_platform(std::vector<Iface> links,
                            std::vector<std::pair<double, std::string>>* steps,
                            Clock::time_point start) {
  static shell::App app({}, {});
  auto p = system_scan_platform(app);
  p.interfaces = [links] { return Result<std::vector<Iface>>(links); };
  p.step = [steps, start](const std::string& text) { steps->emplace_back(ms_since(start), text); };
  return p;
}

void report(const char* what, double measured, double budget, double plain) {
  std::printf("%-28s %8.0f ms   budget %6.0f ms  ratio %.2f   plain loop %6.0f ms  ratio %.2f\n",
              what, measured, budget, measured / budget, plain, measured / plain);
}

void bench_scan(int rounds) {
  const Iface lan0{"lan0", "10.231.7.1", 24};
  const uint64_t dwell = 2200;
  const auto addresses = sweep_addresses(lan0);
  const double batches = static_cast<double>((addresses.size() + SWEEP_BATCH - 1) / SWEEP_BATCH);
  // Discovery: 300 ms of rounds plus the dwell; the sweep: 250 ms per batch; the unit
  // answers the sweep, so no port check; its page answers at once.
  const double budget = 300 + dwell + batches * 250;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::pair<double, std::string>> steps;
    const auto start = Clock::now();
    const auto result = run_scan({dwell, 5201, true}, quiet_platform({lan0}, &steps, start));
    const double total = ms_since(start);
    if (!result || result->units.size() != 1 || !result->units[0].iperf_open) {
      std::printf("scan: expected one answering unit\n");
      std::exit(1);
    }
    double sweep_start = 0, sweep_end = total;
    for (const auto& [at, text] : steps) {
      if (text.starts_with("Looking for iperf3 on ") && sweep_start == 0) sweep_start = at;
      if (text == "Identifying instances") sweep_end = at;
    }
    const auto plain_start = Clock::now();
    plain_sweep(addresses, 5201);
    const double plain = ms_since(plain_start);
    // The plain reference for the whole scan keeps the discovery's fixed time.
    report("scan /24, one unit", total, budget, sweep_start + plain + (total - sweep_end));
    report("  its sweep phase", sweep_end - sweep_start, batches * 250, plain);
  }
}

void bench_sweep(int rounds) {
  const Iface wide{"lan1", "10.231.12.1", 22};
  const auto addresses = sweep_addresses(wide);
  const double budget =
      static_cast<double>((addresses.size() + SWEEP_BATCH - 1) / SWEEP_BATCH) * 250;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::pair<double, std::string>> steps;
    const auto start = Clock::now();
    sweep_link(wide, 5201, quiet_platform({}, &steps, start));
    const double measured = ms_since(start);
    const auto plain_start = Clock::now();
    plain_sweep(addresses, 5201);
    report("sweep /22 (1021 addresses)", measured, budget, ms_since(plain_start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!in_lab()) {
    std::fprintf(stderr, "run inside the lab's desk namespace (bench/discovery.sh)\n");
    return 1;
  }
  const std::string which = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (which == "scan" || which == "all") bench_scan(rounds);
  if (which == "sweep" || which == "all") bench_sweep(rounds);
  return 0;
}
