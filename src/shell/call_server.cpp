#include "shell/call_server.h"

#include <exception>

#include <fmt/format.h>

namespace shell {
namespace {

void answer(Call& call, Result<std::string> result) {
  if (result) call.responder.ok(std::move(*result));
  else call.responder.fail(std::move(result).error());
}

// The answer to a call whose work threw: the page's promise is settled, whichever thread
// it was, rather than left waiting for an answer that will never come.
std::string thrown(const Call& call, std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return fmt::format("command {} failed: {}", call.name, e.what());
  } catch (...) {
    return fmt::format("command {} failed", call.name);
  }
}

}  // namespace

void serve_here(App& app, Call& call, Handler handler) {
  Result<std::string> result;
  try {
    result = handler(app, call);
  } catch (...) {
    result = std::unexpected(thrown(call, std::current_exception()));
  }
  answer(call, std::move(result));
}

void serve_on_worker(App& app, Call call, Handler handler) {
  app.tasks().spawn(
      [&app, handler, call = std::move(call)]() mutable { serve_here(app, call, handler); });
}

CallServer::CallServer(App& app, Router router) : app_(app), router_(std::move(router)) {}

void CallServer::take(Call call) {
  {
    util::MutexLock lock(mutex_);
    if (!open_) {
      held_.push_back(std::move(call));
      return;
    }
  }
  serve(std::move(call));
}

void CallServer::open() {
  // Calls that come while the held ones are served queue behind them, keeping the order.
  for (;;) {
    Call call;
    {
      util::MutexLock lock(mutex_);
      if (held_.empty()) {
        open_ = true;
        return;
      }
      call = std::move(held_.front());
      held_.pop_front();
    }
    serve(std::move(call));
  }
}

void CallServer::serve(Call call) {
  bool accepted = false;
  try {
    accepted = router_ && router_(app_, call);
  } catch (...) {
    // Answered only while the call is still ours: one the router took went with it.
    call.responder.fail(thrown(call, std::current_exception()));
    return;
  }
  if (!accepted) call.responder.fail(command_not_found(call.name));
}

}  // namespace shell
