#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "report/report_file.h"
#include "util/text.h"

namespace platform {
namespace {

// Why a path of this kind is not written to; nothing for a regular file.
std::optional<std::string> not_a_file(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return util::os_error(EISDIR);
  if (S_ISFIFO(mode)) return std::string("it is a named pipe, not a regular file");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return std::string("it is a device, not a regular file");
  if (S_ISSOCK(mode)) return std::string("it is a socket, not a regular file");
  return std::string("it is not a regular file");
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::string& path) {
  // The system reads the path only up to a NUL: it would name another file.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string("file name contained an unexpected NUL byte"));
  // Opening a named pipe for writing waits for a reader, and the command runs on the window's
  // thread: only a regular file is opened, and the open itself never waits, in case the path
  // has changed since it was looked at.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    if (auto refusal = not_a_file(st.st_mode)) return std::unexpected(std::move(*refusal));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::os_error(errno));
  util::Fd file(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(util::os_error(errno));
  if (auto refusal = not_a_file(st.st_mode)) return std::unexpected(std::move(*refusal));
  // O_NONBLOCK changes nothing for a regular file.
  return OutputFile(std::move(file));
}

WriteStep OutputFile::write(const char* data, size_t size) {
  const ssize_t n = ::write(fd_.get(), data, size);
  if (n >= 0) return WriteStep{.written = static_cast<size_t>(n)};
  if (errno == EINTR) return WriteStep{.interrupted = true};
  return WriteStep{.error = util::os_error(errno)};
}

Result<void> OutputFile::finish() {
  int synced;
  do {
    synced = ::fdatasync(fd_.get());
  } while (synced != 0 && errno == EINTR);
  const int sync_error = synced == 0 ? 0 : errno;
  auto closed = fd_.close();
  // EINVAL: a file system that keeps nothing to wait for; the close still has its say.
  if (sync_error != 0 && sync_error != EINVAL) return std::unexpected(util::os_error(sync_error));
  return closed;
}

}  // namespace platform
