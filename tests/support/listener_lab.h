#pragma once
// Helpers of the listener's lab tests: the headless shell with the real setup hook, and
// calls that answer parsed JSON.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/router.h"
#include "main/setup.h"
#include "shell/headless.h"

inline shell::HeadlessShell listener_shell() {
  return shell::HeadlessShell(nullptr, route_command, setup_app, on_run_event);
}

// The answer of a call that must succeed, parsed; a failure or a missing answer is an
// error of the test.
inline nlohmann::json answer_of(shell::HeadlessShell& shell, const std::string& name,
                                nlohmann::json args = nlohmann::json::object()) {
  const auto outcome = shell.call(name, std::move(args));
  if (!outcome.answer) {
    ADD_FAILURE() << name << " ended without answering";
    return nullptr;
  }
  if (!outcome.answer->ok) {
    ADD_FAILURE() << name << " failed: " << outcome.answer->body;
    return nullptr;
  }
  return nlohmann::json::parse(outcome.answer->body);
}

// Live (not zombie) iperf3 processes whose parent is this process.
inline std::vector<int> iperf3_children() {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (comm == "iperf3" && state != 'Z' && ppid == getpid()) found.push_back(pid);
  }
  closedir(proc);
  return found;
}
