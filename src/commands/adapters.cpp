/*
 * Answers two commands as JSON text: the alias of the interface the route to a target leaves
 * through, with that adapter's details, and every local interface with its details. Both share
 * nic_value, so a failed adapter lookup only nulls a field.
 */
#include <optional>

#include "commands/args.h"
#include "commands/commands.h"
#include "util/json.h"
#include "winnet/iface.h"
#include "winnet/nic_info.h"

namespace commands {

namespace {

// A failed lookup is written as null; its text is not shown.
util::Tree nic_value(const std::string& alias) {
  auto nic = nic_info_for(alias);
  // The lookup's value is moved into an optional, so a failure reaches nic_info_to_value as
  // nullopt.
  return nic_info_to_value(nic ? std::optional<NicInfo>(std::move(*nic)) : std::nullopt);
}

}  // namespace

Result<std::string> adapter_for(shell::App&, const shell::Call& call) {
  TRY_ASSIGN(target, args::required_target(call, "target"));
  const std::optional<std::string> alias = route_alias(target);
  util::Tree answer = util::Tree::object();
  answer["alias"] = util::optional<util::Tree>(alias);
  // Without an alias no lookup is made, and nic is null beside the absent alias.
  answer["nic"] = alias ? nic_value(*alias) : util::Tree(nullptr);
  return util::dump(answer);
}

Result<std::string> adapters(shell::App&, const shell::Call&) {
  // Only a failure to list interfaces fails this command; per-adapter lookups never do.
  TRY_ASSIGN(links, local_interfaces());
  util::Tree answer = util::Tree::array();
  for (const Iface& link : links) {
    util::Tree entry = util::Tree::object();
    entry["iface"] = iface_to_tree(link);
    entry["nic"] = nic_value(link.alias);
    answer.push_back(std::move(entry));
  }
  return util::dump(answer);
}

}  // namespace commands
