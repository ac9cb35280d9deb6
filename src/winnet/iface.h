#pragma once
// The usable local IPv4 links and the route adapter, as the rest of the program asks for
// them. Thread-safe; the link list is cached for 30 seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

struct Iface {
  std::string alias;
  std::string ipv4;
  uint8_t prefix = 0;
  friend bool operator==(const Iface&, const Iface&) = default;
};

// {"alias","ipv4","prefix"}: declared order and sorted order are the same.
util::Record iface_to_record(const Iface& i);
util::Tree iface_to_tree(const Iface& i);

// The usable links, or the enumeration's failure text.
Result<std::vector<Iface>> local_interfaces();
// The addresses of the usable links; empty when the enumeration fails.
std::vector<std::string> local_ipv4_addresses();
// The links changed: the usable links and the adapter details are read again at their next
// call, not served from their caches.
void forget_links();

// The adapter on the route to an IPv4 target, or nothing.
std::optional<std::string> route_alias(std::string_view target);
