#pragma once
// Running a helper program to its end with both of its outputs captured, for the iperf3
// client runs and the "--version" query.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

struct ProcessOutput {
  // The exit status; absent when a signal ended the process.
  std::optional<int> exit_code;
  // The signal that ended the process, when one did, and the system's description of it.
  std::optional<int> signal;
  std::string signal_name;
  std::string out;  // standard output, the raw bytes
  std::string err;  // error output, the raw bytes
  // Whether an output went on past the byte limit of `run_to_end`; the bytes beyond it were
  // read and dropped.
  bool out_cut = false;
  bool err_cut = false;
  // Whether the run was still going at its time limit (the child, or what it left holding an
  // output), and was killed there.
  bool timed_out = false;
};

struct RunLimits {
  // From the start: past it the child and every process of its group are killed.
  std::chrono::milliseconds time;
  // Kept of each output, so that a child that writes without end cannot exhaust this
  // program's memory.
  size_t bytes = std::numeric_limits<size_t>::max();
};

// Runs the program at the path `program` with `args` (argv[1..]) in this program's
// environment and working folder, standard input on the null device, both outputs drained
// together so that neither pipe can stall the child; blocks until both outputs have ended
// and the child has exited, or until `limits.time` has passed: then the child and its
// process group (whatever it started that may still hold an output) are killed, the child
// is reaped and the answer says `timed_out` with what was read until then. Fails only when
// the child cannot be started (or, in principle, its pipes cannot be read), with the
// system's description "{} (os error {})" where there is an error number. The child dies
// with this program, however it ends. Any thread may call it; runs do not serialise each
// other.
Result<ProcessOutput> run_to_end(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, RunLimits limits);
