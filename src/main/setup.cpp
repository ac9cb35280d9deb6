#include "main/setup.h"

#include "commands/tools.h"
#include "listener/locate.h"
#include "listener/server.h"
#include "main/window.h"
#include "measure/iperf3.h"
#include "winnet/link_watch.h"

void setup_app(shell::App& app) {
  auto tools = std::make_shared<Tools>();
  {
    util::Locked path(tools->iperf3_path);
    tools->iperf3_path.held() = locate_binary(app, CLIENT_BINARY);
  }
  auto server_path = locate_binary(app, SERVER_BINARY);
  if (!server_path) server_path = locate_binary(app, CLIENT_BINARY);
  {
    util::Locked path(tools->iperf3_server_path);
    tools->iperf3_server_path.held() = server_path;
  }
  const uint16_t port = choose_listener_port(IPERF3_PORT);
  {
    util::Locked held(tools->port);
    tools->port.held() = port;
  }
  if (server_path) {
    // A start that fails leaves the slot empty: the listener shows as stopped.
    if (auto handle = spawn_server(*server_path, port)) {
      util::Locked held(tools->server);
      tools->server.held() = std::move(*handle);
    }
  }
  app.manage(tools);
  // The page hears of a change of the links at once instead of at its next reload. The
  // watch lives in the store, so it ends with the application it tells.
  std::shared_ptr<winnet::LinkWatch> watch =
      winnet::watch_links([&app] { app.emit(LINKS_CHANGED_EVENT, "null"); });
  if (watch) app.manage(std::move(watch));
  if (void* window = app.find_window("main")) platform::request_rounded_corners(window);
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit) return;
  auto tools = app.state<Tools>();
  if (!tools) return;
  util::Locked locked(tools->server);
  auto& held = tools->server.held();
  if (held) kill_server(*held);
  held.reset();
}
