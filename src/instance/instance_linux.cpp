#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "instance/instance.h"
#include "util/tcp.h"
#include "util/text.h"

namespace {

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

std::string resolver_error(int code) {
  if (code == EAI_SYSTEM) return util::os_error(errno);
  return ::gai_strerror(code);
}

// "[::1]" and "::1" name one address: the resolver takes only the bare form. Brackets
// around anything but an IPv6 literal are left for the resolver to refuse.
std::string resolvable_name(const std::string& host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  std::string inner = host.substr(1, host.size() - 2);
  in6_addr address;
  if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return host;
  return inner;
}

}  // namespace

Result<std::optional<InstanceInfo>> identify_instance_at(const std::string& host, uint16_t port,
                                                         int timeout_s) {
  // The resolver reads a C string: a NUL inside the text would resolve a shorter name than
  // the one that goes into the request.
  if (host.find('\0') != std::string::npos)
    return std::unexpected(std::string("resolve: the host name contains a NUL byte"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddrInfo found;
  const std::string service = std::to_string(port);
  const std::string name = resolvable_name(host);
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found.list); rc != 0)
    return std::unexpected(fmt::format("resolve: {}", resolver_error(rc)));
  if (!found.list) return std::unexpected(std::string("no address"));

  const auto timeout = std::chrono::seconds(timeout_s);
  auto conn = net::connect_with_timeout(found.list->ai_addr, found.list->ai_addrlen, timeout);
  if (!conn) return std::unexpected(fmt::format("connect: {}", conn.error()));
  const int fd = conn->get();

  const timeval tv{static_cast<time_t>(timeout_s), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const std::string request = instance_request(host);
  size_t sent = 0;
  while (sent < request.size()) {
    const size_t chunk = std::min<size_t>(request.size() - sent, INT_MAX);
    const ssize_t n = ::send(fd, request.data() + sent, chunk, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("write: {}", util::os_error(errno)));
    if (n == 0) return std::unexpected(std::string("write: failed to write whole buffer"));
    sent += static_cast<size_t>(n);
  }

  std::string page;
  page.reserve(INSTANCE_READ_LIMIT);
  char chunk[2048];
  // A host that trickles its page would hold the caller for a receive time-out per byte:
  // one still sending at the deadline has no instance.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + INSTANCE_READ_DEADLINE_FACTOR * timeout;
  while (page.size() < INSTANCE_READ_LIMIT) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    const auto wait = std::min<std::chrono::milliseconds>(left, timeout);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && wait == left) return std::nullopt;
    // End of stream, the receive time-out and every other error end the reading alike.
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    page.append(chunk, static_cast<size_t>(n));
  }
  conn->reset();
  return instance_from_page(page);
}
