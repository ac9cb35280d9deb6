// The save_report command.
#include "commands/args.h"
#include "commands/commands.h"
#include "report/report_file.h"
#include "util/json.h"

namespace commands {

Result<std::string> save_report(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(path, args::required_text(call, "path"));
  TRY_ASSIGN(text, args::required_text(call, "text"));
  TRY(::save_report(path, text));
  return util::dump(util::Record(path));
}

}  // namespace commands
