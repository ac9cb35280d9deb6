#pragma once
// Small executable fixtures for the tests of child processes (the listener, the client runs):
// shell scripts in a private temporary folder, removed with the folder, and the questions
// of whether the processes they started have ended.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pathlume-lis-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `body` under `name` (folders created), executable unless told otherwise.
  std::filesystem::path write(const std::filesystem::path& name, const std::string& body,
                              bool executable = true) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
  // The lines of `name`, as a fake executable recorded them; none when it wrote nothing.
  std::vector<std::string> lines(const std::filesystem::path& name) const {
    std::ifstream in(path_ / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A /bin/sh script.
  std::filesystem::path script(const std::filesystem::path& name, const std::string& body) const {
    return write(name, "#!/bin/sh\n" + body + "\n");
  }

 private:
  std::filesystem::path path_;
};

// Polls `done` until it holds or `limit` passes; answers whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the process is gone, or only a zombie waiting for whoever adopted it.
inline bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 1, 3, " Z ") == 0;
}

// The process ids a fixture wrote into `file`, separated by white space.
inline std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Whether the process ends (see `ended`) within a few seconds: an orphan killed with its
// group is reaped by whoever adopted it.
inline bool wait_until_ended(pid_t pid) {
  return wait_until([pid] { return ended(pid); }, std::chrono::seconds(5));
}
