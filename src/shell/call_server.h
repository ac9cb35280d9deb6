#pragma once
// How every shell serves the page's calls: the one place for calls that come before the
// setup hook has run, the router's answer or decline, and a handler that throws. A shell
// only carries calls in (each with a responder of its own transport) and answers out.
#include <deque>

#include "shell/app.h"
#include "util/expected.h"
#include "util/guarded.h"

namespace shell {

// A command's work: the answer's JSON text, or the failure text.
using Handler = Result<std::string> (*)(App& app, const Call& call);

// Answers the call with what `handler` returns, on the calling thread. A handler that throws
// is answered "command {} failed: {}" with the call's name and the exception's text.
void serve_here(App& app, Call& call, Handler handler);

// The same on a worker of the task pool; returns at once.
void serve_on_worker(App& app, Call call, Handler handler);

// Holds the calls that arrive before `open`, then serves each through the router. A name the
// router declines is answered `command_not_found`; a router that throws before it took the
// call answers as a handler that throws. Any thread; the router runs on the thread that
// hands the call in, or on the one that opens.
class CallServer {
 public:
  CallServer(App& app, Router router);

  void take(Call call);
  // The setup hook has run: serves the held calls in order, then every later one at once.
  void open();

 private:
  void serve(Call call);

  App& app_;
  Router router_;
  util::Mutex mutex_;
  bool open_ TSA_GUARDED_BY(mutex_) = false;
  std::deque<Call> held_ TSA_GUARDED_BY(mutex_);
};

}  // namespace shell
