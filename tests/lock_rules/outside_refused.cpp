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
