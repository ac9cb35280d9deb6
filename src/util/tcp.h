#pragma once
// TCP connects with a time-out, shared by the port checks, the sweep, the web-page check
// and the listener status. Any thread.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "util/expected.h"
#include "util/fd.h"
#include "util/ipv4.h"

namespace net {

// A connected TCP socket to `addr`, established within `timeout`, or the failure as
// "{} (os error {})" (a time-out is ETIMEDOUT's text).
Result<util::Fd> connect_with_timeout(const sockaddr* addr, socklen_t len,
                                      std::chrono::milliseconds timeout);
Result<util::Fd> connect_with_timeout(util::Ipv4 address, uint16_t port,
                                      std::chrono::milliseconds timeout);

}  // namespace net
