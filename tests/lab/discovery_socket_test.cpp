// A link's discovery socket against datagrams addressed elsewhere: another address of
// this computer on the same interface, and a broadcast on another link. Run with
// `lab.sh extra up` (discovery_run.sh extra); the test adds and removes the second address.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discover/discovery.h"
#include "support/lab_guard.h"
#include "support/lab_script.h"

namespace {

using testing::ElementsAre;

// Sends `text` after eight header bytes from NS's eth0 at SOURCE to DESTINATION:8097.
std::string send_from(const char* ns, const char* source, const char* destination,
                      const char* text) {
  return std::string("ip netns exec ") + ns +
         " python3 -c \"import socket\n"
         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
         "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'eth0')\n"
         "s.bind(('" +
         source +
         "',0))\n"
         "s.sendto(b'VX\\x01\\x02\\x03\\x04\\x05\\x06" +
         text + "',('" + destination + "',8097))\n\"";
}

class DiscoverySocket : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LAB();
    ASSERT_EQ(std::system((kLab + "second up").c_str()), 0);
  }
  void TearDown() override { (void)std::system((kLab + "second down").c_str()); }
};

TEST_F(DiscoverySocket, KeepsOnlyWhatIsAddressedToItsLink) {
  auto opened = system_discovery_net().open(*util::parse_ipv4("10.231.7.1"),
                                            *util::parse_ipv4("10.231.7.255"));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const char* sends[][4] = {
      {"nas", "10.231.7.2", "10.231.7.3", "to-the-second-address"},
      {"nas2", "10.231.8.2", "255.255.255.255", "broadcast-on-lan1"},
      {"nas2", "10.231.8.2", "10.231.8.127", "directed-on-lan1"},
      {"nas", "10.231.7.2", "10.231.7.1", "to-the-link"},
      {"nas", "10.231.7.2", "10.231.7.255", "directed"},
      {"nas", "10.231.7.2", "255.255.255.255", "limited"},
  };
  for (const auto& s : sends) ASSERT_EQ(std::system(send_from(s[0], s[1], s[2], s[3]).c_str()), 0);
  std::vector<uint8_t> buffer(DISCOVERY_BUFFER);
  std::vector<std::string> heard;
  // Every datagram has arrived by now; a few more receives show nothing else is waiting.
  for (int i = 0; i < 8; ++i) {
    const auto got = (*opened)->receive(buffer);
    if (!got) continue;
    heard.push_back(got->sender.text() + " " +
                    parse_discovery_reply({buffer.data(), got->length}).first);
  }
  EXPECT_THAT(heard,
              ElementsAre("10.231.7.2 to-the-link", "10.231.7.2 directed", "10.231.7.2 limited"));
}

TEST_F(DiscoverySocket, TheSecondAddressIsALinkOfItsOwn) {
  // The fake unit answers each query by unicast to the address it came from: the queries
  // of the second address's link leave from that address, and their answers reach it.
  const auto outcome = query_link({"lan0", "10.231.7.3", 24}, 500);
  const auto* replies = std::get_if<std::vector<DiscoveryReply>>(&outcome);
  ASSERT_NE(replies, nullptr);
  EXPECT_THAT(*replies,
              ElementsAre(DiscoveryReply{"10.231.7.2", "lab-nas", "VX-4200", "10.231.7.3"}));
}

}  // namespace
