/*
 * Opens a TCP connection that gives up after a time limit: a non-blocking socket starts the
 * connect, poll waits for writability until a deadline, and SO_ERROR then tells how the attempt
 * ended. The address overload builds a sockaddr_in and calls the general one.
 */
#include "util/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace net {

Result<util::Fd> connect_with_timeout(const sockaddr* addr, socklen_t len,
                                      std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Non-blocking, so connect answers EINPROGRESS instead of waiting; close-on-exec keeps the
  // socket out of spawned programs.
  util::Fd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(util::os_error(errno));
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(util::os_error(errno));
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A poll of 0 ms still reports a connection that completed in time.
      pollfd p{fd.get(), POLLOUT, 0};
      // The time left is recomputed each pass, so a poll cut short by a signal resumes with only
      // what remains.
      const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(util::os_error(errno));
      if (n == 0) return std::unexpected(util::os_error(ETIMEDOUT));
      break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0)
      return std::unexpected(util::os_error(errno));
    // Writability only says the attempt ended; SO_ERROR carries its outcome, such as a refused
    // connection.
    if (err != 0) return std::unexpected(util::os_error(err));
  }
  // Back to blocking: callers use plain send/recv with socket time-outs.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<util::Fd> connect_with_timeout(util::Ipv4 address, uint16_t port,
                                      std::chrono::milliseconds timeout) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address.value());
  return connect_with_timeout(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeout);
}

}  // namespace net
