#include "process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>

#include "util/text.h"
#include "util/work_queue.h"

namespace proc {

long Pipe::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return -1;
  }
}

namespace {

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int reap(int pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return decode_status(status);
    if (errno != EINTR) return -1;
  }
}

// Moves `fd` above the standard three, so that placing one of them in the child cannot
// overwrite another (this program may run with a standard stream closed).
bool lift(util::Fd& fd) {
  if (fd.get() > 2) return true;
  util::Fd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return false;
  fd = std::move(moved);
  return true;
}

// Both ends of a new pipe, each closed on exec.
bool open_pipe(util::Fd& read_end, util::Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = util::Fd(fds[0]);
  write_end = util::Fd(fds[1]);
  return true;
}

Result<Started> start_here(const std::filesystem::path& program,
                           const std::vector<std::string>& args, Tie tie, Group group,
                           Errors errors) {
  // Everything the child needs is built before the fork: after it, only calls that are
  // safe in a copy of a threaded process are made.
  const std::string path = program.string();
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  for (const auto& a : args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  util::Fd out_read, out_write, err_read, err_write, report_read, report_write;
  util::Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd || !open_pipe(out_read, out_write) || !open_pipe(err_read, err_write) ||
      !open_pipe(report_read, report_write) || !lift(null_fd) || !lift(out_write) ||
      !lift(err_write) || !lift(report_write))
    return std::unexpected(util::os_error(errno));

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(util::os_error(errno));
  if (pid == 0) {
    if (tie == Tie::DiesWithProgram) {
      // The signal comes when the forking thread ends, so callers fork from a thread
      // that lives as long as the program. The parent may have gone before the prctl.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    // Before the exec, so the group stands by the time `start` answers.
    if (group == Group::Own) setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A reader that stops reading must not kill the child at its next write: writes to
    // a closed pipe then fail instead.
    signal(SIGPIPE, SIG_IGN);
    dup2(null_fd.get(), 0);
    dup2(out_write.get(), 1);
    dup2(errors == Errors::WithOutput ? out_write.get() : err_write.get(), 2);
    // Descriptors that other code (the web engine, a library) opened without close-on-exec
    // must not reach the child; a kernel without the call leaves them as they are.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    execv(path.c_str(), argv.data());
    const int e = errno;
    (void)!write(report_write.get(), &e, sizeof e);
    _exit(127);
  }

  // Our copies of the writing ends go, so that the report pipe ends with the exec.
  out_write.reset();
  err_write.reset();
  report_write.reset();
  int exec_errno = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    reap(pid);
    return std::unexpected(util::os_error(exec_errno));
  }
  return Started{Child{pid}, Pipe(std::move(out_read)), Pipe(std::move(err_read))};
}

// The one thread that forks children tied to the program. It is never joined and never
// ends, so the tie holds whichever thread asked for the start.
class Keeper {
 public:
  static Keeper& shared() {
    static Keeper* keeper = new Keeper;  // leaked: may still be asked during exit
    return *keeper;
  }

  template <class F>
  auto run(F f) -> decltype(f()) {
    // The job owns the task: the caller may be gone the moment its answer is ready.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto future = task->get_future();
    queue_.push([task] { (*task)(); });
    return future.get();
  }

 private:
  util::WorkQueue queue_{1};
};

}  // namespace

Result<Started> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                      Tie tie, Group group, Errors errors) {
  if (tie == Tie::None) return start_here(program, args, tie, group, errors);
  return Keeper::shared().run([&] { return start_here(program, args, tie, group, errors); });
}

void kill_group(const Child& child) {
  if (child.pid <= 0) return;
  // The group's id cannot be reused while its leader, the unreaped child, holds it.
  kill(-child.pid, SIGKILL);
  kill(child.pid, SIGKILL);
}

std::optional<int> exit_code(const Child& child) {
  if (child.pid <= 0) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its id stays ours until `wait`.
  if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

void kill_and_wait(Child& child) {
  if (child.pid <= 0) return;
  // Safe against a reused id: the child is not reaped before `wait` below.
  kill(child.pid, SIGKILL);
  wait(child);
}

int wait(Child& child) {
  if (child.pid <= 0) return -1;
  const int code = reap(child.pid);
  child.pid = -1;
  return code;
}

}  // namespace proc
