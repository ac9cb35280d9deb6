#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process/process.h"
#include "process/run_to_end.h"
#include "util/fd.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the child's end is looked for when the kernel gives no descriptor for it.
constexpr int kExitPollMs = 20;

struct Sink {
  int fd;
  std::string* text;
  bool* cut;
};

// Reads what one pipe holds, keeping at most `limit` bytes of its output; the rest is read
// and dropped so that the child never stalls on a full pipe. Answers 0 (the stream may have
// ended: `fd` is then -1), or the error number of a failed read.
int read_some(Sink& sink, size_t limit, std::vector<char>& buffer) {
  const ssize_t got = read(sink.fd, buffer.data(), buffer.size());
  if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : errno;
  if (got == 0) {
    sink.fd = -1;
    return 0;
  }
  const size_t room = limit - std::min(limit, sink.text->size());
  const size_t keep = std::min(room, static_cast<size_t>(got));
  sink.text->append(buffer.data(), keep);
  if (keep < static_cast<size_t>(got)) *sink.cut = true;
  return 0;
}

// Waits until both outputs have ended and the child has exited, or the deadline has passed
// (`timed_out`). Answers 0, or the error number of a failed poll or read.
int drain(const proc::Started& started, Clock::time_point deadline, size_t limit,
          ProcessOutput& result) {
  Sink sinks[] = {{started.out.fd(), &result.out, &result.out_cut},
                  {started.err.fd(), &result.err, &result.err_cut}};
  // Readable once the child has exited; without it the end is looked for every few ms.
  const util::Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, started.child.pid, 0)));
  bool exited = false;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (!exited && !exit_fd) exited = proc::exit_code(started.child).has_value();
    if (exited && sinks[0].fd < 0 && sinks[1].fd < 0) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      return 0;
    }
    pollfd fds[3];
    Sink* open[2];
    nfds_t count = 0;
    for (auto& sink : sinks) {
      if (sink.fd < 0) continue;
      open[count] = &sink;
      fds[count++] = {sink.fd, POLLIN, 0};
    }
    const nfds_t pipes = count;
    if (!exited && exit_fd) fds[count++] = {exit_fd.get(), POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    if (!exited && !exit_fd) wait_ms = std::min(wait_ms, kExitPollMs);
    if (poll(fds, count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      if (const int e = read_some(*open[i], limit, buffer)) return e;
    }
    if (pipes < count && fds[pipes].revents != 0) exited = true;
  }
}

}  // namespace

Result<ProcessOutput> run_to_end(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, RunLimits limits) {
  const auto deadline = Clock::now() + limits.time;
  // The program's own fork and exec, not a library spawner: every step of it stays visible
  // to the thread checker. Tied to the program like the listener, so no run outlives it; a
  // group of its own, so what it leaves holding an output goes with it at the deadline.
  TRY_ASSIGN(started, proc::start(program, args, proc::Tie::DiesWithProgram, proc::Group::Own));
  ProcessOutput result;
  const int code = drain(started, deadline, limits.bytes, result);
  if (code || result.timed_out) proc::kill_group(started.child);
  started.out.close();
  started.err.close();
  int status = 0;
  pid_t reaped;
  do reaped = waitpid(started.child.pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  started.child.pid = -1;
  if (code) return std::unexpected(util::os_error(code));
  if (reaped > 0 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (reaped > 0 && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    if (const char* name = sigdescr_np(*result.signal)) result.signal_name = name;
  }
  return result;
}
