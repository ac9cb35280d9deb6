/*
 * Writes an `Iface` in its two JSON forms. It also forwards each free link and adapter function to
 * one shared `Inventory`, so every caller sees the same caches and `forget_links` clears them for
 * all.
 */
#include "winnet/iface.h"

#include "winnet/adapters.h"

util::Record iface_to_record(const Iface& i) {
  util::Record r = util::Record::object();
  r["alias"] = i.alias;
  r["ipv4"] = i.ipv4;
  r["prefix"] = i.prefix;
  return r;
}

util::Tree iface_to_tree(const Iface& i) {
  return util::Tree{{"alias", i.alias}, {"ipv4", i.ipv4}, {"prefix", i.prefix}};
}

namespace winnet {
// Built on the first call, after `system_platform()`. The Inventory takes the Platform struct by
// value, but its pointers still lead to the shared statics.
Inventory& system_inventory() {
  static Inventory inventory(system_platform());
  return inventory;
}
}  // namespace winnet

Result<std::vector<AdapterAddress>> enumerate_adapters() {
  return winnet::system_inventory().enumerate_adapters();
}

Result<std::vector<Iface>> local_interfaces() {
  return winnet::system_inventory().local_interfaces();
}

std::vector<std::string> local_ipv4_addresses() {
  return winnet::system_inventory().local_ipv4_addresses();
}

void forget_links() { winnet::system_inventory().forget(); }

std::optional<std::string> route_alias(std::string_view target) {
  return winnet::system_inventory().route_alias(target);
}

Result<NicInfo> nic_info_for(const std::string& name) {
  return winnet::system_inventory().nic_info_for(name);
}
