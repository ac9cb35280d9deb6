// The save_report command.
#include "commands/args.h"
#include "commands/commands.h"
#include "report/report_file.h"
#include "util/json.h"

namespace commands {

Result<std::string> save_report(shell::App&, const shell::Call& call) {
  // A path may hold what the file system allows (the file's opening refuses a NUL); the
  // text is the report, line feeds and all.
  TRY_ASSIGN(path, args::required_raw_text(call, "path"));
  TRY_ASSIGN(text, args::required_raw_text(call, "text"));
  TRY(::save_report(path, text));
  return util::dump(util::Record(path));
}

}  // namespace commands
