// `health` and the listener commands' answers that need no connection.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "commands/tools.h"
#include "support/child_process_fixtures.h"
#include "support/held.h"

namespace {

struct Fixture {
  shell::App app{nullptr, {}};
  std::shared_ptr<Tools> tools = std::make_shared<Tools>();
  Fixture() { app.manage(tools); }

  Result<std::string> call(commands::Handler handler, const char* name,
                           nlohmann::json args = nlohmann::json::object()) {
    shell::Call c{name, std::move(args), false, {}};
    return handler(app, c);
  }
};

}  // namespace

TEST(Health, VersionIsTheFirstLineOfTheOutput) {
  const std::string late =
      R"("iperf3 did not finish within 5 s when asked for its version. Reinstall, or place iperf3 )"
      R"(in the program folder.")";
  struct Case {
    const char* name;
    std::string body;
    std::string version_json;  // the JSON value of iperf3_version
    std::string problem_json = "null";
  };
  const Case cases[] = {
      {"prints nothing", "echo 'only on the error output' >&2", "null"},
      {"blank first line", "printf '   \\nsecond\\n'", R"("")"},
      {"one line without a line feed", "printf '  iperf 3.12  '", R"("iperf 3.12")"},
      {"CR LF and more lines", "printf 'iperf 3.12 (cJSON 1.7.15)\\r\\nLinux\\n'",
       R"j("iperf 3.12 (cJSON 1.7.15)")j"},
      {"invalid UTF-8 replaced", "printf 'iperf \\377\\n'",
       R"("iperf )"
       "\xEF\xBF\xBD"
       R"(")"},
      {"argument passed", R"sh(echo "$*")sh", R"("--version")"},
      // Bounded reads: the first line is cut at 4 KiB, and the rest of the output is not kept.
      {"a first line of 8 MiB is cut", "head -c 8388608 /dev/zero | tr '\\0' v",
       '"' + std::string(4096, 'v') + '"'},
      {"a cut inside a character drops the piece",
       "printf v; yes é | tr -d '\\n' | head -c 8388608",
       [] {
         std::string v = "\"v";
         for (int i = 0; i < 2047; ++i) v += "é";
         return v + '"';
       }()},
      {"8 MiB after the first line", "echo 'iperf 3.12'; head -c 8388608 /dev/zero",
       R"("iperf 3.12")"},
      // Bounded time: a query that does not end is a problem, as a missing client is.
      {"never ends", "echo 'iperf 3.12'; exec sleep 1000", "null", late},
      {"ends only after its output", "echo 'iperf 3.12'; exec >&- 2>&-; exec sleep 1000", "null",
       late},
      {"leaves a child holding its output", "echo 'iperf 3.12'; sleep 1000 &", "null", late},
      // A client before 3.11 is named with what it cannot do, as a missing one is.
      {"3.9", "echo 'iperf 3.9 (cJSON 1.7.13)'", R"j("iperf 3.9 (cJSON 1.7.13)")j",
       R"("This computer's iperf3 3.9 is older than 3.11: its both-at-once (--bidir) report )"
       R"(cannot be read. Install iperf3 3.11 or later.")"},
      {"3.6", "echo 'iperf 3.6'", R"("iperf 3.6")",
       R"("This computer's iperf3 3.6 is older than 3.11: it has no both-at-once (--bidir). )"
       R"(Install iperf3 3.11 or later.")"},
      {"3.11", "echo 'iperf 3.11'", R"("iperf 3.11")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fixture f;
    const auto path = dir.script("iperf3", c.body);
    store_held(f.tools->iperf3_path, path);
    const auto answer = f.call(commands::health, "health");
    ASSERT_TRUE(answer);
    const std::string want = R"({"iperf3":)" + nlohmann::json(path.string()).dump() +
                             R"(,"iperf3_version":)" + c.version_json + R"(,"problem":)" +
                             c.problem_json + "}";
    if (*answer != want)
      ADD_FAILURE() << answer->substr(0, 300) << "\nexpected " << want.substr(0, 300);
  }
}

TEST(Health, MissingOrUnstartableClient) {
  Fixture f;
  EXPECT_EQ(f.call(commands::health, "health"),
            R"({"iperf3":null,"iperf3_version":null,"problem":"iperf3 was not found next to the )"
            R"(application. Reinstall, or place iperf3 in the program folder."})");
  // A path that cannot be started still answers the path, without a version.
  store_held(f.tools->iperf3_path, "/nonexistent/iperf3");
  EXPECT_EQ(f.call(commands::health, "health"),
            R"({"iperf3":"/nonexistent/iperf3","iperf3_version":null,"problem":null})");
  // A path that is not UTF-8 is shown with replacement characters.
  store_held(f.tools->iperf3_path, std::filesystem::path("/opt/\xFF/iperf3"));
  EXPECT_EQ(f.call(commands::health, "health"),
            "{\"iperf3\":\"/opt/\xEF\xBF\xBD/iperf3\",\"iperf3_version\":null,\"problem\":null}");
}

// The first line of the system's iperf3 banner, read by the shell, so that any iperf3
// build will do.
std::string system_iperf3_banner() {
  std::string line;
  if (FILE* p = popen("/usr/bin/iperf3 --version | head -n 1", "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) line += buf;
    pclose(p);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

TEST(Health, RealIperf3) {
  const std::string banner = system_iperf3_banner();
  ASSERT_TRUE(banner.starts_with("iperf 3")) << banner;
  Fixture f;
  store_held(f.tools->iperf3_path, "/usr/bin/iperf3");
  const auto answer = f.call(commands::health, "health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            nlohmann::json(
                {{"iperf3", "/usr/bin/iperf3"}, {"iperf3_version", banner}, {"problem", nullptr}})
                .dump());
}

TEST(ListenerCommands, AnswersWithoutAListener) {
  Fixture f;
  store_held(f.tools->port, 5203);
  EXPECT_EQ(f.call(commands::server_stop, "server_stop"),
            R"({"state":"stopped","port":5203,"addresses":[],"detail":null,"last_peer":null})");
  EXPECT_EQ(f.call(commands::server_start, "server_start"),
            std::unexpected(std::string("no iperf3 server binary is available")));
  EXPECT_EQ(f.call(commands::server_start, "server_start", {{"port", 70000}}),
            std::unexpected(std::string("invalid args `port` for command `server_start`: invalid "
                                        "value: integer `70000`, expected u16")));
  EXPECT_EQ(f.call(commands::server_start, "server_start", {{"port", 0}}),
            std::unexpected(std::string("invalid args `port` for command `server_start`: invalid "
                                        "value: integer `0`, expected a port from 1 to 65535")));
  EXPECT_EQ(held_copy(f.tools->port), 5203);
}
