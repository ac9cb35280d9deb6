#pragma once
// Running a helper program to its end with both of its outputs captured, for the iperf3
// client runs and the "--version" query.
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
  std::string out;  // standard output, the raw bytes
  std::string err;  // error output, the raw bytes
  // Whether an output went on past the limit of `run_to_end`; the bytes beyond it were read
  // and dropped.
  bool out_cut = false;
  bool err_cut = false;
};

// Runs the program at the path `program` with `args` (argv[1..]) in this
// program's environment and working folder, standard input on the null device, both
// outputs drained together so that neither pipe can stall the child; blocks, with no
// time-out, until both outputs have ended and the child has exited. Fails only when the
// child cannot be started (or, in principle, its pipes cannot be read), with the system's
// description "{} (os error {})" where there is an error number. The child is not tied to
// this program's life. Any thread may call it; runs do not serialise each other.
// Each output keeps at most `limit` bytes, so that a child that writes without end cannot
// exhaust this program's memory.
Result<ProcessOutput> run_to_end(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 size_t limit = std::numeric_limits<size_t>::max());
