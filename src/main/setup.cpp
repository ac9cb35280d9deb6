#include "main/setup.h"

#include "listener/locate.h"
#include "listener/server.h"
#include "main/tools.h"
#include "main/window.h"
#include "measure/iperf3.h"

void setup_app(shell::App& app) {
  auto tools = std::make_shared<Tools>();
  tools->iperf3_path.value = locate_binary(app, CLIENT_BINARY);
  tools->iperf3_server_path.value = locate_binary(app, SERVER_BINARY);
  if (!tools->iperf3_server_path.value)
    tools->iperf3_server_path.value = locate_binary(app, CLIENT_BINARY);
  tools->port.value = choose_listener_port(IPERF3_PORT);
  if (const auto& path = tools->iperf3_server_path.value) {
    // A start that fails leaves the slot empty: the listener shows as stopped.
    if (auto handle = spawn_server(*path, tools->port.value))
      tools->server.value = std::move(*handle);
  }
  app.manage(tools);
  if (void* window = app.find_window("main")) platform::request_rounded_corners(window);
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit) return;
  auto tools = app.state<Tools>();
  if (!tools) return;
  std::lock_guard lock(tools->server.mutex);
  if (tools->server.value) kill_server(*tools->server.value);
  tools->server.value.reset();
}
