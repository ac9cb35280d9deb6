// Feeds arbitrary bytes to the reading of an iperf3 report, as iperf3's standard output.
// The first byte picks the method and whether the error output holds a line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "measure/iperf3.h"
#include "util/json.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto method = static_cast<Method>(data[0] & 3);
  const std::string_view err = (data[0] & 4) ? "iperf3: error" : "";
  const std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto run = run_from_output(method, "10.0.0.2", 5, std::nullopt, out, err);
  if (run) {
    if (run->streams.empty() || run->streams.size() > 2) std::abort();
    // Every run that reads must also write.
    (void)util::dump(run_to_record(*run));
  } else if (!util::is_valid_utf8(run.error().text)) {
    std::abort();
  }
  return 0;
}
