// `port` is never taken before `server`.
#include "commands/tools.h"

void restart(Tools& tools) {
  util::Locked port(tools.port);
  // expected-error@+1 {{mutex 'server' must be acquired before 'port'}}
  util::Locked server(tools.server);
}
