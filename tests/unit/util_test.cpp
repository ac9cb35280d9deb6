/*
 * Tests the util helpers: fixed-point number text, UTF-8 repair, trimming and whole-character
 * cuts, one-line display with control escaping, ASCII case, OS error text, strict IPv4 reading,
 * target refusals read from a shared JSON fixture, JSON dumping, Fd ownership and WorkQueue. Most
 * tests walk a table of cases under SCOPED_TRACE. Two tests read the same fixture file, the Fd
 * test checks descriptors with fcntl, and the WorkQueue tests leak their queues so the workers
 * never stop.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/fd.h"
#include "util/ipv4.h"
#include "util/json.h"
#include "util/text.h"
#include "util/work_queue.h"

// Rounding uses the double's exact binary value, with exact halves going to even: 0.25 gives 0.2,
// 2.5 gives 2, 3.5 gives 4, 940.5 gives 940 and 941.5 gives 942. With 20 decimals, 0.1 shows its
// binary expansion. NaN prints without a sign, while -0.25 keeps its minus.
TEST(Fixed, RoundsTheExactBinaryValueWithHalvesToEven) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {0.25, 1, "0.2"},
      {0.35, 1, "0.3"},  // 0.35 is just below its half in binary
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {12.5, 0, "12"},
      {940.5, 0, "940"},
      {941.5, 0, "942"},
      {3.25, 1, "3.2"},
      {0.0, 1, "0.0"},
      {1e20, 0, "100000000000000000000"},
      {94.04, 1, "94.0"},
      {2.0, 1, "2.0"},
      {0.1, 20, "0.10000000000000000555"},
      {-0.25, 1, "-0.2"},
      {1e-7, 1, "0.0"},
      {std::nan(""), 1, "NaN"},
      {-std::nan(""), 0, "NaN"},
      {std::numeric_limits<double>::infinity(), 1, "inf"},
      {-std::numeric_limits<double>::infinity(), 0, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(util::fixed(c.v, c.decimals), c.text);
  }
}

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // A lead byte with valid but too few followers is one subpart and gets one replacement. When the
  // second byte is not allowed after the lead, as in ED A0, C0 AF or E0 80, each byte is replaced
  // on its own.
  const Case cases[] = {
      {"ascii", "iperf 3.12", "iperf 3.12"},
      {"valid multibyte", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated 3-byte sequence is one subpart", "a\xE2\x80z", "a" + r + "z"},
      {"truncated at end", "a\xF0\x9F\x98", "a" + r},
      {"surrogate encoding: each byte", "\xED\xA0\x80", r + r + r},
      {"overlong: each byte", "\xC0\xAF", r + r},
      {"F5 and above", "\xF5\x80", r + r},
      {"two invalid lead bytes", "\xFF\xFE", r + r},
      {"E0 needs A0..BF", "\xE0\x80\x80", r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::lossy_utf8(c.in), c.out);
    // The text counts as valid exactly when repair leaves it unchanged.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

// Only Unicode White_Space is stripped from either end, including NBSP, ideographic space and the
// line separator. A zero-width space stays, and an incomplete trailing byte is kept rather than
// dropped.
TEST(Trim, StripsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  nas-01 \t\r\n", "nas-01"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8", "name"},  // NBSP, ideographic space, line separator
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},          // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
      {"x\xC2", "x\xC2"},  // a broken tail is kept, not eaten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(util::trim(c.in), c.out);
  }
}

// Only a trailing lead whose followers run past the end is cut, together with those followers.
// Continuation bytes with no lead stay for the decoder to replace. F8 is cut as if it were a lead
// still waiting for bytes.
TEST(WholeCharacters, DropsOnlyACharacterThatRunsPastTheEnd) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string kept;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"two-byte lead alone", "a\xC3", "a"},
      {"two-byte whole", "a\xC3\xA9", "a\xC3\xA9"},
      {"three-byte, one of two after", "a\xE2\x82", "a"},
      {"three-byte whole", "a\xE2\x82\xAC", "a\xE2\x82\xAC"},
      {"four-byte, two of three after", "a\xF0\x9F\x98", "a"},
      {"four-byte whole", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"stray continuations are the decoder's", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"a stray after a whole one", "\xC3\xA9\x80", "\xC3\xA9\x80"},
      {"an invalid lead is cut like one", "a\xF8\x80", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::whole_characters(c.bytes), c.kept);
  }
}

TEST(OneLine, LineBreaksBecomeOneBlankAndALongLineIsCut) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string line;
  };
  // Breaks, including NEL, LS and PS, become a single blank, and a run of breaks takes the blanks
  // around it. Past the bound, text is cut so that it plus "..." fits: an 11-byte line at 10 keeps
  // 7 bytes. "ab€€" at 7 cannot keep "ab€" (5 + 3 = 8 bytes), so it keeps "ab". Each escape is 6
  // bytes, so one escape plus "..." (9 bytes) fits in 10, but two do not.
  const Case cases[] = {
      {"a line stays as it is, blanks at its ends too", " a b ", 10, " a b "},
      {"a tab inside the line is shown escaped", "a\tb", 10, "a\\u0009b"},
      {"each kind of line break",
       "a\nb\rc\vd\fe\xC2\x85"
       "f\xE2\x80\xA8g\xE2\x80\xA9h",
       40, "a b c d e f g h"},
      {"a run of breaks with the blanks around it", "a \t\r\n\n  \t b", 10, "a b"},
      {"breaks at either end go, with their blanks", "\n\n a \n", 10, "a"},
      {"only breaks", "\r\n\r\n", 10, ""},
      {"the bound itself", "abcdefghij", 10, "abcdefghij"},
      {"past the bound", "abcdefghijk", 10, "abcdefg..."},
      {"blanks before a break past the bound do not count", "abcdefghij  \n", 10, "abcdefghij"},
      {"cut before a character", "ab\xE2\x82\xAC\xE2\x82\xAC", 7, "ab..."},
      // iperf3 repeats what the far end sent; the line goes to the report and to terminals.
      {"other control characters are shown escaped",
       std::string("x\x1B[2J\0y\xC2\x9B"
                   "1m\x7F",
                   12),
       80, "x\\u001b[2J\\u0000y\\u009b1m\\u007f"},
      {"escapes count towards the bound", "\x1B\x1B\x1B", 10, "\\u001b..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::one_line(c.text, c.max), c.line);
  }
}

TEST(ControlCharacters, EachIsEscapedAndEveryOtherCharacterStays) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text", "lab-nas VX-4200", "lab-nas VX-4200"},
      {"NUL, first and last C0", std::string("a\0b\x01\x1F", 5), "a\\u0000b\\u0001\\u001f"},
      {"a terminal's clear-screen", "\x1B[2J", "\\u001b[2J"},
      {"tab and line ends", "a\tb\r\n", "a\\u0009b\\u000d\\u000a"},
      {"DEL", "x\x7F", "x\\u007f"},
      {"first and last C1, in UTF-8", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
      {"the C1 CSI before a colour",
       "\xC2\x9B"
       "31m",
       "\\u009b31m"},
      {"just past C1 stays", "\xC2\xA0\xC2\xB7", "\xC2\xA0\xC2\xB7"},
      {"other scripts stay", "\xE5\xAE\xB6 \xD0\x94 \xF0\x9F\x98\x80",
       "\xE5\xAE\xB6 \xD0\x94 \xF0\x9F\x98\x80"},
      {"a backslash stays as it is", "C:\\u001b", "C:\\u001b"},
      {"a lone C2 at the end", "a\xC2", "a\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::escape_controls(c.text), c.escaped);
    EXPECT_EQ(util::holds_control(c.text), c.escaped != c.text);
    // Escaped output never holds a control character.
    EXPECT_FALSE(util::holds_control(util::escape_controls(c.text)));
  }
}

TEST(AsciiCase, LeavesNonAsciiBytesAlone) {
  // The bytes above ASCII pass through unchanged, and only A-Z and a-z change case.
  EXPECT_EQ(util::ascii_lower("NAS \xC3\x89 Title"), "nas \xC3\x89 title");
  EXPECT_EQ(util::ascii_upper("usb\\vid_0b95"), "USB\\VID_0B95");
}

TEST(OsError, MessageThenCode) {
  // The result is the system's message for the number, followed by the number in parentheses.
  EXPECT_EQ(util::os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(util::os_error(28), "No space left on device (os error 28)");
}

// Only four decimal parts of 0-255 are accepted, with no leading zero, sign, blank, port or
// trailing newline. Any text that is accepted comes back identical from text().
TEST(Ipv4, StrictReaderAcceptsOnlyPlainDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.256", false},
      {"10.0.0", false},
      {"10.0.0.1.2", false},
      {"010.0.0.1", false},
      {"10.00.0.1", false},
      {"+10.0.0.1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10..0.1", false},
      {"", false},
      {"nas.local", false},
      {"1000.0.0.1", false},
      {"10.0.0.-1", false},
      {"10.0.0.1:5201", false},
      {"1.2.3.4\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = util::parse_ipv4(c.text);
    EXPECT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(ip->text(), c.text);
    }
  }
  EXPECT_EQ(util::parse_ipv4("10.1.2.3")->value(), 0x0A010203u);
  EXPECT_EQ(util::Ipv4::from_value(0xC0A80114).text(), "192.168.1.20");
}

// The page reads the same table: both sides refuse the same texts with the same words.
TEST(Ipv4, TypedTargetsInANumberFormMustBePlainQuads) {
  // Refused cases expect the fixture's refusal text with "{}" replaced by the typed text.
  std::ifstream in(std::string(PATHLUME_SOURCE_DIR) + "/tests/fixtures/targets/forms.json");
  const auto table = nlohmann::json::parse(in);
  const std::string refusal = table["refusal"];
  ASSERT_FALSE(table["cases"].empty());
  for (const auto& c : table["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(c["why"].get<std::string>() + ": \"" + text + "\"");
    const auto got = util::target_form_refusal(text);
    if (c["refused"].get<bool>()) {
      std::string want = refusal;
      want.replace(want.find("{}"), 2, text);
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// Every command reads a target through this rule: a control character anywhere is refused,
// whatever the rest of the text is, and shown escaped.
TEST(Ipv4, TypedTargetsWithAControlCharacterAreRefused) {
  std::ifstream in(std::string(PATHLUME_SOURCE_DIR) + "/tests/fixtures/targets/forms.json");
  const auto table = nlohmann::json::parse(in);
  const std::string refusal = table["control_refusal"];
  ASSERT_FALSE(table["control_cases"].empty());
  for (const auto& c : table["control_cases"]) {
    SCOPED_TRACE(c["why"].get<std::string>());
    std::string want = refusal;
    // Here "{}" is replaced by the case's shown form, not by its raw text.
    want.replace(want.find("{}"), 2, c["shown"].get<std::string>());
    EXPECT_EQ(util::target_form_refusal(c["text"].get<std::string>()), want);
  }
  for (const auto& c : table["plain_cases"]) {
    SCOPED_TRACE(c["why"].get<std::string>());
    EXPECT_EQ(util::target_form_refusal(c["text"].get<std::string>()), std::nullopt);
  }
}

// A Record dumps keys in the order they were set. A Tree sorts keys bytewise, so "Zed" sorts
// before "_", which sorts before lowercase keys, and nested objects are sorted as well.
TEST(Json, RecordsKeepDeclaredOrderAndTreesSortKeys) {
  util::Record rec;
  rec["state"] = "listening";
  rec["port"] = 5201;
  rec["addresses"] = util::Record::array();
  rec["detail"] = util::optional<util::Record>(std::optional<std::string>{});
  EXPECT_EQ(util::dump(rec), R"({"state":"listening","port":5201,"addresses":[],"detail":null})");

  util::Tree tree;
  tree["via_alias"] = "lan0";
  tree["Zed"] = 1;
  tree["nic"] = {{"name", "x"}, {"alias", "y"}};
  tree["_"] = true;
  tree["\xC3\xA9"] = 2;  // a byte above ASCII sorts after every ASCII key
  EXPECT_EQ(util::dump(tree),
            "{\"Zed\":1,\"_\":true,\"nic\":{\"alias\":\"y\",\"name\":\"x\"},\"via_alias\":\"lan0\","
            "\"\xC3\xA9\":2}");
}

// NaN and either infinity dump as null, bare or inside an optional, and so does an empty optional.
TEST(Json, NonFiniteFloatsAndAbsentValuesAreNull) {
  EXPECT_EQ(util::dump(util::number(std::nan(""))), "null");
  EXPECT_EQ(util::dump(util::number(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(
      util::dump(util::optional(std::optional<double>(-std::numeric_limits<double>::infinity()))),
      "null");
  EXPECT_EQ(util::dump(util::optional(std::optional<double>(94.5))), "94.5");
  EXPECT_EQ(util::dump(util::optional(std::optional<uint64_t>{})), "null");
}

// The invalid byte becomes U+FFFD in the dump instead of making dumping fail.
TEST(Json, InvalidUtf8InStringsIsReplacedNotThrown) {
  util::Record rec;
  rec["detail"] = std::string("bad \xFF byte");
  EXPECT_EQ(util::dump(rec), "{\"detail\":\"bad \xEF\xBF\xBD byte\"}");
}

namespace {

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Moving leaves the source empty. Move-assigning closes the descriptor held before, and moving
// into itself keeps it. Leaving the scope closes what is still held.
TEST(Fd, ClosesWhatItOwnsExactlyOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    util::Fd first(p[0]);
    util::Fd second(p[1]);
    util::Fd moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), p[0]);
    // Taking another descriptor closes the one held before.
    moved = std::move(second);
    EXPECT_FALSE(is_open(p[0]));
    EXPECT_TRUE(is_open(p[1]));
    util::Fd& same = moved;
    moved = std::move(same);
    EXPECT_TRUE(is_open(p[1])) << "a move into itself keeps the descriptor";
  }
  EXPECT_FALSE(is_open(p[1]));

  ASSERT_EQ(pipe(p), 0);
  util::Fd a(p[0]);
  a.reset();
  EXPECT_FALSE(is_open(p[0]));
  EXPECT_FALSE(a);
  // The descriptor number may be handed out again: a second reset must not close that one.
  util::Fd b(p[1]);
  // dup2 reuses the number p[0] for a copy of p[1], so a's second reset finds that number open but
  // no longer owns it.
  ASSERT_EQ(dup2(p[1], p[0]), p[0]);
  a.reset();
  EXPECT_TRUE(is_open(p[0]));
  ::close(p[0]);
  EXPECT_FALSE(util::Fd(-5)) << "any negative number is no descriptor";
}

// With one worker, jobs run in push order. The throwing job is pushed before job 10, and the jobs
// after it still run.
TEST(WorkQueue, OneWorkerRunsJobsInOrderPastOneThatThrows) {
  // Never destroyed, as its owners do: its workers run on.
  auto& queue = *new util::WorkQueue(1);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 20; ++i) {
    if (i == 10) queue.push([] { throw std::runtime_error("a task that fails"); });
    queue.push([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  // With one worker, this job runs last, so done being set means every earlier job has finished.
  queue.push([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<int> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, want);
}

// Each job finishes by meeting only if all three run at the same time, so met reaches 3 only when
// each worker took one job.
TEST(WorkQueue, EveryWorkerTakesAJob) {
  constexpr int kWorkers = 3;
  auto& queue = *new util::WorkQueue(kWorkers);
  // Each job waits for the others to start: it finishes only when all run at once.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int present = 0;
    int met = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  std::vector<std::future<void>> ends;
  for (int i = 0; i < kWorkers; ++i) {
    auto end = std::make_shared<std::promise<void>>();
    ends.push_back(end->get_future());
    queue.push([meeting, end] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->present;
      meeting->arrived.notify_all();
      if (meeting->arrived.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return meeting->present == kWorkers; }))
        ++meeting->met;
      end->set_value();
    });
  }
  for (auto& end : ends)
    ASSERT_EQ(end.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  std::lock_guard lock(meeting->mutex);
  EXPECT_EQ(meeting->met, kWorkers);
}
