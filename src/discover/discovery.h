#pragma once
// The discovery exchange on one usable link: a fixed 16-byte query broadcast on UDP 8097,
// then every answer heard during the dwell, one per sender address.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.h"
#include "util/ipv4.h"
#include "winnet/iface.h"

inline constexpr uint16_t DISCOVERY_PORT = 8097;
inline constexpr std::array<uint8_t, 16> DISCOVERY_QUERY = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43, 0x6C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x25, 0x04};
// A datagram that begins with these bytes is a query (ours or another copy), never a reply.
inline constexpr size_t ECHO_SIGNATURE_LEN = 8;
inline constexpr size_t DISCOVERY_BUFFER = 4096;

struct DiscoveryReply {
  std::string ip;
  std::string hostname;
  std::string model;
  std::string local_ipv4;
  friend bool operator==(const DiscoveryReply&, const DiscoveryReply&) = default;
};

// `address` with every host bit of `prefix` set; the address itself from /32 up,
// 255.255.255.255 for /0.
util::Ipv4 directed_broadcast(util::Ipv4 address, uint8_t prefix);

// The host name and the model carried as printable runs after the first 8 bytes.
std::pair<std::string, std::string> parse_discovery_reply(std::span<const uint8_t> datagram);

bool is_discovery_echo(std::span<const uint8_t> datagram);

// What one link gave: nothing (its address did not read), a note (its socket could not
// be prepared), or its replies ordered by `ip` text.
struct LinkSkipped {
  friend bool operator==(const LinkSkipped&, const LinkSkipped&) = default;
};
struct LinkNote {
  std::string text;
  friend bool operator==(const LinkNote&, const LinkNote&) = default;
};
using LinkOutcome = std::variant<LinkSkipped, LinkNote, std::vector<DiscoveryReply>>;

// One link's prepared socket, as `query_link` drives it.
class DiscoverySocket {
 public:
  virtual ~DiscoverySocket() = default;
  // Sends the query to `destination`:8097; the bytes sent or the system's error text.
  virtual Result<size_t> send_query(util::Ipv4 destination) = 0;
  struct Datagram {
    util::Ipv4 sender;
    size_t length = 0;
  };
  // Waits up to the 200 ms receive time-out for one datagram into `buffer`. Nothing on
  // a time-out, an error, or a datagram longer than the buffer (dropped whole).
  virtual std::optional<Datagram> receive(std::span<uint8_t> buffer) = 0;
};

// What `query_link` asks of the platform; the system's is `system_discovery_net()`.
class DiscoveryNet {
 public:
  virtual ~DiscoveryNet() = default;
  // Prepares the link's socket on port 8097 for `local`; the error is the failed step's
  // text ("bind {}:{}: {}" and the like). `directed` is where the link's broadcasts go.
  virtual Result<std::unique_ptr<DiscoverySocket>> open(util::Ipv4 local, util::Ipv4 directed) = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

DiscoveryNet& system_discovery_net();

// Queries one link, blocking the calling thread for about 300 ms plus the dwell.
LinkOutcome query_link(const Iface& link, uint64_t dwell_ms);
LinkOutcome query_link(const Iface& link, uint64_t dwell_ms, DiscoveryNet& net);

// Sends the 16-byte query from `fd` to `destination`:8097 in one datagram, from `source`
// and out of interface `if_index` when they are given (not 0).
Result<size_t> send_discovery_query(int fd, util::Ipv4 destination,
                                    util::Ipv4 source = util::Ipv4::from_value(0),
                                    unsigned if_index = 0);
