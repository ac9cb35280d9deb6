// The forms the program uses, which the analysis accepts: `server` then `port`, let go in
// either order; a cell inside `server`; a path alone, with a leaf inside it; a value guarded
// by a `util::Mutex` under a `MutexLock`.
#include "commands/tools.h"

// expected-no-diagnostics

uint16_t stop(Tools& tools) {
  util::Locked server(tools.server);
  tools.server.held().reset();
  util::Locked port(tools.port);
  const uint16_t value = tools.port.held();
  server.unlock();
  port.unlock();
  return value;
}

std::optional<std::string> status(Tools& tools, SharedText& cell) {
  util::Locked server(tools.server);
  util::Locked locked(cell);
  return cell.held();
}

bool health(Tools& tools, util::Mutex& queue) {
  util::Locked path(tools.iperf3_path);
  util::MutexLock leaf(queue);
  return tools.iperf3_path.held().has_value();
}

std::optional<std::filesystem::path> copy(const Tools& tools) {
  util::Locked path(tools.iperf3_server_path);
  return tools.iperf3_server_path.held();
}

struct Counted {
  util::Mutex mutex;
  int count TSA_GUARDED_BY(mutex) = 0;
};

int count(Counted& counted) {
  util::MutexLock lock(counted.mutex);
  return ++counted.count;
}
