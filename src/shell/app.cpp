/*
 * Implements the one-shot `Responder`, the `App`'s event sending, and the lookup of the executable
 * and its resource folder.
 */
#include "shell/app.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

namespace shell {

Responder::Responder(Send send, std::function<void()> on_drop)
    : send_(std::move(send)), on_drop_(std::move(on_drop)) {}

Responder::Responder(Responder&& other) noexcept
    : send_(std::exchange(other.send_, nullptr)),
      on_drop_(std::exchange(other.on_drop_, nullptr)) {}

// Replacing an unanswered responder counts as dropping it, so its `on_drop` runs before the
// other's callbacks are taken over.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (send_ && on_drop_) on_drop_();
    send_ = std::exchange(other.send_, nullptr);
    on_drop_ = std::exchange(other.on_drop_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (send_ && on_drop_) on_drop_();
}

void Responder::ok(std::string json_text) {
  if (!send_) return;
  // `send_` is cleared before sending, so a repeated `ok` or `fail` does nothing and the
  // destructor skips `on_drop`.
  auto send = std::exchange(send_, nullptr);
  send(Answer{true, std::move(json_text)});
}

void Responder::fail(std::string text) {
  if (!send_) return;
  auto send = std::exchange(send_, nullptr);
  send(Answer{false, std::move(text)});
}

App::App(EventSink sink, std::filesystem::path resource_dir)
    : sink_(std::move(sink)), resource_dir_(std::move(resource_dir)) {}

void App::emit(std::string_view name, const std::string& payload_json) const {
  if (!sink_) return;
  // A throwing sink is swallowed, so `emit` never throws into its caller.
  try {
    sink_(name, payload_json);
  } catch (...) {
  }
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : p;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::filesystem::path default_resource_dir() {
  const auto exe = executable_path();
  if (exe.empty()) return {};
  // For example, /x/bin/prog gives /x/share/pathlume; the result is empty when /proc/self/exe
  // cannot be read.
  return exe.parent_path().parent_path() / "share" / "pathlume";
}

}  // namespace shell
