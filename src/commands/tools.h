#pragma once
// The shared record of the iperf3 executables and the local listener. `setup_app` creates
// it once and hands it to the shell's store; commands borrow it from there.
//
// The program's one lock order: `server` before `port` and before a handle's text cells, of
// which no one holds both at once; the two path locks are never held together with any
// other lock. The thread-safety build checks `server` before `port`; the cells live in a
// lower room, where the order cannot be named.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "listener/server.h"
#include "util/guarded.h"

struct Tools {
  util::Guarded<std::optional<ServerHandle>> server TSA_ACQUIRED_BEFORE(port);
  util::Guarded<std::optional<std::filesystem::path>> iperf3_path;
  util::Guarded<std::optional<std::filesystem::path>> iperf3_server_path;
  util::Guarded<uint16_t> port;
};
