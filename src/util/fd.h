#pragma once
// The owner of a file descriptor: sockets, pipes and files close through it, all but the
// netlink socket, which libmnl opens and closes.
#include <utility>

#include "util/expected.h"

namespace util {

// Owns one file descriptor, or none (-1); closes it when dropped or replaced, and then
// drops what the close answered: the owner of a file it wrote closes it with `close()`.
// Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now; the owner then holds none.
  void reset();
  // Closes the descriptor now and answers the system's failure text: where data is written
  // back only at the close (a network share), this is where its loss shows. The owner holds
  // none afterwards either way, since the system lets the descriptor go even then.
  Result<void> close();

 private:
  int fd_ = -1;
};

}  // namespace util
