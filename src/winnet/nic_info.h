#pragma once
// One adapter in detail, as the adapter commands build it and `judge` decodes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

struct NicInfo {
  std::string name;
  std::string alias;
  std::optional<std::string> ipv4;
  std::optional<uint8_t> prefix;
  std::optional<std::string> link_speed;
  std::optional<std::string> driver_version;
  bool is_usb = false;
  std::optional<std::string> parent_name;
  std::vector<std::string> hub_siblings;
  std::optional<uint64_t> received_discarded;
  std::vector<std::pair<std::string, std::string>> settings;
  friend bool operator==(const NicInfo&, const NicInfo&) = default;
};

// The adapter named so (friendly name or description), or "no adapter named {}" / the
// enumeration's failure text. Cached for 30 seconds; hits hand out copies.
Result<NicInfo> nic_info_for(const std::string& name);

NicInfo clone_nic_info(const NicInfo& nic);
// null for none, else the object form with its keys in sorted order.
util::Tree nic_info_to_value(const std::optional<NicInfo>& nic);

// The negotiated speed as people read it ("2.5 Gbps", "100 Mbps"); nothing for 0 and for
// the all-ones "unknown".
std::optional<std::string> link_speed_text(uint64_t bits_per_second);

// Writes `settings` into the object as [[name, value], ...].
void write_settings_field(util::Tree& object, const NicInfo& nic);

// The field number (0 to 10, in declared order) of a JSON key; nothing for a key to ignore.
std::optional<int> nic_info_field_index(std::string_view key);
