/*
 * Searches for a named executable in two places, beside the running program first and then in the
 * resource folder. In each place it checks the folder itself before its "bin" subfolder.
 */
#include "listener/locate.h"

namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  // A status error or a missing path counts as absent. Anything else that is not a folder counts
  // as a file, with links followed.
  const auto s = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(s)) return false;
  return !std::filesystem::is_directory(s);
}

std::optional<std::filesystem::path> first_in(const std::filesystem::path& dir,
                                              std::string_view name) {
  for (auto candidate : {dir / name, dir / "bin" / name})
    if (is_file(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> locate_binary_in(const std::filesystem::path& executable,
                                                      const std::filesystem::path& resource_dir,
                                                      std::string_view name) {
  // An empty path, a bare name or a root alone skips the executable's folder.
  if (executable.has_parent_path() && executable.has_relative_path())
    if (auto found = first_in(executable.parent_path(), name)) return found;
  // Without this check, "" / name would be a relative path searched in the current folder.
  if (resource_dir.empty()) return std::nullopt;
  return first_in(resource_dir, name);
}

std::optional<std::filesystem::path> locate_binary(const shell::App& app, std::string_view name) {
  return locate_binary_in(shell::executable_path(), app.resource_dir(), name);
}
