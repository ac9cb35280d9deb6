#pragma once
// The shared record of the iperf3 executables and the local listener. `setup_app` creates
// it once and hands it to the shell's store; commands borrow it from there.
//
// The program's one lock order: `server` before `port`; the two path locks are lone, never
// held together with another of these; the handle's text cells and the rooms' other locks
// are leaves, which may be taken inside these. The declarations below state it for clang's
// analysis (util/guarded.h); no room below this one has a lock but a leaf.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "listener/server.h"
#include "util/guarded.h"

using LonePath = util::Guarded<std::optional<std::filesystem::path>, util::LockKind::Lone>;

struct Tools {
  util::Guarded<std::optional<ServerHandle>> server TSA_ACQUIRED_BEFORE(port);
  LonePath iperf3_path TSA_ACQUIRED_BEFORE(server);
  LonePath iperf3_server_path TSA_ACQUIRED_BEFORE(server);
  util::Guarded<uint16_t> port TSA_ACQUIRED_BEFORE(util::lone_held);
};
