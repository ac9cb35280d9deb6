// The discovery sockets on Linux. Two things differ from the platform the exchange was
// designed on: a socket bound to a unicast address hears no broadcasts, so the link also
// listens on its directed broadcast and on 255.255.255.255 (a unit may answer either
// way); and a datagram longer than the buffer is cut silently unless MSG_TRUNC asks.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "discover/discovery.h"
#include "util/tcp.h"
#include "util/text.h"

namespace {

sockaddr_in socket_address(util::Ipv4 address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.value());
  return sa;
}

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The interface that holds `address`, so broadcasts heard on other links are not taken
// for this link's answers; 0 when it cannot be told.
unsigned interface_of(util::Ipv4 address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (auto* a = list; a && index == 0; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (ntohl(sin->sin_addr.s_addr) != address.value()) continue;
    // An address label ("lan0:1") is not an interface name.
    std::string name = a->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    index = ::if_nametoindex(name.c_str());
  }
  ::freeifaddrs(list);
  return index;
}

// A socket that only listens for broadcasts to `address`:8097; none when it cannot be had.
net::Fd broadcast_listener(util::Ipv4 address) {
  net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return {};
  const auto sa = socket_address(address, DISCOVERY_PORT);
  if (!set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) ||
      !set_int(fd.get(), IPPROTO_IP, IP_PKTINFO, 1) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return {};
  (void)set_int(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1);
  return fd;
}

// Room for the arrival time stamp and the receiving interface of one datagram.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));

class LinuxDiscoverySocket final : public DiscoverySocket {
 public:
  LinuxDiscoverySocket(net::Fd main, std::vector<net::Fd> listeners, unsigned if_index)
      : main_(std::move(main)), listeners_(std::move(listeners)), if_index_(if_index) {}

  Result<size_t> send_query(util::Ipv4 destination) override {
    return send_discovery_query(main_.get(), destination);
  }

  std::optional<Datagram> receive(std::span<uint8_t> buffer) override {
    std::vector<pollfd> fds;
    fds.push_back({main_.get(), POLLIN, 0});
    for (const auto& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), kReceiveTimeoutMs);
    if (n <= 0) return std::nullopt;
    // The first datagram of a sender is its reply, so with answers waiting on several
    // sockets the one that arrived first is read first, by its kernel time stamp.
    std::optional<size_t> earliest;
    timespec earliest_at{};
    bool stamped = true;
    for (size_t i = 0; i < fds.size() && stamped; ++i) {
      if (!fds[i].revents) continue;
      const auto at = head_arrival(fds[i].fd);
      if (!at) {
        stamped = false;
        break;
      }
      if (!earliest || at->tv_sec < earliest_at.tv_sec ||
          (at->tv_sec == earliest_at.tv_sec && at->tv_nsec < earliest_at.tv_nsec)) {
        earliest = i;
        earliest_at = *at;
      }
    }
    if (stamped && earliest) return read_one(fds[*earliest].fd, *earliest > 0, buffer);
    // Without time stamps (or with an error pending), take turns, so a flood on one
    // socket cannot starve the others.
    for (size_t k = 0; k < fds.size(); ++k) {
      const size_t i = (next_ + k) % fds.size();
      // A pending socket error is read (and so cleared) like a datagram, not polled again.
      if (!fds[i].revents) continue;
      next_ = i + 1;
      return read_one(fds[i].fd, i > 0, buffer);
    }
    return std::nullopt;
  }

 private:
  static constexpr int kReceiveTimeoutMs = 200;

  // When the datagram at the head of `fd`'s queue arrived; nothing when there is none,
  // an error is pending or the socket gives no time stamps. Nothing is taken off.
  static std::optional<timespec> head_arrival(int fd) {
    alignas(cmsghdr) char control[kControlSize];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) < 0) return std::nullopt;
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at;
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      return at;
    }
    return std::nullopt;
  }

  std::optional<Datagram> read_one(int fd, bool broadcast, std::span<uint8_t> buffer) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[kControlSize];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return std::nullopt;
    if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > buffer.size()) return std::nullopt;
    if (from.sin_family != AF_INET) return std::nullopt;
    if (broadcast && if_index_ != 0) {
      for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        if (static_cast<unsigned>(info.ipi_ifindex) != if_index_) return std::nullopt;
      }
    }
    return Datagram{util::Ipv4::from_value(ntohl(from.sin_addr.s_addr)), static_cast<size_t>(n)};
  }

  net::Fd main_;
  std::vector<net::Fd> listeners_;
  unsigned if_index_;
  size_t next_ = 0;
};

class LinuxDiscoveryNet final : public DiscoveryNet {
 public:
  Result<std::unique_ptr<DiscoverySocket>> open(util::Ipv4 local, util::Ipv4 directed) override {
    auto fail = [](std::string step) { return std::unexpected(std::move(step)); };
    net::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) return fail(fmt::format("socket: {}", util::os_error(errno)));
    if (!set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1))
      return fail(fmt::format("reuseaddr: {}", util::os_error(errno)));
    if (!set_int(fd.get(), SOL_SOCKET, SO_BROADCAST, 1))
      return fail(fmt::format("broadcast: {}", util::os_error(errno)));
    const timeval rcv{0, 200'000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
      return fail(fmt::format("rcvtimeo: {}", util::os_error(errno)));
    const auto sa = socket_address(local, DISCOVERY_PORT);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
      return fail(
          fmt::format("bind {}:{}: {}", local.text(), DISCOVERY_PORT, util::os_error(errno)));

    // Best effort: without arrival times the sockets are read in turns.
    (void)set_int(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1);
    // Best effort: without them only unicast answers are heard, as on the original platform.
    std::vector<net::Fd> listeners;
    for (const auto address : {directed, util::Ipv4::from_value(0xFFFFFFFFu)}) {
      if (address == local) continue;
      if (auto l = broadcast_listener(address)) listeners.push_back(std::move(l));
    }
    return std::make_unique<LinuxDiscoverySocket>(std::move(fd), std::move(listeners),
                                                  interface_of(local));
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

DiscoveryNet& system_discovery_net() {
  static LinuxDiscoveryNet net;
  return net;
}

Result<size_t> send_discovery_query(int fd, util::Ipv4 destination) {
  const auto sa = socket_address(destination, DISCOVERY_PORT);
  const ssize_t n = ::sendto(fd, DISCOVERY_QUERY.data(), DISCOVERY_QUERY.size(), 0,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return std::unexpected(util::os_error(errno));
  return static_cast<size_t>(n);
}
