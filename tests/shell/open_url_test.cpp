// open_url through pathlume-call with the desktop's handler tables in a private folder: a
// recording handler stands in for the browser, so no browser ever starts.
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// status stays -1 when the child cannot be started or its output cannot be collected.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test gets a fresh temporary folder whose four subfolders become the child's XDG config and
// data locations, so only the handler tables written here are seen.
class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("pathlume_open_url_XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    g_free(dir);
    for (const char* sub : {"config", "data/applications", "sysdata", "sysconfig"})
      fs::create_directories(root_ / sub);
  }
  // Removes the whole tree, including the record and the handler files.
  void TearDown() override { fs::remove_all(root_); }

  // Makes the recording handler the default for http and https.
  void install_recorder() {
    // The handler writes each argument on its own line to record.tmp and then renames it to
    // record. A record that exists is therefore always complete when wait_for_record sees it.
    const fs::path script = root_ / "record.sh";
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                           (root_ / "record.tmp").string() + "' && mv '" +
                           (root_ / "record.tmp").string() + "' '" + record().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    // With %u in Exec, the handler gets the address as a single argument.
    write_file(root_ / "data/applications/pathlume-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(root_ / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=pathlume-recorder.desktop\n"
               "x-scheme-handler/https=pathlume-recorder.desktop\n");
  }

  fs::path record() const { return root_ / "record"; }

  // Runs PATHLUME_CALL open_url with {"url": url} as JSON and collects the exit status, stdout and
  // stderr. The session bus, display and BROWSER variables are unset, so the child can only use
  // the tables under root_.
  Outcome open(const std::string& url) {
    const std::string args = nlohmann::json{{"url", url}}.dump();
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    const std::map<std::string, fs::path> env = {{"XDG_CONFIG_HOME", root_ / "config"},
                                                 {"XDG_DATA_HOME", root_ / "data"},
                                                 {"XDG_DATA_DIRS", root_ / "sysdata"},
                                                 {"XDG_CONFIG_DIRS", root_ / "sysconfig"}};
    for (const auto& [k, v] : env)
      g_subprocess_launcher_setenv(launcher, k.c_str(), v.c_str(), TRUE);
    for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "BROWSER", "DISPLAY", "WAYLAND_DISPLAY"})
      g_subprocess_launcher_unsetenv(launcher, k);
    GError* error = nullptr;
    GSubprocess* proc = g_subprocess_launcher_spawn(launcher, &error, PATHLUME_CALL, "open_url",
                                                    args.c_str(), nullptr);
    g_object_unref(launcher);
    Outcome o;
    // A spawn failure is reported as a test failure, and the Outcome is returned with status -1.
    if (!proc) {
      ADD_FAILURE() << "cannot start pathlume-call: " << error->message;
      g_error_free(error);
      return o;
    }
    char* out = nullptr;
    char* err = nullptr;
    if (g_subprocess_communicate_utf8(proc, nullptr, nullptr, &out, &err, &error)) {
      o.status = g_subprocess_get_exit_status(proc);
      o.out = out ? out : "";
      o.err = err ? err : "";
    } else {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    g_free(out);
    g_free(err);
    g_object_unref(proc);
    return o;
  }

  // The handler runs on its own after the command has answered: a record may come up to
  // `limit_ms` later.
  bool wait_for_record(int limit_ms = 10000) const {
    // Checks every 20 ms, so the default limit of 10000 gives about 500 checks, followed by one
    // last look.
    for (int waited = 0; waited < limit_ms; waited += 20) {
      if (fs::exists(record())) return true;
      g_usleep(20 * 1000);
    }
    return fs::exists(record());
  }

  fs::path root_;
};

TEST_F(OpenUrl, HandsHttpAndHttpsAddressesToTheDefaultHandler) {
  install_recorder();
  for (const std::string url :
       {"https://example.invalid/x", "http://example.invalid/a?b=c&d=%20e", "http://"}) {
    SCOPED_TRACE(url);
    fs::remove(record());
    const Outcome o = open(url);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, "null\n");
    ASSERT_TRUE(wait_for_record());
    EXPECT_EQ(read_file(record()), url + "\n");  // exactly one argument, unchanged
  }
}

// An uppercase scheme, a leading space, other schemes, a single slash and an empty text must all
// exit with 1 and print the refusal as a JSON string.
TEST_F(OpenUrl, RefusesOtherSchemesWithoutLaunchingAnything) {
  install_recorder();
  for (const std::string url :
       {"HTTPS://example.invalid/", " https://example.invalid/", "ftp://example.invalid/",
        "file:///etc/passwd", "https:/example.invalid/", "", "mailto:a@example.invalid"}) {
    SCOPED_TRACE(url);
    const Outcome o = open(url);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "\"only http and https URLs can be opened\"\n");
  }
  // A handler launched by any of them has had the later calls' time and this wait to write.
  EXPECT_FALSE(wait_for_record(3000)) << "launched: " << read_file(record());
}

// No recorder is installed here, so the private tables hold no handler, and the message must carry
// a numeric code, which may be negative.
TEST_F(OpenUrl, WithoutAnyHandlerTheFailureNamesTheCode) {
  const Outcome o = open("https://example.invalid/x");
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex(R"re("the shell refused to open it \(code -?[0-9]+\)"\n)re")))
      << o.out;
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
