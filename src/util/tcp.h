#pragma once
// TCP connects with a time-out, shared by the port checks, the sweep, the web-page check
// and the listener status. Any thread.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "util/expected.h"
#include "util/ipv4.h"

namespace net {

// Owns one file descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A connected TCP socket to `addr`, established within `timeout`, or the failure as
// "{} (os error {})" (a time-out is ETIMEDOUT's text).
Result<Fd> connect_with_timeout(const sockaddr* addr, socklen_t len,
                                std::chrono::milliseconds timeout);
Result<Fd> connect_with_timeout(util::Ipv4 address, uint16_t port,
                                std::chrono::milliseconds timeout);

}  // namespace net
