// A path lock is held with no other lock of the record, neither inside nor around it.
#include "commands/tools.h"

void path_inside_server(Tools& tools) {
  util::Locked server(tools.server);
  // expected-error@+1 {{mutex 'iperf3_path' must be acquired before 'server'}}
  util::Locked path(tools.iperf3_path);
}

void path_inside_port(Tools& tools) {
  util::Locked port(tools.port);
  // expected-error@+1 1+ {{mutex 'iperf3_server_path' must be acquired before 'port'}}
  util::Locked path(tools.iperf3_server_path);
}

void server_inside_path(Tools& tools) {
  util::Locked path(tools.iperf3_path);
  // expected-error@+1 1+ {{mutex 'server' must be acquired before 'lone_held'}}
  util::Locked server(tools.server);
}

void port_inside_path(Tools& tools) {
  util::Locked path(tools.iperf3_server_path);
  // expected-error@+1 {{mutex 'port' must be acquired before 'lone_held'}}
  util::Locked port(tools.port);
}

void path_inside_path(Tools& tools) {
  util::Locked client(tools.iperf3_path);
  // expected-error@+2 {{acquiring lock kind 'lone_held' that is already held}}
  // expected-error@+1 1+ {{mutex 'iperf3_server_path' must be acquired before 'lone_held'}}
  util::Locked listener(tools.iperf3_server_path);
}
