#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process/run_to_end.h"
#include "support/child_process_fixtures.h"

namespace fs = std::filesystem;

TEST(RunToEnd, ExitStatusAndOutputs) {
  const RunLimits ten_s{.time = std::chrono::seconds(10)};
  const auto r =
      run_to_end("/bin/sh", {"-c", "printf 'a\\0b'; printf err >&2; read x; exit 7"}, ten_s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, std::string("a\0b", 3));
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 7);  // `read` met the end of an empty standard input
  // Past the limit both outputs are still read to their end, so the child runs to its exit.
  const auto capped = run_to_end(
      "/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo x; exit 4"},
      {.time = std::chrono::seconds(10), .bytes = 1000});
  ASSERT_TRUE(capped.has_value()) << capped.error();
  EXPECT_EQ(capped->out, std::string(1000, '\0'));
  EXPECT_EQ(capped->err, std::string(1000, '\0'));
  EXPECT_TRUE(capped->out_cut);
  EXPECT_TRUE(capped->err_cut);
  EXPECT_EQ(capped->exit_code, 4);
  EXPECT_FALSE(r->out_cut || r->err_cut);
  EXPECT_FALSE(r->timed_out || capped->timed_out);
  const auto killed = run_to_end("/bin/sh", {"-c", "kill -9 $$"}, ten_s);
  ASSERT_TRUE(killed.has_value()) << killed.error();
  EXPECT_EQ(killed->exit_code, std::nullopt);
}

TEST(RunToEnd, EndsAtItsTimeLimitWithWhatItLeftHoldingItsOutput) {
  struct Case {
    const char* name;
    std::string body;  // writes the ids of the processes that must end into $0.pids
    std::string out;   // what the run keeps of the standard output
  };
  const Case cases[] = {
      {"never ends", "echo $$ > \"$0.pids\"; echo started; exec sleep 1000", "started\n"},
      {"ends only after its output", "echo $$ > \"$0.pids\"; exec >&- 2>&-; exec sleep 1000", ""},
      {"exits, leaving a child holding its output",
       "sleep 1000 & echo $! > \"$0.pids\"; echo done; exit 0", "done\n"},
      {"a child holding the output of one that never ends",
       "sleep 1000 & echo $! $$ > \"$0.pids\"; exec sleep 1000", ""},
      {"writes without end", "echo $$ > \"$0.pids\"; exec yes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path script = dir.path() / "child";
    std::ofstream(script) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_to_end(script, {}, {.time = std::chrono::seconds(1), .bytes = 100});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->timed_out);
    if (!c.out.empty()) {
      EXPECT_EQ(r->out, c.out);
    }
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(5));
    const auto pids = pids_in(script.string() + ".pids");
    EXPECT_FALSE(pids.empty());
    for (pid_t p : pids) EXPECT_TRUE(wait_until_ended(p)) << "process " << p << " outlived the run";
  }
}

TEST(RunToEnd, TheChildGetsOnlyItsThreeStandardDescriptors) {
  // A descriptor opened without close-on-exec elsewhere in the program stays out of iperf3.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const auto r =
      run_to_end("/bin/sh", {"-c", "cd /proc/self/fd && ls"}, {.time = std::chrono::seconds(10)});
  close(leaky);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The listing's own descriptor of the folder is the only one past the three.
  std::istringstream listing(r->out);
  std::vector<int> fds;
  for (int fd; listing >> fd;) fds.push_back(fd);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), leaky), 0) << r->out;
  EXPECT_LE(fds.size(), 4u) << r->out;
}
