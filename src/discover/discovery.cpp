/*
 * Runs the discovery exchange on one link and reads what comes back. query_link opens the link's
 * socket through a DiscoveryNet and sends the query to both the directed and the limited
 * broadcast. It then receives until the dwell ends, dropping echoes of the query and datagrams
 * sent from the link's broadcast or network address. parse_discovery_reply skips the first 8 bytes
 * and picks a host name and a model out of the printable runs after them. One reply is kept per
 * sender, the first one heard.
 */
#include "discover/discovery.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

util::Ipv4 directed_broadcast(util::Ipv4 address, uint8_t prefix) {
  if (prefix >= 32) return address;
  if (prefix == 0) return util::Ipv4::from_value(0xFFFFFFFFu);
  const uint32_t host_mask = (uint32_t{1} << (32 - prefix)) - 1;
  return util::Ipv4::from_value(address.value() | host_mask);
}

// Only the first ECHO_SIGNATURE_LEN bytes are compared; a datagram shorter than that is never an
// echo.
bool is_discovery_echo(std::span<const uint8_t> datagram) {
  return datagram.size() >= ECHO_SIGNATURE_LEN &&
         std::equal(datagram.begin(), datagram.begin() + ECHO_SIGNATURE_LEN,
                    DISCOVERY_QUERY.begin());
}

// A run is a stretch of bytes 0x20..0x7E, kept when it is at least 3 long and holds a letter.
// Example: runs "lab-7", "ok", "X200" give host name "lab-7" and model "X200"; "ok" is dropped as
// too short.
std::pair<std::string, std::string> parse_discovery_reply(std::span<const uint8_t> datagram) {
  std::vector<std::string_view> kept;
  if (datagram.size() > ECHO_SIGNATURE_LEN) {
    const auto* text = reinterpret_cast<const char*>(datagram.data());
    const size_t end = datagram.size();
    size_t i = ECHO_SIGNATURE_LEN;
    while (i < end) {
      if (datagram[i] < 0x20 || datagram[i] > 0x7E) {
        ++i;
        continue;
      }
      const size_t begin = i;
      bool letter = false;
      while (i < end && datagram[i] >= 0x20 && datagram[i] <= 0x7E) {
        // OR with 0x20 folds A-Z onto a-z for the letter test only; the kept text is unchanged.
        const uint8_t c = datagram[i] | 0x20;
        letter = letter || (c >= 'a' && c <= 'z');
        ++i;
      }
      if (i - begin >= 3 && letter) kept.emplace_back(text + begin, i - begin);
    }
  }
  std::string hostname, model;
  if (!kept.empty()) hostname = kept.front();
  // Starts at 1, so the host name's run is never taken as the model; with no run of 4 or more
  // holding a digit, the model stays empty.
  for (size_t k = 1; k < kept.size(); ++k) {
    const auto run = kept[k];
    if (run.size() >= 4 && std::ranges::any_of(run, [](char c) { return c >= '0' && c <= '9'; })) {
      model = run;
      break;
    }
  }
  return {hostname, model};
}

LinkOutcome query_link(const Iface& link, uint64_t dwell_ms) {
  return query_link(link, dwell_ms, system_discovery_net());
}

LinkOutcome query_link(const Iface& link, uint64_t dwell_ms, DiscoveryNet& net) {
  const auto local = util::parse_ipv4(link.ipv4);
  if (!local) return LinkSkipped{};
  const auto directed = directed_broadcast(*local, link.prefix);
  auto socket = net.open(*local, directed);
  if (!socket) return LinkNote{fmt::format("{} ({}): {}", link.alias, link.ipv4, socket.error())};

  const auto limited = util::Ipv4::from_value(0xFFFFFFFFu);
  // Three rounds 100 ms apart. Send errors are ignored, so a link where sending fails still
  // listens for the whole dwell.
  for (int round = 0; round < 3; ++round) {
    (void)(*socket)->send_query(directed);
    (void)(*socket)->send_query(limited);
    net.pause(std::chrono::milliseconds(100));
  }

  // Where reverse-path filtering is off, a datagram may carry the link's broadcast or network
  // address as its sender, which no unit has; a /31 or /32 link has neither.
  const bool has_broadcast = link.prefix < 31;
  const uint32_t host_mask = link.prefix == 0 ? 0xFFFFFFFFu
                             : has_broadcast  ? (uint32_t{1} << (32 - link.prefix)) - 1
                                              : 0;
  const auto network = util::Ipv4::from_value(local->value() & ~host_mask);

  // Keyed by the address text, so the table already holds the answer's order.
  std::map<std::string, DiscoveryReply> table;
  std::vector<uint8_t> buffer(DISCOVERY_BUFFER);
  // The dwell is counted from after the sends. The deadline is checked between receives, so the
  // loop can pass it by up to one receive's wait.
  const auto deadline = net.now() + std::chrono::milliseconds(dwell_ms);
  while (net.now() < deadline) {
    const auto got = (*socket)->receive(buffer);
    if (!got) continue;
    // The length is capped at the buffer's size before the span is made, so the span never reaches
    // past the buffer.
    const std::span<const uint8_t> datagram(buffer.data(), std::min(got->length, buffer.size()));
    if (is_discovery_echo(datagram)) continue;
    if (has_broadcast && (got->sender == directed || got->sender == network)) continue;
    auto ip = got->sender.text();
    // Only the first datagram from an address counts; later ones, such as answers to the other
    // rounds, are skipped.
    if (table.contains(ip)) continue;
    auto [hostname, model] = parse_discovery_reply(datagram);
    table.emplace(ip, DiscoveryReply{ip, std::move(hostname), std::move(model), local->text()});
  }
  // The socket is released as soon as listening ends, before the replies are copied out.
  socket->reset();

  std::vector<DiscoveryReply> replies;
  replies.reserve(table.size());
  for (auto& [ip, reply] : table) replies.push_back(std::move(reply));
  return replies;
}
