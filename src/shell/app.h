#pragma once
// The application shell as the program's logic sees it: calls from the page with a
// responder, a shared-state store, an event sink, the resource folder and a task pool.
// The headless shell and the GTK shell both provide it; nothing here knows GTK.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "shell/task_pool.h"
#include "util/guarded.h"

namespace shell {

// What a call resolves with: the answer as JSON text, or the failure text.
struct Answer {
  bool ok = false;
  std::string body;  // JSON text when ok, the failure text otherwise
};

// Answers one call exactly once. Dropped unanswered (a task that ended abnormally),
// it tells its shell through `on_drop`, which by default does nothing.
class Responder {
 public:
  using Send = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Send send, std::function<void()> on_drop = {});
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void ok(std::string json_text);
  void fail(std::string text);
  bool answered() const { return !send_; }

 private:
  Send send_;
  std::function<void()> on_drop_;
};

// One call of a system command as the shell hands it to the router.
struct Call {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the call carried raw bytes instead of a JSON object
  Responder responder;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Where events go: the page in the GTK shell, a callback in the headless one.
using EventSink = std::function<void(std::string_view name, const std::string& payload_json)>;

class App;

// The hooks every shell is built with. The router takes the call over (it is answered
// through its responder) and returns true, or declines a name it does not know, leaves the
// call as it came and returns false; `CallServer` then answers `command_not_found`. Setup
// runs once before any call is routed.
using Router = std::function<bool(App&, Call&)>;
using Setup = std::function<void(App&)>;
using OnRunEvent = std::function<void(App&, RunEvent)>;

// "Command {} not found"
std::string command_not_found(std::string_view name);

class App {
 public:
  App(EventSink sink, std::filesystem::path resource_dir);

  // Sends an event; a failure to deliver it is ignored. Any thread.
  void emit(std::string_view name, const std::string& payload_json) const;

  // The shared-state store: one value per type, kept for the rest of the process.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    util::MutexLock lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    util::MutexLock lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  const std::filesystem::path& resource_dir() const { return resource_dir_; }
  TaskPool& tasks() { return TaskPool::shared(); }

  // A window's native handle by label, when the shell has such a window.
  std::function<void*(std::string_view label)> find_window = [](std::string_view) -> void* {
    return nullptr;
  };

 private:
  EventSink sink_;
  std::filesystem::path resource_dir_;
  mutable util::Mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_ TSA_GUARDED_BY(state_mutex_);
};

// The program's own executable, and the resource folder beside it (EXE_DIR/../share/pathlume).
std::filesystem::path executable_path();
std::filesystem::path default_resource_dir();

}  // namespace shell
