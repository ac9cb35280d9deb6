/*
 * Turns a `NicInfo` into its JSON value, formats link speeds for people, and maps JSON keys to
 * field numbers for decoding. Absent optionals go through `util::optional`, and the settings pairs
 * go through `write_settings_field`.
 */
#include "winnet/nic_info.h"

#include <array>

#include <fmt/format.h>

#include "util/text.h"

// Copies field by field, so a field added to NicInfo must also be added here, or clones lose it.
NicInfo clone_nic_info(const NicInfo& nic) {
  NicInfo out;
  out.name = nic.name;
  out.alias = nic.alias;
  out.ipv4 = nic.ipv4;
  out.prefix = nic.prefix;
  out.link_speed = nic.link_speed;
  out.driver_version = nic.driver_version;
  out.is_usb = nic.is_usb;
  out.parent_name = nic.parent_name;
  out.hub_siblings = nic.hub_siblings;
  out.received_discarded = nic.received_discarded;
  out.settings = nic.settings;
  return out;
}

void write_settings_field(util::Tree& object, const NicInfo& nic) {
  util::Tree settings = util::Tree::array();
  for (const auto& [name, value] : nic.settings)
    settings.push_back(util::Tree::array({name, value}));
  object["settings"] = std::move(settings);
}

util::Tree nic_info_to_value(const std::optional<NicInfo>& nic) {
  if (!nic) return util::Tree(nullptr);
  util::Tree o = util::Tree::object();
  o["name"] = nic->name;
  o["alias"] = nic->alias;
  o["ipv4"] = util::optional<util::Tree>(nic->ipv4);
  o["prefix"] = util::optional<util::Tree>(nic->prefix);
  o["link_speed"] = util::optional<util::Tree>(nic->link_speed);
  o["driver_version"] = util::optional<util::Tree>(nic->driver_version);
  o["is_usb"] = nic->is_usb;
  o["parent_name"] = util::optional<util::Tree>(nic->parent_name);
  o["hub_siblings"] = util::Tree::array();
  for (const auto& s : nic->hub_siblings) o["hub_siblings"].push_back(s);
  o["received_discarded"] = util::optional<util::Tree>(nic->received_discarded);
  write_settings_field(o, *nic);
  return o;
}

std::optional<std::string> link_speed_text(uint64_t s) {
  // For example, 2 500 000 000 gives "2.5 Gbps", and 1 000 000 000 gives "1.0" trimmed to "1
  // Gbps". 100 000 000 gives "100 Mbps", and any speed under 1 Mb/s, e.g. 300 000, shows as "1
  // Mbps".
  if (s == 0 || s == ~uint64_t{0}) return std::nullopt;
  const double gbps = static_cast<double>(s) / 1'000'000'000.0;
  if (gbps >= 1.0) {
    std::string text = util::fixed(gbps, 1);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text + " Gbps";
  }
  return fmt::format("{} Mbps", std::max<uint64_t>(s / 1'000'000, 1));
}

std::optional<int> nic_info_field_index(std::string_view key) {
  static constexpr std::array<std::string_view, 11> FIELDS = {
      "name",           "alias",  "ipv4",        "prefix",       "link_speed",
      "driver_version", "is_usb", "parent_name", "hub_siblings", "received_discarded",
      "settings"};
  // A linear search over the 11 names; the returned index is the name's position in the list,
  // which follows NicInfo's declared field order.
  for (size_t i = 0; i < FIELDS.size(); ++i)
    if (FIELDS[i] == key) return static_cast<int>(i);
  return std::nullopt;
}
