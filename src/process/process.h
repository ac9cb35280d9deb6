#pragma once
// The few process operations the listener, the client runs and `health` need, behind a small
// interface so that another platform can answer them. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/expected.h"
#include "util/fd.h"

namespace proc {

// The reading end of a child's output pipe. Move-only; closes on destruction.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  explicit Pipe(util::Fd fd) : fd_(std::move(fd)) {}

  // Up to `size` bytes; 0 at the end of the stream, -1 on a read error. Retries interrupts.
  long read(char* buffer, size_t size);
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  util::Fd fd_;
};

// A started child that has not been reaped yet, so its id cannot be reused while held.
struct Child {
  int pid = -1;
};

struct Started {
  Child child;
  Pipe out;
  Pipe err;
};

// Whether the child ends when this program ends, however it ends.
enum class Tie { None, DiesWithProgram };

// Whether the child leads a process group of its own, so that it and whatever it starts
// (and leaves holding its outputs) can be ended together with `kill_group`.
enum class Group { Shared, Own };

// Whether the child's error output has a pipe of its own, or writes into its standard
// output's pipe so that the lines of both keep the order they were written in (`err` then
// only ever ends).
enum class Errors { Apart, WithOutput };

// Starts `program` with `args` (not counting the program itself), standard input on the
// null device and both outputs piped to us. The failure is the system's error text
// ("{} (os error {})") of the failed start.
Result<Started> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                      Tie tie, Group group = Group::Shared, Errors errors = Errors::Apart);

// Ends at once every process of the group that a child started with Group::Own leads, the
// child included; the child itself still has to be waited for.
void kill_group(const Child& child);

// The exit code when the child has ended, without reaping it; nothing while it runs or when
// the question fails. A child ended by a signal reports 128 plus the signal number.
std::optional<int> exit_code(const Child& child);

// Ends the child at once and waits for it; the child must not be used afterwards.
void kill_and_wait(Child& child);

// Waits for the child to end and reaps it; answers its exit code as `exit_code` does.
int wait(Child& child);

}  // namespace proc
