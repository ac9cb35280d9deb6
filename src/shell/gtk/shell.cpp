/*
 * Hosts the embedded page in one GTK window with a WebKit view. build() checks the configuration,
 * opens the display and creates the App, the call server and a web context that serves the assets
 * on the custom scheme. run() then builds the window and view, injects the bridge script, wires
 * the two message channels and the policy and press handlers, and enters the GTK main loop. A page
 * call goes from on_invoke_message through State::take to the call server, and its answer comes
 * back to the main thread through on_main. Every callback holds the address of the one State,
 * which lives until exit_now ends the process.
 */
#include "shell/gtk/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "shell/call_message.h"
#include "shell/call_server.h"
#include "shell/gtk/bridge_script.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

constexpr const char* kScheme = "pathlume";
constexpr std::string_view kOrigin = "pathlume://app/";

// Runs `fn` on the main thread from the loop, never inline: a worker must not run GTK code
// even while the main loop is not yet running and the context could be acquired by anyone.
void on_main(std::function<void()> fn) {
  // Boxed on the heap because the idle source carries only a gpointer; the destroy notify frees
  // the box once the source is gone.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run only; removing the source calls the destroy notify, which deletes the box.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One call from the page awaiting its answer; touched on the main thread only. Exactly one
// of the responder's send or drop closures runs for it, and that closure frees it.
struct PendingReply {
  // Referenced in the constructor so the reply outlives the signal handler that delivered it; the
  // context is needed to make the answer's JS string.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Makes a second answer a no-op.
  bool done = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    // Unanswered, WebKit resolves the page's message with undefined, which the injected
    // script reads as "no answer".
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  // A success resolves the page's message with the body as a JS string, and a failure rejects it
  // with the body as its error message.
  void answer(const Answer& a) {
    if (done) return;
    done = true;
    const std::string body = util::lossy_utf8(a.body);
    if (a.ok) {
      JSCValue* value = jsc_value_new_string(context, body.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, body.c_str());
    }
  }
};

// The last press on the view, recorded by on_button_press and used by window_op's startDragging as
// the drag's button, position and time.
struct Press {
  bool valid = false;
  guint button = 0;
  gint x_root = 0;
  gint y_root = 0;
  guint32 time = 0;
};

}  // namespace

// Owned by Application; every GTK and WebKit callback and the App's event sink hold its address,
// and the process ends through exit_now rather than by freeing it.
struct Application::State {
  Config config;
  Setup setup;
  OnRunEvent on_run_event;
  std::unique_ptr<App> app;
  std::string download_dir;
  // Set by run and cleared by exit_now; closures that are already queued check view and exiting
  // before they touch the view.
  GtkWindow* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<CallServer> calls;
  // Set first by exit_now; window_op, queued event dispatches and the destroy handler read it, so
  // the exit does not start twice.
  bool exiting = false;
  Press last_press;

  // Hands the call to the call server with a responder that answers `pending`.
  void take(Call call, PendingReply* pending);
  void window_op(std::string_view op);
  // Reports the exit request and the exit, then ends the process.
  [[noreturn]] void exit_now();
};

// Case-sensitive suffix match: "/app.JS" or "/notes.txt" gets application/octet-stream.
std::string_view content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

namespace {

// The page's own context, so its web process gets the memory-pressure settings, which can
// only be given when a context is made.
WebKitWebContext* make_web_context(const EngineSettings& engine) {
  // Settings are made only when at least one memory value is given, so an empty configuration
  // leaves the engine's own memory defaults.
  WebKitMemoryPressureSettings* pressure = nullptr;
  if (engine.memory_limit_mib || engine.conservative_threshold || engine.strict_threshold ||
      engine.pressure_poll_seconds) {
    pressure = webkit_memory_pressure_settings_new();
    if (engine.memory_limit_mib)
      webkit_memory_pressure_settings_set_memory_limit(pressure, *engine.memory_limit_mib);
    if (engine.conservative_threshold)
      webkit_memory_pressure_settings_set_conservative_threshold(pressure,
                                                                 *engine.conservative_threshold);
    if (engine.strict_threshold)
      webkit_memory_pressure_settings_set_strict_threshold(pressure, *engine.strict_threshold);
    if (engine.pressure_poll_seconds)
      webkit_memory_pressure_settings_set_poll_interval(pressure, *engine.pressure_poll_seconds);
  }
  WebKitWebContext* context =
      pressure ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
                                                 "memory-pressure-settings", pressure, nullptr))
               : WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, nullptr));
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  // Any value other than the two document models maps to the web-browser model.
  if (engine.cache_model) {
    using C = EngineSettings::CacheModel;
    const WebKitCacheModel model =
        *engine.cache_model == C::DocumentViewer    ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
        : *engine.cache_model == C::DocumentBrowser ? WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER
                                                    : WEBKIT_CACHE_MODEL_WEB_BROWSER;
    webkit_web_context_set_cache_model(context, model);
  }
  return context;
}

// Whether the machine has a GPU the engine could draw with: a DRM render node.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  // Reads to the end instead of breaking out; an entry such as renderD128 makes the result true.
  while (const char* name = g_dir_read_name(dir))
    found = found || g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

void apply_view_settings(WebKitSettings* settings, const EngineSettings& engine) {
  using A = EngineSettings::Acceleration;
  std::optional<A> accel = engine.acceleration;
  std::optional<bool> canvas = engine.canvas_acceleration;
  // Resolved here: with a render node the policy is left unset and the canvas setting stays as
  // given; without one the policy becomes Never and canvas acceleration is turned off unless the
  // configuration set it.
  if (accel == A::NeverWithoutGpu) {
    const bool gpu = has_render_node();
    accel = gpu ? std::nullopt : std::optional(A::Never);
    // Without a GPU a canvas drawn through GL is drawn by the software renderer too.
    if (!gpu && !canvas) canvas = false;
  }
  if (accel) {
    // OnDemand, the only remaining value at this point, maps to on-demand.
    webkit_settings_set_hardware_acceleration_policy(
        settings, *accel == A::Never      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                  : *accel == A::AlwaysOn ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  }
  if (canvas) webkit_settings_set_enable_2d_canvas_acceleration(settings, *canvas);
  if (engine.webgl) webkit_settings_set_enable_webgl(settings, *engine.webgl);
}

std::string downloads_folder() {
  // Prefers the XDG downloads folder; otherwise it falls back to HOME, or GLib's home directory
  // when HOME is empty, followed by "/Downloads".
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  const char* home = g_getenv("HOME");
  return std::string(home && *home ? home : g_get_home_dir()) + "/Downloads";
}

// Answers every request on the scheme. Only URIs under kOrigin are looked up, by exact path;
// anything else gets an empty 404 as text/plain. The CSP header is sent whether or not an asset is
// found.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* st = static_cast<const Application::State*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "";

  const Asset* found = nullptr;
  if (uri.starts_with(kOrigin))
    for (const auto& asset : st->config.assets)
      if (asset.path == path) found = &asset;

  // The stream reads the asset bytes in place, with no destroy function, so the assets must
  // outlive the response.
  GInputStream* stream =
      found ? g_memory_input_stream_new_from_data(found->bytes.data(), found->bytes.size(), nullptr)
            : g_memory_input_stream_new();
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, found ? static_cast<gint64>(found->bytes.size()) : 0);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", st->config.csp.c_str());
  const std::string type(found ? content_type_for(found->path) : "text/plain");
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // The headers replace all earlier ones; the content type is set after them.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  if (found) webkit_uri_scheme_response_set_status(response, 200, "OK");
  else webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Checks the URI the view is showing, not where the message came from; while the view shows
// another origin, both channels refuse.
bool from_our_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && std::string_view(uri).starts_with(kOrigin);
}

// The PendingReply is made before the call is checked, so a rejected call is answered the same way
// as a routed one. Returning TRUE tells WebKit that the reply is given here, either at once or
// later.
gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<Application::State*>(data);
  auto* pending = new PendingReply(reply, jsc_value_get_context(value));
  std::optional<Call> call;
  // A message that is not a string, arrives while another origin is shown, or fails
  // read_call_message is rejected with an error.
  if (from_our_page(st->view) && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = read_call_message(text ? text : "");
    g_free(text);
  }
  if (!call) {
    pending->answer(Answer{false, "the call from the page could not be read"});
    delete pending;
    return TRUE;
  }
  // From here on the responder's closures own pending and delete it.
  st->take(std::move(*call), pending);
  return TRUE;
}

// Window operations expect no answer; window_op ignores op strings it does not know.
gboolean on_window_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer data) {
  auto* st = static_cast<Application::State*>(data);
  if (!from_our_page(st->view) || !jsc_value_is_string(value)) return FALSE;
  char* op = jsc_value_to_string(value);
  st->window_op(op ? op : "");
  g_free(op);
  return FALSE;  // WebKit answers undefined
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* st = static_cast<Application::State*>(data);
  // Only single and double presses are recorded; releases do not clear the record, so window_op
  // checks the live pointer state instead.
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
    st->last_press = Press{true, event->button, static_cast<gint>(event->x_root),
                           static_cast<gint>(event->y_root), event->time};
  return FALSE;  // the page still gets the press
}

// The page may only ever show our own origin; links elsewhere go through open_url.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // New-window requests, e.g. from target=_blank links, are always dropped. Navigations proceed
  // only to URIs under kOrigin, and other decision types keep WebKit's default because FALSE is
  // returned.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !std::string_view(uri).starts_with(kOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<Application::State*>(data);
  // A destruction while the exit events run is already on its way out.
  if (!st->exiting) st->exit_now();
}

}  // namespace

// Both closures may run on a worker, so they only queue work through on_main, which keeps
// PendingReply on the main thread. Answering deletes it after the reply is sent; dropping deletes
// it without one.
void Application::State::take(Call call, PendingReply* pending) {
  call.responder = Responder(
      [pending](Answer a) {
        on_main([pending, a = std::move(a)] {
          pending->answer(a);
          delete pending;
        });
      },
      [pending] { on_main([pending] { delete pending; }); });
  calls->take(std::move(call));
}

void Application::State::window_op(std::string_view op) {
  // Ignored before run has created the window and after the exit has begun, when window is null.
  if (!window || exiting) return;
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "toggleMaximize") {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  } else if (op == "close") {
    gtk_window_close(window);
  } else if (op == "startDragging") {
    // The page asks after the press; drag only while that press is still held, or the
    // window manager would keep moving the window after the button is up.
    if (!last_press.valid) return;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkModifierType mask{};
    // Reads the pointer's current button mask to confirm that the press is still held.
    gdk_window_get_device_position(gdk_window, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    // Only a primary-button press can start a drag: a right-button press gives held 0, and the
    // function returns.
    const guint held = last_press.button == 1 ? GDK_BUTTON1_MASK : 0;
    if (!held || !(mask & held)) return;
    gtk_window_begin_move_drag(window, static_cast<gint>(last_press.button), last_press.x_root,
                               last_press.y_root, last_press.time);
  }
}

void Application::State::exit_now() {
  // The flag and the cleared pointers come before the run events, so queued dispatches and window
  // operations already skip the closing window while those events run.
  exiting = true;
  window = nullptr;
  view = nullptr;
  if (on_run_event) {
    on_run_event(*app, RunEvent::ExitRequested);
    on_run_event(*app, RunEvent::Exit);
  }
  // _exit skips stdio flushing and static destructors, so buffered output is flushed here.
  std::fflush(nullptr);
  // Workers may be blocked in a run; they are never joined.
  _exit(0);
}

Builder& Builder::router(Router r) {
  router_ = std::move(r);
  return *this;
}

Builder& Builder::setup(Setup s) {
  setup_ = std::move(s);
  return *this;
}

// Checks run before GTK is touched, so a bad configuration fails even without a display. For
// example, page "index.html" needs an asset at "/index.html", and icon_size 16 needs exactly
// 16*16*4 = 1024 bytes when an icon is given.
Result<std::unique_ptr<Application>> Builder::build(Config config) {
  bool has_page = false;
  for (const auto& asset : config.assets)
    if (asset.path == "/" + config.window.page) has_page = true;
  if (!has_page)
    return std::unexpected(
        fmt::format("the page {} is not among the embedded files", config.window.page));
  const auto icon_bytes = static_cast<std::size_t>(config.icon_size) * config.icon_size * 4;
  if (!config.icon_rgba.empty() && config.icon_rgba.size() != icon_bytes)
    return std::unexpected(std::string("the window icon is not an RGBA image of its size"));

  // GTK gets none of the program's arguments.
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(
        fmt::format("failed to initialize GTK: cannot open display: {}", display ? display : ""));
  }
  // The identifier becomes the program name and the product name becomes the application name.
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());

  auto st = std::make_unique<Application::State>();
  st->config = std::move(config);
  st->setup = std::move(setup_);
  st->download_dir = downloads_folder();
  // The closures below capture this raw pointer; it stays valid because State moves into
  // Application and is not freed before the process ends.
  Application::State* raw = st.get();
  st->app = std::make_unique<App>(
      [raw](std::string_view name, const std::string& payload) {
        // Payloads that are not a single JSON value are dropped silently. The event is evaluated
        // on the main thread and skipped once the view is gone or the exit has begun.
        auto script = dispatch_script(name, payload);
        if (!script) return;
        on_main([raw, script = std::move(*script)] {
          if (!raw->view || raw->exiting) return;
          webkit_web_view_evaluate_javascript(raw->view, script.data(),
                                              static_cast<gssize>(script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        });
      },
      default_resource_dir());
  // Only the configured label resolves, and it gives null until run has created the window.
  st->app->find_window = [raw](std::string_view label) -> void* {
    return label == raw->config.window.label ? raw->window : nullptr;
  };
  // Calls handed to the server wait until run calls open().
  st->calls = std::make_unique<CallServer>(*st->app, std::move(router_));

  WebKitWebContext* context = make_web_context(raw->config.engine);
  raw->context = context;
  // raw is the handler's data, so serve_asset reads config.assets and config.csp from it. The
  // scheme is also registered as secure with the context's security manager.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, raw, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  return std::unique_ptr<Application>(new Application(std::move(st)));
}

Application::Application(std::unique_ptr<State> state) : state_(std::move(state)) {}
Application::~Application() = default;

App& Application::app() { return *state_->app; }

// Order matters: window, view and page load first, then the setup hook, Ready and open(), and the
// main loop last.
void Application::run(OnRunEvent on_run_event) {
  State& st = *state_;
  st.on_run_event = std::move(on_run_event);
  const WindowOptions& opt = st.config.window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  st.window = GTK_WINDOW(window);
  gtk_window_set_title(st.window, opt.title.c_str());
  gtk_window_set_default_size(st.window, opt.width, opt.height);
  GdkGeometry hints{};
  hints.min_width = opt.min_width;
  hints.min_height = opt.min_height;
  gtk_window_set_geometry_hints(st.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(st.window, opt.decorations);
  gtk_window_set_resizable(st.window, opt.resizable);
  if (!st.config.icon_rgba.empty()) {
    // Wraps icon_rgba without copying it and without a destroy function, so the configuration's
    // bytes must stay alive; the rowstride is 4 bytes per pixel, e.g. 64 for a 16-pixel icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(st.config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                               8, st.config.icon_size, st.config.icon_size,
                                               st.config.icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(st.window, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &st);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(st.download_dir);
  const std::string allow = std::string(kOrigin) + "*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // The signal detail names the channel, so each handler receives only its own channel's messages.
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kInvokeChannel).c_str(),
                   G_CALLBACK(on_invoke_message), &st);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kWindowChannel).c_str(),
                   G_CALLBACK(on_window_message), &st);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeChannel,
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowChannel,
                                                                         nullptr);

  // The view uses the shell's context so that it gets the scheme handler and the memory settings
  // made in build.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "web-context", st.context, nullptr));
  g_object_unref(content);
  st.view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(st.view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, st.config.page_console);
  apply_view_settings(settings, st.config.engine);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &st);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &st);
  gtk_container_add(GTK_CONTAINER(window), view);

  const std::string url = std::string(kOrigin) + opt.page;
  webkit_web_view_load_uri(st.view, url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(st.window);

  // The setup hook and Ready run after the page has started loading but before the loop, so page
  // calls made meanwhile wait for open().
  if (st.setup) st.setup(*st.app);
  if (st.on_run_event) st.on_run_event(*st.app, RunEvent::Ready);
  // Calls that reached us while the setup hook ran are served now, in order, as the loop
  // would have served them after the ready event.
  st.calls->open();

  gtk_main();
  // The loop only ends through the window's destruction, which ends the process.
  st.exit_now();
}

}  // namespace shell::gtk
