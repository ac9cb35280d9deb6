#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "listener/process.h"
#include "measure/process.h"
#include "util/text.h"

namespace {

// Reads both pipes together until each has ended, keeping at most `limit` bytes of each;
// the rest is read and dropped so that the child never stalls on a full pipe. Answers 0, or
// the error number of a failed poll or read.
int drain(int out_fd, int err_fd, size_t limit, ProcessOutput& result) {
  struct Sink {
    int fd;
    std::string* text;
    bool* cut;
  };
  Sink sinks[] = {{out_fd, &result.out, &result.out_cut}, {err_fd, &result.err, &result.err_cut}};
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd fds[2];
    Sink* open[2];
    nfds_t count = 0;
    for (auto& sink : sinks) {
      if (sink.fd < 0) continue;
      fds[count] = {sink.fd, POLLIN, 0};
      open[count++] = &sink;
    }
    if (count == 0) return 0;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      Sink& sink = *open[i];
      if (got == 0) {
        sink.fd = -1;
        continue;
      }
      const size_t room = limit - std::min(limit, sink.text->size());
      const size_t keep = std::min(room, static_cast<size_t>(got));
      sink.text->append(buffer.data(), keep);
      if (keep < static_cast<size_t>(got)) *sink.cut = true;
    }
  }
}

}  // namespace

Result<ProcessOutput> run_to_end(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, size_t limit) {
  // The program's own fork and exec, not a library spawner: every step of it stays visible
  // to the thread checker, and it is the same start the listener uses.
  TRY_ASSIGN(started, proc::start(program, args, proc::Tie::None));
  ProcessOutput result;
  const int code = drain(started.out.fd(), started.err.fd(), limit, result);
  // Closing our ends lets a child that still writes after a failed read end on a broken pipe.
  started.out.close();
  started.err.close();
  int status = 0;
  pid_t reaped;
  do reaped = waitpid(started.child.pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  if (code) return std::unexpected(util::os_error(code));
  if (reaped == started.child.pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
