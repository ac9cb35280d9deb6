#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "report/report_file.h"
#include "util/text.h"

namespace platform {

Result<OutputFile> OutputFile::create(const std::string& path) {
  // The system reads the path only up to a NUL: it would name another file.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::os_error(errno));
  return OutputFile(util::Fd(fd));
}

WriteStep OutputFile::write(const char* data, size_t size) {
  const ssize_t n = ::write(fd_.get(), data, size);
  if (n >= 0) return WriteStep{.written = static_cast<size_t>(n)};
  if (errno == EINTR) return WriteStep{.interrupted = true};
  return WriteStep{.error = util::os_error(errno)};
}

}  // namespace platform
