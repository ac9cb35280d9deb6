// The judge command.
#include <fmt/format.h>

#include "commands/args.h"
#include "commands/commands.h"
#include "verdict/findings.h"
#include "verdict/judge.h"

namespace commands {

Result<std::string> judge(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(runs, args::value(call, "runs"));
  if (!runs.is_array())
    return std::unexpected(args::invalid_args(
        "runs", call.name,
        fmt::format("invalid type: {}, expected a sequence", args::describe(runs))));
  // Once `runs` is an array nothing fails: what cannot be decoded is left out.
  nlohmann::json nic = nullptr;
  if (auto it = call.args.find("nic"); it != call.args.end()) nic = *it;
  return findings_json(evaluate_runs(judge_slots(runs, nic)));
}

}  // namespace commands
