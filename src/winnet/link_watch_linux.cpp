#include "winnet/link_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<libmnl/libmnl.h>)
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#define PATHLUME_HAVE_MNL 1
#endif

#include "util/fd.h"
#include "winnet/iface.h"

namespace winnet {

#ifdef PATHLUME_HAVE_MNL
namespace {

using MnlSocket = std::unique_ptr<mnl_socket, int (*)(mnl_socket*)>;

// Listens to the kernel's link and IPv4 address groups until its stop descriptor is written.
class NetlinkWatch final : public LinkWatch {
 public:
  NetlinkWatch(MnlSocket nl, util::Fd stop, std::function<void()> on_change)
      : nl_(std::move(nl)), stop_(std::move(stop)), on_change_(std::move(on_change)) {
    thread_ = std::thread([this] { run(); });
  }
  ~NetlinkWatch() override {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  // Answers false once the watch is to end.
  bool wait_readable(int timeout_ms) {
    pollfd fds[2] = {{mnl_socket_get_fd(nl_.get()), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return false;
      return n > 0;
    }
  }

  void run() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      if (!wait_readable(-1)) return;
      // One change is announced in several messages a few milliseconds apart (the link, then
      // each address): they count once when they come within a short quiet time of each
      // other, and a steady stream of them is still told at least once a second.
      const auto until = std::chrono::steady_clock::now() + kBurstLimit;
      do {
        const ssize_t n = mnl_socket_recvfrom(nl_.get(), buf.data(), buf.size());
        // ENOBUFS: announcements were lost, which is a change all the same.
        if (n < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN) return;
      } while (poll_more(until));
      forget_links();
      on_change_();
    }
  }

  bool poll_more(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int wait = static_cast<int>(std::min<int64_t>(left.count(), kQuiet.count()));
    pollfd fd{mnl_socket_get_fd(nl_.get()), POLLIN, 0};
    return ::poll(&fd, 1, wait) > 0;
  }

  static constexpr std::chrono::milliseconds kQuiet{100};
  static constexpr std::chrono::milliseconds kBurstLimit{1000};

  MnlSocket nl_;
  util::Fd stop_;
  std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<LinkWatch> watch_links(std::function<void()> on_change) {
  MnlSocket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK), mnl_socket_close);
  if (!nl) return nullptr;
  if (mnl_socket_bind(nl.get(), RTMGRP_LINK | RTMGRP_IPV4_IFADDR, MNL_SOCKET_AUTOPID) < 0)
    return nullptr;
  util::Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return nullptr;
  return std::make_unique<NetlinkWatch>(std::move(nl), std::move(stop), std::move(on_change));
}
#else
std::unique_ptr<LinkWatch> watch_links(std::function<void()>) { return nullptr; }
#endif

}  // namespace winnet
