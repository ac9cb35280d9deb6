/*
 * Tests the device-tree walk that names a network adapter's parent and the other devices under it.
 * The tree comes from three sources: an in-memory tree, a fake sysfs directory built under the
 * temp directory, and the machine's own /sys. MemoryTree implements DeviceTree over a map, so
 * windev::device_name and windev::walk_device can be checked for name fallback, trimming,
 * duplicate names and a 64-node limit. SysfsFixture lays out directories, uevent files and
 * relative symlinks the way sysfs does. SysfsDeviceTree and winnet::linux_instance_id then turn an
 * interface name into an instance ID and back, and winnet::Inventory builds NIC records on top of
 * them.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/inventory_fakes.h"
#include "util/text.h"
#include "windev/device_tree.h"
#include "windev/device_tree_linux.h"
#include "winnet/adapters.h"
#include "winnet/adapters_linux.h"

namespace fs = std::filesystem;
using windev::DeviceTree;
using windev::Node;
using windev::Property;

namespace {

// A device tree in memory: nodes by key, children in insertion order.
class MemoryTree : public DeviceTree {
 public:
  // One node: optional instance ID, the two name properties, the parent key (empty at the top of
  // the tree) and child keys in the order they were added.
  struct Entry {
    std::optional<std::string> id;
    std::optional<std::string> friendly;
    std::optional<std::string> desc;
    std::string parent;
    std::vector<std::string> children;
  };
  // Keys double as the Node values the overrides return.
  std::map<std::string, Entry> nodes;
  // Counts next_sibling calls so a test can check how far a walk went.
  int sibling_calls = 0;

  // Re-adding a key replaces its entry and clears its children. The parent's entry is made by
  // operator[] if it does not exist yet, and the child is appended to it, so siblings come back in
  // insertion order.
  void add(const std::string& key, const std::string& parent, std::optional<std::string> id,
           std::optional<std::string> friendly, std::optional<std::string> desc = std::nullopt) {
    nodes[key] = Entry{std::move(id), std::move(friendly), std::move(desc), parent, {}};
    if (!parent.empty()) nodes[parent].children.push_back(key);
  }

  // Linear search comparing ASCII-lowercased IDs, so "usb\\vid_0bda\\1" finds "USB\\VID_0BDA\\1".
  // Nodes without an ID never match.
  std::optional<Node> locate(const std::string& id) override {
    for (const auto& [key, e] : nodes)
      if (e.id && util::ascii_lower(*e.id) == util::ascii_lower(id)) return key;
    return std::nullopt;
  }
  // at() throws for a key never added; an empty parent key means the node is at the top.
  std::optional<Node> parent(const Node& n) override {
    const auto& p = nodes.at(n).parent;
    if (p.empty()) return std::nullopt;
    return p;
  }
  std::optional<Node> first_child(const Node& n) override {
    const auto& c = nodes.at(n).children;
    if (c.empty()) return std::nullopt;
    return c.front();
  }
  // For a top-level node the parent key is empty and has no entry, so at() throws: callers may
  // only ask for siblings of a node that has a parent.
  std::optional<Node> next_sibling(const Node& n) override {
    ++sibling_calls;
    const auto& c = nodes.at(nodes.at(n).parent).children;
    auto it = std::find(c.begin(), c.end(), n);
    if (++it == c.end()) return std::nullopt;
    return *it;
  }
  std::optional<std::string> instance_id(const Node& n) override { return nodes.at(n).id; }
  // Any property other than FriendlyName answers with the description.
  std::optional<std::string> property(const Node& n, Property p) override {
    return p == Property::FriendlyName ? nodes.at(n).friendly : nodes.at(n).desc;
  }
};

}  // namespace

// The friendly name is returned untrimmed when it has text ("  Hub  "). A blank one falls back to
// the description, and a description of only an ideographic space also counts as blank.
TEST(DeviceName, FriendlyNameThenDescription) {
  MemoryTree t;
  t.add("a", "", "A", "  Hub  ");
  t.add("b", "", "B", " \t", "Generic Hub");
  t.add("c", "", "C", std::nullopt, "\u3000");
  t.add("d", "", "D", std::nullopt, std::nullopt);
  EXPECT_EQ(windev::device_name(t, "a"), "  Hub  ");
  EXPECT_EQ(windev::device_name(t, "b"), "Generic Hub");
  EXPECT_EQ(windev::device_name(t, "c"), std::nullopt);
  EXPECT_EQ(windev::device_name(t, "d"), std::nullopt);
}

// The lookup ignores case. Siblings keep child order and leave out the adapter itself. Duplicate
// and blank or missing names are dropped, while nodes with no ID or an empty ID are still listed.
TEST(DeviceWalk, ParentAndSiblings) {
  MemoryTree t;
  t.add("hub", "", "USB\\HUB", "USB Root Hub");
  t.add("kbd", "hub", "USB\\KBD", "Keyboard");
  t.add("nic", "hub", "USB\\VID_0BDA\\1", "Realtek USB GbE");
  t.add("kbd2", "hub", "USB\\KBD2", "Keyboard");            // same name: listed once
  t.add("blank", "hub", "USB\\BLANK", " ", "\t");           // blank after trimming: dropped
  t.add("noname", "hub", "USB\\NONAME", std::nullopt);      // no name: dropped
  t.add("noid", "hub", std::nullopt, "Realtek USB GbE 2");  // no ID: never the adapter
  t.add("emptyid", "hub", "", "Card Reader");

  auto walk = windev::walk_device(t, "usb\\vid_0bda\\1");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->parent_name, "USB Root Hub");
  EXPECT_EQ(walk->hub_siblings,
            (std::vector<std::string>{"Keyboard", "Realtek USB GbE 2", "Card Reader"}));
}

// Only names of other siblings are deduplicated, so the adapter's own name does not hide a twin. A
// nameless parent gives no parent_name.
TEST(DeviceWalk, AdapterWithTheSameNameAsASiblingStillShowsTheSibling) {
  MemoryTree t;
  t.add("hub", "", "HUB", std::nullopt);  // a parent without a name
  t.add("nic", "hub", "NIC1", "USB NIC");
  t.add("twin", "hub", "NIC2", "USB NIC");
  auto walk = windev::walk_device(t, "NIC1");
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->parent_name, std::nullopt);
  EXPECT_EQ(walk->hub_siblings, (std::vector<std::string>{"USB NIC"}));
}

// 70 children under one hub. The walk looks at the first child plus 63 next_sibling calls, 64
// nodes in all. The adapter n00 is among them and left out, so 63 names remain, "Device 1" to
// "Device 63".
TEST(DeviceWalk, LooksAtSixtyFourNodesAtMost) {
  MemoryTree t;
  t.add("hub", "", "HUB", "Hub");
  for (int i = 0; i < 70; ++i)
    t.add(fmt::format("n{:02}", i), "hub", fmt::format("ID{}", i), fmt::format("Device {}", i));
  auto walk = windev::walk_device(t, "ID0");
  ASSERT_TRUE(walk);
  ASSERT_EQ(walk->hub_siblings.size(), 63u);
  EXPECT_EQ(walk->hub_siblings.front(), "Device 1");
  EXPECT_EQ(walk->hub_siblings.back(), "Device 63");
  EXPECT_EQ(t.sibling_calls, 63);

  // An adapter beyond the first 64 is not among them, so all 64 are listed.
  auto far = windev::walk_device(t, "ID69");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->hub_siblings.size(), 64u);
}

// An unknown ID and a top-level node both give no walk. An only child gives a walk with an empty
// sibling list.
TEST(DeviceWalk, NothingWithoutNodeOrParent) {
  MemoryTree t;
  t.add("root", "", "ROOT", "Root");
  t.add("lonely", "", "LONELY", "Lonely");
  EXPECT_FALSE(windev::walk_device(t, "MISSING"));
  EXPECT_FALSE(windev::walk_device(t, "LONELY"));
  t.add("only", "root", "ONLY", "Only child");
  auto walk = windev::walk_device(t, "ONLY");
  ASSERT_TRUE(walk);
  EXPECT_TRUE(walk->hub_siblings.empty());
}

namespace {

// A sysfs-like tree: a USB adapter behind a hub with a keyboard and a mouse, a PCI adapter,
// and a virtual adapter without hardware.
class SysfsFixture : public ::testing::Test {
 protected:
  // Per-test directory, unique by process ID and a random number so parallel runs do not collide.
  fs::path root;
  fs::path hub;

  void SetUp() override {
    std::random_device rd;
    root = fs::temp_directory_path() / fmt::format("pathlume-sysfs-{}-{:x}", ::getpid(), rd());
    fs::create_directories(root / "bus" / "usb");
    fs::create_directories(root / "bus" / "pci");
    fs::create_directories(root / "class" / "net");
    const fs::path pci_root = root / "devices" / "pci0000:00";
    // The PCI root gets an empty uevent and no subsystem link.
    device(pci_root, "", "");
    const fs::path xhci = pci_root / "0000:00:14.0";
    device(xhci, "pci", "");
    const fs::path usb1 = xhci / "usb1";
    device(usb1, "usb", "usb_device", "xHCI Host Controller");
    hub = usb1 / "1-1";
    device(hub, "usb", "usb_device", "USB2.0 Hub");
    // An interface, an endpoint and a bare power directory sit beside the devices under the hub.
    // The expected sibling list holds only the keyboard and mouse, so these must be skipped.
    device(hub / "1-1:1.0", "usb", "usb_interface");
    device(hub / "ep_00", "usb", "usb_endpoint");
    fs::create_directories(hub / "power");
    device(hub / "1-1.1", "usb", "usb_device", "USB Keyboard");
    const fs::path nic = hub / "1-1.2";
    device(nic, "usb", "usb_device", "USB 10/100/1000 LAN");
    device(nic / "1-1.2:1.0", "usb", "usb_interface");
    // usb0 hangs off the NIC's interface, not the device. The expected instance ID names 1-1.2, so
    // the tree has to climb from the interface to its USB device.
    net(nic / "1-1.2:1.0", "usb0");
    device(hub / "1-1.3", "usb", "usb_device", "USB Optical Mouse");

    const fs::path onboard = pci_root / "0000:00:1f.6";
    device(onboard, "pci", "");
    net(onboard, "eth0");

    // lan0 has no device link, which makes it an adapter without hardware.
    fs::create_directories(root / "devices" / "virtual" / "net" / "lan0");
    write(root / "devices" / "virtual" / "net" / "lan0" / "uevent", "INTERFACE=lan0\n");
    fs::create_directory_symlink(
        fs::relative(root / "devices" / "virtual" / "net" / "lan0", root / "class" / "net"),
        root / "class" / "net" / "lan0");
  }

  void TearDown() override { fs::remove_all(root); }

  // The temporary stream creates or truncates the file and is closed at the end of the statement.
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

  // Writes a DEVTYPE line only when a type is given, links subsystem to the bus directory, and
  // writes product with a trailing newline. Expected names have no newline, so the tree must strip
  // it.
  void device(const fs::path& dir, const std::string& bus, const std::string& type,
              const std::string& product = "") {
    fs::create_directories(dir);
    write(dir / "uevent", type.empty() ? "" : "DEVTYPE=" + type + "\n");
    if (!bus.empty())
      fs::create_directory_symlink(fs::relative(root / "bus" / bus, dir), dir / "subsystem");
    if (!product.empty()) write(dir / "product", product + "\n");
  }

  // Mirrors a sysfs net entry: an INTERFACE uevent, a device link back to the parent, and a
  // class/net link. All links are relative, so they resolve inside root.
  void net(const fs::path& parent, const std::string& name) {
    const fs::path dir = parent / "net" / name;
    fs::create_directories(dir);
    write(dir / "uevent", "INTERFACE=" + name + "\n");
    fs::create_directory_symlink(fs::relative(parent, dir), dir / "device");
    fs::create_directory_symlink(fs::relative(dir, root / "class" / "net"),
                                 root / "class" / "net" / name);
  }
};

}  // namespace

// The expected ID is "USB\\" followed by the device path below devices, and locate must map it
// back to a node with the same ID.
TEST_F(SysfsFixture, UsbAdapterBehindAHub) {
  windev::SysfsDeviceTree tree(root, false);
  auto id = winnet::linux_instance_id(tree, "usb0");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "USB\\pci0000:00/0000:00:14.0/usb1/1-1/1-1.2");
  auto node = tree.locate(*id);
  ASSERT_TRUE(node);
  EXPECT_EQ(tree.instance_id(*node), id);
  EXPECT_EQ(windev::device_name(tree, *node), "USB 10/100/1000 LAN");

  fakes::AdapterList source;
  source.adapters = {fakes::adapter(3, "usb0", "USB 10/100/1000 LAN", {fakes::v4(10, 0, 0, 2)}),
                     fakes::adapter(2, "eth0", "", {fakes::v4(10, 1, 0, 2)}),
                     fakes::adapter(4, "lan0", "", {fakes::v4(10, 2, 0, 2)})};
  // The Inventory uses this sysfs tree as its device tree and has no route answer.
  winnet::Inventory inventory(winnet::Platform{
      .adapters = &source,
      .best_interface = [](const util::Ipv4&) { return std::optional<uint32_t>(); },
      .instance_id = [&](const std::string& name) { return winnet::linux_instance_id(tree, name); },
      .devices = &tree,
      .now = [] { return std::chrono::steady_clock::time_point{}; },
  });

  auto usb = inventory.nic_info_for("usb0");
  ASSERT_TRUE(usb);
  EXPECT_TRUE(usb->is_usb);
  // The hub is the parent, and only its usb_device children other than the NIC are siblings.
  EXPECT_EQ(usb->parent_name, "USB2.0 Hub");
  EXPECT_EQ(usb->hub_siblings, (std::vector<std::string>{"USB Keyboard", "USB Optical Mouse"}));

  auto onboard = inventory.nic_info_for("eth0");
  ASSERT_TRUE(onboard);
  EXPECT_FALSE(onboard->is_usb);
  EXPECT_EQ(onboard->parent_name, std::nullopt);  // the PCI root has no name here
  EXPECT_TRUE(onboard->hub_siblings.empty());     // the USB controller has none either

  // Without a device link there is no node, so there is no parent name.
  auto virt = inventory.nic_info_for("lan0");
  ASSERT_TRUE(virt);
  EXPECT_FALSE(virt->is_usb);
  EXPECT_EQ(virt->parent_name, std::nullopt);
}

// locate must refuse IDs that climb out with "..", point outside devices, name a directory that is
// not a device, or carry the wrong bus prefix.
TEST_F(SysfsFixture, PathsOutsideTheTreeAreNotNodes) {
  windev::SysfsDeviceTree tree(root, false);
  EXPECT_FALSE(tree.locate("USB\\pci0000:00/../../bus/usb"));
  EXPECT_FALSE(tree.locate("USB\\/etc"));
  EXPECT_FALSE(tree.locate("USB\\pci0000:00/0000:00:14.0/usb1/1-1/power"));
  EXPECT_FALSE(tree.locate("PCI\\pci0000:00/0000:00:14.0/usb1/1-1"));  // wrong bus
  // Interface names are checked the same way: ".." and unknown names give no ID.
  EXPECT_FALSE(winnet::linux_instance_id(tree, "../../bus"));
  EXPECT_FALSE(winnet::linux_instance_id(tree, "missing0"));
  // The PCI root is the top: it has no parent.
  auto pci_root = tree.locate("SYS\\pci0000:00");
  ASSERT_TRUE(pci_root);
  EXPECT_FALSE(tree.parent(*pci_root));
}

// Every adapter with hardware on this machine: its ID leads back to its node, and its
// node is among its parent's children, so the walk can skip it.
TEST(SystemSysfs, AdapterNodesRoundTrip) {
  windev::SysfsDeviceTree tree("/sys");
  int seen = 0;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable /sys/class/net end the loop instead of
  // throwing.
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto node = tree.interface_node(name);
    // Interfaces without hardware have no node and are not counted.
    if (!node) continue;
    SCOPED_TRACE(name);
    ++seen;
    auto id = winnet::linux_instance_id(tree, name);
    ASSERT_TRUE(id);
    EXPECT_EQ(tree.locate(*id), node);
    auto parent = tree.parent(*node);
    if (!parent) continue;  // a device at the top of the tree has no siblings to list
    bool found = false;
    int count = 0;
    // The cap of 1000 keeps a cyclic or endless sibling chain from hanging the test.
    for (auto c = tree.first_child(*parent); c && count < 1000; c = tree.next_sibling(*c), ++count)
      found = found || *c == *node;
    EXPECT_TRUE(found);
  }
  // Skips instead of passing vacuously when no adapter with hardware exists, such as in a
  // container.
  if (seen == 0) GTEST_SKIP() << "no adapter with hardware here";
}
