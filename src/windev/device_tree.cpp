/*
 * Names a device's parent and the parent's other children using only the abstract DeviceTree, so
 * the walk works on any tree that implements its six calls. walk_device locates the node and steps
 * to its parent. It then collects up to MAX_CHILDREN children by following next_sibling from the
 * first child, and filters them by instance ID and display name.
 */
#include "windev/device_tree.h"

#include <algorithm>

#include "util/text.h"

namespace windev {

namespace {
// Caps the sibling walk: a parent with more children has the rest unseen, and a next_sibling chain
// that repeats itself still ends here.
constexpr size_t MAX_CHILDREN = 64;
}

std::optional<std::string> device_name(DeviceTree& tree, const Node& node) {
  for (Property p : {Property::FriendlyName, Property::DeviceDesc}) {
    auto text = tree.property(node, p);
    if (text && !util::trim(*text).empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> device_instance_id(DeviceTree& tree, const Node& node) {
  return tree.instance_id(node);
}

std::optional<DeviceWalk> walk_device(DeviceTree& tree, const std::string& instance_id) {
  auto node = tree.locate(instance_id);
  if (!node) return std::nullopt;
  auto parent = tree.parent(*node);
  if (!parent) return std::nullopt;

  DeviceWalk walk;
  walk.parent_name = device_name(tree, *parent);
  // Lower-cased so the match below ignores case; a node without an ID gives an empty own_id, which
  // the non-empty check below never matches.
  const std::string own_id = util::ascii_lower(device_instance_id(tree, *node).value_or(""));

  std::vector<Node> children;
  if (auto first = tree.first_child(*parent)) {
    children.push_back(std::move(*first));
    while (children.size() < MAX_CHILDREN) {
      auto next = tree.next_sibling(children.back());
      if (!next) break;
      children.push_back(std::move(*next));
    }
  }

  for (const Node& child : children) {
    // A node without a readable ID is never taken for the adapter itself.
    auto id = device_instance_id(tree, child);
    if (id && !id->empty() && util::ascii_lower(*id) == own_id) continue;
    auto name = device_name(tree, child);
    if (!name || util::trim(*name).empty()) continue;
    // Names stay in first-seen order, and a name shared by several children is listed once.
    if (std::find(walk.hub_siblings.begin(), walk.hub_siblings.end(), *name) !=
        walk.hub_siblings.end())
      continue;
    walk.hub_siblings.push_back(std::move(*name));
  }
  return walk;
}

}  // namespace windev
