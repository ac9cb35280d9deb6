// window_test MODE SCREENSHOT.png: starts the real GTK shell with the program's window
// configuration and a test router, drives the page, checks what arrived on both sides and
// the window itself, keeps a screenshot, then closes the window from the page. The exit
// status is the verdict. No command here touches the network.
//   bridge             the test page of bridge_page.h exercises window.shell
//   page               the real page on the lab's recorded answers
//   page-health-fails  the same, with `health` failing
//   page-measure       the same, then the lab unit is selected and measured (its first
//                      probe throws, the next answers a recorded report), and the
//                      measurement view is kept as the screenshot
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge_page.h"
#include "main/config.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/shell.h"
#include "support/serving_cases.h"

using nlohmann::json;

namespace {

std::string g_mode;
std::string g_screenshot;
int g_failures = 0;
std::vector<std::string> g_routed;
std::vector<shell::RunEvent> g_run_events;
bool g_setup_done = false;
bool g_routed_before_setup = false;
bool g_ready_seen = false;
bool g_routed_before_ready = false;
int g_probes = 0;
std::thread::id g_main_thread;
GtkWindow* g_window = nullptr;
WebKitWebView* g_view = nullptr;

const std::string kVersion = "iperf 3.12 (test build) \u00e9";
const std::string kFailText = "boom \u2028 </script> \u00fcnicode";
const std::string kEventText = "a\u2028b </script> \u00e9";

void check(bool ok, const std::string& what) {
  if (ok) return;
  ++g_failures;
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
}

template <class A, class B>
void check_eq(const A& actual, const B& expected, const std::string& what) {
  const json a = actual, e = expected;
  check(a == e, fmt::format("{}: got {}, expected {}", what, a.dump(), e.dump()));
}

// Iterates the loop until `done` holds or the time is up.
bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Evaluates an expression in the page and answers its value as JSON text. The slot is
// shared with the callback: an answer that comes after the wait gave up must not write into
// a returned frame.
std::optional<std::string> page_eval(const std::string& expr) {
  struct Slot {
    bool done = false;
    std::optional<std::string> value;
  };
  auto slot = std::make_shared<Slot>();
  const std::string script = "JSON.stringify(" + expr + ")";
  webkit_web_view_evaluate_javascript(
      g_view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Slot>> s(static_cast<std::shared_ptr<Slot>*>(data));
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (v && jsc_value_is_string(v)) {
          char* t = jsc_value_to_string(v);
          (*s)->value = t;
          g_free(t);
        }
        if (v) g_object_unref(v);
        if (error) g_error_free(error);
        (*s)->done = true;
      },
      new std::shared_ptr<Slot>(slot));
  wait_for([&] { return slot->done; }, 20000);
  return slot->value;
}

std::string run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    check(false, fmt::format("cannot run {}: {}", argv[0], error->message));
    g_error_free(error);
    return {};
  }
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

void keep_screenshot(unsigned long xid) {
  // Let the page paint its last change before the picture is taken; the engine's first
  // composited frame can come seconds after the document is ready, so a picture of one
  // plain colour is taken again.
  page_eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  wait_for([] { return false; }, 300);
  for (int attempt = 0; attempt < 40; ++attempt) {
    run_tool({"import", "-window", fmt::format("{:#x}", xid), g_screenshot});
    const std::string colours = run_tool({"identify", "-format", "%k", g_screenshot});
    if (std::atoi(colours.c_str()) > 2) break;
    wait_for([] { return false; }, 250);
  }
  check(g_file_test(g_screenshot.c_str(), G_FILE_TEST_EXISTS), "the screenshot was written");
}

// The window as GTK and as the X server see it.
void check_window() {
  gint w = 0, h = 0;
  gtk_window_get_size(g_window, &w, &h);
  check_eq(std::vector{w, h}, std::vector{1180, 820}, "inner size (GTK)");
  check(!gtk_window_get_decorated(g_window), "the window is undecorated (GTK)");
  check(gtk_window_get_resizable(g_window), "the window is resizable");
  check_eq(std::string(gtk_window_get_title(g_window)), "Pathlume", "title (GTK)");

  const unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(g_window)));
  const std::string id = fmt::format("{:#x}", xid);
  const std::string info = run_tool({"xwininfo", "-id", id});
  check(info.find("Width: 1180\n") != std::string::npos &&
            info.find("Height: 820\n") != std::string::npos,
        "xwininfo shows 1180 x 820:\n" + info);
  const std::string props = run_tool({"xprop", "-id", id});
  check(props.find("program specified minimum size: 900 by 600") != std::string::npos,
        "WM_NORMAL_HINTS carry the minimum size 900 x 600:\n" + props);
  // Motif hints: flags with the decorations bit, then decorations 0.
  check(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0") != std::string::npos,
        "_MOTIF_WM_HINTS ask for no decorations");
  check(props.find("_NET_WM_NAME(UTF8_STRING) = \"Pathlume\"") != std::string::npos,
        "_NET_WM_NAME is Pathlume");
  check(props.find("Icon (16 x 16):") != std::string::npos, "the window carries a 16 x 16 icon");

  keep_screenshot(xid);

  // The minimum holds: a smaller request ends at 900 x 600.
  gtk_window_resize(g_window, 500, 400);
  // The real page keeps the engine busy; on a loaded machine the resize can take a while.
  wait_for(
      [&] {
        const std::string now = run_tool({"xwininfo", "-id", id});
        return now.find("Width: 900\n") != std::string::npos &&
               now.find("Height: 600\n") != std::string::npos;
      },
      20000);
  const std::string small = run_tool({"xwininfo", "-id", id});
  check(small.find("Width: 900\n") != std::string::npos &&
            small.find("Height: 600\n") != std::string::npos,
        "a 500 x 400 request is held at 900 x 600:\n" + small);
}

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

Point window_origin() {
  Point p;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_window)), &p.x, &p.y);
  return p;
}

// The centre of a page element, or a point of its own, in window coordinates.
Point page_point(const std::string& expr) {
  const auto v = json::parse(page_eval(expr).value_or("[0,0]"));
  return Point{v[0].get<int>(), v[1].get<int>()};
}

// Real pointer input through the X server, so the button state is what GDK sees.
void fake_motion(Point root) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(dpy, -1, root.x, root.y, CurrentTime);
  XFlush(dpy);
}
void fake_button(unsigned button, bool down) {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(dpy, button, down ? True : False, CurrentTime);
  XFlush(dpy);
}

// Presses `button` at `at`, then keeps moving the pointer while it is held: answers
// whether the window followed.
bool drag_moves_window(Point at, unsigned button, int motions) {
  const Point start = window_origin();
  fake_motion({start.x + at.x, start.y + at.y});
  wait_for([] { return false; }, 100);
  fake_button(button, true);
  bool moved = false;
  for (int i = 1; i <= motions && !moved; ++i) {
    wait_for([] { return false; }, 40);
    fake_motion({start.x + at.x + 3 * i, start.y + at.y + 2 * i});
    wait_for([&] { return window_origin() != start; }, 10);
    moved = window_origin() != start;
  }
  fake_button(button, false);
  wait_for([] { return false; }, 100);
  return moved;
}

// Drag regions: the caption's own ground drags the window, its children and controls and
// the other buttons do not, and a click that is over before the page asks drags nothing.
void check_drag_regions() {
  const Point ground = page_point("[600, 20]");
  const Point name = page_point(
      "(() => { const r = document.getElementById('name').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  const Point button = page_point(
      "(() => { const r = document.getElementById('hbtn').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  const Point body = page_point("[600, 200]");
  check(page_eval("document.elementFromPoint(600, 20).id").value_or("") == "\"cap\"",
        "the probe point is the caption's own ground");

  check(!drag_moves_window(name, 1, 15), "a press on a child of the drag region does not drag");
  check(!drag_moves_window(button, 1, 15), "a press on a button in the drag region does not drag");
  check(!drag_moves_window(body, 1, 15), "a press outside the drag region does not drag");
  check(!drag_moves_window(ground, 3, 15), "a secondary-button press does not drag");

  // Press and release at once: by the time the page asks, the button is up.
  const Point before = window_origin();
  fake_motion({before.x + ground.x, before.y + ground.y});
  wait_for([] { return false; }, 100);
  fake_button(1, true);
  fake_button(1, false);
  wait_for([] { return false; }, 300);
  for (int i = 1; i <= 10; ++i) {
    fake_motion({before.x + ground.x + 5 * i, before.y + ground.y + 5 * i});
    wait_for([] { return false; }, 30);
  }
  check(window_origin() == before, "a click that has ended starts no drag");

  const Point start = window_origin();
  check(drag_moves_window(ground, 1, 100), "a held press on the caption's ground drags the window");
  const Point moved = window_origin();
  check(moved.x > start.x && moved.y > start.y,
        fmt::format("the window moved with the pointer: {},{} -> {},{}", start.x, start.y, moved.x,
                    moved.y));
  // Released: the window no longer follows.
  for (int i = 1; i <= 10; ++i) {
    fake_motion({moved.x + ground.x + 40 + 5 * i, moved.y + ground.y + 40 + 5 * i});
    wait_for([] { return false; }, 30);
  }
  check(window_origin() == moved, "after the release the window stays");
}

void close_from_page(const std::string& how) {
  page_eval(how);
  // The close ends the process in the shell; getting here means it did not.
  wait_for([] { return false; }, 5000);
  check(false, "the window closed and the process ended");
  _exit(1);
}

void check_bridge_report(const json& r) {
  check_eq(r["keys"], json{"appWindow", "invoke", "listen", "path"}, "window.shell's members");
  check_eq(r["windowKeys"], json{"close", "minimize", "startDragging", "toggleMaximize"},
           "appWindow's members");
  const json echoed = {{"text", kEventText}, {"n", 1.5}};
  check_eq(r["echo"], json{{"ok", {{"args", echoed}, {"bytes", false}, {"name", "echo"}}}}, "echo");
  check_eq(r["echoNumber"], json{{"ok", {{"args", 5}, {"bytes", false}, {"name", "echo"}}}},
           "a number as args is handed over as it is");
  check_eq(r["echoString"]["ok"]["args"], "text", "a text as args");
  check_eq(r["echoArray"]["ok"]["args"], json{1, 2}, "an array as args");
  check_eq(r["echoNull"]["ok"]["args"], nullptr, "null as args");
  check_eq(r["echoNoArgs"]["ok"]["args"], json::object(), "no args is an empty object");
  check_eq(r["echoBytes"]["ok"], json{{"args", json::object()}, {"bytes", true}, {"name", "echo"}},
           "a byte array is a bytes payload");
  check_eq(r["echoFunction"]["ok"]["args"], json{{"keep", true}}, "a function in args is left out");
  for (const char* key : {"cyclic", "bigint", "numberName"})
    check(r[key].contains("err") && r[key]["err"].is_string(),
          fmt::format("{} is rejected with a text: {}", key, r[key].dump()));
  // Accepted or refused, both are sound; what must hold is that the call is answered.
  check(r["loneSurrogate"].contains("ok") != r["loneSurrogate"].contains("err"),
        "a call with a lone surrogate in args is answered (not left pending): " +
            r["loneSurrogate"].dump());
  check_eq(r["fail"], json{{"err", kFailText}}, "a failure rejects with its text");
  check_eq(r["unknown"], json{{"err", "Command nope not found"}}, "an unknown name");
  check_eq(r["caseName"], json{{"err", "Command Echo not found"}}, "a name in other case");
  check_eq(r["worker"], json{{"ok", {{"from", "worker"}}}}, "an answer sent from a worker");
  check_eq(r["drop"], json{{"pending", true}}, "a dropped call stays unanswered");
  // The headless half of this table is tests/unit/call_server_test.cpp.
  json serving_expected = json::array();
  for (const auto& c : serving::kCases) {
    if (!c.answer) serving_expected.push_back({{"pending", true}});
    else if (c.answer->ok) serving_expected.push_back({{"ok", json::parse(c.answer->body)}});
    else serving_expected.push_back({{"err", c.answer->body}});
  }
  check_eq(r["serving"], serving_expected, "the calls every shell serves alike");
  check_eq(r["deepAtLimit"], json{{"ok", 128}}, "arguments nested 128 deep are handed over");
  const json unreadable = {{"err", "the call from the page could not be read"}};
  check_eq(r["deepBeyond"], unreadable, "arguments nested 129 deep are refused");
  check_eq(r["deepRaw"], unreadable, "a message nested far deeper is refused, not crashed on");
  check_eq(r["emit"], json{{"ok", nullptr}}, "emit answered");
  const json payload = {{"n", 1}, {"s", kEventText}, {"list", {1, nullptr}}};
  check_eq(r["tock"], json{{"ok", {{"event", "tock"}, {"payload", {{"after", "tick"}}}}}},
           "the second event arrived");
  check_eq(r["tickKeys"], json{"n", "s", "list"}, "a payload's fields keep their order");
  check_eq(r["tockAgain"]["ok"]["event"], "tock", "events after an unlisten still arrive");
  check_eq(r["ticks"], json{{{"event", "tick"}, {"payload", payload}}},
           "the listener got one tick, none after unlisten");
  const char* dl = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::string expected_dl =
      dl && *dl
          ? dl
          : std::string(g_getenv("HOME") ? g_getenv("HOME") : g_get_home_dir()) + "/Downloads";
  check_eq(r["downloadDir"], expected_dl, "the downloads folder");
  check_eq(r["secure"], true, "the page is a secure context with a clipboard");
  check_eq(r["location"], "pathlume://app/index.html", "the page stays on its own origin");
  check_eq(r["eval"], "blocked", "the content security policy forbids eval");
  check_eq(r["inlineScript"], "blocked", "the content security policy forbids inline script");
  if (r.contains("fetch")) {
    check(false, "fetch of the page's own files failed: " + r["fetch"].dump());
  } else {
    check_eq(r["css"]["status"], 200, "app.css is served");
    check_eq(r["css"]["type"], "text/css", "app.css content type");
    // A module script of another type is refused by the engine.
    check_eq(r["js"], "text/javascript", "a script's content type");
    check_eq(r["css"]["csp"],
             "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src "
             "'self' data:",
             "the content security policy header");
    check_eq(r["missing"], 404, "an unknown path is 404");
  }
}

// A loopback listener that the page must never reach; any connection fails the test.
int nav_listener_port() {
  static int port = [] {
    GSocketService* service = g_socket_service_new();
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error)) {
      check(false, std::string("cannot listen on loopback: ") + error->message);
      g_error_free(error);
      return 9;
    }
    // The engine may open a speculative connection while it asks whether to navigate;
    // only a request sent over it means the page went away.
    g_signal_connect(
        service, "incoming",
        G_CALLBACK(+[](GSocketService*, GSocketConnection* conn, GObject*, gpointer) -> gboolean {
          g_object_ref(conn);
          GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
          g_input_stream_read_bytes_async(
              in, 4096, G_PRIORITY_DEFAULT, nullptr,
              [](GObject* stream, GAsyncResult* res, gpointer data) {
                GBytes* bytes =
                    g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), res, nullptr);
                gsize size = 0;
                const char* text =
                    bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
                if (size > 0) {
                  check(false, "the page navigated away from its origin: " +
                                   std::string(text, std::min<gsize>(size, 80)));
                  if (g_window) gtk_window_close(g_window);
                }
                if (bytes) g_bytes_unref(bytes);
                g_object_unref(data);
              },
              conn);
          return TRUE;
        }),
        nullptr);
    g_socket_service_start(service);
    const int p = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(addr);
    g_object_unref(lo);
    return p;
  }();
  return port;
}

bool bridge_router(shell::App& app, shell::Call& call) {
  if (call.name == "nav_target") {
    call.responder.ok(
        json{{"url", fmt::format("http://127.0.0.1:{}/", nav_listener_port())}}.dump());
    return true;
  }
  if (call.name == "echo") {
    call.responder.ok(
        json{{"name", call.name}, {"args", call.args}, {"bytes", call.bytes_payload}}.dump());
    return true;
  }
  if (call.name == "fail") {
    call.responder.fail(kFailText);
    return true;
  }
  if (call.name == "echo_worker") {
    app.tasks().spawn([c = std::move(call)]() mutable {
      const bool on_worker = std::this_thread::get_id() != g_main_thread;
      c.responder.ok(json{{"from", on_worker ? "worker" : "main"}}.dump());
    });
    return true;
  }
  if (call.name == "drop") {
    app.tasks().spawn([c = std::move(call)]() mutable { throw std::runtime_error("task fault"); });
    return true;
  }
  if (call.name == "emit") {
    app.tasks().spawn([&app, c = std::move(call)]() mutable {
      app.emit("tick",
               nlohmann::ordered_json{{"n", 1}, {"s", kEventText}, {"list", {1, nullptr}}}.dump());
      app.emit("tick", "not json {");  // dropped, never evaluated
      app.emit("tock", R"({"after":"tick"})");
      c.responder.ok("null");
    });
    return true;
  }
  if (call.name == "serving_cases") {
    json cases = json::array();
    for (const auto& c : serving::kCases)
      cases.push_back({{"name", c.name}, {"answered", c.answer.has_value()}});
    call.responder.ok(cases.dump());
    return true;
  }
  if (call.name == "report") {
    call.responder.ok("null");
    json report = call.args;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<json*>(data);
          check_bridge_report(*r);
          delete r;
          check_window();
          check_drag_regions();
          close_from_page("window.shell.appWindow.close()");
          return G_SOURCE_REMOVE;
        },
        new json(std::move(report)), nullptr);
    return true;
  }
  return serving::router(app, call);
}

// The real page against the lab's recorded answers, served in the order the page asks.
std::optional<std::string> recorded_answer(const std::string& name) {
  gchar* text = nullptr;
  const std::string file = std::string(PATHLUME_PAGE_FIXTURES) + "/" + name + ".json";
  if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) return std::nullopt;
  std::string body = text;
  g_free(text);
  return body;
}

bool page_router(shell::App& app, shell::Call& call) {
  if (call.name == "health" && g_mode == "page-health-fails") {
    call.responder.fail("cannot run iperf3: test failure");
    return true;
  }
  if (call.name == "probe" && g_mode == "page-measure") {
    // The first pass's probe throws on a worker: its answer lets the page's loop go on to
    // the next pass, which gets the recorded report.
    if (++g_probes == 1) {
      shell::serve_on_worker(app, std::move(call), serving::throws);
      return true;
    }
    gchar* text = nullptr;
    if (g_file_get_contents(PATHLUME_PROBE_FIXTURE, &text, nullptr, nullptr)) {
      call.responder.ok(text);
      g_free(text);
      return true;
    }
  }
  if (auto body = recorded_answer(call.name)) {
    call.responder.ok(*body);
    return true;
  }
  return false;
}

// The lab unit selected and measured once: the figures, counters and findings of the
// recorded report, in the real engine.
void check_measurement_view() {
  page_eval("document.querySelector('#units .urow').click()");
  std::string seen;
  const bool shown = wait_for(
      [&] {
        seen = page_eval(
                   "[document.getElementById('dx-here-now').textContent, "
                   "document.getElementById('dx-there-now').textContent, "
                   "document.querySelectorAll('#counters .cd').length, "
                   "document.querySelectorAll('#findings .frow').length, "
                   "document.getElementById('dx-state-v').textContent]")
                   .value_or("");
        return seen == json{"193Mbit/s", "42.6Mbit/s", 5, 2, "resting"}.dump();
      },
      60000);
  check(shown, "the measurement view shows the recorded report: " + seen);
  check(g_probes >= 2, "the pass after a probe that threw measured again");
  // The engine's composited frames can trail the document by seconds here: take the picture
  // again until the ribbon's violet shows in the canvas.
  const auto box =
      json::parse(page_eval("(() => { const r = document.getElementById('dx-canvas')"
                            ".getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y),"
                            " Math.round(r.width), Math.round(r.height)]; })()")
                      .value_or("[0,0,1,1]"));
  const std::string crop = fmt::format("{}x{}+{}+{}", box[2].get<int>(), box[3].get<int>(),
                                       box[0].get<int>(), box[1].get<int>());
  const unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(g_window)));
  bool painted = false;
  for (int attempt = 0; attempt < 40 && !painted; ++attempt) {
    keep_screenshot(xid);
    const std::string mean =
        run_tool({"convert",    g_screenshot, "-crop",   crop,      "+repage",          "-fuzz",
                  "8%",         "-fill",      "#ffffff", "-opaque", "rgb(179,154,255)", "-fuzz",
                  "0",          "-fill",      "#000000", "+opaque", "#ffffff",          "-format",
                  "%[fx:mean]", "info:"});
    painted = std::atof(mean.c_str()) > 0;
    if (!painted) wait_for([] { return false; }, 250);
  }
  check(painted, "the ribbon is on screen in the screenshot");
}

// Presses on the caption's own ground: between the stats and the toolbar.
void check_page_drag() {
  const Point ground = page_point(
      "(() => { const a = document.getElementById('cap-stats').getBoundingClientRect();"
      " const b = document.getElementById('cap-tools').getBoundingClientRect();"
      " return [Math.round((a.right + b.left) / 2), Math.round(a.top + a.height / 2)]; })()");
  check(page_eval(fmt::format(
                      "document.elementFromPoint({}, {}) === document.querySelector('header.cap')",
                      ground.x, ground.y))
                .value_or("") == "true",
        "the probe point is the caption's own ground");
  const Point button = page_point(
      "(() => { const r = document.getElementById('btn-all').getBoundingClientRect();"
      " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()");
  check(!drag_moves_window(button, 1, 15), "a press on a toolbar button does not drag");
  check(drag_moves_window(ground, 1, 100), "a held press on the caption's ground drags the window");
}

void check_page() {
  const bool fails = g_mode == "page-health-fails";
  const std::string version =
      json::parse(recorded_answer("health").value_or("{}")).value("iperf3_version", "");
  std::string seen;
  const bool shown = wait_for(
      [&] {
        seen =
            page_eval(
                "[document.getElementById('sl-ver').textContent, "
                "document.getElementById('sl-act').textContent, "
                "document.getElementById('sl-listener').textContent, "
                "[...document.querySelectorAll('#units .urow .u-host')].map((n) => n.textContent), "
                "[...document.querySelectorAll('#links .nrow .n-name')].map((n) => n.textContent)]")
                .value_or("");
        return seen == json{fails ? "" : version,
                            "Idle. Pick a unit to measure it.",
                            "listener 5201 blocked from outside",
                            {"lab-nas"},
                            {"lan0"}}
                           .dump();
      },
      60000);
  check(shown, "the page booted on the recorded answers: " + seen);

  const auto dom = json::parse(page_eval(R"({
      lang: document.documentElement.lang, title: document.title,
      drag: document.querySelector('header.cap') && document.querySelector('header.cap').getAttribute('data-drag-region'),
      buttons: ['win-min', 'win-max', 'win-close'].map((id) => document.getElementById(id) && document.getElementById(id).getAttribute('aria-label')),
      inline: document.querySelectorAll('script:not([src]), [onclick], [onload]').length,
      last: document.body.lastElementChild.outerHTML,
      css: document.querySelector('link[rel=stylesheet]').getAttribute('href'),
      ground: getComputedStyle(document.body).backgroundColor
  })")
                                   .value_or("{}"));
  check_eq(dom,
           json{{"lang", "en"},
                {"title", "Pathlume"},
                {"drag", ""},
                {"buttons", {"Minimize", "Maximize", "Close"}},
                {"inline", 0},
                {"last", "<script type=\"module\" src=\"app.js\"></script>"},
                {"css", "app.css"},
                {"ground", "rgb(11, 26, 46)"}},
           "the document's frame, styled");
  // Boot order: health, one listener poll, then the adapters and the first scan.
  const std::vector<std::string> first(
      g_routed.begin(), g_routed.begin() + std::min<std::size_t>(4, g_routed.size()));
  check_eq(first, std::vector<std::string>{"health", "server_status", "adapters", "scan"},
           "the page's first calls");
  if (g_mode == "page-measure") {
    check_measurement_view();
  } else {
    check_window();
    check_page_drag();
  }
  close_from_page("document.getElementById('win-close').click()");
}

void on_run_event(shell::App&, shell::RunEvent event) {
  g_run_events.push_back(event);
  if (event == shell::RunEvent::Ready) {
    check(g_setup_done, "Ready comes after the setup hook");
    g_ready_seen = true;
    if (g_mode != "bridge")
      g_idle_add(
          [](gpointer) -> gboolean {
            check_page();
            return G_SOURCE_REMOVE;
          },
          nullptr);
  }
  if (event == shell::RunEvent::Exit) {
    check(g_run_events == std::vector{shell::RunEvent::Ready, shell::RunEvent::ExitRequested,
                                      shell::RunEvent::Exit},
          "run events: Ready, ExitRequested, Exit");
    check(!g_routed_before_setup, "no call was routed before the setup hook returned");
    check(!g_routed_before_ready, "no call was routed before the ready event");
    std::fprintf(stderr, "%s: %d failure(s)\n", g_mode.c_str(), g_failures);
    std::fflush(nullptr);
    if (g_failures) _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: window_test bridge|page|page-health-fails|page-measure SCREENSHOT.png\n");
    return 64;
  }
  g_mode = argv[1];
  g_screenshot = argv[2];
  g_main_thread = std::this_thread::get_id();

  // The bridge's page in place of the real one; the page's other files stay, served as in the
  // program.
  std::vector<shell::gtk::Asset> bridge_assets = {
      {"/index.html", bridge_page::kHtml},
      {"/app.js", bridge_page::kScript},
      {"/app.css", bridge_page::kCss},
  };
  for (const auto& asset : std::span(shell::gtk::kAssets, shell::gtk::kAssetCount)) {
    if (asset.path != "/index.html" && asset.path != "/app.js" && asset.path != "/app.css")
      bridge_assets.push_back(asset);
  }
  const std::span<const shell::gtk::Asset> assets =
      g_mode == "bridge" ? std::span<const shell::gtk::Asset>(bridge_assets)
                         : std::span(shell::gtk::kAssets, shell::gtk::kAssetCount);
  auto config = app_config(assets);
  config.page_console = true;

  const auto router = g_mode == "bridge" ? bridge_router : page_router;
  shell::gtk::Builder builder;
  builder
      .router([router](shell::App& app, shell::Call& call) {
        g_routed.push_back(call.name);
        if (!g_setup_done) g_routed_before_setup = true;
        if (!g_ready_seen) g_routed_before_ready = true;
        check(std::this_thread::get_id() == g_main_thread, "the router runs on the main thread");
        return router(app, call);
      })
      .setup([](shell::App& app) {
        g_window = static_cast<GtkWindow*>(app.find_window("main"));
        check(g_window != nullptr, "find_window(\"main\") answers the window in setup");
        check(app.find_window("other") == nullptr, "find_window of another label answers nothing");
        if (g_window) g_view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(g_window)));
        if (g_mode == "bridge" && g_view) {
          // Hold the hook until the page's first call has reached the shell: that call
          // must wait for the hook and the ready event. The web process starts and loads the
          // page meanwhile, which under the whole suite's load has taken more than 10 s.
          check(
              wait_for(
                  [] { return page_eval("window.firstCallSent === true").value_or("") == "true"; },
                  60000),
              "the page sent a call while the setup hook ran");
        }
        g_setup_done = true;
      });
  auto app = builder.build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->run(on_run_event);
}
