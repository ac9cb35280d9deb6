/*
 * Tests turning iperf3 runs into measurements or classified failures. Pure cases build the
 * argument list with iperf3_arguments and feed fixed standard and error output to run_from_output
 * through decide and outcome, using recorded reports from the fixtures folder; read_iperf3_json is
 * tested alone for the forms it accepts and the fault texts it gives. Process cases write a shell
 * script with fake_iperf3 that records its arguments and prints chosen outputs, then drive
 * run_iperf3 against it, covering exit statuses, signals, the time limit and the draining of both
 * pipes. The last test spawns the installed iperf3 as a one-test listener on loopback and measures
 * against it, skipping when none is found.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "measure/iperf3.h"
#include "measure/iperf3_json.h"
#include "measure/run.h"
#include "support/child_process_fixtures.h"
#include "util/json.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

// The replacement character in UTF-8, which the expected texts show in place of bytes that are not
// valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Binary mode keeps every byte, including carriage returns and invalid sequences that the tests
// rely on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths start in the iperf3 fixtures folder under the source tree; names beginning with "../"
// reach its sibling folders.
std::string fixture(const std::string& name) {
  return read_file(fs::path(PATHLUME_SOURCE_DIR) / "tests/fixtures/iperf3" / name);
}

// A report with the given `end` object text and a start that names 10.0.0.9.
std::string report_with_end(const std::string& end) {
  // The start block gives each successful run a local address, an MSS of 1448 and a remote
  // version. The end text is pasted in raw, so it must itself be JSON.
  return R"({"start":{"connected":[{"local_host":"10.0.0.9"}],"tcp_mss_default":1448,)"
         R"("version":"iperf 3.12"},"end":)" +
         end + "}";
}

// The run, or its failure's text.
Result<Run> text_of(RunResult r) {
  // Keeps only the failure's text, so cases compare plain strings; kind and began are checked
  // through outcome instead.
  if (r) return std::move(*r);
  return std::unexpected(std::move(r).error().text);
}

Result<Run> decide(Method m, const std::string& out, const std::string& err = "",
                   std::optional<std::string> bind = std::nullopt) {
  return text_of(run_from_output(m, "10.0.0.2", 5, bind, out, err));
}

// Used in failure messages: the record of a run as compact JSON, or the failure text.
std::string json_of(const Result<Run>& r) {
  return r ? util::dump(run_to_record(*r)) : "failure: " + r.error();
}

}  // namespace

// The fixed start is the client target, port, duration, JSON output and a connect time-out of
// 5000. It is followed by "-B" and the bind text when one is given, then by the method's own
// flags. An empty bind text still yields "-B" with an empty argument, and port 0 is passed as
// written.
TEST(Iperf3Arguments, CommonArgumentsThenTheMethodsOwn) {
  struct Case {
    const char* name;
    Method m;
    std::optional<std::string> bind;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"forward adds nothing", Method::Forward, std::nullopt, {}},
      {"reverse", Method::Reverse, std::nullopt, {"-R"}},
      {"bidir", Method::Bidir, std::nullopt, {"--bidir"}},
      {"udp with the rate", Method::Udp, std::nullopt, {"-R", "-u", "-b", "1500M"}},
      {"bind before the method", Method::Reverse, "10.0.0.9", {"-B", "10.0.0.9", "-R"}},
      {"an empty bind text is still passed", Method::Forward, "", {"-B", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5000 comes from none of the arguments given to iperf3_arguments here.
    std::vector<std::string> want = {"-c", "nas.local",         "-p",  "0", "-t", "60",
                                     "-J", "--connect-timeout", "5000"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(iperf3_arguments(c.m, "nas.local", 0, 60, c.bind, "1500M"), want);
  }
}

// Output that is not readable JSON fails with the error output's text when that holds more than
// white space, and with the parse fault otherwise. Once the report reads, the error output is
// ignored. A report's error key wins over a complete end block, keeping its leading space but
// dropping trailing white space. Without that key, a missing or null end block, and then a missing
// summary for the method, decide the text.
TEST(Iperf3Output, FailureTextsInTheirOrder) {
  const std::string good_end = R"({"sum_sent":{"bits_per_second":1e6}})";
  struct Case {
    const char* name;
    Method m;
    std::string out;
    std::string err;
    std::string text;
  };
  const Case cases[] = {
      {"unreadable output, error output wins", Method::Forward, "garbage",
       "  iperf3: error - boom\n", "iperf3 failed: iperf3: error - boom"},
      {"unreadable output, blank error output", Method::Forward, "", " \n\t\xE2\x80\x83",
       "cannot parse iperf3 output: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1, column 0"},
      {"error output is ignored once the report reads", Method::Forward, report_with_end(good_end),
       "warning", ""},
      {"error key beats a complete end", Method::Forward,
       R"({"end":{"sum_sent":{"bits_per_second":5}},"error":"unable to connect"})", "",
       "unable to connect"},
      {"error text as written, on one line", Method::Forward, R"({"error":" spaced \n"})", "",
       " spaced"},
      {"end missing", Method::Forward, R"({"start":{}})", "", "iperf3 returned no end block"},
      {"end null", Method::Forward, R"({"end":null})", "", "iperf3 returned no end block"},
      {"end without keys", Method::Forward, R"({"end":{}})", "", "iperf3 reported no throughput"},
      {"forward needs sum_sent", Method::Forward, R"({"end":{"sum_received":{}}})", "",
       "iperf3 reported no throughput"},
      {"reverse needs sum_sent", Method::Reverse, R"({"end":{"sum_received":{},"sum":{}}})", "",
       "iperf3 reported no throughput"},
      {"udp ignores sum_sent", Method::Udp, R"({"end":{"sum_sent":{}}})", "",
       "iperf3 reported no throughput"},
      {"bidir ignores sum", Method::Bidir, R"({"end":{"sum":{},"sum_received_bidir_reverse":{}}})",
       "", "iperf3 reported no throughput"},
      {"a NUL byte and more after a complete report", Method::Forward,
       report_with_end(good_end) + std::string("\0{}", 3), "",
       "cannot parse iperf3 output: syntax error while parsing value - unexpected NUL byte; "
       "expected "
       "end of input at line 1, column 141"},
      {"a leading invalid byte", Method::Forward, "\xFF" + report_with_end(good_end), "",
       "cannot parse iperf3 output: syntax error while parsing value - invalid literal; last read: "
       "'" +
           kReplacement + "' at line 1, column 1"},
      {"a second value after the report", Method::Forward, R"({"end":{}} {})", "",
       "cannot parse iperf3 output: syntax error while parsing value - unexpected '{'; expected "
       "end of input at line 1, column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decide(c.m, c.out, c.err);
    // Empty text marks a case that must read as a run.
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << json_of(r);
    } else {
      ASSERT_FALSE(r.has_value()) << json_of(r);
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

// Each expected stream gives whether this computer receives and the rate in Mbit/s,
// bits_per_second divided by 1e6. Forward and reverse both read sum_sent; UDP prefers sum and
// falls back to sum_received. Bidir sends from sum_sent and receives from sum_sent_bidir_reverse
// when present, else from sum_received. With reverse summaries of 4e6 and 5e6, the received stream
// is 4, not 2 or 5.
TEST(Iperf3Output, StreamsEachMethodTakes) {
  struct Case {
    const char* name;
    Method m;
    std::string end;
    std::vector<std::pair<bool, double>> streams;
  };
  const std::string sums =
      R"("sum_sent":{"bits_per_second":1e6},"sum_received":{"bits_per_second":2e6},)"
      R"("sum":{"bits_per_second":3e6})";
  const Case cases[] = {
      {"forward sends from sum_sent", Method::Forward, "{" + sums + "}", {{false, 1}}},
      {"reverse receives from sum_sent", Method::Reverse, "{" + sums + "}", {{true, 1}}},
      {"udp prefers sum", Method::Udp, "{" + sums + "}", {{true, 3}}},
      {"udp falls back to sum_received",
       Method::Udp,
       R"({"sum_received":{"bits_per_second":2e6}})",
       {{true, 2}}},
      {"bidir without the reverse summary uses sum_received",
       Method::Bidir,
       "{" + sums + "}",
       {{false, 1}, {true, 2}}},
      {"bidir takes what this computer receives from the NAS's sending summary",
       Method::Bidir,
       "{" + sums +
           R"(,"sum_sent_bidir_reverse":{"bits_per_second":4e6},)"
           R"("sum_received_bidir_reverse":{"bits_per_second":5e6}})",
       {{false, 1}, {true, 4}}},
      {"bidir with only sum_received",
       Method::Bidir,
       R"({"sum_received":{"bits_per_second":2e6}})",
       {{true, 2}}},
      {"bidir with only sum_sent",
       Method::Bidir,
       R"({"sum_sent":{"bits_per_second":1e6}})",
       {{false, 1}}},
      {"bidir with only the reverse summary",
       Method::Bidir,
       R"({"sum_sent_bidir_reverse":{"bits_per_second":4e6}})",
       {{true, 4}}},
      {"a summary without bits_per_second is 0",
       Method::Forward,
       R"({"sum_sent":{"retransmits":3}})",
       {{false, 0}}},
      {"a null summary is absent",
       Method::Bidir,
       R"({"sum_sent":null,"sum_received":{}})",
       {{true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decide(c.m, report_with_end(c.end));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The sizes are compared first, so the index loop stays in range.
    ASSERT_EQ(r->streams.size(), c.streams.size());
    for (size_t i = 0; i < c.streams.size(); ++i) {
      EXPECT_EQ(r->streams[i].desktop_receives, c.streams[i].first) << i;
      EXPECT_EQ(r->streams[i].mbits, c.streams[i].second) << i;
    }
  }
}

// Figures are compared exactly: 941234567 bits/s becomes 941.234567 and 5 bits/s becomes 5e-6
// Mbit/s. The largest 64-bit retransmit count passes through unchanged.
TEST(Iperf3Output, SummaryFiguresAtFullPrecision) {
  struct Case {
    const char* sum;
    double mbits;
    std::optional<uint64_t> retransmits;
    std::optional<double> lost;
  };
  const Case cases[] = {
      {R"({"bits_per_second":941500000})", 941.5, std::nullopt, std::nullopt},
      {R"({"bits_per_second":941234567})", 941.234567, std::nullopt, std::nullopt},
      {R"({"bits_per_second":1.5e9,"retransmits":18446744073709551615,"lost_percent":2})", 1500,
       UINT64_MAX, 2.0},
      // A figure out of what a measurement gives is refused (FiguresNoMeasurementCanGive...).
      {R"({"bits_per_second":5,"retransmits":0,"lost_percent":0.5})", 5e-6, 0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sum);
    const auto r =
        decide(Method::Forward, report_with_end(std::string(R"({"sum_sent":)") + c.sum + "}"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->streams[0].mbits, c.mbits);
    EXPECT_EQ(r->streams[0].retransmits, c.retransmits);
    EXPECT_EQ(r->streams[0].lost_percent, c.lost);
  }
}

// host_total is the local figure while it is below 99.5. From 99.5 up, it is replaced by host_user
// plus host_system when both are given (40 + 10 gives 50), and gives nothing when one of them is
// missing. Without host_total the sum is used directly; remote_total passes through on its own,
// and a null block gives neither figure.
TEST(Iperf3Output, LocalCpuRule) {
  struct Case {
    const char* cpu;
    std::optional<double> local;
    std::optional<double> remote;
  };
  const Case cases[] = {
      {R"({"host_total":99.4,"host_user":1,"host_system":1})", 99.4, std::nullopt},
      {R"({"host_total":99.5,"host_user":40,"host_system":10,"remote_total":7})", 50, 7},
      {R"({"host_total":99.5,"host_system":10})", std::nullopt, std::nullopt},
      {R"({"host_user":40,"host_system":10})", 50, std::nullopt},
      {R"({"host_total":120})", std::nullopt, std::nullopt},
      {R"({"remote_total":3})", std::nullopt, 3},
      {R"(null)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    const auto r = decide(
        Method::Forward,
        report_with_end(std::string(R"({"sum_sent":{},"cpu_utilization_percent":)") + c.cpu + "}"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->cpu_local_percent, c.local);
    EXPECT_EQ(r->cpu_remote_percent, c.remote);
  }
}

// A bind text, even an empty one, becomes the run's local address. Otherwise the address is the
// local_host of the first connection only; a first entry without one gives nothing rather than
// falling through to the next. A connection written as an array supplies local_host by position.
TEST(Iperf3Output, LocalAddressOfTheRun) {
  struct Case {
    const char* name;
    std::string start;
    std::optional<std::string> bind;
    std::optional<std::string> via;
  };
  const Case cases[] = {
      {"first connection", R"({"connected":[{"local_host":"10.0.0.9"},{"local_host":"10.0.0.8"}]})",
       std::nullopt, "10.0.0.9"},
      {"bind text wins", R"({"connected":[{"local_host":"10.0.0.9"}]})", "10.0.0.7", "10.0.0.7"},
      {"empty bind text wins too", R"({"connected":[{"local_host":"10.0.0.9"}]})", "", ""},
      {"empty list", R"({"connected":[]})", std::nullopt, std::nullopt},
      {"first without local_host, later ones not consulted",
       R"({"connected":[{"socket":5},{"local_host":"10.0.0.8"}]})", std::nullopt, std::nullopt},
      {"no connected", R"({})", std::nullopt, std::nullopt},
      {"no start", "null", std::nullopt, std::nullopt},
      {"connection as an array", R"({"connected":[["10.0.0.6"]]})", std::nullopt, "10.0.0.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start text is varied inside a report whose end has an empty sum_sent, so that each run
    // reads.
    const auto r = decide(Method::Forward, R"({"start":)" + c.start + R"(,"end":{"sum_sent":{}}})",
                          "", c.bind);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->via_local_ip, c.via);
  }
}

// Forms the reader accepts: white space around the document, repeated and nested unknown keys of
// any value type, every record written as a positional array or as null, integers where floats are
// expected, the largest 32-bit MSS, and 10000 levels of nesting inside an unknown key.
TEST(Iperf3Json, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"white space around", " \t\r\n{}\n\r\t "},
      {"unknown keys repeated, as 3.12 --bidir writes them",
       R"({"start":{"sock_bufsize":0,"sndbuf_actual":1,"sock_bufsize":0,"sndbuf_actual":1}})"},
      {"unknown values of every kind",
       R"({"x":[1,-2,3.5,"s",true,false,null,{"a":{"b":[]}}],"x":{"start":1,"start":2}})"},
      {"records as arrays by position", R"([[[],null,null],[null,null,null,null],null])"},
      {"every record may be null",
       R"({"start":null,"end":{"sum_sent":null,"cpu_utilization_percent":null},"error":null})"},
      {"a float from an integer and a negative",
       R"({"end":{"sum":{"bits_per_second":-3,"lost_percent":7}}})"},
      {"largest mss", R"({"start":{"tcp_mss_default":4294967295}})"},
      {"deep unknown nesting", "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_iperf3_json(c.text);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
}

// Unlike other known keys, the top-level error and intervals may appear more than once. A later
// string replaces null, and a later null keeps the text. intervals becomes true if any of the
// arrays has an element and false if all are empty; it stays empty when the value is not an array.
// server_error is set by the recorded 3.21 report, not by a marker inside another field.
TEST(Iperf3Json, TheTopLevelsErrorAndIntervalsMayRepeat) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
    std::optional<bool> intervals;
    // Defaults to false, so most cases need not state it.
    bool server_error = false;
  };
  const Case cases[] = {
      {"3.21 gives a server's reason twice, recorded",
       fixture("../iperf3-failures/auth-refused-by-3.21-server.json"),
       "unable to receive cookie at server: Transport endpoint is not connected", false, true},
      {"one error, recorded", fixture("../iperf3-failures/busy-3.21.json"),
       "the server is busy running a test. try again later", false},
      {"after null", R"({"error":null,"error":"x"})", "x"},
      {"a later null leaves the text", R"({"error":"x","error":null})", "x"},
      {"no interval", R"({"intervals":[]})", std::nullopt, false},
      {"an interval", R"({"intervals":[{"sum":{}}]})", std::nullopt, true},
      {"an interval in either of two", R"({"intervals":[1],"intervals":[]})", std::nullopt, true},
      {"not an array", R"({"intervals":{"a":[1]}})", std::nullopt},
      {"elements below the first level are not the array's", R"({"x":[[1]],"intervals":[]})",
       std::nullopt, false},
      {"a marker elsewhere is not the server's", R"({"start":{"version":"SERVER ERROR - x"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_iperf3_json(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(r->intervals, c.intervals);
    EXPECT_EQ(r->server_error, c.server_error);
  }
}

// By position, J is start, end and error, and JStart is connected, MSS and version. JEnd's four
// slots are read here as sum_sent, sum_received, sum and the CPU block. JSum's first two are rate
// and retransmits, and the CPU block's fourth is remote_total. The bidir reverse summaries have no
// slot in this form.
TEST(Iperf3Json, ArrayFormReadsFieldsByPosition) {
  const auto r = read_iperf3_json(
      R"([[[["10.0.0.4"]],1460,"iperf 3.9"],[[8e6,2,null],null,{"lost_percent":1},[1,2,3,4]],null])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->start && r->start->connected);
  EXPECT_EQ(r->start->connected->at(0).local_host, "10.0.0.4");
  EXPECT_EQ(r->start->tcp_mss_default, 1460u);
  EXPECT_EQ(r->start->version, "iperf 3.9");
  ASSERT_TRUE(r->end && r->end->sum_sent);
  EXPECT_EQ(r->end->sum_sent->bits_per_second, 8e6);
  EXPECT_EQ(r->end->sum_sent->retransmits, 2u);
  EXPECT_FALSE(r->end->sum_received);
  EXPECT_EQ(r->end->sum->lost_percent, 1.0);
  EXPECT_EQ(r->end->cpu_utilization_percent->remote_total, 4.0);
  EXPECT_FALSE(r->end->sum_sent_bidir_reverse);
  EXPECT_FALSE(r->error);
}

// Fault texts name the expected struct or primitive, with the line and column just past the
// offending token. Type mismatches quote the value; positional arrays report their length against
// the struct's count. Known keys other than the top-level error and intervals may not repeat, even
// after null, while unknown keys may. A negative or minus-zero count is refused, and any fraction,
// exponent or value past 64 bits is read as floating point and refused for a count.
TEST(Iperf3Json, FaultDescriptions) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;
  };
  // Keys match by exact case, so "End" and "Sum" are unknown and skipped, and the only fault is
  // sum:true. A byte order mark has its own text, a NUL outside a string is an unexpected byte,
  // and quoted text over 40 characters is cut with "...".
  const Case cases[] = {
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal at line 1, column 0"},
      {"truncated", "{\"end\":{\"sum\":",
       "syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal at line 1, column 14"},
      {"top level null", "null", "invalid type: null, expected struct J at line 1, column 4"},
      {"top level string", "\"x\"",
       "invalid type: string \"x\", expected struct J at line 1, column 3"},
      {"start as a number", "{\"start\":5}",
       "invalid type: integer `5`, expected struct JStart at line 1, column 10"},
      {"connected element null", R"({"start":{"connected":[null]}})",
       "invalid type: null, expected struct JConn at line 1, column 27"},
      {"connected as an object", R"({"start":{"connected":{}}})",
       "invalid type: map, expected a sequence at line 1, column 23"},
      {"end as true", "{\"end\":true}",
       "invalid type: boolean `true`, expected struct JEnd at line 1, column 11"},
      {"sum as a string", "{\"end\":{\"sum\":\"fast\"}}",
       "invalid type: string \"fast\", expected struct JSum at line 1, column 20"},
      {"cpu as a float", "{\"end\":{\"cpu_utilization_percent\":1.5}}",
       "invalid type: floating point `1.5`, expected struct JCpu at line 1, column 37"},
      {"short J array", "[null,null]",
       "invalid length 2, expected struct J with 3 elements at line 1, column 11"},
      {"long JStart array", "[[null,null,null,[1,2]],null,null]",
       "invalid length 4, expected struct JStart with 3 elements at line 1, column 23"},
      {"empty JConn array", R"({"start":{"connected":[[]]}})",
       "invalid length 0, expected struct JConn with 1 element at line 1, column 25"},
      {"JEnd array keeps four fields", R"({"end":[null,null,null,null,null]})",
       "invalid length 5, expected struct JEnd with 4 elements at line 1, column 33"},
      {"JSum array", R"({"end":{"sum":[1]}})",
       "invalid length 1, expected struct JSum with 3 elements at line 1, column 17"},
      {"JCpu array", R"({"end":{"cpu_utilization_percent":[]}})",
       "invalid length 0, expected struct JCpu with 4 elements at line 1, column 36"},
      {"duplicate known key", "{\"start\":{\"version\":\"a\",\n  \"version\":\"b\"}}",
       "duplicate field `version` at line 2, column 11"},
      {"duplicate known key even after null", R"({"start":null,"start":{}})",
       "duplicate field `start` at line 1, column 21"},
      {"a known key twice below the top level",
       R"({"start":{"connected":[{"local_host":"a",)"
       R"("local_host":"b"}]}})",
       "duplicate field `local_host` at line 1, column 53"},
      {"duplicate bidir reverse summary",
       R"({"end":{"sum_sent_bidir_reverse":{},"sum_sent_bidir_reverse":{}}})",
       "duplicate field `sum_sent_bidir_reverse` at line 1, column 60"},
      {"negative retransmits", R"({"end":{"sum":{"retransmits":-1}}})",
       "invalid value: integer `-1`, expected u64 at line 1, column 31"},
      {"minus zero retransmits", R"({"end":{"sum":{"retransmits":-0}}})",
       "invalid value: integer `-0`, expected u64 at line 1, column 31"},
      {"retransmits with a fraction", R"({"end":{"sum":{"retransmits":2.0}}})",
       "invalid type: floating point `2.0`, expected u64 at line 1, column 32"},
      {"retransmits with an exponent", R"({"end":{"sum":{"retransmits":1e3}}})",
       "invalid type: floating point `1e3`, expected u64 at line 1, column 32"},
      {"retransmits beyond 64 bits", R"({"end":{"sum":{"retransmits":18446744073709551616}}})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1, column 49"},
      {"mss beyond 32 bits", R"({"start":{"tcp_mss_default":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1, column 38"},
      {"mss as text", R"({"start":{"tcp_mss_default":"1448"}})",
       "invalid type: string \"1448\", expected u32 at line 1, column 34"},
      {"version as a number", R"({"start":{"version":3.12}})",
       "invalid type: floating point `3.12`, expected a string at line 1, column 24"},
      {"float field as text", R"({"end":{"sum":{"bits_per_second":"1"}}})",
       "invalid type: string \"1\", expected f64 at line 1, column 36"},
      {"number at the end of the input", "[null,null,5]",
       "invalid type: integer `5`, expected a string at line 1, column 12"},
      {"keys are case-sensitive", R"({"End":{"sum":1},"end":{"Sum":1,"sum":true}})",
       "invalid type: boolean `true`, expected struct JSum at line 1, column 42"},
      {"bad unknown value", R"({"x":[1,2,}})",
       "syntax error while parsing value - unexpected '}'; "
       "expected '[', '{', or a literal at line 1, column 11"},
      {"byte order mark", "\xEF\xBB\xBF{}", "unexpected byte order mark at line 1, column 1"},
      // The library reads one byte of a character that no value begins with.
      {"a leading character", "\xC3\xA9{}",
       "syntax error while parsing value - invalid literal; last read: '" + kReplacement +
           "' at line 1, column 1"},
      {"a leading replacement character", kReplacement + "{}",
       "syntax error while parsing value - invalid literal; last read: '" + kReplacement +
           "' at line 1, column 1"},
      {"a leading character that begins like a byte order mark", "\xEF\xBB\x80{}",
       "syntax error while parsing value - invalid literal; last read: '" + kReplacement +
           "' at line 1, column 1"},
      {"a NUL byte after the report", std::string("{}\n\0{}", 6),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 2, "
       "column 1"},
      {"a NUL byte as the last byte", std::string("{} \0", 4),
       "syntax error while parsing value - unexpected NUL byte; expected end of input at line 1, "
       "column 4"},
      {"a NUL byte in place of a value", std::string("{\"end\":\0}", 9),
       "syntax error while parsing value - unexpected NUL byte; expected '[', '{', or a literal at "
       "line 1, "
       "column 8"},
      {"a NUL byte inside a string", std::string("{\"x\":\"a\0\"}", 10),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
       "escaped to \\u0000; last read: '\"a<U+0000>' at line 1, column 8"},
      {"float overflow", R"({"x":1e400})", "number overflow parsing '1e400' at line 1, column 10"},
      {"long text is cut", "{\"end\":\"" + std::string(1000, 'x') + "\"}",
       "invalid type: string \"" + std::string(40, 'x') +
           "...\", expected struct JEnd at line 1, column 1009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_iperf3_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.description);
  }
}

// Megabyte-sized strings, numbers and nesting must still give a single failure text under 400
// bytes that starts with the parse prefix, so none of these inputs is copied whole into it.
TEST(Iperf3Json, HugeOrHostileOutputGivesOneShortText) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a huge string followed by a control character",
       "{\"x\":\"" + std::string(1 << 20, 'a') + "\x01\"}"},
      {"a huge number", "{\"x\":" + std::string(1 << 20, '9') + "e99999}"},
      {"deep unclosed nesting", std::string(1 << 20, '[')},
      {"a huge string in place of a record", "{\"end\":\"" + std::string(1 << 20, 'b') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decide(Method::Forward, c.text);
    ASSERT_FALSE(r.has_value());
    // Only the first 200 bytes are printed on failure, to keep the test log short.
    EXPECT_TRUE(r.error().starts_with("cannot parse iperf3 output: ")) << r.error().substr(0, 200);
    EXPECT_LT(r.error().size(), 400u);
  }
}

namespace {

// iperf3's `-J` report of a run that failed with `error`, as both versions write it.
std::string error_report(const std::string& error) {
  return util::dump(util::Tree{{"start", {{"connected", util::Tree::array()}}},
                               {"intervals", util::Tree::array()},
                               {"end", util::Tree::object()},
                               {"error", error}});
}

}  // namespace

namespace {

// A report whose streams had connected, and one with an interval too, as a run that fails
// after its test began writes them.
std::string began_report(const std::string& error, bool interval) {
  return util::dump(util::Tree{
      {"start", {{"connected", util::Tree::array({{{"local_host", "10.0.0.9"}}})}}},
      {"intervals", interval ? util::Tree::array({util::Tree::object()}) : util::Tree::array()},
      {"end", util::Tree::object()},
      {"error", error}});
}

// Keeps the whole failure, with kind and began, unlike decide; the method is reverse throughout.
RunResult outcome(const std::string& out, const std::string& err = "") {
  return run_from_output(Method::Reverse, "10.0.0.2", 5, std::nullopt, out, err);
}

}  // namespace

// The kind comes from the system's words after the phrase iperf3 uses for the failed step, so each
// version's longer phrasing still matches, while the same words in another order fall to Other.
// Before anything began, refused, unreachable, timed out, busy and reset are told apart. Once
// streams connected or an interval was written, a refused or reset connection becomes Other and
// began is set, but no route stays Unreachable.
TEST(Iperf3Failures, EachKindInEveryVersionsWords) {
  // 3.14 and later say more between "unable to connect to server" and the system's text.
  const std::string at_connect_312 = "unable to connect to server: ";
  const std::string at_connect_321 =
      "unable to connect to server - server may have stopped running or use a different port, "
      "firewall issue, etc.: ";
  const std::string at_control_321 =
      "unable to receive control message - server may have stopped running or use a different "
      "port, firewall issue, etc.: ";
  const std::string stream_reset = "unable to read from stream socket: Connection reset by peer";
  struct Case {
    const char* name;
    std::string out;  // standard output
    std::string err;  // error output
    FailureKind kind;
    // True when the run had connected streams or written an interval.
    bool began = false;
  };
  using K = FailureKind;
  const Case cases[] = {
      {"3.12 refused, recorded", fixture("refused.json"), "", K::Refused},
      {"3.21 refused, recorded",
       read_file(fs::path(PATHLUME_SOURCE_DIR) / "tests/fixtures/iperf3-3.21/refused.json"), "",
       K::Refused},
      {"3.12 refused, on the error output", "",
       "iperf3: error - " + at_connect_312 + "Connection refused\n", K::Refused},
      {"3.21 refused, on the error output", "",
       "iperf3: error - " + at_connect_321 + "Connection refused\n", K::Refused},
      {"refused after the connect",
       error_report("unable to send control message: Connection refused"), "", K::Refused},
      {"the words in another order",
       error_report("Connection refused: unable to connect to server"), "", K::Other},
      {"3.12 no route", error_report(at_connect_312 + "No route to host"), "", K::Unreachable},
      {"3.21 no route", error_report(at_connect_321 + "No route to host"), "", K::Unreachable},
      {"3.12 network unreachable", error_report(at_connect_312 + "Network is unreachable"), "",
       K::Unreachable},
      {"3.21 connect timed out", error_report(at_connect_321 + "Connection timed out"), "",
       K::TimedOut},
      {"3.21 busy, recorded", fixture("../iperf3-failures/busy-3.21.json"), "", K::Busy},
      {"3.12 busy", error_report("the server is busy running a test. try again later"), "",
       K::Busy},
      {"3.21 server demands credentials, recorded",
       fixture("../iperf3-failures/auth-refused-by-3.21-server.json"), "", K::ServerError},
      {"3.16 server demands credentials", error_report("test authorization failed"), "",
       K::ServerError},
      {"closed mid-run", error_report("control socket has closed unexpectedly"), "", K::Other},
      // A server reset as it accepted, as each client words it.
      {"3.10 and 3.12 reset at connect", error_report(at_connect_312 + "Connection reset by peer"),
       "", K::Reset},
      {"3.10 and 3.12 refused as the server re-opens",
       error_report(at_connect_312 + "Connection refused"), "", K::Refused},
      {"3.12 reset at the control message",
       error_report("unable to receive control message: Connection reset by peer"), "", K::Reset},
      {"3.16 and 3.18 reset at connect", error_report(at_connect_321 + "Connection reset by peer"),
       "", K::Reset},
      {"3.21 not connected at the control message",
       error_report(at_control_321 + "Transport endpoint is not connected"), "", K::Reset},
      {"3.21 reset at the control message, its other words",
       error_report("unable to receive control message - port may not be available, the other "
                    "side may have stopped running, etc.: Connection reset by peer"),
       "", K::Reset},
      {"reset on the error output", "",
       "iperf3: error - " + at_connect_312 +
           "Connection reset "
           "by peer\n",
       K::Reset},
      // After the streams connected or data moved, a reset is no gap between two tests.
      {"an old NAS drops the second stream of --bidir, recorded",
       read_file(fs::path(PATHLUME_SOURCE_DIR) /
                 "tests/fixtures/iperf3-3.21/old-nas-3.6-bidir-by-3.12.json"),
       "", K::Other, true},
      {"reset once the streams connected", began_report(stream_reset, false), "", K::Other, true},
      {"reset after an interval", began_report(stream_reset, true), "", K::Other, true},
      {"not connected after an interval",
       began_report("unable to initialize stream: Transport endpoint is not connected", true), "",
       K::Other, true},
      {"refused after an interval", began_report(at_connect_312 + "Connection refused", true), "",
       K::Other, true},
      {"no route after an interval", began_report(at_connect_312 + "No route to host", true), "",
       K::Unreachable, true},
      {"3.17.1 against an old NAS, after a warning, recorded",
       fixture("../iperf3-failures/bidir-3.17.1-client-old-nas-3.6.out"), "", K::Other, true},
      {"an unreadable report", "garbage", "", K::Other},
      {"no end block", R"({"start":{}})", "", K::Other},
      // A figure no measurement gives makes the report unreadable, but iperf3's own error is
      // read first, and what the run had done by then still counts.
      {"busy, beside an impossible figure",
       R"({"end":{"sum":{"bits_per_second":-1}},"error":"the server is busy running a test. try again later"})",
       "", K::Busy},
      {"reset on the error output after the streams connected, beside an impossible figure",
       R"({"start":{"connected":[{"local_host":"10.0.0.9"}]},"end":{"sum":{"bits_per_second":-1}}})",
       "iperf3: error - " + stream_reset + "\n", K::Other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = outcome(c.out, c.err);
    ASSERT_FALSE(r.has_value());
    // Kinds are compared through their texts, and the failure text is printed when either check
    // fails.
    EXPECT_EQ(failure_kind_text(r.error().kind), failure_kind_text(c.kind)) << r.error().text;
    EXPECT_EQ(r.error().began, c.began) << r.error().text;
  }
}

// Every kind maps to its own snake-case word.
TEST(Iperf3Failures, EachKindHasItsOwnText) {
  using K = FailureKind;
  const std::pair<K, std::string_view> kinds[] = {
      {K::Refused, "refused"},          {K::Reset, "reset"}, {K::Unreachable, "unreachable"},
      {K::TimedOut, "timed_out"},       {K::Busy, "busy"},   {K::Crashed, "crashed"},
      {K::ServerError, "server_error"}, {K::Other, "other"},
  };
  for (const auto& [kind, text] : kinds) EXPECT_EQ(failure_kind_text(kind), text);
}

// Lines before the JSON report count as warnings. They are appended in parentheses, joined with ";
// ", with carriage returns and empty lines dropped, after the error's trailing white space is
// trimmed. For "W1\r\n\nW2" before an error of "boom: ", that gives "boom: (W1; W2)". A parse
// fault keeps its line and column within the whole output. A last line with no report after it, or
// an array that starts the report, is not a warning.
TEST(Iperf3Failures, WhatIperf3WroteBecomesOneFailureText) {
  struct Case {
    const char* name;
    std::string out;
    std::string text;
  };
  const Case cases[] = {
      {"a server's reason given twice: the usual words",
       fixture("../iperf3-failures/auth-refused-by-3.21-server.json"),
       "unable to receive cookie at server: Transport endpoint is not connected"},
      {"a warning before the report stays with its failure",
       fixture("../iperf3-failures/bidir-3.17.1-client-old-nas-3.6.out"),
       "unable to receive results: (WARNING:  Size of data read does not correspond to offered "
       "length)"},
      {"two warnings", "W1\r\n\nW2\n" + error_report("boom: "), "boom: (W1; W2)"},
      {"a fault after warnings keeps its line and column", "WARNING: x\n{\"end\":}",
       "cannot parse iperf3 output: syntax error while parsing value - unexpected '}'; expected "
       "'[', '{', or a literal at line 2, column 8 (WARNING: x)"},
      {"a line without a report after it is no warning", "WARNING: x\n",
       "cannot parse iperf3 output: syntax error while parsing value - invalid literal; last "
       "read: 'W' at line 1, column 1"},
      {"an array form is no warning", "[1]\n{}",
       "cannot parse iperf3 output: invalid type: integer `1`, expected struct JStart at line 1, "
       "column 2"},
      {"3.9's bidir report, recorded", fixture("../iperf3-failures/bidir-3.9-client.json"),
       "cannot parse iperf3 output: duplicate field `sum_sent` at line 246, column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = outcome(c.out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
  }
  // A run that measured drops its warnings.
  std::string warned = fixture("../iperf3-failures/bidir-3.17.1-client-old-nas-3.6.out");
  // Two edits turn the failed recording into a run: the error key is renamed to an unknown key,
  // and the empty end block gains a sum_sent summary.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{
                                     "\"error\":\t\"unable to receive results: \"", "\"x\":0"},
                                 {"\"end\":\t{\n\t}", "\"end\":{\"sum_sent\":{}}"}}) {
    // The edit relies on the text being present; asserting it first keeps replace from being given
    // npos.
    ASSERT_NE(warned.find(from), std::string::npos) << from;
    warned.replace(warned.find(from), from.size(), to);
  }
  const auto measured = outcome(warned);
  ASSERT_TRUE(measured.has_value()) << measured.error().text;
}

// Only text of the form "iperf " followed by a version is judged. Below 3.7 the problem is that
// --bidir is missing; from 3.7 up to before 3.11 it is that the bidir report cannot be read; from
// 3.11 on there is none. Anything after the version, such as the parenthesised note, is ignored.
// Other forms, including a bare major version or a different program name, give nothing.
TEST(Iperf3Failures, ClientsBefore311AreNamedWithWhatTheyCannotDo) {
  const std::string none = "";
  struct Case {
    std::string line;
    std::optional<std::string> problem;
  };
  const std::string no_bidir = "it has no both-at-once (--bidir)";
  const std::string unread = "its both-at-once (--bidir) report cannot be read";
  // Builds the expected advice around the version text exactly as it appeared in the line.
  auto said = [](const std::string& v, const std::string& what) {
    return "This computer's iperf3 " + v + " is older than 3.11: " + what +
           ". Install iperf3 3.11 or later.";
  };
  const Case cases[] = {
      {"iperf 3.1.3", said("3.1.3", no_bidir)},
      {"iperf 3.6 (cJSON 1.5.2)", said("3.6", no_bidir)},
      {"iperf 3.7", said("3.7", unread)},
      {"iperf 3.9 (cJSON 1.7.13)", said("3.9", unread)},
      {"iperf 3.10.1 (cJSON 1.7.13)", said("3.10.1", unread)},
      {"iperf 3.11", std::nullopt},
      {"iperf 3.12 (cJSON 1.7.15)", std::nullopt},
      {"iperf 3.17.1 (cJSON 1.7.15)", std::nullopt},
      {"iperf 4.0", std::nullopt},
      {"iperf version 2.1.8", std::nullopt},
      {"", std::nullopt},
      {"iperf 3", std::nullopt},
      {"iperf3 3.9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(iperf3_client_problem(c.line), c.problem);
  }
}

// Failure texts are joined onto one line, with runs of line ends and blanks collapsing to one
// space, and capped at IPERF3_FAILURE_MAX_BYTES. A text of exactly the cap stays whole; a longer
// one keeps cap − 3 bytes and ends with "...". On the error output, "iperf3 failed: " (15 bytes)
// and "iperf3: error - " (16 bytes) take 31 bytes, which with "..." leaves cap − 34 e's.
TEST(Iperf3Output, IperfsOwnWordsBecomeOneLineOfAtMostAKilobyte) {
  // Two-byte characters from an odd offset: a cut at a byte count would split one.
  std::string e_acute;
  // 1200 bytes of two-byte characters follow the two bytes "xy", so character boundaries fall on
  // even offsets.
  for (int i = 0; i < 600; ++i) e_acute += "\xC3\xA9";
  const std::string fits(IPERF3_FAILURE_MAX_BYTES, 'f');
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string text;  // the failure text, or with "..." at its end its whole start
  };
  // In the megabyte case, the expected text shows the cut would land at 1021 bytes, inside a
  // two-byte character. It backs off to 1020 bytes, "xy" and 1018 bytes of characters, before
  // "...".
  const Case cases[] = {
      {"a report's error over lines", error_report(" first \r\n\n second\n"), "", " first second"},
      {"an error output over lines", "", "iperf3: warning - a\r\niperf3: error - b\n",
       "iperf3 failed: iperf3: warning - a iperf3: error - b"},
      {"an error of the largest length stays whole", error_report(fits), "", fits},
      {"one byte more is cut", error_report(fits + "f"), "",
       std::string(IPERF3_FAILURE_MAX_BYTES - 3, 'f') + "..."},
      {"a megabyte in the report's error, cut before a character",
       error_report("xy" + e_acute + std::string(1 << 20, 'z')), "",
       "xy" + e_acute.substr(0, 1018) + "..."},
      {"megabytes on the error output", "", "iperf3: error - " + std::string(17 << 20, 'e') + "\n",
       "iperf3 failed: iperf3: error - " + std::string(IPERF3_FAILURE_MAX_BYTES - 34, 'e') + "..."},
      {"megabytes of line ends and blanks between two words", "",
       "one" + std::string(8 << 20, '\n') + std::string(8 << 20, ' ') + "two",
       "iperf3 failed: one two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decide(Method::Forward, c.out, c.err);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    // Each text must stay within the cap and be valid UTF-8, whatever the input held.
    EXPECT_LE(r.error().size(), IPERF3_FAILURE_MAX_BYTES);
    EXPECT_TRUE(util::is_valid_utf8(r.error()));
  }
}

// Invalid bytes are replaced before the report is parsed, so a bad byte in a string survives as
// the replacement character instead of failing the parse. The error output gets the same
// treatment, as a lone lead byte shows.
TEST(Iperf3Output, InvalidUtf8IsReplacedBeforeReading) {
  const auto r = decide(Method::Forward,
                        "{\"start\":{\"version\":\"iperf \xFF 3.12\"},\"end\":{\"sum_sent\":{}}}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->remote_version, "iperf " + kReplacement + " 3.12");
  const auto err = decide(Method::Forward, "x", "bad \xC3 byte");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "iperf3 failed: bad " + kReplacement + " byte");
}

// Rates are compared exactly to the recorded bits_per_second divided by 1e6. UDP gives a loss and
// neither retransmits nor an MSS, and a refused run fails with the report's own error text.
TEST(Iperf3Output, RealReportsOfIperf312) {
  {
    SCOPED_TRACE("forward");
    const auto r = text_of(run_from_output(Method::Forward, "10.231.7.20", 2, std::nullopt,
                                           fixture("forward-nas-limited-100mbit.json"), ""));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->method_label, "desktop sends (client here)");
    ASSERT_EQ(r->streams.size(), 1u);
    EXPECT_FALSE(r->streams[0].desktop_receives);
    EXPECT_EQ(r->streams[0].mbits, 15693267249.821169 / 1e6);
    EXPECT_EQ(r->streams[0].retransmits, 24752u);
    EXPECT_EQ(r->streams[0].lost_percent, std::nullopt);
    EXPECT_EQ(r->via_local_ip, "10.231.7.10");
    EXPECT_EQ(r->cpu_local_percent, 83.5763967802439);
    EXPECT_EQ(r->cpu_remote_percent, 52.34688925022005);
    EXPECT_EQ(r->mss, 1448u);
    EXPECT_EQ(r->remote_version, "iperf 3.12");
  }
  {
    SCOPED_TRACE("reverse");
    const auto r = text_of(run_from_output(Method::Reverse, "10.231.7.20", 2, std::nullopt,
                                           fixture("reverse-nas-limited-100mbit.json"), ""));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->streams.size(), 1u);
    EXPECT_TRUE(r->streams[0].desktop_receives);
    EXPECT_EQ(r->streams[0].mbits, 101443963.22224784 / 1e6);
    EXPECT_EQ(r->streams[0].retransmits, 0u);
    EXPECT_EQ(r->cpu_local_percent, 1.0816306647714355);
  }
  {
    SCOPED_TRACE("bidir: the NAS-limited direction is the one this computer receives");
    const auto r = text_of(run_from_output(Method::Bidir, "10.231.7.20", 2, std::nullopt,
                                           fixture("bidir-nas-limited-100mbit.json"), ""));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->streams.size(), 2u);
    EXPECT_FALSE(r->streams[0].desktop_receives);
    EXPECT_EQ(r->streams[0].mbits, 438802069.67271513 / 1e6);
    EXPECT_EQ(r->streams[0].retransmits, 1u);
    EXPECT_TRUE(r->streams[1].desktop_receives);
    EXPECT_EQ(r->streams[1].mbits, 100271081.3284983 / 1e6);
    EXPECT_EQ(r->streams[1].retransmits, 0u);
    EXPECT_EQ(r->cpu_local_percent, 1.8700413113844354);
    EXPECT_EQ(r->cpu_remote_percent, 1.9026512189210729);
  }
  {
    SCOPED_TRACE("udp");
    const auto r = text_of(run_from_output(Method::Udp, "10.231.7.20", 2, std::nullopt,
                                           fixture("udp-nas-limited-100mbit.json"), ""));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->streams.size(), 1u);
    EXPECT_TRUE(r->streams[0].desktop_receives);
    EXPECT_EQ(r->streams[0].mbits, 97950767.51113637 / 1e6);
    EXPECT_EQ(r->streams[0].retransmits, std::nullopt);
    EXPECT_EQ(r->streams[0].lost_percent, 0.10050251256281408);
    EXPECT_EQ(r->mss, std::nullopt);
    EXPECT_EQ(r->cpu_local_percent, 9.096165301414825);
  }
  {
    SCOPED_TRACE("refused");
    const auto r = text_of(run_from_output(Method::Forward, "10.231.7.20", 2, std::nullopt,
                                           fixture("refused.json"), ""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "unable to connect to server: Connection refused");
  }
}

// A recorded report with one figure changed to what no measurement gives is refused as an
// unreadable one is, naming the figure; the edges of the ranges still read.
TEST(Iperf3Output, FiguresNoMeasurementCanGiveAreRefused) {
  struct Case {
    const char* name;
    const char* file;
    Method method;
    const char* pointer;  // the figure changed
    nlohmann::json value;
    std::string failure;  // empty: the run reads
    std::string err = "";
    bool positioned = false;  // the reader's own fault: its line and column follow
  };
  const std::string unreadable = "cannot parse iperf3 output: ";
  // A rate below 0 or a loss outside 0 to 100 is refused in any summary, even one the method does
  // not read, with a message naming the field and its block. Negative retransmits are refused by
  // the reader itself, with a position. A nonblank error output still takes precedence, as for any
  // unreadable report, and 0 and 100 are accepted edges.
  const Case cases[] = {
      {"a rate far below 0", "forward-nas-limited-100mbit.json", Method::Forward,
       "/end/sum_sent/bits_per_second", -1e308,
       unreadable + "`bits_per_second` of `end.sum_sent` is -1e+308, not a rate of 0 or more"},
      {"a rate just below 0", "reverse-nas-limited-100mbit.json", Method::Reverse,
       "/end/sum_sent/bits_per_second", -0.5,
       unreadable + "`bits_per_second` of `end.sum_sent` is -0.5, not a rate of 0 or more"},
      {"a summary the method does not read", "forward-nas-limited-100mbit.json", Method::Forward,
       "/end/sum_received/bits_per_second", -1,
       unreadable + "`bits_per_second` of `end.sum_received` is -1, not a rate of 0 or more"},
      {"the far end's direction of a bidir run", "bidir-nas-limited-100mbit.json", Method::Bidir,
       "/end/sum_sent_bidir_reverse/bits_per_second", -100271081.5,
       unreadable +
           "`bits_per_second` of `end.sum_sent_bidir_reverse` is -100271081.5, not a rate of 0 "
           "or more"},
      {"a loss above 100 %", "udp-nas-limited-100mbit.json", Method::Udp, "/end/sum/lost_percent",
       100.5, unreadable + "`lost_percent` of `end.sum` is 100.5, not a loss from 0 to 100 %"},
      {"a loss below 0", "udp-nas-limited-100mbit.json", Method::Udp,
       "/end/sum_received/lost_percent", -3,
       unreadable + "`lost_percent` of `end.sum_received` is -3, not a loss from 0 to 100 %"},
      {"negative retransmits", "forward-nas-limited-100mbit.json", Method::Forward,
       "/end/sum_sent/retransmits", -24752,
       unreadable + "invalid value: integer `-24752`, expected u64 at line ", "", true},
      {"with iperf3's error output, its words", "udp-nas-limited-100mbit.json", Method::Udp,
       "/end/sum/lost_percent", 1e300, "iperf3 failed: warning: odd", "warning: odd\n"},
      {"a rate of 0", "forward-nas-limited-100mbit.json", Method::Forward,
       "/end/sum_sent/bits_per_second", 0, ""},
      {"a loss of all", "udp-nas-limited-100mbit.json", Method::Udp, "/end/sum/lost_percent", 100,
       ""},
      {"a loss of none", "udp-nas-limited-100mbit.json", Method::Udp, "/end/sum/lost_percent", 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is parsed with nlohmann::json, one figure is set through a JSON pointer, and the
    // report is written back indented. Line and column numbers therefore differ from the recorded
    // file, which is why positioned cases compare only the start.
    auto report = nlohmann::json::parse(fixture(c.file));
    report[nlohmann::json::json_pointer(c.pointer)] = c.value;
    const auto r = decide(c.method, report.dump(2), c.err);
    if (c.failure.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.positioned) EXPECT_EQ(r.error().substr(0, c.failure.size()), c.failure);
    else EXPECT_EQ(r.error(), c.failure);
  }
}

// run_to_record writes compact JSON with keys in declared order and every key present, absent
// values as null. Dumping run_to_tree instead gives keys in alphabetical order.
TEST(RunJson, CompactDeclaredOrderEveryKey) {
  const auto r = decide(Method::Forward, R"({"end":{"sum_sent":{"bits_per_second":941500000}}})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(
      util::dump(run_to_record(*r)),
      R"j({"method":"forward","method_label":"desktop sends (client here)","target":"10.0.0.2",)j"
      R"("via_local_ip":null,"seconds":5,"streams":[{"desktop_receives":false,"mbits":941.5,)"
      R"("retransmits":null,"lost_percent":null}],"cpu_local_percent":null,)"
      R"("cpu_remote_percent":null,"mss":null,"remote_version":null})");
  ::Run full = *r;
  full.method = Method::Udp;
  full.method_label = "UDP at fixed rate (-u)";
  full.streams = {Stream{true, 97.5, 18446744073709551615u, 0.25}};
  // Infinity has no JSON form; the expected text shows it written as null.
  full.cpu_local_percent = std::numeric_limits<double>::infinity();
  full.mss = 1448;
  full.remote_version = "iperf 3.12";
  EXPECT_EQ(util::dump(run_to_tree(full)),
            R"({"cpu_local_percent":null,"cpu_remote_percent":null,"method":"udp",)"
            R"j("method_label":"UDP at fixed rate (-u)","mss":1448,"remote_version":"iperf 3.12",)j"
            R"("seconds":5,"streams":[{"desktop_receives":true,"lost_percent":0.25,"mbits":97.5,)"
            R"("retransmits":18446744073709551615}],"target":"10.0.0.2","via_local_ip":null})");
}

// ---- Runs of a real process ----

namespace {

// An executable that records its arguments, one per line, then prints the given files on
// its outputs and exits with `status`, or kills itself with the signal -`status`.
fs::path fake_iperf3(const TempDir& dir, const std::string& out, const std::string& err,
                     int status) {
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // the script runs.
  std::ofstream(dir.path() / "out", std::ios::binary) << out;
  std::ofstream(dir.path() / "err", std::ios::binary) << err;
  const fs::path script = dir.path() / "iperf3";
  // The script writes each argument on its own line into "args", then copies the err file to its
  // error output before copying the out file to standard output. It then either signals its own
  // shell, so the exit line is never reached, or exits with the status.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                        << (dir.path() / "args").string() << "'\n"
                        << "cat '" << (dir.path() / "err").string() << "' >&2\n"
                        << "cat '" << (dir.path() / "out").string() << "'\n"
                        << (status < 0 ? "kill -" + std::to_string(-status) + " $$\n" : "")
                        << "exit " << status << "\n";
  // owner_all gives the owner read, write and execute, and nobody else any permission.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace

// The exit status does not matter when the report reads. Output past 16 MiB is refused even if the
// excess is white space, and a nonblank error output still wins over output that long. Every case
// also checks the arguments recorded by the script.
TEST(RunIperf3, FakeExecutables) {
  const std::string good =
      report_with_end(R"({"sum_sent":{"bits_per_second":2e8,"retransmits":4}})");
  struct Case {
    const char* name;
    Method m;
    std::optional<std::string> bind;
    std::string out;
    std::string err;
    int status;
    std::string result;  // the run's JSON or the failure text
    // The method's flags expected after the common arguments, as the script recorded them.
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"a good report with a failing exit status is a success",
       Method::Forward,
       std::nullopt,
       good,
       "",
       3,
       R"j({"method":"forward","method_label":"desktop sends (client here)","target":"10.0.0.2",)j"
       R"("via_local_ip":"10.0.0.9","seconds":5,"streams":[{"desktop_receives":false,"mbits":200.0,)"
       R"("retransmits":4,"lost_percent":null}],"cpu_local_percent":null,"cpu_remote_percent":null,)"
       R"("mss":1448,"remote_version":"iperf 3.12"})",
       {}},
      {"an empty bind text is passed and kept", Method::Forward, "", good, "", 0, "", {"-B", ""}},
      {"invalid UTF-8 inside a string",
       Method::Reverse,
       "10.0.0.1",
       "{\"start\":{\"version\":\"iperf\xC0 3\"},\"end\":{\"sum_sent\":{}}}",
       "",
       0,
       "",
       {"-B", "10.0.0.1", "-R"}},
      {"nothing on either output",
       Method::Bidir,
       std::nullopt,
       "",
       "",
       1,
       "cannot parse iperf3 output: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1, column 0",
       {"--bidir"}},
      {"a line on the error output",
       Method::Forward,
       std::nullopt,
       "",
       "iperf3: error - unable to connect to server\n",
       1,
       "iperf3 failed: iperf3: error - unable to connect to server",
       {}},
      {"a report with white space beyond the output limit is not read",
       Method::Forward,
       std::nullopt,
       good + std::string(17 << 20, ' '),
       "",
       0,
       "cannot parse iperf3 output: output longer than 16777216 bytes at line 1, column 16777217",
       {}},
      {"beyond the output limit, the error output still wins",
       Method::Forward,
       std::nullopt,
       std::string(17 << 20, '['),
       "iperf3: interrupt\n",
       0,
       "iperf3 failed: iperf3: interrupt",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto program = fake_iperf3(dir, c.out, c.err, c.status);
    const auto r = text_of(run_iperf3(program, c.m, "10.0.0.2", 5201, 5, c.bind, "1500M"));
    // An empty result means only success is required; the JSON is not compared.
    if (!c.result.empty()) {
      EXPECT_EQ(r ? util::dump(run_to_record(*r)) : r.error(), c.result);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::vector<std::string> want = {"-c", "10.0.0.2",          "-p",  "5201", "-t", "5",
                                     "-J", "--connect-timeout", "5000"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(dir.lines("args"), want);
    // This case also checks the replaced byte, and that the bind text became the local address.
    if (std::string(c.name) == "invalid UTF-8 inside a string") {
      EXPECT_EQ(r->remote_version, "iperf" + kReplacement + " 3");
      EXPECT_EQ(r->via_local_ip, "10.0.0.1");
    }
    // An empty bind text is kept as the local address and is not replaced by the report's.
    if (c.bind && c.bind->empty()) {
      EXPECT_EQ(r->via_local_ip, "");
    }
  }
}

// With a real process, a signal makes the run Crashed, with the signal's number and description
// plus any warnings or error output. A complete successful report on standard output still
// measures despite a signal, and a report's own error is classified as in the pure tests. The exit
// status changes nothing once the report reads.
TEST(RunIperf3, WhatIperf3DidReadFromWhatItWroteAndHowItEnded) {
  const std::string good = report_with_end(R"({"sum_sent":{"bits_per_second":1e6}})");
  const std::string auth = fixture("../iperf3-failures/auth-refused-by-3.21-server.json");
  const std::string busy = fixture("../iperf3-failures/busy-3.21.json");
  const std::string warned = fixture("../iperf3-failures/bidir-3.17.1-client-old-nas-3.6.out");
  const std::string refused = fixture("refused.json");
  const std::string old_nas = read_file(
      fs::path(PATHLUME_SOURCE_DIR) / "tests/fixtures/iperf3-3.21/old-nas-3.6-bidir-by-3.12.json");
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    int status;        // the exit status, or minus the signal that ends it
    std::string text;  // empty: the run measured
    FailureKind kind = FailureKind::Other;
    bool began = false;
  };
  using K = FailureKind;
  const Case cases[] = {
      {"3.16 crashes against an old NAS with no output", "", "", -SIGSEGV,
       "iperf3 ended by signal 11 (Segmentation fault)", K::Crashed},
      {"a crash after a warning and half a report", warned.substr(0, 400), "", -SIGSEGV,
       "iperf3 ended by signal 11 (Segmentation fault) (WARNING:  Size of data read does not "
       "correspond to offered length)",
       K::Crashed},
      {"a crash with words on the error output", "", "iperf3: warning - x\n", -SIGSEGV,
       "iperf3 ended by signal 11 (Segmentation fault): iperf3: warning - x", K::Crashed},
      {"aborted", "", "", -SIGABRT, "iperf3 ended by signal 6 (Aborted)", K::Crashed},
      {"a whole report, then a signal, still measured", good, "", -SIGTERM, ""},
      {"a whole report with an error, then a signal", refused, "", -SIGSEGV,
       "unable to connect to server: Connection refused", K::Refused},
      {"3.21 credentials refused, exit status 1", auth, "", 1,
       "unable to receive cookie at server: Transport endpoint is not connected", K::ServerError},
      {"3.21 busy, exit status 1", busy, "", 1,
       "the server is busy running a test. try again later", K::Busy},
      {"3.12 refused, exit status 0", refused, "", 0,
       "unable to connect to server: Connection refused", K::Refused},
      {"3.17.1 against an old NAS, a warning first, exit status 1", warned, "", 1,
       "unable to receive results: (WARNING:  Size of data read does not correspond to offered "
       "length)",
       K::Other, true},
      {"3.12 against an old NAS, exit status 1", old_nas, "", 1,
       "unable to read from stream socket: Connection reset by peer", K::Other, true},
      {"a warning before a whole report, exit status 0", "WARNING: x\n" + good, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto r = run_iperf3(fake_iperf3(dir, c.out, c.err, c.status), Method::Bidir, "10.0.0.2",
                              5201, 5, std::nullopt, "1500M");
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(failure_kind_text(r.error().kind), failure_kind_text(c.kind));
    EXPECT_EQ(r.error().began, c.began);
  }
}

// The limit is the duration plus 10 s: 2 gives 12 and 60 gives 70.
TEST(RunIperf3, ARunThatDoesNotEndFailsAtItsBound) {
  EXPECT_EQ(iperf3_time_limit(2), std::chrono::seconds(12));
  EXPECT_EQ(iperf3_time_limit(60), std::chrono::seconds(70));
  // A complete report, then a child that keeps the output open: nothing of it is read as a
  // finished test, and the child goes with the run.
  TempDir dir;
  const auto program = fake_iperf3(dir, report_with_end(R"({"sum_sent":{}})"), "", 0);
  {
    // Rewrites the script: it prints a complete report, leaves a background sleep holding standard
    // output open and exits 0. The end of the output never comes, so only the 12 s limit ends the
    // run.
    std::ofstream(program) << "#!/bin/sh\ncat '" << (dir.path() / "out").string()
                           << "'\nsleep 1000 &\necho $! > '" << (dir.path() / "pids").string()
                           << "'\nexit 0\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const auto r =
      text_of(run_iperf3(program, Method::Forward, "10.0.0.2", 5201, 2, std::nullopt, "1500M"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "iperf3 did not finish within 12 s");
  // The range of 11 to 20 s allows for start-up and scheduling around the 12 s limit.
  EXPECT_GE(took, std::chrono::seconds(11));
  EXPECT_LT(took, std::chrono::seconds(20));
  // The background sleep must also have been ended by the run, not left behind.
  for (pid_t p : pids_in(dir.path() / "pids")) EXPECT_TRUE(wait_until_ended(p)) << p;
}

TEST(RunIperf3, BothOutputsAreDrainedTogether) {
  // Far more than a pipe holds on the error output before the report: a reader that drained
  // one output after the other would wait for ever.
  TempDir dir;
  // The 4 MiB on the error output is written before the report, so the script blocks on a full
  // pipe until the error output is read.
  const auto program =
      fake_iperf3(dir, report_with_end(R"({"sum_sent":{}})"), std::string(4 << 20, 'e'), 0);
  const auto r =
      text_of(run_iperf3(program, Method::Forward, "10.0.0.2", 5201, 5, std::nullopt, "1500M"));
  // Only the first 100 bytes of a failure are printed, since the failure may carry the error
  // output.
  EXPECT_TRUE(r.has_value()) << r.error().substr(0, 100);
}

// Start failures give "cannot start iperf3:" with the system's text and number. A directory, like
// a file without execute permission, gives permission denied.
TEST(RunIperf3, CannotStart) {
  TempDir dir;
  // The file is written without execute permission.
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  struct Case {
    const char* name;
    fs::path program;
    std::string text;
  };
  const Case cases[] = {
      {"missing", dir.path() / "missing",
       "cannot start iperf3: No such file or directory (os error 2)"},
      {"not executable", dir.path() / "not-executable",
       "cannot start iperf3: Permission denied (os error 13)"},
      {"a folder", dir.path(), "cannot start iperf3: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = text_of(
        run_iperf3(c.program, Method::Forward, "127.0.0.1", 5201, 2, std::nullopt, "1500M"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
  }
}

// ---- The real iperf3 on loopback ----

namespace {

// Checks a few fixed locations for an executable iperf3 rather than searching PATH; the
// real-process test skips when none is found.
std::optional<fs::path> system_iperf3() {
  for (const char* p : {"/usr/bin/iperf3", "/usr/local/bin/iperf3", "/bin/iperf3"})
    if (access(p, X_OK) == 0) return fs::path(p);
  return std::nullopt;
}

// Binding port zero makes the kernel pick a free loopback port, which is read back before the
// socket is closed. The listener then binds that port itself, and its start tries another port
// when iperf3 exits early.
uint16_t free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A one-test iperf3 listener on 127.0.0.1 whose output goes to a file; ready once it says so.
class LoopbackListener {
 public:
  // Tries up to five starts, each on a new port, until one reaches the listening state.
  LoopbackListener(const fs::path& iperf3, const TempDir& dir) : log_(dir.path() / "server.log") {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(iperf3);
  }
  // With -1 the listener exits after one test. The destructor waits up to 100 polls of 50 ms for
  // that, then kills it; either way it reaps the child, so no zombie remains.
  ~LoopbackListener() {
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // True only after a start saw the listening line in the log.
  bool ready() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  // Standard input comes from /dev/null and both outputs go to the truncated log. --forceflush
  // makes iperf3 flush its output at once, so "Server listening" reaches the log promptly. The log
  // is then polled every 20 ms for up to 10 s.
  void start(const fs::path& iperf3) {
    port_ = free_loopback_port();
    const std::string port_text = std::to_string(port_);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Makes the error output a copy of the log descriptor, so both streams land in one file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string prog = iperf3.string();
    // -s -1 runs a server for a single test, -B binds it to loopback and -p gives the chosen port.
    std::vector<const char*> argv = {
        prog.c_str(),      "-s",           "-1",   "-B", "127.0.0.1", "-p",
        port_text.c_str(), "--forceflush", nullptr};
    pid_t pid = 0;
    // The child gets this process's environment; argv ends with nullptr, as posix_spawn needs.
    const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr,
                               const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A spawn failure leaves pid_ at -1, so the constructor's loop tries again.
    if (rc != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The log is reread from the start on each poll.
      if (read_file(log_).find("Server listening") != std::string::npos) {
        pid_ = pid;
        return;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // the port was taken: try another
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still not listening after 10 s: the child is killed and reaped, leaving pid_ unset for
    // another attempt.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  fs::path log_;
  // -1 until a start succeeds; ready and the destructor test it.
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

TEST(RunIperf3, RealListenerOnLoopback) {
  const auto iperf3 = system_iperf3();
  if (!iperf3) GTEST_SKIP() << "iperf3 is not installed";
  TempDir dir;
  LoopbackListener listener(*iperf3, dir);
  ASSERT_TRUE(listener.ready()) << read_file(dir.path() / "server.log");
  const auto r = text_of(
      run_iperf3(*iperf3, Method::Bidir, "127.0.0.1", listener.port(), 1, std::nullopt, "1500M"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->target, "127.0.0.1");
  EXPECT_EQ(r->seconds, 1u);
  EXPECT_EQ(r->via_local_ip, "127.0.0.1");
  ASSERT_EQ(r->streams.size(), 2u);
  EXPECT_FALSE(r->streams[0].desktop_receives);
  EXPECT_TRUE(r->streams[1].desktop_receives);
  EXPECT_GT(r->streams[0].mbits, 0);
  EXPECT_GT(r->streams[1].mbits, 0);
  EXPECT_TRUE(r->streams[1].retransmits.has_value());
  EXPECT_TRUE(r->mss.has_value());
  ASSERT_TRUE(r->remote_version.has_value());
  EXPECT_TRUE(r->remote_version->starts_with("iperf 3")) << *r->remote_version;
  EXPECT_TRUE(r->cpu_local_percent.has_value());
}
