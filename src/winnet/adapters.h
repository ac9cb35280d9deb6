#pragma once
// The adapter enumeration and the platform questions behind it. The algorithms live in
// the portable files; a platform answers through `AdapterSource`, `best_interface`,
// `instance_id` and windev's `DeviceTree` (Linux: the *_linux.cpp files).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"
#include "util/guarded.h"
#include "util/ipv4.h"
#include "winnet/iface.h"
#include "winnet/nic_info.h"

namespace windev {
class DeviceTree;
}

// One IPv4 unicast address of one adapter.
struct AdapterAddress {
  std::string friendly_name;
  std::string description;
  std::string ipv4;
  uint64_t link_speed = 0;  // bit/s; all ones when the platform knows no speed
  uint32_t if_index = 0;
  uint32_t mtu = 0;
  bool up = false;
  bool loopback = false;
  uint8_t prefix = 0;
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

namespace winnet {

// One unicast address as the platform lists it; `ipv4` is absent for an entry without a
// socket address or of another family.
struct RawUnicast {
  std::optional<std::array<uint8_t, 4>> ipv4;
  uint8_t prefix = 0;
};

// One adapter as the platform lists it, names already decoded to UTF-8.
struct RawAdapter {
  uint32_t if_index = 0;
  std::optional<std::string> adapter_name;  // the name `instance_id` takes
  std::string friendly_name;
  std::string description;
  bool up = false;
  bool loopback = false;
  uint32_t mtu = 0;
  uint64_t transmit_link_speed = 0;
  uint64_t receive_link_speed = 0;
  std::vector<RawUnicast> unicast;
};

// The adapter list of the system, one read at a time.
class AdapterSource {
 public:
  enum class Status { Ok, BufferOverflow, Failed };
  struct Answer {
    Status status = Status::Ok;
    uint32_t code = 0;  // the failed call's error number
    std::vector<RawAdapter> adapters;
  };
  virtual ~AdapterSource() = default;
  // One read with a buffer of `buffer_size` bytes; BufferOverflow writes the size needed.
  virtual Answer read(uint32_t& buffer_size) = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What the algorithms ask the system.
struct Platform {
  AdapterSource* adapters = nullptr;
  // The interface index of the route to the address; nothing when the lookup fails or
  // answers index 0.
  std::function<std::optional<uint32_t>(const util::Ipv4&)> best_interface;
  // The adapter's device instance ID ("USB\..." for a USB adapter), or nothing.
  std::function<std::optional<std::string>(const std::string& adapter_name)> instance_id;
  windev::DeviceTree* devices = nullptr;
  SteadyClock now;
};

// The system's platform objects (process-wide, made on first use).
Platform& system_platform();

// The algorithms with their two caches, over one platform. The free functions of
// iface.h and nic_info.h use one process-wide inventory over `system_platform()`.
// Thread-safe: each cache is locked only to copy out or store.
class Inventory {
 public:
  explicit Inventory(Platform platform);

  Result<std::vector<AdapterAddress>> enumerate_adapters();
  Result<std::vector<Iface>> local_interfaces();
  std::vector<std::string> local_ipv4_addresses();
  std::optional<std::string> route_alias(std::string_view target);
  Result<NicInfo> nic_info_for(const std::string& name);
  // The links changed: neither cache is served again, nor is a list read before now stored.
  void forget();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  Result<std::vector<RawAdapter>> read_adapters();
  bool fresh(TimePoint stamp) const;
  std::optional<std::vector<std::pair<std::string, NicInfo>>> cached_nic_infos();

  Platform p_;
  util::Mutex links_mu_;
  std::optional<std::pair<std::vector<Iface>, TimePoint>> links_ TSA_GUARDED_BY(links_mu_);
  uint64_t links_turn_ TSA_GUARDED_BY(links_mu_) = 0;  // one more at each forget
  util::Mutex nics_mu_;
  std::optional<std::pair<std::vector<std::pair<std::string, NicInfo>>, TimePoint>> nics_
      TSA_GUARDED_BY(nics_mu_);
  uint64_t nics_turn_ TSA_GUARDED_BY(nics_mu_) = 0;
};

}  // namespace winnet

Result<std::vector<AdapterAddress>> enumerate_adapters();

// The usable-link filter of one enumeration, in its order.
std::vector<Iface> usable_links(const std::vector<AdapterAddress>& records);

// ASCII-lower-cased name is "lo" or holds one of the virtual adapter marks.
bool is_virtual_interface(std::string_view name);

// NUL-terminated UTF-16 to UTF-8: at most 512 units, unpaired surrogates as U+FFFD. A
// null pointer gives "".
std::string pwstr_to_string(const char16_t* text);
// The same for a filled buffer of `units` UTF-16 units.
std::string wide_buffer_to_string(const char16_t* buffer, size_t units);
