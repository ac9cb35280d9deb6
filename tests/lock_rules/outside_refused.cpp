// A value is reached only while its lock is held: not before the handle takes it, not after
// it lets go.
#include "commands/tools.h"

uint16_t unlocked(Tools& tools) {
  // expected-error@+1 {{calling function 'held' requires holding mutex 'tools.port' exclusively}}
  return tools.port.held();
}

uint16_t after_unlock(Tools& tools) {
  util::Locked server(tools.server);
  util::Locked port(tools.port);
  port.unlock();
  tools.server.held().reset();
  // expected-error@+1 {{calling function 'held' requires holding mutex 'tools.port' exclusively}}
  return tools.port.held();
}

std::optional<std::string> cell_unlocked(const SharedText& cell) {
  // expected-error@+1 {{calling function 'held' requires holding mutex 'cell' exclusively}}
  return cell.held();
}

struct Counted {
  util::Mutex mutex;
  int count TSA_GUARDED_BY(mutex) = 0;
};

int count_unlocked(Counted& counted) {
  // expected-error@+1 {{reading variable 'count' requires holding mutex 'counted.mutex'}}
  return counted.count;
}
