/*
 * Implements DeviceTree over a sysfs folder. Nodes are device folder paths under root/devices;
 * parent climbs to the nearest folder holding a uevent file; children are the sorted device
 * subfolders that are not USB interfaces or endpoints. An instance ID pairs the upper-cased
 * subsystem name with the path below devices, and locate rebuilds a path from such an ID and
 * checks that it maps back to the same ID. Friendly names come from udev's hardware database when
 * libudev is present; descriptions come from the product attribute. The hwdb handle is owned by
 * the tree, freed in the destructor and used only under hwdb_mu_.
 */
#include "windev/device_tree_linux.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#if __has_include(<libudev.h>)
#include <libudev.h>
// Defined only when the libudev header exists; without it, hwdb_model answers nothing and use_hwdb
// is ignored.
#define PATHLUME_HAVE_UDEV 1
#endif

#include "util/text.h"

namespace fs = std::filesystem;

namespace windev {

namespace {

// A missing or unreadable file gives nothing; trailing CR and LF are stripped so a line break
// never ends up in a name.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return util::lossy_utf8(text);
}

// Matches the key exactly, so key DEVTYPE takes "usb_interface" from the line
// "DEVTYPE=usb_interface" but ignores "DEVTYPEX=..."; a missing file and a missing key both give
// "".
std::string uevent_value(const fs::path& dir, std::string_view key) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return "";
}

// Errors are swallowed and read as "not a device".
bool is_device_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "uevent", ec);
}

// USB interfaces and endpoints belong to their device; they are not devices of a hub.
bool is_usb_part(const fs::path& dir) {
  const std::string type = uevent_value(dir, "DEVTYPE");
  return type == "usb_interface" || type == "usb_endpoint";
}

// The subsystem link's last component names the bus, e.g. a link ending in bus/usb gives "usb"; no
// link gives "".
std::string bus_of(const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(dir / "subsystem", ec);
  if (ec) return "";
  return target.filename().string();
}

}  // namespace

SysfsDeviceTree::SysfsDeviceTree(fs::path root, bool use_hwdb) : root_(std::move(root)) {
  std::error_code ec;
  // Made weakly canonical so that canonical node paths compare against it by prefix and by
  // lexically_relative; on failure it is empty.
  devices_ = fs::weakly_canonical(root_ / "devices", ec);
#ifdef PATHLUME_HAVE_UDEV
  if (use_hwdb) {
    // A failure of either call leaves hwdb_ null, and hwdb_model then answers nothing.
    if (udev* u = udev_new()) {
      hwdb_ = udev_hwdb_new(u);
      udev_unref(u);
    }
  }
#else
  (void)use_hwdb;
#endif
}

SysfsDeviceTree::~SysfsDeviceTree() {
#ifdef PATHLUME_HAVE_UDEV
  if (hwdb_) udev_hwdb_unref(static_cast<udev_hwdb*>(hwdb_));
#endif
}

// Names with a slash, "." or ".." are rejected so the path cannot leave class/net; an interface
// without a device link fails canonical and gives nothing.
std::optional<Node> SysfsDeviceTree::interface_node(const std::string& ifname) {
  if (ifname.empty() || ifname.find('/') != std::string::npos || ifname == "." || ifname == "..")
    return std::nullopt;
  std::error_code ec;
  fs::path dev = fs::canonical(root_ / "class" / "net" / ifname / "device", ec);
  if (ec || !is_device_dir(dev)) return std::nullopt;
  // A USB adapter's net device hangs off a USB interface folder; one step up gives the USB device,
  // whose parent is the hub.
  if (bus_of(dev) == "usb" && uevent_value(dev, "DEVTYPE") == "usb_interface") {
    dev = dev.parent_path();
    if (!is_device_dir(dev)) return std::nullopt;
  }
  return dev.string();
}

// Example: devices_/pci0000:00/usb1/1-2 on the usb bus gives USB\pci0000:00/usb1/1-2; a folder
// without a subsystem link gets bus SYS, and devices_ itself or any path outside it gives nothing.
std::optional<std::string> SysfsDeviceTree::instance_id(const Node& node) {
  const fs::path p(node);
  auto rel = p.lexically_relative(devices_);
  if (rel.empty() || rel.native().starts_with("..") || rel == ".") return std::nullopt;
  std::string bus = util::ascii_upper(bus_of(p));
  if (bus.empty()) bus = "SYS";
  return fmt::format("{}\\{}", bus, rel.string());
}

// Only the text after the first backslash builds the path. The rebuilt ID must equal the given one
// ignoring case, so a wrong bus prefix also gives nothing.
std::optional<Node> SysfsDeviceTree::locate(const std::string& instance_id) {
  const size_t sep = instance_id.find('\\');
  if (sep == std::string::npos) return std::nullopt;
  const fs::path rel(instance_id.substr(sep + 1));
  for (const auto& part : rel)
    if (part == ".." || part == ".") return std::nullopt;
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  const fs::path p = devices_ / rel;
  if (!is_device_dir(p)) return std::nullopt;
  auto id = this->instance_id(p.string());
  if (!id || util::ascii_lower(*id) != util::ascii_lower(instance_id)) return std::nullopt;
  return p.string();
}

// Skips folders without uevent and stops at devices_, at any path not starting with its text, or
// at the filesystem root.
std::optional<Node> SysfsDeviceTree::parent(const Node& node) {
  fs::path p = fs::path(node).parent_path();
  while (p != devices_ && p.native().starts_with(devices_.native()) && p != p.parent_path()) {
    if (is_device_dir(p)) return p.string();
    p = p.parent_path();
  }
  return std::nullopt;
}

// Symlinked entries such as subsystem or driver are skipped; the sort gives the fixed order
// next_sibling depends on.
std::vector<Node> SysfsDeviceTree::children(const fs::path& dir) {
  std::vector<Node> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    if (!is_device_dir(entry.path()) || is_usb_part(entry.path())) continue;
    out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Node> SysfsDeviceTree::first_child(const Node& node) {
  auto list = children(node);
  if (list.empty()) return std::nullopt;
  return list.front();
}

// Rereads and sorts the parent folder on every call; a node not in the filtered list gives
// nothing.
std::optional<Node> SysfsDeviceTree::next_sibling(const Node& node) {
  auto list = children(fs::path(node).parent_path());
  auto it = std::find(list.begin(), list.end(), node);
  if (it == list.end() || ++it == list.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> SysfsDeviceTree::hwdb_model(const fs::path& node) {
#ifdef PATHLUME_HAVE_UDEV
  // A USB device's key is usb:v<idVendor>p<idProduct> upper-cased, e.g. abcd and 12ef give
  // usb:vABCDp12EF; other devices use their modalias as read.
  std::string key;
  auto vendor = read_attribute(node / "idVendor");
  auto product = read_attribute(node / "idProduct");
  if (vendor && product) {
    key = fmt::format("usb:v{}p{}", util::ascii_upper(*vendor), util::ascii_upper(*product));
  } else if (auto modalias = read_attribute(node / "modalias")) {
    key = *modalias;
  } else {
    return std::nullopt;
  }
  // The attribute files are read before locking; only the hwdb lookup runs under the mutex.
  util::MutexLock lock(hwdb_mu_);
  if (!hwdb_) return std::nullopt;
  udev_list_entry* list =
      udev_hwdb_get_properties_list_entry(static_cast<udev_hwdb*>(hwdb_), key.c_str(), 0);
  for (udev_list_entry* e = list; e; e = udev_list_entry_get_next(e)) {
    if (std::string_view(udev_list_entry_get_name(e)) == "ID_MODEL_FROM_DATABASE")
      return util::lossy_utf8(udev_list_entry_get_value(e));
  }
#else
  (void)node;
#endif
  return std::nullopt;
}

std::optional<std::string> SysfsDeviceTree::property(const Node& node, Property which) {
  // The friendly name comes only from hwdb, so device_name falls back to the product attribute
  // when hwdb has no model.
  if (which == Property::FriendlyName) return hwdb_model(node);
  return read_attribute(fs::path(node) / "product");
}

// Built on the first call and kept for the program's life; concurrent first calls still initialise
// it once, as the language guarantees.
DeviceTree& system_device_tree() {
  static SysfsDeviceTree tree("/sys");
  return tree;
}

}  // namespace windev
