// Feeds arbitrary datagrams to the reading of a discovery reply. Besides crashes and
// sanitizer reports, it compares the answer with a plain split of the text area into
// printable runs, and checks that the 8 bytes in front never count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "discover/discovery.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

std::pair<std::string, std::string> by_runs(const uint8_t* data, size_t size) {
  std::vector<std::string> runs(1);
  for (size_t i = 8; i < size; ++i) {
    if (printable(data[i])) runs.back() += static_cast<char>(data[i]);
    else if (!runs.back().empty()) runs.emplace_back();
  }
  const auto has = [](const std::string& s, auto pred) {
    for (unsigned char c : s)
      if (pred(c)) return true;
    return false;
  };
  std::vector<std::string> kept;
  for (auto& r : runs)
    if (r.size() >= 3 &&
        has(r, [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
      kept.push_back(r);
  std::pair<std::string, std::string> want;
  if (kept.empty()) return want;
  want.first = kept[0];
  for (size_t k = 1; k < kept.size(); ++k)
    if (kept[k].size() >= 4 && has(kept[k], [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      want.second = kept[k];
      break;
    }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  const auto got = parse_discovery_reply(datagram);
  check(got == by_runs(data, size));

  std::vector<uint8_t> other(data, data + size);
  for (size_t i = 0; i < std::min<size_t>(size, 8); ++i) other[i] = static_cast<uint8_t>(~other[i]);
  check(parse_discovery_reply(other) == got);

  const bool echo = size >= 8 && std::equal(data, data + 8, DISCOVERY_QUERY.begin());
  check(is_discovery_echo(datagram) == echo);
  return 0;
}
