#pragma once
// The Linux device tree: sysfs under a root folder ("/sys", or a fixture folder in tests).
// A node is the canonical path of a device folder (one that holds a "uevent" file); its
// instance ID is "{BUS}\{path below root/devices}", the bus upper-cased.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/guarded.h"
#include "windev/device_tree.h"

namespace windev {

class SysfsDeviceTree : public DeviceTree {
 public:
  // `use_hwdb`: look model names up in udev's hardware database before the sysfs
  // product attribute.
  explicit SysfsDeviceTree(std::filesystem::path root, bool use_hwdb = true);
  ~SysfsDeviceTree() override;

  std::optional<Node> locate(const std::string& instance_id) override;
  std::optional<Node> parent(const Node& node) override;
  std::optional<Node> first_child(const Node& node) override;
  std::optional<Node> next_sibling(const Node& node) override;
  std::optional<std::string> instance_id(const Node& node) override;
  std::optional<std::string> property(const Node& node, Property which) override;

  // The device node of a network interface: its device folder, or for a USB adapter the
  // USB device above its interface. Nothing for an interface without hardware.
  std::optional<Node> interface_node(const std::string& ifname);

 private:
  std::vector<Node> children(const std::filesystem::path& dir);
  std::optional<std::string> hwdb_model(const std::filesystem::path& node);

  std::filesystem::path root_;
  std::filesystem::path devices_;
  util::Mutex hwdb_mu_;  // a udev handle is not safe to share between threads
  void* hwdb_ TSA_GUARDED_BY(hwdb_mu_) = nullptr;
};

}  // namespace windev
