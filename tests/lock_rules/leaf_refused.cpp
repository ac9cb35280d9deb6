// Nothing of ours is locked inside a leaf: a text cell or a `util::Mutex`.
#include "commands/tools.h"

void server_inside_cell(Tools& tools, SharedText& cell) {
  util::Locked locked(cell);
  // expected-error@+1 1+ {{mutex 'server' must be acquired before 'leaf_held'}}
  util::Locked server(tools.server);
}

void port_inside_cell(Tools& tools, SharedText& cell) {
  util::Locked locked(cell);
  // expected-error@+1 1+ {{mutex 'port' must be acquired before 'leaf_held'}}
  util::Locked port(tools.port);
}

void path_inside_leaf(Tools& tools, util::Mutex& cache) {
  util::MutexLock leaf(cache);
  // expected-error@+2 {{lock kind 'lone_held' must be acquired before 'leaf_held'}}
  // expected-error@+1 1+ {{mutex 'iperf3_path' must be acquired before 'leaf_held'}}
  util::Locked path(tools.iperf3_path);
}

void leaf_inside_leaf(SharedText& cell, util::Mutex& cache) {
  util::MutexLock leaf(cache);
  // expected-error@+1 {{acquiring lock kind 'leaf_held' that is already held}}
  util::Locked locked(cell);
}
