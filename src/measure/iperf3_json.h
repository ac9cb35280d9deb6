#pragma once
// The part of iperf3's JSON report that the client runs read. Every field is optional: a
// missing key and a null value both leave it absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

struct JConn {
  std::optional<std::string> local_host;
};

struct JSum {
  std::optional<double> bits_per_second;
  std::optional<uint64_t> retransmits;
  std::optional<double> lost_percent;
};

struct JCpu {
  std::optional<double> host_total;
  std::optional<double> host_user;
  std::optional<double> host_system;
  std::optional<double> remote_total;
};

struct JStart {
  std::optional<std::vector<JConn>> connected;
  std::optional<uint32_t> tcp_mss_default;
  std::optional<std::string> version;
};

struct JEnd {
  std::optional<JSum> sum_sent;
  std::optional<JSum> sum_received;
  std::optional<JSum> sum;
  std::optional<JCpu> cpu_utilization_percent;
  // The far end's sending summary of a --bidir run (NAS -> this computer). Read from the
  // object form only: the array form keeps the four fields above.
  std::optional<JSum> sum_sent_bidir_reverse;
};

// The whole report, iperf3's top-level object.
struct Iperf3Report {
  std::optional<JStart> start;
  std::optional<JEnd> end;
  // The last one when iperf3 writes several: 3.21 gives a server's reason twice, first
  // marked "SERVER ERROR - ", then in the usual words.
  std::optional<std::string> error;
  // Whether `intervals` (object form only, elements not read) holds one: data moved.
  std::optional<bool> intervals;
  // Whether an `error` was marked as the server's.
  bool server_error = false;
};

// Reads one report from UTF-8 text (the caller decodes iperf3's bytes lossily first), with
// white space allowed around it and nothing else. Records are objects matched by key, or
// arrays read by position with exactly their field count; unknown keys are skipped
// (repeatedly, too) but must be well-formed; a known key given twice is a fault, but for
// the top level's `error` and `intervals`; integer
// fields take only plain non-negative integers in range; float fields take any number. The
// failure is a description of the first fault with its line and column.
Result<Iperf3Report> read_iperf3_json(std::string_view text);
