/*
 * Checks how a host is recognised as an instance from the HTML title its web page returns: first
 * the pure parsing of response bytes by instance_from_page and the exact request text from
 * instance_request, then identify_instance_at against a real socket. PageServer binds a loopback
 * listener on a port the kernel picks, accepts one connection on its own thread and hands it to a
 * behaviour given by each test, which usually reads the request with read_request and answers with
 * send_all. The socket tests vary how and when bytes arrive, so that the receive time-out, the
 * 8192-byte read limit and the overall deadline each end a reading in turn.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "instance/instance.h"
#include "util/tcp.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;

// Builds a 200 response whose head holds only the given title markup, so cases differ in the title
// alone; the headers and the body carry no marker word.
std::string page(std::string_view title_markup) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head>" +
         std::string(title_markup) + "</head><body>x</body></html>";
}

// Each case pairs raw response bytes with the expected name and the title as kept. Going by the
// cases, the name is the trimmed text after the last dot of the trimmed title, or the whole
// trimmed title when nothing follows a dot or there is no dot. A marker word must appear in the
// first title, matched without regard to case, and the status line does not matter. For "ends in a
// dot", only the marker word and the dot remain after trimming, and nothing follows the dot, so
// the whole title is the name.
TEST(InstanceFromPage, TitleRules) {
  struct Case {
    const char* name;
    std::string bytes;
    // Empty means instance_from_page must find no instance, and the title field is then not
    // checked.
    std::optional<std::string> instance;
    std::string title;
  };
  const Case cases[] = {
      {"marker, dot, label", page("<title> Merrow \xC2\xB7  lab-one </title>"), "lab-one",
       "Merrow \xC2\xB7  lab-one"},
      {"two dots: after the last", page("<title>VaultCheck \xC2\xB7 a \xC2\xB7 b</title>"), "b",
       "VaultCheck \xC2\xB7 a \xC2\xB7 b"},
      {"ends in a dot", page("<title>Merrow \xC2\xB7 \t</title>"), "Merrow \xC2\xB7",
       "Merrow \xC2\xB7"},
      {"no dot", page("<title>Merrow files</title>"), "Merrow files", "Merrow files"},
      {"upper-case marker", page("<title>MERROW \xC2\xB7 Big</title>"), "Big",
       "MERROW \xC2\xB7 Big"},
      {"tags in any case, attributes", page("<TiTlE lang=\"en\">vaultcheck \xC2\xB7 x</TITLE>"),
       "x", "vaultcheck \xC2\xB7 x"},
      {"a tag that begins with <title", page("<titlebar>Merrow</title>"), "Merrow", "Merrow"},
      {"no marker word", page("<title>Router admin \xC2\xB7 x</title>"), std::nullopt, ""},
      {"empty title", page("<title>   </title> merrow"), std::nullopt, ""},
      {"no closing tag", page("<title>Merrow"), std::nullopt, ""},
      {"no title at all", "HTTP/1.1 200 OK\r\n\r\nmerrow", std::nullopt, ""},
      {"404 without marker", "HTTP/1.1 404 Not Found\r\n\r\n<title>404 Not Found</title>",
       std::nullopt, ""},
      {"404 with marker", "HTTP/1.1 404 Not Found\r\n\r\n<title>Merrow \xC2\xB7 gone</title>",
       "gone", "Merrow \xC2\xB7 gone"},
      {"marker in the headers only", "HTTP/1.1 200 OK\r\nServer: merrow\r\n\r\n<title>Home</title>",
       std::nullopt, ""},
      {"invalid bytes become U+FFFD",
       page("<title>Merrow \xC2\xB7 a\xFF"
            "b</title>"),
       "a\xEF\xBF\xBD"
       "b",
       "Merrow \xC2\xB7 a\xEF\xBF\xBD"
       "b"},
      {"unclosed title holding markup", page("<title>Merrow \xC2\xB7 <script>x"), std::nullopt, ""},
      {"markup as a name", page("<title>Merrow \xC2\xB7 <b>bold</b></title>"), "<b>bold</b>",
       "Merrow \xC2\xB7 <b>bold</b>"},
      {"first title counts", page("<title>Home</title><title>Merrow</title>"), std::nullopt, ""},
      // The name reaches the roster and the report, which is read in terminals.
      {"control characters are shown escaped, white space at the ends still goes",
       page(std::string("<title>\nMerrow \xC2\xB7 \x1B[2Jlab") + '\0' +
            "\xC2\x9B"
            "31mone\x7F\t</title>"),
       "\\u001b[2Jlab\\u0000\\u009b31mone\\u007f",
       "Merrow \xC2\xB7 \\u001b[2Jlab\\u0000\\u009b31mone\\u007f"},
      {"a name of control characters alone is escaped, not empty",
       page("<title>Merrow \xC2\xB7 \x07</title>"), "\\u0007", "Merrow \xC2\xB7 \\u0007"},
      {"text of other scripts stays",
       page("<title>Merrow \xC2\xB7 \xE5\xAE\xB6 \xD0\x94\xC3\xA9</title>"),
       "\xE5\xAE\xB6 \xD0\x94\xC3\xA9", "Merrow \xC2\xB7 \xE5\xAE\xB6 \xD0\x94\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // All cases share one body, so the trace names the case in any failure.
    SCOPED_TRACE(c.name);
    const auto got = instance_from_page(c.bytes);
    // Only the absence is checked here; the loop moves on to the next case.
    if (!c.instance) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // A failed assertion ends the whole test, not just this case, because got is dereferenced just
    // below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, *c.instance);
    EXPECT_EQ(got->page_title, c.title);
    // Each recognised page reports port 58090, the port that instance_request writes into its Host
    // header.
    EXPECT_EQ(got->port, 58090);
  }
}

// Compared byte for byte: the host as given plus the fixed port, "Connection: close" so the server
// ends the reply by closing, and the empty line that ends the headers.
TEST(InstanceRequest, ExactBytes) {
  EXPECT_EQ(instance_request("10.0.0.5"),
            "GET / HTTP/1.1\r\nHost: 10.0.0.5:58090\r\nUser-Agent: Kelm-Tracewren\r\n"
            "Connection: close\r\nAccept: text/html\r\n\r\n");
}

// A loopback web server that runs one behaviour per connection.
class PageServer {
 public:
  using Behaviour = std::function<void(int fd)>;
  // Port zero in the zeroed address lets the kernel choose a free loopback port, which getsockname
  // reads back. A failed bind is kept as text in bind_error instead of failing, so a test can skip
  // where the family is missing. The accepting thread starts last, after fd_ and behaviour_ are
  // set, because it reads both.
  explicit PageServer(Behaviour behaviour, int family = AF_INET)
      : behaviour_(std::move(behaviour)) {
    // SOCK_CLOEXEC keeps the socket out of any program the test process starts.
    fd_ = util::Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        bind_error = util::os_error(errno);
      // Reads back the port the kernel assigned; sa is reused for the answer.
      socklen_t len = sizeof sa;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin6_port);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        bind_error = util::os_error(errno);
      socklen_t len = sizeof sa;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
    ::listen(fd_.get(), 4);
    // Serves exactly one connection: a second client would wait in the backlog and never be
    // accepted.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_.get(), nullptr, nullptr);
      // accept fails when the destructor shuts the socket down before any client came, and the
      // thread then ends without running the behaviour.
      if (c < 0) return;
      behaviour_(c);
      ::close(c);
    });
  }
  // Shutting the listening socket down makes an accept that is still waiting return on Linux, so
  // the join cannot hang when no client connected. A behaviour that is still running must end on
  // its own first.
  ~PageServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Zero until the constructor reads the assigned port; tests connect to it.
  uint16_t port = 0;
  std::string bind_error;  // empty when the server listens
  std::string request;     // what the client sent, when the behaviour reads it

 private:
  // Owns the listening socket and closes it when the server is destroyed, after the thread has
  // been joined.
  util::Fd fd_;
  Behaviour behaviour_;
  std::thread thread_;
};

// Reads until the empty line that ends the headers, or until the peer closes or an error occurs.
// Bytes past the headers that arrive in the same chunk stay in the result; with no body in the
// client's request, the result equals the whole request.
std::string read_request(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

// send may write only part of the view, so the rest is sent again. MSG_NOSIGNAL turns a peer that
// hung up into an error return instead of a SIGPIPE that would end the test process, and the
// function then gives up quietly.
void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

// The result is an expected value whose error is the connect or resolve failure and whose value is
// an optional instance, empty when the page does not name one. Both layers are asserted before the
// name is read. The last argument is the receive time-out in seconds, as the silent-server test
// shows.
TEST(IdentifyInstance, RecognisesOverLoopbackWithTheExactRequest) {
  std::string seen;
  PageServer server([&](int fd) {
    seen = read_request(fd);
    send_all(fd, page("<title>Merrow \xC2\xB7 lab</title>"));
  });
  const auto got = identify_instance_at("127.0.0.1", server.port, 2);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->name, "lab");
  EXPECT_EQ(seen, instance_request("127.0.0.1"));
}

// Both spellings reach the same IPv6 loopback listener. The Host header repeats the text as given,
// so the expected request differs between the two.
TEST(IdentifyInstance, IPv6LiteralBareOrBracketed) {
  // host is a copy of each literal and stays alive for the whole iteration.
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    std::string seen;
    PageServer server(
        [&](int fd) {
          seen = read_request(fd);
          send_all(fd, page("<title>VaultCheck \xC2\xB7 six</title>"));
        },
        AF_INET6);
    // A machine or container without IPv6 loopback cannot run this.
    if (!server.bind_error.empty()) GTEST_SKIP() << "cannot bind [::1]: " << server.bind_error;
    const auto got = identify_instance_at(host, server.port, 2);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->name, "six");
    // The request names the host as it was given.
    EXPECT_EQ(seen, instance_request(host));
  }
}

// The server reads the request and then keeps the connection open and silent, so only the receive
// time-out can end the reading. With a 1 s time-out, the bounds of 900 ms and 3 s leave room for
// scheduling.
TEST(IdentifyInstance, SilentServerEndsInNoneAfterTheReceiveTimeOut) {
  // Atomic because the server thread polls it while the test thread sets it.
  std::atomic<bool> done{false};
  PageServer server([&](int fd) {
    read_request(fd);
    while (!done) std::this_thread::sleep_for(10ms);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = identify_instance_at("127.0.0.1", server.port, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  // Must be set before the server's destructor joins, or the join would wait on the polling loop
  // for ever.
  done = true;
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// The title opens early, but 12000 name bytes push its closing tag past the 8192-byte read limit.
// The server keeps the connection open so that the limit, not a close, ends the reading, and no
// title is found in what was read.
TEST(IdentifyInstance, TitleClosedOnlyPastTheReadLimitIsNone) {
  PageServer server([&](int fd) {
    read_request(fd);
    send_all(fd, "HTTP/1.1 200 OK\r\n\r\n<title>Merrow \xC2\xB7 " + std::string(12000, 'x') +
                     "</title>");
    // Hold the connection so only the limit can end the reading.
    std::this_thread::sleep_for(300ms);
  });
  const auto got = identify_instance_at("127.0.0.1", server.port, 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

// One byte every millisecond keeps each gap far below the 2 s time-out, so the client has to
// gather many small receives and parse what it has once the server closes.
TEST(IdentifyInstance, TrickledPageIsReadUntilItEnds) {
  PageServer server([&](int fd) {
    read_request(fd);
    for (char c : page("<title>VaultCheck \xC2\xB7 slow</title>")) {
      send_all(fd, std::string_view(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto got = identify_instance_at("127.0.0.1", server.port, 2);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->name, "slow");
}

// Keeps the connection open and silent until the client hangs up (at most 10 s).
void hold_until_closed(int fd) {
  // Bounds the wait at 10 s if the client never closes; recv then fails and the loop ends.
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  // recv returns 0 once the client hangs up, which ends the loop; the data are discarded.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Every case holds the connection until the client closes, so the reading ends by the 1 s time-out
// or by the 8192-byte limit, never by end of stream. What arrived by then is still parsed.
TEST(IdentifyInstance, WhatArrivedIsUsedWhenTheLimitOrTheTimeOutEndsTheReading) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n<title>Merrow \xC2\xB7 ";
  // A name long enough that "</title>" ends exactly at the given byte count.
  const auto name_to = [&](size_t end) { return std::string(end - head.size() - 8, 'n'); };
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> instance;
  };
  // The 8192 case shows that a tag closed on the limit's last byte still counts, even with more
  // data following; the 8191 case reaches the time-out instead.
  const Case cases[] = {
      {"title, then silence", page("<title>Merrow \xC2\xB7 lab</title>"), "lab"},
      {"closed by the 8192nd byte, more after it",
       head + name_to(8192) + "</title>" + std::string(4000, 'z'), name_to(8192)},
      {"closed by the 8191st byte, then silence", head + name_to(8191) + "</title>", name_to(8191)},
      {"open tag only, then silence", "HTTP/1.1 200 OK\r\n\r\n<title>Merrow", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageServer server([&](int fd) {
      read_request(fd);
      send_all(fd, c.sent);
      hold_until_closed(fd);
    });
    const auto got = identify_instance_at("127.0.0.1", server.port, 1);
    ASSERT_TRUE(got.has_value()) << got.error();
    // Presence is compared first, so the name comparison below runs only when both sides have a
    // name.
    ASSERT_EQ(got->has_value(), c.instance.has_value());
    if (c.instance) {
      EXPECT_EQ((*got)->name, *c.instance);
    }
  }
}

// With a 1 s time-out the deadline is 2 s, so each case must end between 2 and 3 s with no
// instance. The second case sends a complete title at once and still finds none: a reading cut by
// the deadline yields nothing, whatever arrived.
TEST(IdentifyInstance, AHostStillSendingAtTheDeadlineHasNoInstance) {
  // Never a second of silence, never 8192 bytes: the receive time-out and the limit would
  // let such a host hold the reading for hours. The deadline is twice the time-out.
  struct Case {
    const char* name;
    std::string first, drip;
  };
  const Case cases[] = {
      {"a page a byte at a time", "", page("<title>Merrow \xC2\xB7 slow</title>")},
      {"a title at once, then a byte at a time", page("<title>Merrow \xC2\xB7 lab</title>"),
       std::string(100, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageServer server([&](int fd) {
      read_request(fd);
      send_all(fd, c.first);
      // A byte every 400 ms keeps every silence below the 1 s time-out.
      for (char b : c.drip) {
        // A failed send means the client has gone, so the behaviour ends and the destructor's join
        // can finish.
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(400ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto got = identify_instance_at("127.0.0.1", server.port, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(got->has_value());
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 3s);
  }
}

// The listener is destroyed before the call, so its port is closed and connecting is refused. The
// error text carries the step, the system's words and the error number.
TEST(IdentifyInstance, ClosedPortIsAConnectFailure) {
  uint16_t port;
  {
    PageServer gone([](int) {});
    port = gone.port;
    // Let its accept return by connecting once.
    (void)net::connect_with_timeout(*util::parse_ipv4("127.0.0.1"), port, 200ms);
  }
  const auto got = identify_instance_at("127.0.0.1", port, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "connect: Connection refused (os error 111)");
}

// The explicit length of 25 keeps the NUL and the header text after it, which a char pointer alone
// would drop. identify_instance refuses the name before any resolving or connecting, so nothing is
// sent.
TEST(IdentifyInstance, HostTextWithANulIsNotResolved) {
  const auto got = identify_instance(std::string("127.0.0.1\0\r\nX-Injected: 1", 25), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "resolve: the host name contains a NUL byte");
}

}  // namespace
