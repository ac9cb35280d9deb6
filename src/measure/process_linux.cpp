#include <cerrno>

#include <gio/gio.h>

#include "measure/process.h"
#include "util/text.h"

namespace {

// GLib reports exec failures as its own spawn codes; turn them back into the error number
// so that the text reads like every other system failure of the program.
int spawn_errno(int code) {
  switch (code) {
    case G_SPAWN_ERROR_ACCES: return EACCES;
    case G_SPAWN_ERROR_PERM: return EPERM;
    case G_SPAWN_ERROR_TOO_BIG: return E2BIG;
    case G_SPAWN_ERROR_NOEXEC: return ENOEXEC;
    case G_SPAWN_ERROR_NAMETOOLONG: return ENAMETOOLONG;
    case G_SPAWN_ERROR_NOENT: return ENOENT;
    case G_SPAWN_ERROR_NOMEM: return ENOMEM;
    case G_SPAWN_ERROR_NOTDIR: return ENOTDIR;
    case G_SPAWN_ERROR_LOOP: return ELOOP;
    case G_SPAWN_ERROR_TXTBUSY: return ETXTBSY;
    case G_SPAWN_ERROR_IO: return EIO;
    case G_SPAWN_ERROR_NFILE: return ENFILE;
    case G_SPAWN_ERROR_MFILE: return EMFILE;
    case G_SPAWN_ERROR_INVAL: return EINVAL;
    case G_SPAWN_ERROR_ISDIR: return EISDIR;
    case G_SPAWN_ERROR_LIBBAD: return ELIBBAD;
    default: return 0;
  }
}

std::string error_text(const GError* error) {
  if (error->domain == G_SPAWN_ERROR) {
    if (int code = spawn_errno(error->code)) return util::os_error(code);
  }
  return error->message ? error->message : "unknown failure";
}

std::string take_bytes(GBytes* bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

Result<ProcessOutput> run_to_end(const std::filesystem::path& program,
                                 const std::vector<std::string>& args) {
  const std::string program_text = program.string();
  std::vector<const char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_text.c_str());
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  // Without a STDIN flag GSubprocess puts standard input on /dev/null.
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error);
  if (!child) {
    std::string text = error_text(error);
    g_error_free(error);
    return std::unexpected(std::move(text));
  }

  GBytes* out = nullptr;
  GBytes* err = nullptr;
  // Drains both pipes on one private main context and returns once both have ended and
  // the child has exited.
  const bool read = g_subprocess_communicate(child, nullptr, nullptr, &out, &err, &error);
  if (!read) {
    std::string text = error_text(error);
    g_error_free(error);
    take_bytes(out);
    take_bytes(err);
    g_subprocess_wait(child, nullptr, nullptr);
    g_object_unref(child);
    return std::unexpected(std::move(text));
  }

  ProcessOutput result;
  result.out = take_bytes(out);
  result.err = take_bytes(err);
  if (g_subprocess_get_if_exited(child)) result.exit_code = g_subprocess_get_exit_status(child);
  g_object_unref(child);
  return result;
}
