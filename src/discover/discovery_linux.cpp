// The discovery socket on Linux. A socket bound to a unicast address hears no broadcasts,
// and units answer either way; several sockets cannot be read in the order their
// datagrams arrived. So a link listens on one socket: the wildcard address on port 8097,
// tied to the link's interface, keeping by IP_PKTINFO only the datagrams addressed to the
// link (its address, its directed broadcast, 255.255.255.255) and sending from the link's
// address. A datagram longer than the buffer is cut silently unless MSG_TRUNC asks.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "discover/discovery.h"
#include "util/tcp.h"
#include "util/text.h"

namespace {

constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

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

// The name and index of the interface that holds `address`; none when no interface does.
std::optional<std::pair<std::string, unsigned>> interface_of(util::Ipv4 address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::pair<std::string, unsigned>> found;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (ntohl(sin->sin_addr.s_addr) != address.value()) continue;
    // An address label ("lan0:1") is not an interface name.
    std::string name = a->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0)
      found.emplace(std::move(name), index);
  }
  ::freeifaddrs(list);
  return found;
}

// Room for the receiving interface and header address of one datagram.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

class LinuxDiscoverySocket final : public DiscoverySocket {
 public:
  LinuxDiscoverySocket(util::Fd fd, util::Ipv4 local, util::Ipv4 directed, unsigned if_index)
      : fd_(std::move(fd)), local_(local), directed_(directed), if_index_(if_index) {}

  Result<size_t> send_query(util::Ipv4 destination) override {
    return send_discovery_query(fd_.get(), destination, local_, if_index_);
  }

  std::optional<Datagram> receive(std::span<uint8_t> buffer) override {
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
    // Blocks for up to the socket's 200 ms receive time-out.
    const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_TRUNC);
    if (n < 0) return std::nullopt;
    if ((msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > buffer.size()) return std::nullopt;
    if (from.sin_family != AF_INET) return std::nullopt;
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      if (!for_this_link(info)) return std::nullopt;
    }
    return Datagram{util::Ipv4::from_value(ntohl(from.sin_addr.s_addr)), static_cast<size_t>(n)};
  }

 private:
  bool for_this_link(const in_pktinfo& info) const {
    // Tied to the interface already when the kernel allowed it; checked here too, since
    // an unprivileged tie can be refused on older kernels.
    if (if_index_ != 0 && static_cast<unsigned>(info.ipi_ifindex) != if_index_) return false;
    const uint32_t to = ntohl(info.ipi_addr.s_addr);
    if (to == local_.value() || to == directed_.value()) return true;
    // A limited broadcast names no link: only the interface tells whose it is.
    return to == kLimitedBroadcast && if_index_ != 0;
  }

  util::Fd fd_;
  util::Ipv4 local_;
  util::Ipv4 directed_;
  unsigned if_index_;
};

class LinuxDiscoveryNet final : public DiscoveryNet {
 public:
  Result<std::unique_ptr<DiscoverySocket>> open(util::Ipv4 local, util::Ipv4 directed) override {
    auto fail = [](std::string step) { return std::unexpected(std::move(step)); };
    util::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) return fail(fmt::format("socket: {}", util::os_error(errno)));
    if (!set_int(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1))
      return fail(fmt::format("reuseaddr: {}", util::os_error(errno)));
    if (!set_int(fd.get(), SOL_SOCKET, SO_BROADCAST, 1))
      return fail(fmt::format("broadcast: {}", util::os_error(errno)));
    const timeval rcv{0, 200'000};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0)
      return fail(fmt::format("rcvtimeo: {}", util::os_error(errno)));
    // Without it every datagram is kept, as a socket bound to the address alone would.
    (void)set_int(fd.get(), IPPROTO_IP, IP_PKTINFO, 1);

    // An address that no interface holds is bound as it is, so the bind tells why it
    // cannot be. So is the link's address when the wildcard is taken (another socket here
    // holds 8097 on some single address). Either way the socket hears unicast answers only.
    const auto iface = interface_of(local);
    unsigned if_index = 0;
    auto bind_to = [&](util::Ipv4 address) {
      const auto sa = socket_address(address, DISCOVERY_PORT);
      return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    };
    bool bound = false;
    if (iface) {
      if_index = iface->second;
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, iface->first.c_str(),
                         static_cast<socklen_t>(iface->first.size()));
      bound = bind_to(util::Ipv4::from_value(0));
    }
    if (!bound && !bind_to(local))
      return fail(
          fmt::format("bind {}:{}: {}", local.text(), DISCOVERY_PORT, util::os_error(errno)));
    return std::make_unique<LinuxDiscoverySocket>(std::move(fd), local, directed, if_index);
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

DiscoveryNet& system_discovery_net() {
  static LinuxDiscoveryNet net;
  return net;
}

Result<size_t> send_discovery_query(int fd, util::Ipv4 destination, util::Ipv4 source,
                                    unsigned if_index) {
  auto sa = socket_address(destination, DISCOVERY_PORT);
  iovec iov{const_cast<uint8_t*>(DISCOVERY_QUERY.data()), DISCOVERY_QUERY.size()};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControlSize] = {};
  if (source.value() != 0) {
    // A socket on the wildcard address would otherwise send from whichever address the
    // route prefers, which on a link with two addresses is not always this one.
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(if_index);
    info.ipi_spec_dst.s_addr = htonl(source.value());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  const ssize_t n = ::sendmsg(fd, &msg, 0);
  if (n < 0) return std::unexpected(util::os_error(errno));
  return static_cast<size_t>(n);
}
