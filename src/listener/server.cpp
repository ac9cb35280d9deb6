#include "listener/server.h"

#include <netinet/in.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/ipv4.h"
#include "util/json.h"
#include "util/tcp.h"
#include "util/text.h"

namespace {

constexpr std::string_view PEER_PREFIX = "Accepted connection from ";
constexpr auto STATUS_CONNECT_TIMEOUT = std::chrono::milliseconds(400);
constexpr uint32_t PORT_WINDOW = 20;
constexpr auto PORT_SEARCH_TIMEOUT = std::chrono::milliseconds(120);

bool tcp_connects(uint32_t address, uint16_t port, std::chrono::milliseconds timeout) {
  return net::connect_with_timeout(util::Ipv4::from_value(address), port, timeout).has_value();
}

// One line as read, line feed included when there was one. False ends the reader.
bool take_line(std::string_view bytes, SharedText& last_line, SharedText* last_peer) {
  if (!util::is_valid_utf8(bytes)) return false;
  if (bytes.ends_with('\n')) {
    bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  }
  const std::string_view line = util::trim(bytes);
  if (line.empty()) return true;
  if (last_peer && line.starts_with(PEER_PREFIX)) {
    std::string_view peer = line.substr(PEER_PREFIX.size());
    peer = peer.substr(0, peer.find(','));
    store_shared_text(*last_peer, std::string(util::trim(peer)));
  }
  store_shared_text(last_line, std::string(line));
  return true;
}

void read_lines(proc::Pipe& pipe, SharedText& last_line, SharedText* last_peer) {
  char buffer[8192];
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; scanned = nl + 1) {
      if (!take_line(std::string_view(pending).substr(start, nl + 1 - start), last_line, last_peer))
        return;
      start = nl + 1;
    }
    pending.erase(0, start);
    scanned = pending.size();
    const long n = pipe.read(buffer, sizeof buffer);
    if (n < 0) return;  // a read error ends the reader; the unfinished line is not a line
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
  }
  if (!pending.empty()) take_line(pending, last_line, last_peer);
}

}  // namespace

std::optional<std::string> read_shared_text(const SharedText& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.text;
}

void store_shared_text(SharedText& cell, std::string text) {
  std::lock_guard lock(cell.mutex);
  cell.text = std::move(text);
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

std::string_view server_state_text(ServerState state) {
  switch (state) {
    case ServerState::Stopped: return "stopped";
    case ServerState::Listening: return "listening";
    case ServerState::Blocked: return "blocked";
    case ServerState::Failed: return "failed";
  }
  return "stopped";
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
  read_lines(pipe, *last_line, last_peer.get());
}

void watch_server_stderr(proc::Pipe pipe, std::shared_ptr<SharedText> last_line) {
  read_lines(pipe, *last_line, nullptr);
}

Result<ServerHandle> spawn_server(const std::filesystem::path& path, uint16_t port) {
  auto started = proc::start(path, {"-s", "-p", std::to_string(port), "--forceflush"},
                             proc::Tie::DiesWithProgram);
  if (!started) return std::unexpected(fmt::format("cannot start iperf3 server: {}", started.error()));
  auto last_line = std::make_shared<SharedText>();
  auto last_peer = std::make_shared<SharedText>();
  ServerHandle handle(started->child, last_line, last_peer, port);
  try {
    std::thread(watch_server_stdout, std::move(started->out), last_line, last_peer).detach();
    std::thread(watch_server_stderr, std::move(started->err), last_line).detach();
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
  if (const auto code = proc::exit_code(*handle.child)) {
    status.state = ServerState::Failed;
    status.detail = read_shared_text(*handle.last_line);
    if (!status.detail) status.detail = fmt::format("iperf3 server exited with code {}", *code);
    return status;
  }
  const bool loopback = loopback_port_answers(handle.port, STATUS_CONNECT_TIMEOUT);
  std::vector<std::string> reachable;
  for (const auto& c : candidates) {
    const auto address = util::parse_ipv4(c);
    if (address && tcp_connects(address->value(), handle.port, STATUS_CONNECT_TIMEOUT))
      reachable.push_back(c);
  }
  std::tie(status.state, status.addresses) = judge_listener(loopback, reachable, candidates);
  status.detail = read_shared_text(*handle.last_line);
  status.last_peer = read_shared_text(*handle.last_peer);
  return status;
}
