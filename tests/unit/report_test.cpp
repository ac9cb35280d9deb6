/*
 * Tests the link report from several sides: its plain text, its JSON tree, the pair of both that a
 * probe returns, the time stamp it carries, and the save_report command that writes the text to a
 * file. Two builders give a full report whose findings come from the real evaluation, and a bare
 * one with nothing optional set, and cases change single fields of these. section() cuts out the
 * block under test, so each case checks only its own lines. The file cases drive the command
 * through a headless shell with the real router, in a fresh temporary folder for each test, and
 * write_all is checked against a scripted fake of the system write.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/router.h"
#include "report/report.h"
#include "report/report_file.h"
#include "report/time_stamp.h"
#include "shell/headless.h"
#include "util/fd.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unopened file has nothing to copy from its buffer, so a missing file reads as an empty
// string; the fixture test asserts against exactly that.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a run with one stream over TCP, with the same addresses, duration, MSS and remote version
// for every method, so that two such runs differ only in direction, rate, retransmits and CPU.
Run tcp_run(Method m, double mbits, uint64_t retransmits, double cpu_local, double cpu_remote) {
  ::Run r;
  r.method = m;
  r.method_label = std::string(method_label(m));
  r.target = "192.168.1.40";
  r.via_local_ip = "192.168.1.20";
  r.seconds = 5;
  // The first Stream field is whether this computer receives, true here only for Reverse; the last
  // field, the loss, is left empty because a TCP stream has none, and the tree shows it as null.
  r.streams = {Stream{m == Method::Reverse, mbits, retransmits, std::nullopt}};
  r.cpu_local_percent = cpu_local;
  r.cpu_remote_percent = cpu_remote;
  r.mss = 1448;
  r.remote_version = "3.17.1";
  return r;
}

// The probe of the storage-room unit: two runs over a wired adapter, one finding.
Report worked_example() {
  Report r;
  r.generated_local = "2024-05-14 10:32:07";
  r.tool_version = "0.1.0";
  r.target = {"192.168.1.40", "storage-room", "M-420", "Backup station"};
  r.via_alias = "Ethernet 2";
  r.nic = NicInfo{.name = "PCIe 2.5GbE Controller",
                  .alias = "Ethernet 2",
                  .ipv4 = "192.168.1.20",
                  .prefix = 24,
                  .link_speed = "2.5 Gbps",
                  .settings = {{"MTU", "1500"}}};
  r.runs = {tcp_run(Method::Forward, 2341.56, 12, 14.26, 31.04),
            tcp_run(Method::Reverse, 611.49, 30, 3.52, 9.47)};
  // The findings are not written by hand: evaluate_runs decides them from these slots. The
  // byte-for-byte fixture test therefore also fixes what the evaluation concludes, and it asserts
  // exactly one finding.
  MethodSlots slots;
  slots.forward = r.runs[0];
  slots.reverse = r.runs[1];
  slots.nic = r.nic;
  r.findings = evaluate_runs(slots);
  return r;
}

// A report with nothing optional: no host name, model, instance, alias, adapter or runs.
Report bare() {
  // "unknown" is the same text time_stamp gives when neither a local time nor a usable epoch value
  // is at hand.
  Report r;
  r.generated_local = "unknown";
  r.tool_version = "0.1.0";
  r.target.ip = "10.0.0.5";
  return r;
}

// The lines of the text from the first one equal to `from` up to, not including, `to`.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  // The search for `to` starts after the end of `from`, so a `to` inside `from` is never matched.
  // With no `to`, the rest of the text is returned. With no `from`, a marker comes back instead of
  // a thrown error, so the expectation fails with a readable diff. Example: from "Target" to
  // "\nMeasurements" ends on the newline that closes the Instance line, leaving out the blank line
  // below it.
  const auto start = text.find(from);
  if (start == std::string::npos) return "<" + from + " missing>";
  const auto end = text.find(to, start + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

TEST(LinkReportText, WorkedExampleByteForByte) {
  const auto fixture =
      read_file(fs::path(PATHLUME_SOURCE_DIR) / "tests/fixtures/report/link_report_example.txt");
  // Guards against a missing fixture, which read_file turns into an empty string rather than an
  // error.
  ASSERT_FALSE(fixture.empty());
  const Report r = worked_example();
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(link_report_text(r), fixture);
}

// An empty host name prints as "unnamed" and a model is added after a comma. An absent instance
// prints the fallback sentence, but an empty instance prints nothing after the colon, so absent
// and empty stay distinct.
TEST(LinkReportText, TargetAndInstanceLines) {
  struct Case {
    const char* hostname;
    const char* model;
    std::optional<std::string> instance;
    const char* lines;
  };
  const Case cases[] = {
      {"", "", std::nullopt,
       "Target    : 10.0.0.5 (unnamed)\nInstance  : none detected on the web port\n"},
      {"", "M-420", std::nullopt,
       "Target    : 10.0.0.5 (unnamed, M-420)\nInstance  : none detected on the web port\n"},
      {"storage-room", "", "Backup station",
       "Target    : 10.0.0.5 (storage-room)\nInstance  : Backup station\n"},
      {"storage-room", "M-420", "", "Target    : 10.0.0.5 (storage-room, M-420)\nInstance  : \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Report r = bare();
    r.target.hostname = c.hostname;
    r.target.model = c.model;
    r.target.instance = c.instance;
    EXPECT_EQ(section(link_report_text(r), "Target", "\nMeasurements"), c.lines);
  }
}

// A bare report prints no Interface line and no Adapter block. Its Measurements heading has
// nothing below it, and the findings give their default sentence instead of an empty list.
TEST(LinkReportText, BareReportHasNoInterfaceNoAdapterAndNoFindings) {
  EXPECT_EQ(link_report_text(bare()),
            "Kelm Tracewren link report\n"
            "==========================\n"
            "\n"
            "Generated : unknown\n"
            "Tool      : Tracewren 0.1.0\n"
            "Target    : 10.0.0.5 (unnamed)\n"
            "Instance  : none detected on the web port\n"
            "\n"
            "Measurements\n"
            "------------\n"
            "\n"
            "Findings\n"
            "--------\n"
            "  Nothing stood out in what was measured.\n");
}

// An alias alone is enough for the Interface line; the Adapter block needs adapter facts, so it
// stays out.
TEST(LinkReportText, InterfaceLineWithoutAdapterFacts) {
  Report r = bare();
  r.via_alias = "lan0";
  EXPECT_EQ(section(link_report_text(r), "Instance", "------------"),
            "Instance  : none detected on the web port\nInterface : lan0\n\nMeasurements\n");
}

// Labels are padded to sixteen columns before the colon. A longer label is not cut and gets no
// padding. The non-ASCII label lines up with the others, so the padding counts characters, not
// bytes. A receive-discard count of zero is still printed, and each hub sibling gets its own line
// in the given order.
TEST(LinkReportText, AdapterBlockVariants) {
  Report r = bare();
  r.via_alias = "enx00e04c";
  r.nic =
      NicInfo{.name = "USB 10/100/1000 LAN",
              .alias = "enx00e04c",
              .link_speed = "1 Gbps",
              .driver_version = "2.12",
              .is_usb = true,
              .parent_name = "Generic USB Hub",
              .hub_siblings = {"Webcam", "Keyboard", "Card reader"},
              .received_discarded = 0,
              .settings = {{"MTU", "9000"}, {"Jumbo frames (long name)", "on"}, {"Größe", "1"}}};
  EXPECT_EQ(section(link_report_text(r), "Interface", "\nMeasurements"),
            "Interface : enx00e04c\n"
            "\n"
            "Adapter\n"
            "-------\n"
            "  USB 10/100/1000 LAN\n"
            "  link speed      : 1 Gbps\n"
            "  driver version  : 2.12\n"
            "  attached over   : USB\n"
            "  through         : Generic USB Hub\n"
            "  sharing it      : Webcam\n"
            "  sharing it      : Keyboard\n"
            "  sharing it      : Card reader\n"
            "  receive discards: 0\n"
            "  MTU             : 9000\n"
            "  Jumbo frames (long name): on\n"
            "  Größe           : 1\n");

  // An adapter with only a name still gets the "attached over" line, here "internal bus" because
  // it is not on USB; every other line is left out.
  r.nic = NicInfo{.name = "eth0"};
  EXPECT_EQ(section(link_report_text(r), "\nAdapter", "\nMeasurements"),
            "\nAdapter\n-------\n  eth0\n  attached over   : internal bus\n");
}

// Rates print as whole Mbit/s: 940.5 gives 940, 941.5 gives 942 and 2.5 gives 2, halves going to
// the even number. Loss prints with one decimal, and a retransmit count that is absent drops that
// part of the line.
TEST(LinkReportText, RunLines) {
  struct Case {
    const char* name;
    ::Run run;
    const char* block;
  };
  ::Run udp;
  // The first stream field is true, so the line reads from the NAS to this computer. A UDP stream
  // has no retransmits, so only the loss follows the rate.
  udp.method = Method::Udp;
  udp.method_label = "UDP at fixed rate (-u)";
  udp.seconds = 10;
  udp.streams = {Stream{true, 1498.2, std::nullopt, 0.04}};
  udp.cpu_local_percent = 5;  // alone: no CPU line

  ::Run bidir;
  bidir.method = Method::Bidir;
  bidir.method_label = "my own label";
  bidir.seconds = 5;
  bidir.streams = {Stream{false, 940.5, 0, 0.25}, Stream{true, 941.5, 7, 0.35}};
  bidir.cpu_remote_percent = 5;  // alone: no CPU line

  ::Run plain;
  // A duration and an MSS of zero are printed, not dropped, and an empty method label leaves
  // nothing after "method: ".
  plain.seconds = 0;
  plain.streams = {Stream{false, 2.5, std::nullopt, std::nullopt}};
  plain.cpu_local_percent = 0.05;
  plain.cpu_remote_percent = 99.95;
  plain.mss = 0;
  plain.remote_version = "iperf 3.12";

  const Case cases[] = {
      {"udp with loss, no retransmits", udp,
       "\n  method: UDP at fixed rate (-u)\n  duration: 10s\n"
       "  NAS -> this computer: 1498 Mbit/s, 0.0% datagram loss\n"},
      {"two streams in order, halves to even", bidir,
       "\n  method: my own label\n  duration: 5s\n"
       "  this computer -> NAS: 940 Mbit/s, 0 retransmits, 0.2% datagram loss\n"
       "  NAS -> this computer: 942 Mbit/s, 7 retransmits, 0.3% datagram loss\n"},
      {"CPU, MSS and the local iperf3 line", plain,
       "\n  method: \n  duration: 0s\n"
       "  this computer -> NAS: 2 Mbit/s\n"
       "  CPU: 0.1% here, 100.0% on the NAS\n"
       "  MSS: 0\n"
       "  local iperf3: iperf 3.12\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = bare();
    r.runs = {c.run};
    // Cutting from "\n  method" to "\nFindings" keeps the blank line that opens the run block and
    // the newline that closes its last line.
    EXPECT_EQ(section(link_report_text(r), "\n  method", "\nFindings"), c.block);
  }
}

// Each finding opens with a blank line and its severity in capitals in brackets. The owner becomes
// a "side" line, and each piece of evidence becomes an indented "- " item; empty evidence adds no
// lines. ends_with leaves the text above the findings out of the check.
TEST(LinkReportText, FindingBlocks) {
  Report r = bare();
  r.findings = {
      Finding{Severity::Critical, Owner::Desktop, "T1", "P1", {"e1", "e2"}},
      Finding{Severity::Warning, Owner::Nas, "T2", "P2", {}},
      Finding{Severity::Info, Owner::Path, "T3", "P3", {"e3"}},
  };
  const auto text = link_report_text(r);
  EXPECT_TRUE(
      text.ends_with("\nFindings\n--------\n"
                     "\n  [CRITICAL] T1\n  side: this computer\n  P1\n    - e1\n    - e2\n"
                     "\n  [WARNING] T2\n  side: the NAS\n  P2\n"
                     "\n  [INFO] T3\n  side: the network path\n  P3\n    - e3\n"))
      << text;
}

// nlohmann::json keeps object keys in a std::map by default, so items() and dump() give them in
// sorted order. The expected lists and dumps check that order at the top, in the target, in a run
// with its streams, and in a finding.
TEST(ReportTree, SortedKeysAtEveryDepth) {
  const auto tree = report_to_tree(worked_example());
  std::vector<std::string> top;
  for (const auto& [k, v] : tree.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"findings", "generated_local", "nic", "runs", "target",
                                           "tool_version", "via_alias"}));
  EXPECT_EQ(
      tree["target"].dump(),
      R"({"hostname":"storage-room","instance":"Backup station","ip":"192.168.1.40","model":"M-420"})");
  EXPECT_EQ(tree["via_alias"], "Ethernet 2");
  EXPECT_EQ(tree["generated_local"], "2024-05-14 10:32:07");
  EXPECT_EQ(tree["tool_version"], "0.1.0");
  // The method is written by its lowercase name next to its label, and a TCP stream's empty loss
  // is written as null, not left out.
  EXPECT_EQ(
      tree["runs"][0].dump(),
      R"({"cpu_local_percent":14.26,"cpu_remote_percent":31.04,"method":"forward",)"
      R"j("method_label":"desktop sends (client here)","mss":1448,"remote_version":"3.17.1",)j"
      R"("seconds":5,"streams":[{"desktop_receives":false,"lost_percent":null,"mbits":2341.56,)"
      R"("retransmits":12}],"target":"192.168.1.40","via_local_ip":"192.168.1.20"})");
  ASSERT_EQ(tree["findings"].size(), 1u);
  std::vector<std::string> finding_keys;
  for (const auto& [k, v] : tree["findings"][0].items()) finding_keys.push_back(k);
  EXPECT_EQ(finding_keys,
            (std::vector<std::string>{"evidence", "owner", "plain", "severity", "title"}));
  EXPECT_EQ(tree["findings"][0]["severity"], "critical");
  EXPECT_EQ(tree["findings"][0]["owner"], "desktop");
  EXPECT_EQ(tree["nic"]["name"], "PCIe 2.5GbE Controller");
}

// NaN and infinity cannot be JSON numbers, so they become null. An empty host name stays "", an
// absent instance, alias, adapter or MSS is null, and no findings give an empty array, not null.
TEST(ReportTree, AbsentValuesAndNonFiniteNumbersAreNull) {
  Report r = bare();
  ::Run run;
  run.streams = {Stream{true, std::numeric_limits<double>::quiet_NaN(), std::nullopt,
                        std::numeric_limits<double>::infinity()}};
  r.runs = {run};
  const auto tree = report_to_tree(r);
  EXPECT_EQ(tree["target"].dump(), R"({"hostname":"","instance":null,"ip":"10.0.0.5","model":""})");
  EXPECT_TRUE(tree["via_alias"].is_null());
  EXPECT_TRUE(tree["nic"].is_null());
  EXPECT_TRUE(tree["runs"][0]["mss"].is_null());
  EXPECT_EQ(tree["runs"][0]["streams"].dump(),
            R"([{"desktop_receives":true,"lost_percent":null,"mbits":null,"retransmits":null}])");
  EXPECT_EQ(tree["findings"].dump(), "[]");
}

// The result holds exactly two members, and both are built from the same report; each is compared
// with a direct call on it.
TEST(ProbeResultTree, ReportAndTextFromOneReport) {
  const Report r = worked_example();
  const auto result = probe_result(r);
  const auto tree = probe_result_to_tree(result);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree["report"], report_to_tree(r));
  EXPECT_EQ(tree["text"], link_report_text(r));
}

// Whenever the local year is not zero the local time wins, even with epoch seconds at hand, and
// the year is padded to four digits. With a year of zero, non-negative epoch seconds give
// "epoch+Ns", and zero counts as usable. Negative or absent seconds give "unknown".
TEST(TimeStamp, LocalTimeThenEpochThenUnknown) {
  struct Case {
    platform::LocalTime local;
    std::optional<int64_t> seconds;
    const char* text;
  };
  const Case cases[] = {
      {{2024, 3, 7, 9, 5, 2}, 1, "2024-03-07 09:05:02"},
      {{2026, 12, 31, 23, 59, 59}, std::nullopt, "2026-12-31 23:59:59"},
      {{999, 1, 1, 0, 0, 0}, std::nullopt, "0999-01-01 00:00:00"},
      {{0, 1, 1, 0, 0, 0}, 1715682727, "epoch+1715682727s"},
      {{}, 0, "epoch+0s"},
      {{}, -1, "unknown"},
      {{}, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(time_stamp(c.local, c.seconds), c.text);
  }
  // Without arguments the current clock is read, so on the test machine the local form is
  // expected.
  EXPECT_TRUE(std::regex_match(time_stamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << time_stamp();
}

// ---- the report file ----

namespace {

// Each test gets its own new folder, removed again in TearDown. save() runs save_report through a
// headless shell with the real router and an event callback that does nothing. An answer that
// never came fails the test, and a default Answer lets it go on.
class ReportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pathlume-report-XXXXXX";
    // mkdtemp creates the folder and writes its name over the X's in `pattern`, so `pattern` then
    // holds the path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  shell::Answer save(const nlohmann::json& args) {
    shell::HeadlessShell shell([](std::string_view, const std::string&) {}, route_command, nullptr,
                               nullptr);
    auto outcome = shell.call("save_report", args);
    EXPECT_TRUE(outcome.answer);
    return outcome.answer.value_or(shell::Answer{});
  }

  fs::path dir_;
};

}  // namespace

// The first text is longer than the second, so reading back the second checks that the file is cut
// to the new size. CR LF pairs are kept as given, empty text leaves an existing file of zero
// bytes, and a successful answer is the path as a JSON string.
TEST_F(ReportFile, WritesReplacesAndEmpties) {
  const auto path = (dir_ / "report.txt").string();
  auto a = save({{"path", path}, {"text", "a much longer first text\r\nwith CRLF\r\n"}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, nlohmann::json(path).dump());
  EXPECT_EQ(read_file(path), "a much longer first text\r\nwith CRLF\r\n");

  a = save({{"path", path}, {"text", "short\nLF only\n"}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(read_file(path), "short\nLF only\n");

  a = save({{"path", path}, {"text", ""}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);

  const std::string unicode =
      "Gr\xC3\xB6\xC3\x9F"
      "e \xE2\x80\x94 \xF0\x9F\x98\x80\n";
  a = save({{"path", (dir_ / "u.txt").string()}, {"text", unicode}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(read_file(dir_ / "u.txt"), unicode);  // no byte-order mark, bytes as given
}

// The text is written as received, and a path may hold what the file system allows: only a
// NUL, which would cut it, is refused (FailuresNameThePathAndTheSystemsReason).
TEST_F(ReportFile, APathAndATextKeepTheirControlCharacters) {
  const auto path = (dir_ / "odd\x1B\x7F\xC2\x9B\tname.txt").string();
  const std::string text = "line\r\n\x1B[1mbold\x1B[0m\f\n";
  const auto a = save({{"path", path}, {"text", text}});
  ASSERT_TRUE(a.ok) << a.body;
  // The answer encodes the path with nlohmann::json, so its control bytes come back escaped, while
  // the file name on disk keeps them raw.
  EXPECT_EQ(a.body, nlohmann::json(path).dump());
  EXPECT_EQ(read_file(path), text);
}

// The working folder is restored before any assertion can return, so a failure never leaves the
// process inside a folder that TearDown removes. The answer keeps the path as given, not made
// absolute.
TEST_F(ReportFile, RelativePathGoesToTheWorkingFolder) {
  const auto old = fs::current_path();
  fs::current_path(dir_);
  const auto a = save({{"path", "bare-name.txt"}, {"text", "x"}});
  fs::current_path(old);
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, R"("bare-name.txt")");
  EXPECT_EQ(read_file(dir_ / "bare-name.txt"), "x");
}

// A system failure reads as its message followed by "(os error N)". The NUL case is refused with
// its own sentence, and the missing folder is not created. The folder stays empty, so no case
// leaves a file behind.
TEST_F(ReportFile, FailuresNameThePathAndTheSystemsReason) {
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"missing folder", (dir_ / "no-such-folder" / "r.txt").string(),
       "cannot write " + (dir_ / "no-such-folder" / "r.txt").string() +
           ": No such file or directory (os error 2)"},
      {"a folder", dir_.string(),
       "cannot write " + dir_.string() + ": Is a directory (os error 21)"},
      // Cut at the NUL, the path would name the folder's file "cut".
      {"a NUL inside the path", (dir_ / "cut").string() + std::string("\0.txt", 5),
       "cannot write " + (dir_ / "cut").string() + std::string("\0.txt", 5) +
           ": file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = save({{"path", c.path}, {"text", "report"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The command runs on the window's thread: a path that is not a regular file is refused at
// once, and nothing is written to it. A named pipe that nobody reads would hold the window
// until something opened its other end; the test opens it after a generous wait, so that an
// open that waits fails the test instead of hanging it.
TEST_F(ReportFile, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
  const auto fifo = (dir_ / "pipe").string();
  const auto read_fifo = (dir_ / "read-pipe").string();
  const auto sock = (dir_ / "sock").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "to-pipe");
  // Opened without blocking, so this open needs no writer. With a reader present, a write-only
  // open of this pipe would succeed, so its refusal can only come from a check of the file type.
  const util::Fd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  const util::Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The address was zeroed, so a path shorter than sun_path keeps the terminating zero after the
  // copy; bind then creates the socket node at that path.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  sock.copy(sa.sun_path, sock.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"a named pipe nobody reads", fifo, "it is a named pipe, not a regular file"},
      {"a named pipe somebody reads", read_fifo, "it is a named pipe, not a regular file"},
      {"a link to a named pipe", (dir_ / "to-pipe").string(),
       "it is a named pipe, not a regular file"},
      {"a device that would take the text", "/dev/null", "it is a device, not a regular file"},
      {"a device that refuses the write", "/dev/full", "it is a device, not a regular file"},
      {"a socket", sock, "it is a socket, not a regular file"},
      {"a folder", dir_.string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The save runs on another thread so that a save stuck in opening a pipe can be noticed. The
    // future's destructor still waits for it, which is why the pipe is opened below.
    auto saving = std::async(std::launch::async, [&] {
      return save({{"path", c.path}, {"text", "report"}});
    });
    util::Fd release;  // held until the save ends, so that its write finds a reader
    if (saving.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the save waited for a reader";
      // Opening the other end for reading lets a writer blocked in its open go on, so get()
      // returns and the case fails instead of hanging the run.
      release = util::Fd(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK));
    }
    const auto a = saving.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "cannot write " + c.path + ": " + c.reason);
  }
  // No writer ever held the pipe: it reads as ended, with nothing in it.
  char byte;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "the read pipe was written to";

  // A link to a regular file writes the file, as a path to it would.
  std::ofstream(dir_ / "target.txt") << "old content";
  // The old content is longer than the new text, so the read below also checks that the target,
  // not the link, was cut to the new size.
  fs::create_symlink(dir_ / "target.txt", dir_ / "to-file");
  const auto a = save({{"path", (dir_ / "to-file").string()}, {"text", "new"}});
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(read_file(dir_ / "target.txt"), "new");
}

// The path is read before the text: it is reported when both keys are missing and when the path
// has the wrong type beside a good text. A missing text still stops the save before any file is
// made.
TEST_F(ReportFile, ArgumentsAreReadPathFirst) {
  struct Case {
    nlohmann::json args;
    const char* text;
  };
  const Case cases[] = {
      {nlohmann::json::object(),
       "invalid args `path` for command `save_report`: command save_report missing required key "
       "path"},
      {{{"text", "x"}, {"path", 5}},
       "invalid args `path` for command `save_report`: invalid type: integer `5`, expected a "
       "string"},
      {{{"path", (dir_ / "never.txt").string()}},
       "invalid args `text` for command `save_report`: command save_report missing required key "
       "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = save(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "never.txt"));
}

// The fake answers from its step list, one step per call, and keeps what each call accepted. An
// interrupted step accepts nothing, so its bytes must be offered again. A call that accepts zero
// bytes without an error ends the loop with "failed to write whole buffer", and a system error is
// returned as given.
TEST(WriteAll, RepeatsPartialAndInterruptedWrites) {
  struct Case {
    const char* name;
    std::vector<WriteStep> steps;  // what successive calls answer
    std::string error;             // empty: success
    std::string written;
  };
  const Case cases[] = {
      {"one call", {{.written = 6}}, "", "abcdef"},
      {"partial writes continue", {{.written = 2}, {.written = 1}, {.written = 3}}, "", "abcdef"},
      {"interruptions are repeated",
       {{.interrupted = true}, {.written = 4}, {.interrupted = true}, {.written = 2}},
       "",
       "abcdef"},
      {"a call that accepts nothing",
       {{.written = 3}, {.written = 0}},
       "failed to write whole buffer",
       "abc"},
      {"a system error keeps what went before",
       {{.written = 1}, {.error = "No space left on device (os error 28)"}},
       "No space left on device (os error 28)",
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sink;
    size_t call = 0;
    const auto result = write_all(
        [&](const char* data, size_t size) {
          if (call >= c.steps.size()) {
            ADD_FAILURE() << "called again after the last step";
            return WriteStep{.error = "too many calls"};
          }
          WriteStep step = c.steps[call++];
          // A scripted count above what is left could read past the data, so it is clamped to the
          // size offered.
          step.written = std::min(step.written, size);
          sink.append(data, step.written);
          return step;
        },
        "abcdef");
    // The call count must match the steps exactly, so write_all neither stops early nor calls
    // again after its last step.
    EXPECT_EQ(call, c.steps.size());
    EXPECT_EQ(sink, c.written);
    if (c.error.empty()) EXPECT_TRUE(result) << result.error();
    else EXPECT_EQ(result ? "" : result.error(), c.error);
  }
  // Nothing to write: no call at all.
  EXPECT_TRUE(write_all([](const char*, size_t) { return WriteStep{.error = "called"}; }, ""));
}
