#pragma once
// An in-memory adapter list for the inventory's algorithm tests.
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "winnet/adapters.h"

namespace fakes {

inline winnet::RawUnicast v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t prefix = 24) {
  return winnet::RawUnicast{std::array<uint8_t, 4>{a, b, c, d}, prefix};
}

inline winnet::RawAdapter adapter(uint32_t index, std::string friendly, std::string description,
                                  std::vector<winnet::RawUnicast> unicast, uint32_t mtu = 1500) {
  winnet::RawAdapter a;
  a.if_index = index;
  a.adapter_name = friendly.empty() ? "dev" + std::to_string(index) : friendly;
  a.friendly_name = std::move(friendly);
  a.description = std::move(description);
  a.up = true;
  a.mtu = mtu;
  a.transmit_link_speed = 1'000'000'000;
  a.receive_link_speed = 1'000'000'000;
  a.unicast = std::move(unicast);
  return a;
}

// Answers its adapters, or the scripted answers first, counting every read.
class AdapterList : public winnet::AdapterSource {
 public:
  std::vector<winnet::RawAdapter> adapters;
  std::deque<Answer> script;
  std::vector<uint32_t> sizes_seen;
  int reads = 0;
  std::function<void()> during_read;  // runs inside each read, as a change of the system may

  Answer read(uint32_t& size) override {
    ++reads;
    if (during_read) during_read();
    sizes_seen.push_back(size);
    if (!script.empty()) {
      Answer a = script.front();
      script.pop_front();
      if (a.status == Status::BufferOverflow) size = a.code;
      return a;
    }
    return Answer{Status::Ok, 0, adapters};
  }
};

}  // namespace fakes
