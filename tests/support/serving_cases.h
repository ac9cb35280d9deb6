#pragma once
// The calls that every shell serves alike, and a router that plays them through the call
// server's rules. Each shell's test hands the calls in through its own transport, in this
// order, and compares what came back with the table.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/call_server.h"

namespace serving {

struct Case {
  std::string_view name;
  std::optional<shell::Answer> answer;  // empty: the call stays unanswered
};

inline Result<std::string> answers(shell::App&, const shell::Call&) {
  return std::string("\"answered\"");
}
inline Result<std::string> fails(shell::App&, const shell::Call&) {
  return std::unexpected(std::string("it failed"));
}
inline Result<std::string> throws(shell::App&, const shell::Call&) {
  throw std::runtime_error("boom");
}
inline Result<std::string> throws_no_exception(shell::App&, const shell::Call&) { throw 7; }

inline const Case kCases[] = {
    {"answer_here", shell::Answer{true, "\"answered\""}},
    {"answer_task", shell::Answer{true, "\"answered\""}},
    {"fail_here", shell::Answer{false, "it failed"}},
    {"fail_task", shell::Answer{false, "it failed"}},
    {"throw_here", shell::Answer{false, "command throw_here failed: boom"}},
    {"throw_task", shell::Answer{false, "command throw_task failed: boom"}},
    {"throw_other_task", shell::Answer{false, "command throw_other_task failed"}},
    {"throw_routing", shell::Answer{false, "command throw_routing failed: routing"}},
    // A worker whose task threw serves the next call.
    {"answer_task", shell::Answer{true, "\"answered\""}},
    {"drop_task", std::nullopt},
    {"no_such", shell::Answer{false, "Command no_such not found"}},
    {"Answer_here", shell::Answer{false, "Command Answer_here not found"}},
    {"answer_task ", shell::Answer{false, "Command answer_task  not found"}},
};

// Declines every name it does not play, leaving the call to the shell's own names.
inline bool router(shell::App& app, shell::Call& call) {
  struct Route {
    std::string_view name;
    bool task;
    shell::Handler handler;
  };
  static constexpr Route routes[] = {
      {"answer_here", false, answers},
      {"answer_task", true, answers},
      {"fail_here", false, fails},
      {"fail_task", true, fails},
      {"throw_here", false, throws},
      {"throw_task", true, throws},
      {"throw_other_task", true, throws_no_exception},
  };
  if (call.name == "throw_routing") throw std::runtime_error("routing");
  if (call.name == "drop_task") {
    app.tasks().spawn([c = std::move(call)] {});
    return true;
  }
  for (const auto& r : routes) {
    if (r.name != call.name) continue;
    if (r.task) shell::serve_on_worker(app, std::move(call), r.handler);
    else shell::serve_here(app, call, r.handler);
    return true;
  }
  return false;
}

}  // namespace serving
