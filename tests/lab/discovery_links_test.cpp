// The scan over several links: lan0 (/24, the unit answering by unicast) and lan1 with a
// /25, a /30 and a /31, where nas2's unit answers by broadcast and another host of nas2
// runs only iperf3. Run with `lab.sh extra up` (discovery_run.sh extra).
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "shell/headless.h"
#include "support/lab_guard.h"

namespace {

using nlohmann::json;
using testing::ElementsAreArray;

struct Outcome {
  bool ok = false;
  std::string body;
  std::vector<std::string> steps;
};

Outcome scan(json args) {
  auto steps = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  shell::HeadlessShell shell(
      [=](std::string_view, const std::string& payload) {
        std::lock_guard lock(*mutex);
        steps->push_back(json::parse(payload).get<std::string>());
      },
      route_command, {}, {});
  const auto out = shell.call("scan", std::move(args));
  EXPECT_TRUE(out.answer.has_value());
  if (!out.answer) return {};
  return {out.answer->ok, out.answer->body, *steps};
}

const json* unit(const json& v, const std::string& ip) {
  for (const auto& u : v["units"])
    if (u["ip"] == ip) return &u;
  return nullptr;
}

class DiscoveryLinks : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_LAB(); }
};

TEST_F(DiscoveryLinks, ScanOverEveryLink) {
  const auto out = scan({{"dwellMs", 500}});
  ASSERT_TRUE(out.ok) << out.body;
  const auto v = json::parse(out.body);

  std::vector<std::string> links;
  for (const auto& i : v["interfaces"])
    links.push_back(i["alias"].get<std::string>() + " " + i["ipv4"].get<std::string>() + "/" +
                    std::to_string(i["prefix"].get<int>()));
  EXPECT_THAT(links, testing::UnorderedElementsAre("lan0 10.231.7.1/24", "lan1 10.231.8.1/25",
                                                   "lan1 10.231.9.1/30", "lan1 10.231.10.0/31"));

  // The events follow the links in their listed order.
  std::vector<std::string> want = {"Asking each adapter for Vexa units"};
  for (const auto& i : v["interfaces"]) {
    const auto label = i["alias"].get<std::string>() + " (" + i["ipv4"].get<std::string>() + ")";
    want.push_back("Looking for iperf3 on " + label);
    const int prefix = i["prefix"];
    const int total = prefix == 24 ? 253 : prefix == 25 ? 125 : 0;
    for (int count = 64; count < total; count += 64)
      want.push_back("Looking for iperf3 on " + label + ": " + std::to_string(count) + " of " +
                     std::to_string(total));
  }
  want.push_back("Checking which units have iperf3 running");
  want.push_back("Identifying instances");
  EXPECT_THAT(out.steps, ElementsAreArray(want));

  // Answering units first, then by address text.
  std::vector<std::string> order;
  for (const auto& u : v["units"]) order.push_back(u["ip"]);
  EXPECT_THAT(order, ElementsAreArray({"10.231.7.2", "10.231.8.3", "10.231.8.2"}));

  EXPECT_EQ(
      unit(v, "10.231.7.2")->dump(),
      R"({"hostname":"lab-nas","instance":"lab-instance","ip":"10.231.7.2","iperf_open":true,)"
      R"("model":"VX-4200","source":"vexa+iperf3","via":["10.231.7.1"]})");
  EXPECT_EQ(unit(v, "10.231.8.3")->dump(),
            R"({"hostname":"","instance":null,"ip":"10.231.8.3","iperf_open":true,)"
            R"("model":"","source":"iperf3","via":["10.231.8.1"]})");
  // nas2 answers every link of lan1 by broadcast, from its first address.
  const json& nas2 = *unit(v, "10.231.8.2");
  EXPECT_EQ(nas2["hostname"], "lab-nas2");
  EXPECT_EQ(nas2["model"], "VX-2100");
  EXPECT_EQ(nas2["source"], "vexa");
  EXPECT_EQ(nas2["iperf_open"], false);
  EXPECT_EQ(nas2["instance"], nullptr);  // its page carries no marker word
  // `via` in the order first seen: the order in which the links were queried.
  std::vector<std::string> lan1;
  for (const auto& i : v["interfaces"])
    if (i["alias"] == "lan1") lan1.push_back(i["ipv4"]);
  EXPECT_THAT(lan1, testing::UnorderedElementsAre("10.231.8.1", "10.231.9.1", "10.231.10.0"));
  EXPECT_EQ(nas2["via"].get<std::vector<std::string>>(), lan1);
  EXPECT_EQ(v["notes"], json::array());
  // The answer is the compact record form, keys in declared order.
  EXPECT_TRUE(out.body.starts_with(R"({"interfaces":[{"alias":")"));
  EXPECT_NE(
      out.body.find(
          R"({"ip":"10.231.7.2","hostname":"lab-nas","model":"VX-4200","via":["10.231.7.1"],"instance":"lab-instance","iperf_open":true,"source":"vexa+iperf3"})"),
      std::string::npos);
}

TEST_F(DiscoveryLinks, SweepOffFindsOnlyTheUnits) {
  const auto out = scan({{"dwellMs", 500}, {"sweepSubnets", false}});
  ASSERT_TRUE(out.ok) << out.body;
  const auto v = json::parse(out.body);
  EXPECT_THAT(out.steps, ElementsAreArray({"Asking each adapter for Vexa units",
                                           "Checking which units have iperf3 running",
                                           "Identifying instances"}));
  std::vector<std::string> order;
  for (const auto& u : v["units"])
    order.push_back(u["ip"].get<std::string>() + " " + u["source"].get<std::string>());
  // The port check still finds the unit's listener; the iperf3-only host stays unknown.
  EXPECT_THAT(order, ElementsAreArray({"10.231.7.2 vexa", "10.231.8.2 vexa"}));
  EXPECT_EQ(v["units"][0]["iperf_open"], true);
}

}  // namespace
