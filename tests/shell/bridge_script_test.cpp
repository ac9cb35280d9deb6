// The statements the shell evaluates in the page: every event reaches it as one call with
// JSON literals of pure ASCII, and text that is not JSON never reaches it.
#include <gtest/gtest.h>

#include <string>

#include "shell/gtk/bridge_script.h"

using shell::gtk::bridge_script;
using shell::gtk::dispatch_script;

TEST(DispatchScript, EmbedsNameAndPayloadAsAsciiJson) {
  struct Case {
    const char* label;
    std::string name;
    std::string payload;
    std::string expected;
  };
  const Case cases[] = {
      {"record", "probe-step", R"({"stage":"measure","detail":"x"})",
       R"(window.__pathlume_dispatch("probe-step",{"stage":"measure","detail":"x"});)"},
      {"text payload", "scan-step", R"("Looking for iperf3 on lan0")",
       R"(window.__pathlume_dispatch("scan-step","Looking for iperf3 on lan0");)"},
      {"line separators and markup", "e", "\"a\u2028b\u2029c</script>\"",
       R"(window.__pathlume_dispatch("e","a\u2028b\u2029c</script>");)"},
      {"non-ASCII", "e", "\"\u00e9\"", R"(window.__pathlume_dispatch("e","\u00e9");)"},
      {"quotes in the name", "a\");x(\"", "null",
       R"(window.__pathlume_dispatch("a\");x(\"",null);)"},
      {"whitespace around the value", "e", " [1, 2] ", R"(window.__pathlume_dispatch("e",[1,2]);)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dispatch_script(c.name, c.payload), c.expected);
  }
}

// An empty text, plain words, a script fragment, two values in a row and a truncated array each
// produce no statement at all.
TEST(DispatchScript, DropsPayloadsThatAreNotOneJsonValue) {
  for (const std::string payload :
       {"", "not json", "1); alert(1); (2", "{\"a\":1} {\"b\":2}", "[1,"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(dispatch_script("e", payload), std::nullopt);
  }
}

// A folder name with a quote, a backslash, a newline and U+2028 must appear escaped inside the
// DOWNLOAD_DIR string literal, and no @DOWNLOAD_DIR@ marker may remain.
TEST(BridgeScript, EmbedsTheDownloadsFolderAsAJsonText) {
  const std::string script = bridge_script("/home/o'neil/\"Down\\loads\"\n\u2028");
  EXPECT_NE(script.find(R"(const DOWNLOAD_DIR = "/home/o'neil/\"Down\\loads\"\n\u2028";)"),
            std::string::npos);
  EXPECT_EQ(script.find("@DOWNLOAD_DIR@"), std::string::npos);
}
