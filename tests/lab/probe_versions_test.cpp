// The probe against the lab unit with iperf3 clients of other versions than this machine's,
// played by stand-in scripts: one that speaks the words of iperf3 3.14 and later over the
// real iperf3's runs (and can be told to turn a method's next connect away as each version
// words a refusal or a reset, from recorded outputs), and one whose failures run to
// megabytes; and this machine's iperf3 behind a stand-in server that resets a connection
// as it accepts it.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/tools.h"
#include "support/child_process_fixtures.h"
#include "support/held.h"
#include "support/lab_guard.h"
#include "support/probe_lab.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kAtConnect321 =
    "unable to connect to server - server may have stopped running or use a different port, "
    "firewall issue, etc.: ";

// The probe command through the router, with `client` as the tools record's iperf3 and no
// listener of its own.
struct VersionShell {
  StepLog log;
  shell::HeadlessShell shell;

  explicit VersionShell(const fs::path& client)
      : shell([this](std::string_view name, const std::string& payload) { log.add(name, payload); },
              route_command, nullptr, nullptr) {
    auto tools = std::make_shared<Tools>();
    store_held(tools->iperf3_path, client);
    shell.app().manage(tools);
  }
};

// The real iperf3 with its connect failures reworded as 3.14 and later word them. A method
// whose file `refuse-METHOD` is in the folder fails once with the report that file holds.
class Client321 {
 public:
  Client321() {
    dir_.write("refused.json",
               read(fs::path(PATHLUME_SOURCE_DIR) / "tests/fixtures/iperf3-3.21/refused.json"),
               false);
    path_ = dir_.script("iperf3", R"sh(dir=$(dirname "$0")
m=forward
for a in "$@"; do case "$a" in -R) m=reverse;; --bidir) m=bidir;; -u) m=udp;; esac; done
printf '%s\n' "$m" >> "$dir/calls"
if [ -f "$dir/refuse-$m" ]; then
  cat "$dir/refuse-$m"
  rm "$dir/refuse-$m"
  exit 1
fi
')sh" PATHLUME_BINARY_DIR R"sh(/bin/iperf3' "$@" >"$dir/out" 2>"$dir/err"
code=$?
words='s/unable to connect to server: /unable to connect to server - server may have stopped running or use a different port, firewall issue, etc.: /'
sed "$words" "$dir/out"
sed "$words" "$dir/err" >&2
exit $code)sh");
  }
  const fs::path& path() const { return path_; }
  // With 3.21's recorded refusal, or the report given.
  void refuse_once(const std::string& method, std::optional<std::string> report = {}) const {
    dir_.write("refuse-" + method, report ? *report : read(dir_.path() / "refused.json"), false);
  }
  std::vector<std::string> calls() const { return dir_.lines("calls"); }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TempDir dir_;
  fs::path path_;
};

class ProbeVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LAB();
    ASSERT_TRUE(shape_link("clean"));
  }
  void TearDown() override { EXPECT_TRUE(shape_link("none")); }
};

}  // namespace

TEST_F(ProbeVersions, AReverseConnectRefusedOrResetOnceInAnyVersionsWordsIsTriedAgain) {
  // The reverse run's connect turned away once, as each client words it (a reset at accept,
  // before the test began), then the real run.
  const auto reset = [](const std::string& error) {
    return json{{"start", {{"connected", json::array()}, {"version", "iperf 3.12"}}},
                {"intervals", json::array()},
                {"end", json::object()},
                {"error", error}}
        .dump();
  };
  const std::string why =
      " - server may have stopped running or use a different port, firewall "
      "issue, etc.: ";
  struct Case {
    const char* name;
    std::optional<std::string> report;  // none: 3.21's recorded refusal
  };
  const Case cases[] = {
      {"refused, 3.21, recorded", std::nullopt},
      {"reset at connect, 3.10 and 3.12",
       reset("unable to connect to server: Connection reset by peer")},
      {"reset at the control message, 3.12",
       reset("unable to receive control message: Connection reset by peer")},
      {"reset at connect, 3.16 and 3.18",
       reset("unable to connect to server" + why + "Connection reset by peer")},
      {"not connected at the control message, 3.21",
       reset("unable to receive control message" + why + "Transport endpoint is not connected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client321 client;
    client.refuse_once("reverse", c.report);
    VersionShell vs(client.path());
    const auto out =
        call_probe(vs.shell, {{"target", LAB_NAS}, {"seconds", 2}, {"allowUdp", false}});
    ASSERT_TRUE(out.ok) << out.failure;
    EXPECT_EQ(run_methods(out.answer["report"]),
              (std::vector<std::string>{"forward", "reverse", "bidir"}));
    const auto calls = client.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"forward", "reverse", "reverse"}));
    for (const auto& [stage, detail] : vs.log.take()) EXPECT_NE(stage, "warn") << detail;
  }
}

TEST_F(ProbeVersions, AReverseConnectResetAsTheServersSideAcceptsItIsTriedAgain) {
  // This machine's iperf3 through a stand-in in front of the lab's server that resets the
  // reverse run's first connection as it accepts it: a real reset, in the client's own words.
  TempDir dir;
  const std::string pidfile = dir.path().string() + "/reset.pid";
  const std::string start = "setsid ip netns exec nas /usr/bin/python3 " PATHLUME_SOURCE_DIR
                            "/tests/lab/probe_reset_once.py --bind " +
                            std::string(LAB_NAS) + " --port 5207 --to " + LAB_NAS +
                            ":5201 --marker " + dir.path().string() + "/marker --pidfile " +
                            pidfile + " </dev/null >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(start.c_str()), 0);
  pid_t stand_in = -1;
  for (int i = 0; i < 400 && stand_in <= 0; ++i) {
    std::ifstream(pidfile) >> stand_in;
    if (stand_in <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(stand_in, 0) << "the stand-in did not start";
  const auto client = dir.script("iperf3", R"sh(dir=$(dirname "$0")
m=forward
for a in "$@"; do case "$a" in -R) m=reverse;; --bidir) m=bidir;; esac; done
printf '%s\n' "$m" >> "$dir/calls"
if [ "$m" = reverse ] && [ ! -f "$dir/reset-asked" ]; then
  touch "$dir/reset-asked" "$dir/marker"
fi
')sh" PATHLUME_BINARY_DIR R"sh(/bin/iperf3' "$@" | tee -a "$dir/outputs")sh");
  VersionShell vs(client);
  const auto out = call_probe(
      vs.shell, {{"target", LAB_NAS}, {"port", 5207}, {"seconds", 2}, {"allowUdp", false}});
  kill(stand_in, SIGKILL);
  ASSERT_TRUE(out.ok) << out.failure;
  EXPECT_EQ(run_methods(out.answer["report"]),
            (std::vector<std::string>{"forward", "reverse", "bidir"}));
  const auto calls = dir.lines("calls");
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"forward", "reverse", "reverse"}));
  for (const auto& [stage, detail] : vs.log.take()) EXPECT_NE(stage, "warn") << detail;
  std::ifstream in(dir.path() / "outputs");
  const std::string outputs(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(outputs.find("Connection reset by peer") != std::string::npos ||
              outputs.find("Transport endpoint is not connected") != std::string::npos)
      << outputs;
}

TEST_F(ProbeVersions, NothingListeningInTheNewerWordsAsksForTheListener) {
  Client321 client;
  VersionShell vs(client.path());
  const auto out = call_probe(vs.shell, {{"target", LAB_NAS}, {"seconds", 2}, {"port", 5209}});
  EXPECT_FALSE(out.ok) << out.answer.dump();
  EXPECT_EQ(out.failure,
            "no measurement completed against 10.231.7.2; is iperf3 listening on port 5209?");
  EXPECT_EQ(vs.log.take(), every_run_failed(kAtConnect321 + "Connection refused"));
}

TEST_F(ProbeVersions, AHugeFailureOfIperf3ReachesEveryoneAsOneShortLine) {
  struct Case {
    const char* name;
    std::string script;  // what every run of the stand-in does
    std::string starts;  // how the failure text begins
  };
  const Case cases[] = {
      {"a megabyte in the report's error, over two lines",
       R"sh(printf '{"start":{"connected":[]},"intervals":[],"end":{},"error":"unable to write\\nto stream socket: '
head -c 1000000 /dev/zero | tr '\0' 'x'
printf '"}\n'
exit 1)sh",
       "unable to write to stream socket: xxx"},
      {"a hundred megabytes on the error output",
       R"sh(printf 'iperf3: error - first line\n' >&2
head -c 100000000 /dev/zero | tr '\0' 'e' >&2
exit 1)sh",
       "iperf3 failed: iperf3: error - first line eee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    VersionShell vs(dir.script("iperf3", c.script));
    const auto out = call_probe(vs.shell, {{"target", LAB_NAS}, {"seconds", 2}});
    ASSERT_FALSE(out.ok);
    // Every run failed for that one reason: it is the pass's failure.
    const std::string& failure = out.failure;
    EXPECT_TRUE(failure.starts_with(c.starts)) << failure.substr(0, 200);
    EXPECT_LE(failure.size(), 1024u);
    EXPECT_EQ(failure.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(util::is_valid_utf8(failure));
    size_t warns = 0;
    for (const auto& [stage, detail] : vs.log.take()) {
      if (stage != "warn") continue;
      ++warns;
      EXPECT_EQ(detail.substr(detail.find(": ") + 2), failure);
    }
    EXPECT_EQ(warns, 3u);
  }
}
