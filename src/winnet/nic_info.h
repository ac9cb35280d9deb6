#pragma once
// One adapter in detail, as the adapter commands build it and `judge` decodes it.
#include <cstdint>
#include <optional>
#include <string>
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
