#include "util/fd.h"

#include <errno.h>
#include <unistd.h>

#include "util/text.h"

namespace util {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  // Not repeated on EINTR: the descriptor is already gone, and its number may be reused.
  if (::close(std::exchange(fd_, -1)) == 0) return {};
  return std::unexpected(os_error(errno));
}

}  // namespace util
