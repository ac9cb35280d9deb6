#pragma once
// The local iperf3 listener as a running process: its handle, start, stop, the loopback
// port test and the judgement of its state over the local addresses.
//
// A handle is used only under its holder's lock; its text cells have locks of their own,
// leaves, taken inside the holder's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process.h"
#include "util/expected.h"
#include "util/guarded.h"

// An optional text behind a lock of its own, shared by a handle and its reader thread.
// Starts empty; every store replaces the whole text; nothing clears it.
using SharedText = util::Guarded<std::optional<std::string>, util::LockKind::Leaf>;

std::optional<std::string> read_shared_text(const SharedText& cell);
void store_shared_text(SharedText& cell, std::string text);

// The running listener. Dropping it stops the child.
struct ServerHandle {
  std::optional<proc::Child> child;
  // The last line of either output that says something: trimmed, neither blank nor a
  // separator of dashes, nor iperf3's closing "iperf3: exiting" after another line; at most
  // its first 4096 bytes.
  std::shared_ptr<SharedText> last_line;
  std::shared_ptr<SharedText> last_peer;  // peer of the last "Accepted connection from " line
  uint16_t port = 0;

  ServerHandle(proc::Child child, std::shared_ptr<SharedText> last_line,
               std::shared_ptr<SharedText> last_peer, uint16_t port);
  ServerHandle(ServerHandle&& other) noexcept;
  ServerHandle& operator=(ServerHandle&& other) noexcept;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  ~ServerHandle();
};

enum class ServerState : uint8_t { Stopped = 0, Listening = 1, Blocked = 2, Failed = 3 };

// "stopped", "listening", "blocked", "failed"
std::string_view server_state_text(ServerState state);

struct ServerStatus {
  ServerState state = ServerState::Stopped;
  uint16_t port = 0;
  std::vector<std::string> addresses;
  std::optional<std::string> detail;
  std::optional<std::string> last_peer;
};

// {"state":..,"port":..,"addresses":[..],"detail":..,"last_peer":..}, compact.
std::string server_status_json(const ServerStatus& status);

// Starts `path -s -p PORT --forceflush`, its two outputs joined and read by one detached
// thread. The listener dies with this program. Fails with "cannot start iperf3 server: {}".
Result<ServerHandle> spawn_server(const std::filesystem::path& path, uint16_t port);

// Stops the handle's child at once and waits for it; nothing when it holds none. The
// cells keep their texts.
void kill_server(ServerHandle& handle);

// Whether a TCP connect to 127.0.0.1:port succeeds within `timeout` (below one second).
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds timeout);

// The first port from `start` up to 20 ports on (never past 65534) on which a 120 ms
// loopback connect fails; `start` itself when every one answers or none is tried.
uint16_t choose_listener_port(uint16_t start);

// The handle's state over the candidate addresses, in their order. Blocks for up to
// 400 ms for the loopback test plus 400 ms per candidate that is an address: within them a
// refused, reset or timed-out connect is tried again, six attempts at most. Its connections
// stay open until the cells have been read.
ServerStatus compute_server_status(const ServerHandle& handle,
                                   const std::vector<std::string>& candidates);

// The state table of a running listener: the loopback result and the candidates that
// connected, given the candidates.
std::pair<ServerState, std::vector<std::string>> judge_listener(
    bool loopback_answers, const std::vector<std::string>& reachable,
    const std::vector<std::string>& candidates);

// The body of the reader thread: it reads lines of the listener's joined outputs until the
// end of the stream, a read error or a line that is not UTF-8, and stores them into the
// cells. Of a line it keeps at most its first 4096 bytes, however long it is.
void watch_server_stdout(proc::Pipe pipe, std::shared_ptr<SharedText> last_line,
                         std::shared_ptr<SharedText> last_peer);
