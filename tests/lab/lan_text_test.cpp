// Text that the LAN sends, a web page's title and a discovery reply holding NUL, ESC and C1
// characters, through the scan's roster, a probe's report and the saved report file: no
// control character arrives, every one is shown escaped, the rest stays as it was sent.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "main/setup.h"
#include "shell/headless.h"
#include "support/lab_guard.h"
#include "support/lab_script.h"
#include "util/text.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kNas = "10.231.7.2";

// Every text anywhere in `value` that holds a control character, with where it is.
void collect_controls(const json& value, const std::string& where,
                      std::vector<std::string>& found) {
  if (value.is_string()) {
    if (util::holds_control(value.get<std::string>())) found.push_back(where);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) collect_controls(item, where + "/" + key, found);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i)
      collect_controls(value[i], where + "/" + std::to_string(i), found);
  }
}

std::vector<std::string> controls_in(const json& value) {
  std::vector<std::string> found;
  collect_controls(value, "", found);
  return found;
}

// The report's own line feeds aside, no control character.
bool only_line_feeds(std::string text) {
  std::erase(text, '\n');
  return !util::holds_control(text);
}

struct Answer {
  bool ok = false;
  std::string body;
};

Answer call(shell::HeadlessShell& shell, const std::string& name, json args) {
  const auto out = shell.call(name, std::move(args));
  EXPECT_TRUE(out.answer) << name << " ended without answering";
  if (!out.answer) return {};
  return {out.answer->ok, out.answer->body};
}

class LanText : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LAB();
    char pattern[] = "/tmp/pathlume-lan-text-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(LanText, ControlCharactersFromTheUnitReachNeitherTheRosterNorTheReportFile) {
  // ESC[2J clears a terminal; C1 CSI (U+009B) then "31m" colours it; BEL rings.
  const std::string title = std::string("Merrow \xC2\xB7 \x1B[2Jlab") + '\0' +
                            "\xC2\x9B"
                            "31munit\x07 \xE5\xAE\xB6";
  const std::string name = "\\u001b[2Jlab\\u0000\\u009b31munit\\u0007 \xE5\xAE\xB6";
  const std::string reply = std::string("VX\x01\x02\x03\x04\x05\x06") + "nas\x1B[2J" + '\0' +
                            "VX-42\xC2\x9B"
                            "00\x85\x7F";
  lab("webapp --title-hex " + hex(title));
  lab("unit --hex " + hex(reply));

  shell::HeadlessShell shell([](std::string_view, const std::string&) {}, route_command, setup_app,
                             on_run_event);
  shell.start();

  const auto scanned = call(shell, "scan", {{"dwellMs", 500}});
  ASSERT_TRUE(scanned.ok) << scanned.body;
  const auto roster = json::parse(scanned.body);
  EXPECT_EQ(controls_in(roster), std::vector<std::string>{}) << roster.dump();
  const json* unit = nullptr;
  for (const auto& u : roster["units"])
    if (u["ip"] == kNas) unit = &u;
  ASSERT_NE(unit, nullptr) << roster.dump();
  EXPECT_EQ((*unit)["instance"], name);
  // A reply's texts are its runs of printable ASCII: the control bytes only split them.
  EXPECT_EQ((*unit)["hostname"], "nas");
  EXPECT_EQ((*unit)["model"], "VX-42");

  const auto probed = call(shell, "probe",
                           {{"target", kNas},
                            {"hostname", (*unit)["hostname"]},
                            {"model", (*unit)["model"]},
                            {"seconds", 2},
                            {"bidir", false},
                            {"allowUdp", false}});
  ASSERT_TRUE(probed.ok) << probed.body;
  const auto result = json::parse(probed.body);
  EXPECT_EQ(controls_in(result["report"]), std::vector<std::string>{});
  EXPECT_EQ(result["report"]["target"]["instance"], name);
  const std::string text = result["text"];
  EXPECT_NE(text.find("\nInstance  : " + name + "\n"), std::string::npos) << text;

  const std::string path = (dir_ / "report.txt").string();
  const auto saved = call(shell, "save_report", {{"path", path}, {"text", text}});
  ASSERT_TRUE(saved.ok) << saved.body;
  std::ifstream in(path, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), text);
  EXPECT_TRUE(only_line_feeds(file.str())) << file.str();
  shell.exit();
}
