#pragma once
// The Linux answers to the adapter questions: the kernel's interfaces (getifaddrs and
// ioctls), its routing table (rtnetlink) and sysfs under a root folder.
#include <filesystem>
#include <optional>
#include <string>

#include "util/ipv4.h"
#include "winnet/adapters.h"

namespace windev {
class SysfsDeviceTree;
}

namespace winnet {

class LinuxAdapterSource : public AdapterSource {
 public:
  explicit LinuxAdapterSource(windev::SysfsDeviceTree& devices) : devices_(devices) {}
  Answer read(uint32_t& buffer_size) override;

 private:
  windev::SysfsDeviceTree& devices_;
};

// The link speed of an interface in Mb/s from the ethtool ioctl; nothing when the driver
// does not say or says it does not know.
std::optional<uint32_t> ethtool_speed_mbps(const std::string& ifname);

// RTM_GETROUTE for the address: the output interface's index, or nothing.
std::optional<uint32_t> linux_best_interface(const util::Ipv4& address);

// "{BUS}\{device path}" of the interface's device node, or nothing without hardware.
std::optional<std::string> linux_instance_id(windev::SysfsDeviceTree& devices,
                                             const std::string& ifname);

}  // namespace winnet
