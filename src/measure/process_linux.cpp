#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gio/gio.h>

#include "measure/process.h"
#include "util/text.h"

namespace {

// GLib reports exec failures as its own spawn codes; turn them back into the error number
// so that the text reads like every other system failure of the program.
int spawn_errno(int code) {
  switch (code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return 0;
  }
}

std::string error_text(const GError* error) {
  if (error->domain == G_SPAWN_ERROR) {
    if (int code = spawn_errno(error->code)) return util::os_error(code);
  }
  return error->message ? error->message : "unknown failure";
}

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
  const std::string program_text = program.string();
  std::vector<const char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_text.c_str());
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  // Our own pipes, so that this side can read them with a limit; the launcher hands the
  // write ends to the child and closes them here once it is gone.
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(util::os_error(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int code = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected(util::os_error(code));
  }
  // Without a STDIN flag or fd the launcher puts standard input on /dev/null.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_stdout_fd(launcher, out_pipe[1]);
  g_subprocess_launcher_take_stderr_fd(launcher, err_pipe[1]);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (!child) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::string text = error_text(error);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }

  ProcessOutput result;
  const int code = drain(out_pipe[0], err_pipe[0], limit, result);
  // Closing our ends lets a child that still writes after a failed read end on a broken pipe.
  close(out_pipe[0]);
  close(err_pipe[0]);
  g_subprocess_wait(child, nullptr, nullptr);
  if (code) {
    g_object_unref(child);
    return std::unexpected(util::os_error(code));
  }
  if (g_subprocess_get_if_exited(child)) result.exit_code = g_subprocess_get_exit_status(child);
  g_object_unref(child);
  return result;
}
