/*
 * Answers the `Platform` questions on Linux. `LinuxAdapterSource::read` takes the IPv4 addresses
 * from getifaddrs and groups them by interface index into `RawAdapter`s. It fills each adapter
 * once, through one shared datagram socket, with its flags, MTU, ethtool speed and its model from
 * the sysfs device tree. `linux_best_interface` asks the kernel's routing table over rtnetlink for
 * the output interface, and `linux_instance_id` looks up an interface's device node.
 * `system_platform` builds these once as function-local statics over the process-wide device tree,
 * so every caller shares the same source and tree.
 */
#include "winnet/adapters_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#if __has_include(<libmnl/libmnl.h>)
#include <libmnl/libmnl.h>
// Defined only when libmnl's header is present; without it `linux_best_interface` always answers
// nothing.
#define PATHLUME_HAVE_MNL 1
#endif

#include "util/tcp.h"
#include "util/text.h"
#include "windev/device_tree_linux.h"

namespace winnet {

namespace {

// All ones, the value `AdapterAddress::link_speed` keeps for an unknown speed and for which
// `link_speed_text` answers nothing.
constexpr uint64_t UNKNOWN_SPEED = ~uint64_t{0};

using util::Fd;

uint8_t prefix_of(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 0;
  const uint32_t m = ntohl(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  return static_cast<uint8_t>(__builtin_popcount(m));
}

// The memset supplies the terminating NUL, since only the name's characters are copied. That is
// why a name of IFNAMSIZ bytes or more is refused rather than cut.
bool ifreq_for(ifreq& req, const std::string& ifname) {
  std::memset(&req, 0, sizeof req);
  if (ifname.size() >= IFNAMSIZ) return false;
  std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
  return true;
}

// Tries the link-settings query first and falls back to ETHTOOL_GSET. In either case 0 and
// SPEED_UNKNOWN count as no answer. The speed is in Mb/s.
std::optional<uint32_t> ethtool_speed(int sock, const std::string& ifname) {
  ifreq req;
  if (!ifreq_for(req, ifname)) return std::nullopt;

  // ETHTOOL_GLINKSETTINGS: the first call answers the negative mask size the kernel wants.
  alignas(ethtool_link_settings) char buf[sizeof(ethtool_link_settings) + 3 * 127 * 4];
  auto* ls = reinterpret_cast<ethtool_link_settings*>(buf);
  std::memset(buf, 0, sizeof buf);
  ls->cmd = ETHTOOL_GLINKSETTINGS;
  req.ifr_data = buf;
  // A first call with zero mask words gets their count back negated, and a second call repeats the
  // request with that count. If either step fails, control drops to the ETHTOOL_GSET query below.
  if (::ioctl(sock, SIOCETHTOOL, &req) == 0 && ls->link_mode_masks_nwords < 0) {
    const int8_t words = static_cast<int8_t>(-ls->link_mode_masks_nwords);
    std::memset(buf, 0, sizeof buf);
    ls->cmd = ETHTOOL_GLINKSETTINGS;
    ls->link_mode_masks_nwords = words;
    if (::ioctl(sock, SIOCETHTOOL, &req) == 0 && ls->link_mode_masks_nwords > 0) {
      if (ls->speed == 0 || ls->speed == static_cast<uint32_t>(SPEED_UNKNOWN)) return std::nullopt;
      return ls->speed;
    }
  }

  ethtool_cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  cmd.cmd = ETHTOOL_GSET;
  req.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(sock, SIOCETHTOOL, &req) != 0) return std::nullopt;
  const uint32_t speed = ethtool_cmd_speed(&cmd);
  if (speed == 0 || speed == static_cast<uint32_t>(SPEED_UNKNOWN) || speed == 0xFFFF)
    return std::nullopt;
  return speed;
}

}  // namespace

std::optional<uint32_t> ethtool_speed_mbps(const std::string& ifname) {
  // Opens a socket of its own for this one query, whereas `read` shares one socket across all its
  // interfaces.
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  return ethtool_speed(sock.get(), ifname);
}

// The buffer size is unused because getifaddrs sizes its own list, so this source answers only Ok
// or Failed, never BufferOverflow.
AdapterSource::Answer LinuxAdapterSource::read(uint32_t&) {
  Answer answer;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    answer.status = Status::Failed;
    answer.code = static_cast<uint32_t>(errno);
    return answer;
  }
  // The list is freed on this failure path too, since the free after the loop is not reached.
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    answer.status = Status::Failed;
    answer.code = static_cast<uint32_t>(errno);
    ::freeifaddrs(list);
    return answer;
  }

  // Adapters in interface-index order; an address label ("lan0:1") maps to its interface
  // through the index.
  std::map<uint32_t, RawAdapter> by_index;
  // Fills an adapter only when its index is first seen; later addresses of the same index reuse
  // the entry, so each interface is queried once per read. A failed name lookup leaves the name
  // empty, and a failing ioctl leaves up, loopback or mtu at its default.
  auto adapter = [&](uint32_t index) -> RawAdapter& {
    auto [it, added] = by_index.try_emplace(index);
    RawAdapter& a = it->second;
    if (!added) return a;
    char name_buf[IF_NAMESIZE] = {};
    const std::string name = ::if_indextoname(index, name_buf) ? name_buf : "";
    a.if_index = index;
    a.adapter_name = name;
    a.friendly_name = util::lossy_utf8(name);
    if (auto node = devices_.interface_node(name)) {
      if (auto model = windev::device_name(devices_, *node)) a.description = *model;
    }
    ifreq req;
    if (ifreq_for(req, name) && ::ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0) {
      const unsigned flags = static_cast<unsigned short>(req.ifr_flags);
      // Up needs both the UP and the RUNNING flag, so an interface that is up but not running
      // counts as down.
      a.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
      a.loopback = flags & IFF_LOOPBACK;
    }
    if (ifreq_for(req, name) && ::ioctl(sock.get(), SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0)
      a.mtu = static_cast<uint32_t>(req.ifr_mtu);
    const auto mbps = ethtool_speed(sock.get(), name);
    // Mb/s to bit/s, e.g. 1000 becomes 1 000 000 000. An unknown speed becomes all ones in both
    // directions.
    const uint64_t bits = mbps ? uint64_t{*mbps} * 1'000'000 : UNKNOWN_SPEED;
    a.transmit_link_speed = bits;
    a.receive_link_speed = bits;
    return a;
  };

  for (ifaddrs* e = list; e; e = e->ifa_next) {
    // Only IPv4 entries with an address and a name count, so an interface without an IPv4 address
    // never appears in the answer.
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET || !e->ifa_name) continue;
    const unsigned index = ::if_nametoindex(e->ifa_name);
    // A name the kernel no longer resolves gives index 0, and its entry is skipped.
    if (index == 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
    std::array<uint8_t, 4> bytes;
    // Copied in network byte order, so bytes[0] is the first dotted part.
    std::memcpy(bytes.data(), &sin->sin_addr.s_addr, 4);
    adapter(index).unicast.push_back(RawUnicast{bytes, prefix_of(e->ifa_netmask)});
  }
  ::freeifaddrs(list);

  // std::map iterates in ascending key order, so the adapters come out sorted by interface index.
  for (auto& [index, a] : by_index) answer.adapters.push_back(std::move(a));
  return answer;
}

// Sends one RTM_GETROUTE request, reads one buffer and takes the RTA_OIF attribute of the reply as
// the output interface.
std::optional<uint32_t> linux_best_interface(const util::Ipv4& address) {
#ifdef PATHLUME_HAVE_MNL
  // A libmnl socket, not a bare descriptor: libmnl's own close is its owner.
  const std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(
      mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), mnl_socket_close);
  if (!nl) return std::nullopt;
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  // The sequence number is the current time in seconds. `mnl_cb_run` checks each reply against it
  // and against the socket's port ID.
  const uint32_t seq = static_cast<uint32_t>(::time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  // A /32 destination length asks for the route to exactly this address.
  rtm->rtm_dst_len = 32;
  uint32_t dst = htonl(address.value());
  mnl_attr_put(nlh, RTA_DST, sizeof dst, &dst);

  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return std::nullopt;
  const unsigned portid = mnl_socket_get_portid(nl.get());
  std::optional<uint32_t> oif;
  // Only one buffer is received and parsed; a failed receive answers nothing.
  const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  auto on_msg = [](const nlmsghdr* h, void* data) -> int {
    auto* out = static_cast<std::optional<uint32_t>*>(data);
    mnl_attr_parse(
        h, sizeof(rtmsg),
        [](const nlattr* attr, void* d) -> int {
          // Attributes that fail the 32-bit check are ignored; if several RTA_OIF attributes pass,
          // the last one wins.
          if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
            *static_cast<std::optional<uint32_t>*>(d) = mnl_attr_get_u32(attr);
          return MNL_CB_OK;
        },
        out);
    return MNL_CB_OK;
  };
  if (mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, on_msg, &oif) < 0)
    return std::nullopt;
  // Index 0 is treated as no interface, as the `Platform::best_interface` contract states.
  if (oif && *oif == 0) return std::nullopt;
  return oif;
#else
  (void)address;
  return std::nullopt;
#endif
}

std::optional<std::string> linux_instance_id(windev::SysfsDeviceTree& devices,
                                             const std::string& ifname) {
  auto node = devices.interface_node(ifname);
  if (!node) return std::nullopt;
  return devices.instance_id(*node);
}

// Function-local statics are built once, on first call, in declaration order: the tree, the source
// over it, then the platform pointing at both. The static_cast requires `system_device_tree()` to
// return a SysfsDeviceTree.
Platform& system_platform() {
  static windev::SysfsDeviceTree& tree =
      static_cast<windev::SysfsDeviceTree&>(windev::system_device_tree());
  static LinuxAdapterSource source(tree);
  static Platform platform{
      .adapters = &source,
      .best_interface = linux_best_interface,
      .instance_id = [](const std::string& name) { return linux_instance_id(tree, name); },
      .devices = &tree,
      .now = [] { return std::chrono::steady_clock::now(); },
  };
  return platform;
}

}  // namespace winnet
