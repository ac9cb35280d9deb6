#include "shell/headless.h"

namespace shell {

HeadlessShell::HeadlessShell(EventSink sink, Router router, Setup setup, OnRunEvent on_run_event)
    : app_(std::make_unique<App>(std::move(sink), default_resource_dir())),
      router_(std::move(router)),
      setup_(std::move(setup)),
      on_run_event_(std::move(on_run_event)) {}

void HeadlessShell::start() {
  if (setup_) setup_(*app_);
  if (on_run_event_) on_run_event_(*app_, RunEvent::Ready);
}

void HeadlessShell::exit() {
  if (on_run_event_) {
    on_run_event_(*app_, RunEvent::ExitRequested);
    on_run_event_(*app_, RunEvent::Exit);
  }
}

HeadlessShell::Outcome HeadlessShell::call(const std::string& name, nlohmann::json args,
                                           bool bytes_payload) {
  struct Slot {
    util::Mutex mutex;
    std::condition_variable_any done;
    bool finished TSA_GUARDED_BY(mutex) = false;
    std::optional<Answer> answer TSA_GUARDED_BY(mutex);
  };
  auto slot = std::make_shared<Slot>();
  Responder responder(
      [slot](Answer a) {
        util::MutexLock lock(slot->mutex);
        slot->answer = std::move(a);
        slot->finished = true;
        slot->done.notify_all();
      },
      [slot] {
        util::MutexLock lock(slot->mutex);
        slot->finished = true;
        slot->done.notify_all();
      });
  Call c{name, std::move(args), bytes_payload, std::move(responder)};
  if (!router_(*app_, std::move(c))) {
    // The declined call's responder was dropped by the router; answer as the shell does.
    util::MutexLock lock(slot->mutex);
    slot->answer = Answer{false, command_not_found(name)};
    slot->finished = true;
  }
  util::MutexLock lock(slot->mutex);
  while (!slot->finished) slot->done.wait(lock);
  return Outcome{slot->answer};
}

}  // namespace shell
