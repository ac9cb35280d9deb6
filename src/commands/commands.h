#pragma once
// The system's commands as the router calls them. Each reads its own arguments from the
// call (in the order its definition lists them) and answers the JSON text of its result,
// or its failure text. Task commands run on a worker, the others on the main thread.
#include <string>

#include "shell/app.h"
#include "shell/call_server.h"
#include "util/expected.h"

namespace commands {

using Handler = shell::Handler;

// adapters.cpp
Result<std::string> adapter_for(shell::App& app, const shell::Call& call);
Result<std::string> adapters(shell::App& app, const shell::Call& call);
// targets.cpp
Result<std::string> scan(shell::App& app, const shell::Call& call);
Result<std::string> check_target(shell::App& app, const shell::Call& call);
// listener.cpp
Result<std::string> health(shell::App& app, const shell::Call& call);
Result<std::string> server_status(shell::App& app, const shell::Call& call);
Result<std::string> server_start(shell::App& app, const shell::Call& call);
Result<std::string> server_stop(shell::App& app, const shell::Call& call);
// probe.cpp
Result<std::string> probe(shell::App& app, const shell::Call& call);
Result<std::string> probe_one(shell::App& app, const shell::Call& call);
// judge.cpp
Result<std::string> judge(shell::App& app, const shell::Call& call);
// save_report.cpp
Result<std::string> save_report(shell::App& app, const shell::Call& call);
// router.cpp
Result<std::string> open_url(shell::App& app, const shell::Call& call);

}  // namespace commands
