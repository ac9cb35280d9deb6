#pragma once
// The device tree an adapter hangs in, and the walk that names its parent and the
// parent's other children.
#include <optional>
#include <string>
#include <vector>

namespace windev {

// A node of the tree; what the text holds is the tree's own business.
using Node = std::string;

enum class Property { FriendlyName, DeviceDesc };

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;
  virtual std::optional<Node> locate(const std::string& instance_id) = 0;
  virtual std::optional<Node> parent(const Node& node) = 0;
  virtual std::optional<Node> first_child(const Node& node) = 0;
  virtual std::optional<Node> next_sibling(const Node& node) = 0;
  // The node's device instance ID, in the same form `instance_id` of winnet gives.
  virtual std::optional<std::string> instance_id(const Node& node) = 0;
  // A display-name property; nothing when the node has none.
  virtual std::optional<std::string> property(const Node& node, Property which) = 0;
};

// The node's display name: its friendly name, else its description, whichever first is
// not blank (returned untrimmed); nothing when neither is.
std::optional<std::string> device_name(DeviceTree& tree, const Node& node);
std::optional<std::string> device_instance_id(DeviceTree& tree, const Node& node);

struct DeviceWalk {
  std::optional<std::string> parent_name;
  std::vector<std::string> hub_siblings;
};

// Locates the device by its instance ID and names its parent and the parent's other
// children (at most 64 looked at, the device itself skipped, blank and repeated names
// dropped). Nothing when the device or its parent cannot be found.
std::optional<DeviceWalk> walk_device(DeviceTree& tree, const std::string& instance_id);

// The system's device tree (Linux: sysfs under /sys), made on first use. A USB adapter's
// node is its USB device, whose parent is the hub.
DeviceTree& system_device_tree();

}  // namespace windev
