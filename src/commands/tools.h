#pragma once
// The shared record of the iperf3 executables and the local listener. `setup_app` creates
// it once and hands it to the shell's store; commands borrow it from there.
//
// Lock order: `server` before `port` and before a handle's text cells; the two path locks
// are never held together with any other lock.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "listener/server.h"

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

struct Tools {
  Guarded<std::optional<ServerHandle>> server;
  Guarded<std::optional<std::filesystem::path>> iperf3_path;
  Guarded<std::optional<std::filesystem::path>> iperf3_server_path;
  Guarded<uint16_t> port;
};
