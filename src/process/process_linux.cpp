#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "util/text.h"

namespace proc {

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

long Pipe::read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return -1;
  }
}

void Pipe::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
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
bool lift(int& fd) {
  if (fd > 2) return true;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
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

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1], null_fd})
      if (fd >= 0) ::close(fd);
  };
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0 || !lift(null_fd) || !lift(out[1]) || !lift(err[1]) ||
      !lift(report[1])) {
    const int e = errno;
    close_all();
    return std::unexpected(util::os_error(e));
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    return std::unexpected(util::os_error(e));
  }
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
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(errors == Errors::WithOutput ? out[1] : err[1], 2);
    // Descriptors that other code (the web engine, a library) opened without close-on-exec
    // must not reach the child; a kernel without the call leaves them as they are.
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    execv(path.c_str(), argv.data());
    const int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }

  ::close(std::exchange(out[1], -1));
  ::close(std::exchange(err[1], -1));
  ::close(std::exchange(report[1], -1));
  int exec_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    reap(pid);
    close_all();
    return std::unexpected(util::os_error(exec_errno));
  }
  ::close(std::exchange(report[0], -1));
  ::close(null_fd);
  return Started{Child{pid}, Pipe(out[0]), Pipe(err[0])};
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
    std::call_once(started_, [this] { std::thread([this] { work(); }).detach(); });
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    ready_.notify_one();
    return future.get();
  }

 private:
  void work() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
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
