#pragma once
// Small executable fixtures for the listener tests: shell scripts in a private temporary
// folder, removed with the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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
