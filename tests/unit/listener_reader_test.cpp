// The reader threads' line rules: first on bytes through a pipe (the reader runs here, to
// the end of the stream), then on small executables started as the listener.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "listener/server.h"
#include "support/child_process_fixtures.h"

namespace {

struct Cells {
  std::optional<std::string> line, peer;
};

Cells read_through_pipe(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  auto last_line = std::make_shared<SharedText>();
  auto last_peer = std::make_shared<SharedText>();
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  watch_server_stdout(proc::Pipe(fds[0]), last_line, last_peer);
  return {read_shared_text(*last_line), read_shared_text(*last_peer)};
}

// The readers hold shares of the cells until they end.
bool readers_done(const ServerHandle& h) {
  return h.last_line.use_count() == 1 && h.last_peer.use_count() == 1;
}

}  // namespace

TEST(ServerReader, LineAndPeerRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> line, peer;
  };
  const std::string nbsp = "\xC2\xA0", em_space = "\xE2\x80\x83";
  const std::string dashes(59, '-');
  const Case cases[] = {
      {"peer with port", "Accepted connection from 10.0.0.7, port 5000\n",
       "Accepted connection from 10.0.0.7, port 5000", "10.0.0.7"},
      {"peer without comma", "Accepted connection from 10.0.0.7\n",
       "Accepted connection from 10.0.0.7", "10.0.0.7"},
      {"comma right after the prefix", "Accepted connection from , port 5000\n",
       "Accepted connection from , port 5000", ""},
      {"prefix words and spaces only", "Accepted connection from     \n",
       "Accepted connection from", std::nullopt},
      {"blank and empty lines change nothing", "kept\n   \n\n\t\n", "kept", std::nullopt},
      {"only blank lines", "  \n\n", std::nullopt, std::nullopt},
      {"CR CR LF", "abc\r\r\n", "abc", std::nullopt},
      {"Unicode white space trimmed", nbsp + "abc" + em_space + "\n", "abc", std::nullopt},
      {"last line without line feed", "one\ntwo", "two", std::nullopt},
      {"peer kept while later lines come",
       "Accepted connection from 10.0.0.7, port 1\n[  5] local 10.0.0.1 port 5201\n",
       "[  5] local 10.0.0.1 port 5201", "10.0.0.7"},
      {"the last peer wins",
       "Accepted connection from 10.0.0.7, port 1\nAccepted connection from 10.0.0.9, port 2\n",
       "Accepted connection from 10.0.0.9, port 2", "10.0.0.9"},
      {"non-UTF-8 line ends the reader", "first\n\xFF\nafter\n", "first", std::nullopt},
      {"non-UTF-8 peer line is not stored", "first\nAccepted connection from \xC3\n", "first",
       std::nullopt},
      {"truncated last line", "ok\n\xE2\x80", "ok", std::nullopt},
      {"a line longer than the buffer", std::string(20000, 'x') + "\nend", "end", std::nullopt},
      {"separator lines change nothing", "Server listening on 5201 (test #3)\n" + dashes + "\n",
       "Server listening on 5201 (test #3)", std::nullopt},
      {"short separators change nothing", "iperf3: error - x\n -- \n-\n", "iperf3: error - x",
       std::nullopt},
      {"only separators", dashes + "\n" + dashes, std::nullopt, std::nullopt},
      {"dashes with words are a line", "-- x --\n", "-- x --", std::nullopt},
      {"iperf3's closing word keeps the line before it",
       "iperf3: error - unable to start listener for connections: Address already in use\n"
       "iperf3: exiting\n",
       "iperf3: error - unable to start listener for connections: Address already in use",
       std::nullopt},
      {"a long line keeps its first 4096 bytes", std::string(30000, 'x') + "\n",
       std::string(4096, 'x'), std::nullopt},
      {"a long last line without line feed", "one\n" + std::string(30000, 'y'),
       std::string(4096, 'y'), std::nullopt},
      {"the cut keeps whole characters",
       std::string(4095, 'a') + "\xC3\xA9"
                                "b\n",
       std::string(4095, 'a'), std::nullopt},
      {"a long peer line", "Accepted connection from 10.0.0.7, " + std::string(5000, 'p') + "\n",
       "Accepted connection from 10.0.0.7, " + std::string(4096 - 35, 'p'), "10.0.0.7"},
      {"a character across two reads past the cut", std::string(8191, 'a') + "\xC3\xA9\nafter\n",
       "after", std::nullopt},
      {"an invalid byte past the cut ends the reader",
       "first\n" + std::string(6000, 'a') + "\xFF" + "\nafter\n", "first", std::nullopt},
      {"a truncated character across two reads ends the reader",
       "first\n" + std::string(8185, 'a') + "\xE2\x82" + "A\nafter\n", "first", std::nullopt},
      {"a long line truncated at the end of the stream",
       "first\n" + std::string(6000, 'a') + "\xE2\x82", "first", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_through_pipe(c.bytes);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.peer, c.peer);
  }
}

TEST(ServerReader, ReadErrorEndsTheReaderWithoutTheUnfinishedLine) {
  // A socket whose receive time-out expires gives a read error (not the end of the stream)
  // while the writer still holds its end, after a complete line and part of the next.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const timeval wait{0, 50'000};
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  const std::string bytes = "whole\nunfinished";
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto last_line = std::make_shared<SharedText>();
  auto last_peer = std::make_shared<SharedText>();
  watch_server_stdout(proc::Pipe(fds[0]), last_line, last_peer);
  close(fds[1]);
  EXPECT_EQ(read_shared_text(*last_line), "whole");
  EXPECT_EQ(read_shared_text(*last_peer), std::nullopt);
}

TEST(ServerReader, ExecutableFixturesAsTheListener) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> line, peer;
  };
  const Case cases[] = {
      {"peer with comma", R"(printf 'Accepted connection from 10.0.0.7, port 5000\n')",
       "Accepted connection from 10.0.0.7, port 5000", "10.0.0.7"},
      {"peer without comma", R"(printf 'Accepted connection from 10.0.0.7\n')",
       "Accepted connection from 10.0.0.7", "10.0.0.7"},
      // The listener's two outputs reach the reader joined.
      {"peer on the error output", R"(printf 'Accepted connection from 10.0.0.7, port 5000\n' >&2)",
       "Accepted connection from 10.0.0.7, port 5000", "10.0.0.7"},
      {"CR CR LF then blank lines", R"(printf 'abc\r\r\n\n   \n')", "abc", std::nullopt},
      {"iperf3's start-up lines",
       "d=-----------------------------------------------------------\n"
       "printf '%s\\nServer listening on 5201 (test #1)\\n%s\\n' $d $d",
       "Server listening on 5201 (test #1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto handle = spawn_server(dir.script("listener", c.body), 5201);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(wait_until([&] { return readers_done(*handle); }));
    EXPECT_EQ(read_shared_text(*handle->last_line), c.line);
    EXPECT_EQ(read_shared_text(*handle->last_peer), c.peer);
  }
}

TEST(ServerReader, TheLaterLineOfEitherOutputIsTheLastLine) {
  TempDir dir;
  const auto go = dir.path() / "go";
  auto handle = spawn_server(dir.script("listener",
                                        "printf 'Accepted connection from 10.0.0.7\\n'\n"
                                        "while [ ! -e '" +
                                            go.string() +
                                            "' ]; do sleep 0.01; done\n"
                                            "printf 'unable to start\\n' >&2"),
                             5201);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(wait_until([&] { return read_shared_text(*handle->last_peer).has_value(); }));
  EXPECT_EQ(read_shared_text(*handle->last_line), "Accepted connection from 10.0.0.7");
  dir.write("go", "");
  ASSERT_TRUE(wait_until([&] { return readers_done(*handle); }));
  EXPECT_EQ(read_shared_text(*handle->last_line), "unable to start");
  EXPECT_EQ(read_shared_text(*handle->last_peer), "10.0.0.7");
}

// iperf3 complains on its error output about a connection that sent nothing (a status
// check's), then frames its next state on its standard output: the last line is the later.
TEST(ServerReader, LinesOfBothOutputsKeepTheOrderTheyWereWrittenIn) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto handle = spawn_server(
        dir.script("listener",
                   "for i in $(seq 1 50); do\n"
                   "  printf 'iperf3: error - unable to receive parameters from client:\\n' >&2\n"
                   "  printf 'Server listening on 5201 (test #%s)\\n' $i\n"
                   "done"),
        5201);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(wait_until([&] { return readers_done(*handle); }));
    EXPECT_EQ(read_shared_text(*handle->last_line), "Server listening on 5201 (test #50)");
  }
}

TEST(ServerReader, NonUtf8LineStopsReadingButTheListenerRuns) {
  TempDir dir;
  const auto marker = dir.path() / "writes-failed";
  // After the reader has gone, its writes fail; it records that and keeps running.
  auto handle = spawn_server(dir.script("listener",
                                        "printf 'first\\n\\377\\nafter\\n'\n"
                                        "while echo tick 2>/dev/null; do sleep 0.02; done\n"
                                        "touch '" +
                                            marker.string() + "'\nexec sleep 30"),
                             5201);
  ASSERT_TRUE(handle) << handle.error();
  // Only the output reader holds the peer cell.
  ASSERT_TRUE(wait_until([&] { return handle->last_peer.use_count() == 1; }));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(read_shared_text(*handle->last_line), "first");
  EXPECT_EQ(proc::exit_code(*handle->child), std::nullopt) << "the listener ended";
}
