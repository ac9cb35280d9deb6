/*
 * Lists the host's network adapters through an injected Platform, keeps the usable IPv4 links,
 * finds the adapter a route would take, and gathers per-adapter facts (NicInfo), including hub
 * neighbours from the device tree. Inventory caches two things: the usable links and a list of
 * NicInfo by name. Each cache has a timestamp, counts as fresh for up to 29 whole seconds, and
 * sits under its own mutex. forget clears both caches and bumps a turn counter, and a reader that
 * began before the bump does not store its result. The wide-string helpers turn the platform's
 * UTF-16 into UTF-8.
 */
#include "winnet/adapters.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/text.h"
#include "windev/device_tree.h"

namespace {

// The size offered to the source on each read; after MAX_READS BufferOverflow answers the read
// ends in an error.
constexpr uint32_t FIRST_BUFFER_SIZE = 16384;
constexpr int MAX_READS = 3;
// Bounds every UTF-16 scan, so longer names are cut at 512 units and an unterminated buffer is
// read no further.
constexpr size_t MAX_WIDE_UNITS = 512;

// Friendly name when set, else description.
std::string label_of(const std::string& friendly_name, const std::string& description) {
  return friendly_name.empty() ? description : friendly_name;
}

// One byte below U+0080, two below U+0800, three below U+10000, four above; e.g. U+00E9 gives 0xC3
// 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A high surrogate followed by a low one joins into one code point, e.g. D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600; a lone or out-of-order surrogate becomes U+FFFD.
std::string utf16_lossy(const char16_t* units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out,
                  0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

// Null gives ""; the scan stops at the terminator or after MAX_WIDE_UNITS units.
std::string pwstr_to_string(const char16_t* text) {
  if (!text) return "";
  size_t n = 0;
  while (n < MAX_WIDE_UNITS && text[n] != 0) ++n;
  return utf16_lossy(text, n);
}

// Reads at most min(units, 512) units and stops at the first zero, so a buffer without a
// terminator is bounded by its stated size.
std::string wide_buffer_to_string(const char16_t* buffer, size_t units) {
  const size_t limit = std::min(units, MAX_WIDE_UNITS);
  size_t n = 0;
  while (n < limit && buffer[n] != 0) ++n;
  return utf16_lossy(buffer, n);
}

// A substring test on the lower-cased name, e.g. "vEthernet (Default Switch)" matches; "lo" counts
// only as the whole name.
bool is_virtual_interface(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  if (lower == "lo") return true;
  static constexpr std::array<std::string_view, 15> MARKS = {
      "loopback", "docker", "lxcbr", "lxdbr",   "virbr",     "veth",   "br-",       "tap",
      "tun",      "wg",     "qvpn",  "hyper-v", "vethernet", "vmware", "virtualbox"};
  return std::any_of(MARKS.begin(), MARKS.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Keeps adapters that are up and not loopback, whose label and description carry no virtual mark,
// and whose prefix and address pass the checks below. The description is tested too because a set
// friendly name hides it from the label.
std::vector<Iface> usable_links(const std::vector<AdapterAddress>& records) {
  std::vector<Iface> out;
  for (const auto& r : records) {
    if (!r.up || r.loopback) continue;
    std::string label = label_of(r.friendly_name, r.description);
    if (is_virtual_interface(label)) continue;
    if (is_virtual_interface(r.description)) continue;
    // Prefix 24 passes; 32 and 7 are dropped.
    if (r.prefix < 8 || r.prefix > 31) continue;
    if (r.ipv4.starts_with("169.254.")) continue;
    if (r.ipv4.starts_with("127.")) continue;
    out.push_back(Iface{std::move(label), r.ipv4, r.prefix});
  }
  return out;
}

namespace winnet {

Inventory::Inventory(Platform platform) : p_(std::move(platform)) {}

// Whole seconds, truncated: a stamp 29.9 s old is still fresh, one 30 s old is not.
bool Inventory::fresh(TimePoint stamp) const {
  using namespace std::chrono;
  return duration_cast<seconds>(p_.now() - stamp).count() <= 29;
}

// Ok returns the adapters, Failed returns an error naming the code, and BufferOverflow tries
// again.
Result<std::vector<RawAdapter>> Inventory::read_adapters() {
  uint32_t size = FIRST_BUFFER_SIZE;
  for (int i = 0; i < MAX_READS; ++i) {
    AdapterSource::Answer answer = p_.adapters->read(size);
    switch (answer.status) {
      case AdapterSource::Status::Ok: return std::move(answer.adapters);
      case AdapterSource::Status::BufferOverflow: continue;
      case AdapterSource::Status::Failed:
        return std::unexpected(fmt::format("GetAdaptersAddresses failed: {}", answer.code));
    }
  }
  return std::unexpected(std::string("GetAdaptersAddresses kept asking for a bigger buffer"));
}

// One record per IPv4 unicast address: an adapter with two IPv4 addresses yields two records, and
// one with none yields none. The speed is the faster of the two directions.
Result<std::vector<AdapterAddress>> Inventory::enumerate_adapters() {
  TRY_ASSIGN(raw, read_adapters());
  std::vector<AdapterAddress> out;
  for (const auto& a : raw) {
    for (const auto& u : a.unicast) {
      if (!u.ipv4) continue;
      const auto& b = *u.ipv4;
      out.push_back(AdapterAddress{
          .friendly_name = a.friendly_name,
          .description = a.description,
          .ipv4 = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]),
          .link_speed = std::max(a.transmit_link_speed, a.receive_link_speed),
          .if_index = a.if_index,
          .mtu = a.mtu,
          .up = a.up,
          .loopback = a.loopback,
          .prefix = u.prefix,
      });
    }
  }
  return out;
}

// A fresh cached list is returned as a copy; otherwise adapters are enumerated without holding the
// lock, and an enumeration error is returned without touching the cache.
Result<std::vector<Iface>> Inventory::local_interfaces() {
  uint64_t turn;
  {
    util::MutexLock lock(links_mu_);
    if (links_ && fresh(links_->second)) return links_->first;
    turn = links_turn_;
  }
  TRY_ASSIGN(records, enumerate_adapters());
  std::vector<Iface> links = usable_links(records);
  util::MutexLock lock(links_mu_);
  // Read before a change that came meanwhile: stored, it would be served for 30 s.
  if (links_turn_ == turn) links_.emplace(links, p_.now());
  return links;
}

// Each cache is cleared and its turn advanced under its own mutex; the two locks are never held
// together.
void Inventory::forget() {
  {
    util::MutexLock lock(links_mu_);
    links_.reset();
    ++links_turn_;
  }
  util::MutexLock lock(nics_mu_);
  nics_.reset();
  ++nics_turn_;
}

// An enumeration error gives an empty list.
std::vector<std::string> Inventory::local_ipv4_addresses() {
  auto links = local_interfaces();
  std::vector<std::string> out;
  if (!links) return out;
  for (auto& l : *links) out.push_back(std::move(l.ipv4));
  return out;
}

// The target is parsed leniently as a dotted quad and the platform is asked for the best route's
// interface index; index 0 counts as no route. The first record with that index names the adapter.
std::optional<std::string> Inventory::route_alias(std::string_view target) {
  auto address = util::read_dotted_quad_lenient(target);
  if (!address) return std::nullopt;
  auto index = p_.best_interface(*address);
  if (!index || *index == 0) return std::nullopt;
  auto records = enumerate_adapters();
  if (!records) return std::nullopt;
  for (const auto& r : *records)
    if (r.if_index == *index) return label_of(r.friendly_name, r.description);
  return std::nullopt;
}

// Returns clones, so callers get their own NicInfo values; nothing when the cache is empty or
// stale.
std::optional<std::vector<std::pair<std::string, NicInfo>>> Inventory::cached_nic_infos() {
  util::MutexLock lock(nics_mu_);
  if (!nics_ || !fresh(nics_->second)) return std::nullopt;
  std::vector<std::pair<std::string, NicInfo>> copy;
  for (const auto& [name, nic] : nics_->first) copy.emplace_back(name, clone_nic_info(nic));
  return copy;
}

Result<NicInfo> Inventory::nic_info_for(const std::string& name) {
  uint64_t turn;
  {
    util::MutexLock lock(nics_mu_);
    turn = nics_turn_;
  }
  // The turn was read before this lookup, so a forget from here on keeps the result from being
  // stored below.
  if (auto cached = cached_nic_infos()) {
    for (auto& [key, nic] : *cached)
      if (key == name) return std::move(nic);
  }

  TRY_ASSIGN(records, enumerate_adapters());
  auto entry = std::find_if(records.begin(), records.end(), [&](const AdapterAddress& r) {
    return r.friendly_name == name || r.description == name;
  });
  if (entry == records.end()) return std::unexpected(fmt::format("no adapter named {}", name));

  NicInfo nic;
  // Description wins for name, and alias is the friendly name; e.g. friendly "Ethernet 2" with
  // description "USB LAN" gives name "USB LAN" and alias "Ethernet 2".
  nic.name = entry->description.empty() ? entry->friendly_name : entry->description;
  nic.alias = entry->friendly_name;
  nic.ipv4 = entry->ipv4;
  nic.prefix = entry->prefix;
  nic.link_speed = link_speed_text(entry->link_speed);

  // The adapter's own name, from a second read matched by interface index.
  std::optional<std::string> adapter_name;
  // A failed second read only leaves adapter_name empty, which skips the USB check and the device
  // walk; the answer still succeeds.
  if (auto raw = read_adapters()) {
    for (const auto& a : *raw) {
      if (a.if_index == entry->if_index && a.adapter_name) {
        adapter_name = a.adapter_name;
        break;
      }
    }
  }
  std::optional<std::string> id;
  if (adapter_name && p_.instance_id) {
    id = p_.instance_id(*adapter_name);
    if (id && util::trim(*id).empty()) id.reset();
  }
  if (id) {
    const std::string upper = util::ascii_upper(*id);
    // Only these two bus prefixes mark the adapter as USB, but the walk runs for any ID.
    nic.is_usb = upper.starts_with("USB\\") || upper.starts_with("USBSTOR\\");
    if (p_.devices) {
      if (auto walk = windev::walk_device(*p_.devices, *id)) {
        nic.parent_name = std::move(walk->parent_name);
        nic.hub_siblings = std::move(walk->hub_siblings);
      }
    }
  }
  // 0 and 4294967295 are left out; any other MTU is stored as text, e.g. 1500 gives ("MTU",
  // "1500").
  if (entry->mtu != 0 && entry->mtu != 4294967295u)
    nic.settings.emplace_back("MTU", std::to_string(entry->mtu));

  // The stored list is the current fresh cache with this name replaced; when the cache is stale it
  // holds only this adapter, so older entries drop out.
  auto list = cached_nic_infos().value_or(std::vector<std::pair<std::string, NicInfo>>{});
  std::erase_if(list, [&](const auto& e) { return e.first == name; });
  list.emplace_back(name, clone_nic_info(nic));
  util::MutexLock lock(nics_mu_);
  // The new stamp resets the age of every entry in the list, not just this one.
  if (nics_turn_ == turn) nics_.emplace(std::move(list), p_.now());
  return nic;
}

}  // namespace winnet
