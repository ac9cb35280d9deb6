/*
 * Runs the App and the call server without a window. Each submitted call gets a shared Slot that
 * its responder fills from whichever thread answers or drops it, and Pending::wait blocks on the
 * slot's condition variable until then. The call server holds calls until open(): the constructor
 * opens it at once when there is no setup hook, and otherwise start opens it after setup and
 * Ready.
 */
#include "shell/headless.h"

#include <condition_variable>

namespace shell {

struct HeadlessShell::Pending::Slot {
  util::Mutex mutex;
  std::condition_variable_any done;
  bool finished TSA_GUARDED_BY(mutex) = false;
  std::optional<Answer> answer TSA_GUARDED_BY(mutex);
};

HeadlessShell::HeadlessShell(EventSink sink, Router router, Setup setup, OnRunEvent on_run_event)
    : app_(std::make_unique<App>(std::move(sink), default_resource_dir())),
      calls_(std::make_unique<CallServer>(*app_, std::move(router))),
      setup_(std::move(setup)),
      on_run_event_(std::move(on_run_event)) {
  if (!setup_) calls_->open();
}

void HeadlessShell::start() {
  if (setup_) setup_(*app_);
  if (on_run_event_) on_run_event_(*app_, RunEvent::Ready);
  calls_->open();
}

void HeadlessShell::exit() {
  if (on_run_event_) {
    on_run_event_(*app_, RunEvent::ExitRequested);
    on_run_event_(*app_, RunEvent::Exit);
  }
}

HeadlessShell::Pending HeadlessShell::submit(const std::string& name, nlohmann::json args,
                                             bool bytes_payload) {
  Pending pending;
  pending.slot_ = std::make_shared<Pending::Slot>();
  // The slot is shared between the responder and Pending; a drop stores an empty answer, so wait
  // can tell a drop from a failure.
  auto finish = [slot = pending.slot_](std::optional<Answer> a) {
    util::MutexLock lock(slot->mutex);
    slot->answer = std::move(a);
    slot->finished = true;
    slot->done.notify_all();
  };
  Responder responder([finish](Answer a) { finish(std::move(a)); },
                      [finish] { finish(std::nullopt); });
  calls_->take(Call{name, std::move(args), bytes_payload, std::move(responder)});
  return pending;
}

HeadlessShell::Outcome HeadlessShell::Pending::wait() {
  util::MutexLock lock(slot_->mutex);
  while (!slot_->finished) slot_->done.wait(lock);
  return Outcome{slot_->answer};
}

HeadlessShell::Outcome HeadlessShell::call(const std::string& name, nlohmann::json args,
                                           bool bytes_payload) {
  return submit(name, std::move(args), bytes_payload).wait();
}

}  // namespace shell
