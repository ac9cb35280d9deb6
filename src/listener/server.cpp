#include "listener/server.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/enum_table.h"
#include "util/ipv4.h"
#include "util/json.h"
#include "util/tcp.h"
#include "util/text.h"

namespace {

constexpr std::string_view PEER_PREFIX = "Accepted connection from ";
constexpr auto STATUS_CONNECT_TIMEOUT = std::chrono::milliseconds(400);
// iperf3 closes and re-opens its listening socket after every connection it has handled. A
// connect in that moment (up to about 2 ms) is refused, reset, or its SYN is dropped: such a
// connect is tried again, a few times, well after the moment has passed; the pauses spread
// the tries over most of the address's time, since a loaded machine stretches that moment. A
// connect to one of this computer's own addresses completes at once unless its SYN was dropped, so
// an attempt gets a fraction of the address's time.
constexpr auto STATUS_ATTEMPT_TIMEOUT = std::chrono::milliseconds(100);
constexpr auto REFUSED_RETRY_PAUSE = std::chrono::milliseconds(50);
constexpr int STATUS_ATTEMPTS = 6;
constexpr uint32_t PORT_WINDOW = 20;
constexpr auto PORT_SEARCH_TIMEOUT = std::chrono::milliseconds(120);

bool tcp_connects(uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
  return net::connect_with_timeout(util::Ipv4::from_value(address), port, timeout).has_value();
}

// A connection to `address`:`port` within STATUS_CONNECT_TIMEOUT, in up to STATUS_ATTEMPTS
// attempts; any failure other than a refusal, a reset or a time-out is final.
std::optional<util::Fd> status_connect(util::Ipv4 address, uint16_t port) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto end = Clock::now() + STATUS_CONNECT_TIMEOUT;
  const std::string refused = util::os_error(ECONNREFUSED), reset = util::os_error(ECONNRESET),
                    timed_out = util::os_error(ETIMEDOUT);
  for (int attempt = 1;; ++attempt) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    const auto wait = std::clamp(left, milliseconds(0), STATUS_ATTEMPT_TIMEOUT);
    auto conn = net::connect_with_timeout(address, port, wait);
    if (conn) return std::move(*conn);
    const bool closed = conn.error() == refused || conn.error() == reset;
    if (attempt == STATUS_ATTEMPTS || (!closed && conn.error() != timed_out)) return std::nullopt;
    const auto pause = closed ? REFUSED_RETRY_PAUSE : milliseconds(0);
    if (end - Clock::now() <= pause) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

// The bytes kept of one output line: iperf3's own lines are short, and a child that writes
// without line feeds must not grow the reader without limit.
constexpr size_t LINE_CAP = 4096;

// The bytes at the end of `bytes` that begin a UTF-8 sequence running past it (0 to 3).
size_t unfinished_tail(std::string_view bytes) {
  return bytes.size() - util::whole_characters(bytes).size();
}

// One line as its bytes arrive: the first LINE_CAP bytes are kept (cut before a character
// that does not fit whole), the rest is only checked for UTF-8 as it passes.
class LineBytes {
 public:
  void add(std::string_view bytes) {
    if (!cut_) {
      const size_t room = LINE_CAP - head_.size();
      if (bytes.size() <= room) {
        head_.append(bytes);
        return;
      }
      head_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      cut_ = true;
      const size_t tail = unfinished_tail(head_);
      carry_.assign(head_, head_.size() - tail, tail);
      head_.resize(head_.size() - tail);
    }
    check_dropped(bytes);
  }

  bool empty() const { return head_.empty() && !cut_; }
  bool valid_utf8() const { return dropped_valid_ && carry_.empty() && util::is_valid_utf8(head_); }
  // The kept bytes without the line end: a cut line's line end was dropped with its rest.
  std::string_view text() const {
    std::string_view line = head_;
    if (!cut_ && line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
  }
  void clear() {
    head_.clear();
    carry_.clear();
    cut_ = false;
    dropped_valid_ = true;
  }

 private:
  void check_dropped(std::string_view bytes) {
    if (!dropped_valid_) return;
    if (!carry_.empty()) {
      const size_t length = util::utf8_sequence_length(static_cast<unsigned char>(carry_[0]));
      const size_t take = std::min(length - carry_.size(), bytes.size());
      carry_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (carry_.size() < length) return;
      dropped_valid_ = util::is_valid_utf8(carry_);
      carry_.clear();
    }
    const size_t tail = unfinished_tail(bytes);
    dropped_valid_ = dropped_valid_ && util::is_valid_utf8(bytes.substr(0, bytes.size() - tail));
    carry_.assign(bytes.substr(bytes.size() - tail));
  }

  std::string head_;
  std::string carry_;  // an unfinished character of the dropped part
  bool cut_ = false;
  bool dropped_valid_ = true;
};

// iperf3 frames each of its states with a line of dashes: it says nothing.
bool is_separator(std::string_view line) {
  return line.find_first_not_of('-') == std::string_view::npos;
}

// iperf3's last words after a fatal error, which it has just written on the line before.
constexpr std::string_view CLOSING_LINE = "iperf3: exiting";

// One whole line. False ends the reader.
bool take_line(const LineBytes& bytes, SharedText& last_line, SharedText& last_peer) {
  if (!bytes.valid_utf8()) return false;
  const std::string_view line = util::trim(bytes.text());
  if (line.empty() || is_separator(line)) return true;
  // The line before says why the listener ends; this one only that it does.
  if (line == CLOSING_LINE && read_shared_text(last_line)) return true;
  if (line.starts_with(PEER_PREFIX)) {
    std::string_view peer = line.substr(PEER_PREFIX.size());
    peer = peer.substr(0, peer.find(','));
    store_shared_text(last_peer, std::string(util::trim(peer)));
  }
  store_shared_text(last_line, std::string(line));
  return true;
}

void read_lines(proc::Pipe& pipe, SharedText& last_line, SharedText& last_peer) {
  char buffer[8192];
  LineBytes line;
  for (;;) {
    const long n = pipe.read(buffer, sizeof buffer);
    if (n < 0) return;  // a read error ends the reader; the unfinished line is not a line
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(nl + 1)) {
      line.add(chunk.substr(0, nl + 1));
      if (!take_line(line, last_line, last_peer)) return;
      line.clear();
    }
    line.add(chunk);
  }
  if (!line.empty()) take_line(line, last_line, last_peer);
}

}  // namespace

std::optional<std::string> read_shared_text(const SharedText& cell) {
  util::Locked locked(cell);
  return cell.held();
}

void store_shared_text(SharedText& cell, std::string text) {
  util::Locked locked(cell);
  cell.held() = std::move(text);
}

ServerHandle::ServerHandle(proc::Child child, std::shared_ptr<SharedText> last_line,
                           std::shared_ptr<SharedText> last_peer, uint16_t port)
    : child(child), last_line(std::move(last_line)), last_peer(std::move(last_peer)), port(port) {}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept
    : child(std::exchange(other.child, std::nullopt)),
      last_line(std::move(other.last_line)),
      last_peer(std::move(other.last_peer)),
      port(other.port) {}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
  if (this != &other) {
    kill_server(*this);
    child = std::exchange(other.child, std::nullopt);
    last_line = std::move(other.last_line);
    last_peer = std::move(other.last_peer);
    port = other.port;
  }
  return *this;
}

ServerHandle::~ServerHandle() { kill_server(*this); }

namespace {

struct StateRow {
  ServerState state;
  std::string_view text;
};

constexpr std::array kStates = {
    StateRow{ServerState::Stopped, "stopped"},
    StateRow{ServerState::Listening, "listening"},
    StateRow{ServerState::Blocked, "blocked"},
    StateRow{ServerState::Failed, "failed"},
};
static_assert(util::in_enum_order(kStates, &StateRow::state));

}  // namespace

std::string_view server_state_text(ServerState state) {
  return kStates[static_cast<size_t>(state)].text;
}

std::string server_status_json(const ServerStatus& status) {
  util::Record r;
  r["state"] = server_state_text(status.state);
  r["port"] = status.port;
  r["addresses"] = util::Record::array();
  for (const auto& a : status.addresses) r["addresses"].push_back(a);
  r["detail"] = util::optional(status.detail);
  r["last_peer"] = util::optional(status.last_peer);
  return util::dump(r);
}

void watch_server_stdout(proc::Pipe pipe, std::shared_ptr<SharedText> last_line,
                         std::shared_ptr<SharedText> last_peer) {
  read_lines(pipe, *last_line, *last_peer);
}

Result<ServerHandle> spawn_server(const std::filesystem::path& path, uint16_t port) {
  // iperf3 complains about a connection that sent nothing (a status check's) on its error
  // output and then frames its next state on its standard output; on two pipes read by two
  // threads the complaint could be stored last.
  auto started =
      proc::start(path, {"-s", "-p", std::to_string(port), "--forceflush"},
                  proc::Tie::DiesWithProgram, proc::Group::Shared, proc::Errors::WithOutput);
  if (!started)
    return std::unexpected(fmt::format("cannot start iperf3 server: {}", started.error()));
  auto last_line = std::make_shared<SharedText>();
  auto last_peer = std::make_shared<SharedText>();
  ServerHandle handle(started->child, last_line, last_peer, port);
  try {
    std::thread(watch_server_stdout, std::move(started->out), last_line, last_peer).detach();
  } catch (const std::system_error& e) {
    // Without its readers the listener would block on a full pipe: stop it (the handle's
    // drop does) and report the start as failed.
    return std::unexpected(
        fmt::format("cannot start iperf3 server: {}", util::os_error(e.code().value())));
  }
  return handle;
}

void kill_server(ServerHandle& handle) {
  auto child = std::exchange(handle.child, std::nullopt);
  if (!child) return;
  proc::kill_and_wait(*child);
}

bool loopback_port_answers(uint16_t port, std::chrono::milliseconds timeout) {
  return tcp_connects(INADDR_LOOPBACK, port, timeout);
}

uint16_t choose_listener_port(uint16_t start) {
  const uint32_t end = std::min<uint32_t>(uint32_t{start} + PORT_WINDOW, 65535);
  for (uint32_t p = start; p < end; ++p)
    if (!loopback_port_answers(static_cast<uint16_t>(p), PORT_SEARCH_TIMEOUT))
      return static_cast<uint16_t>(p);
  return start;
}

std::pair<ServerState, std::vector<std::string>> judge_listener(
    bool loopback_answers, const std::vector<std::string>& reachable,
    const std::vector<std::string>& candidates) {
  if (!reachable.empty())
    return {loopback_answers ? ServerState::Listening : ServerState::Failed, reachable};
  if (!loopback_answers) return {ServerState::Failed, candidates};
  if (candidates.empty()) return {ServerState::Listening, {}};
  return {ServerState::Blocked, candidates};
}

ServerStatus compute_server_status(const ServerHandle& handle,
                                   const std::vector<std::string>& candidates) {
  ServerStatus status;
  status.port = handle.port;
  if (!handle.child) {
    status.state = ServerState::Stopped;
    status.detail = read_shared_text(*handle.last_line);
    return status;
  }
  const auto exited = [&](int code) {
    status.state = ServerState::Failed;
    status.addresses.clear();
    status.detail = read_shared_text(*handle.last_line);
    if (!status.detail) status.detail = fmt::format("iperf3 server exited with code {}", code);
    return status;
  };
  if (const auto code = proc::exit_code(*handle.child)) return exited(*code);
  // Every connection made here stays open until the cells have been read. iperf3 takes the
  // first one for a test and keeps listening while it waits for that test's parameters, so
  // the addresses are tried without meeting the re-open that this check would cause, and the
  // complaint that iperf3 writes once the test comes to nothing is not this check's detail.
  std::vector<util::Fd> held;
  auto loopback = status_connect(util::Ipv4::from_value(INADDR_LOOPBACK), handle.port);
  const bool loopback_answers = loopback.has_value();
  if (loopback) held.push_back(std::move(*loopback));
  std::vector<std::string> reachable;
  for (const auto& c : candidates) {
    const auto address = util::parse_ipv4(c);
    if (!address) continue;
    if (auto conn = status_connect(*address, handle.port)) {
      reachable.push_back(c);
      held.push_back(std::move(*conn));
    }
  }
  std::tie(status.state, status.addresses) =
      judge_listener(loopback_answers, reachable, candidates);
  // A listener killed from outside refuses connects a moment before its end shows: it has
  // exited, whatever the addresses said.
  if (!loopback_answers) {
    if (const auto code = proc::exit_code(*handle.child)) return exited(*code);
  }
  status.detail = read_shared_text(*handle.last_line);
  status.last_peer = read_shared_text(*handle.last_peer);
  return status;
}
