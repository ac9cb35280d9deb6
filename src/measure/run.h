#pragma once
// The measurement records shared by the client runs, the findings, the report and the
// page: one iperf3 run (`Run`) with one or two directions (`Stream`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

enum class Method : uint8_t { Forward = 0, Reverse = 1, Bidir = 2, Udp = 3 };

// "forward", "reverse", "bidir", "udp"
std::string_view method_text(Method m);
// "desktop sends (client here)", ...
std::string_view method_label(Method m);
std::optional<Method> method_from_text(std::string_view text);

struct Stream {
  bool desktop_receives = false;
  double mbits = 0;
  std::optional<uint64_t> retransmits;
  std::optional<double> lost_percent;
};

struct Run {
  Method method = Method::Forward;
  std::string method_label;
  std::string target;
  std::optional<std::string> via_local_ip;
  uint32_t seconds = 0;
  std::vector<Stream> streams;
  std::optional<double> cpu_local_percent;
  std::optional<double> cpu_remote_percent;
  std::optional<uint32_t> mss;
  std::optional<std::string> remote_version;
};

// A whole copy, texts and streams included, for a caller that keeps a run.
inline Run clone_run(const Run& r) { return r; }

// Field by field, in declared order (the `probe_one` answer).
util::Record stream_to_record(const Stream& s);
util::Record run_to_record(const Run& r);
// As a JSON object tree, keys sorted (inside the probe report).
util::Tree stream_to_tree(const Stream& s);
util::Tree run_to_tree(const Run& r);
