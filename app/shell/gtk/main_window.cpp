/*
 * Shows one GTK window around a WebKit view and carries the traffic between the page and the
 * application. A call from the page arrives as JSON text, is checked against the view's address,
 * then goes to a built-in operation or to the dispatcher; its answer returns through the
 * main-thread queue. Events take the same queue and run as scripts in the page. Page files come
 * through a custom URI scheme, answered by a caller's route or the page folder. The shared window
 * state ties this together: asynchronous work holds it weakly, and a document generation drops
 * answers meant for an earlier page.
 */
#include "app/shell/gtk/main_window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>

#include "app/records/command_args.h"
#include "app/shell/gtk/bridge_script.h"
#include "app/shell/gtk/main_thread.h"
#include "app/shell/permissions.h"
#include "app/shell/setup.h"
#include "platform/display_rendering.h"
#include "platform/page_folder.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "src/json/writer.h"

namespace holven::shell::gtk {

// MainWindow holds the strong reference; responders, queued events, dialogs and the view's
// attached data hold weak ones, so a late answer finds nothing instead of a freed window. Signal
// handlers get a plain pointer, which is why on_destroy disconnects those on the content manager
// and the view. The fields have no lock: other threads reach them through closures queued to the
// main thread.
struct WindowState : std::enable_shared_from_this<WindowState> {
  ShellContext context;
  ApplicationHandle app;
  CommandDispatcher dispatcher;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Empty when the folder could not be opened; page requests the route does not answer then get
  // 404.
  std::optional<platform::PageFolder> folder;
  std::set<std::string, std::less<>> refused;  // page paths already named on stderr
  PageRoute route;
  // Turns false in on_destroy. MainWindow can still hold the state then, so locking a weak pointer
  // is not proof enough: check this before using window or view, which are null from that moment.
  bool alive = true;
  // Bumped when a new document is committed; answers carry the one they were asked in.
  std::uint64_t generation = 0;
  // A set, so a name counts once however often it is listened to, and one unlisten removes it. The
  // bridge matches this by calling for the first callback of a name and after the last one is
  // gone.
  std::set<std::string, std::less<>> subscriptions;  // of the current document

  WindowState(ShellContext c, ApplicationHandle a, CommandDispatcher d)
      : context(std::move(c)), app(std::move(a)), dispatcher(std::move(d)) {}
};

namespace {

// The result includes the surrounding quotes, so it serves both as a complete JSON reply value and
// as an argument in the script deliver_event builds.
std::string quoted(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Answers one page call: on the main thread, to the document that asked.
//
// The answer travels as text in the reply's error message, which the bridge
// reads as the answer; no JavaScript value of ours is made for it. WebKit
// reads a reply value in the one context it converts messages in at the
// moment of the answer, and lets that context go after ten idle seconds,
// making another, on an engine of its own, at the next message: a value made
// in the message's context and answered later (a recovery's end) was read by
// another engine than the one that made it.
class PageResponder final : public Responder {
 public:
  // Takes a reference of its own, because the answer may come long after the signal handler has
  // returned; the closure in release gives it back.
  PageResponder(std::weak_ptr<WindowState> window, std::uint64_t generation, WebKitScriptMessageReply* reply)
      : window_(std::move(window)), generation_(generation), reply_(webkit_script_message_reply_ref(reply)) {}
  // A responder that never answered still gives the reply back, on the main
  // thread: WebKit's release of an unanswered reply answers through the engine.
  ~PageResponder() override { release(reply_.exchange(nullptr), window_, generation_, std::nullopt); }
  // A copy would hold the same reference and give it back a second time.
  PageResponder(const PageResponder&) = delete;
  PageResponder& operator=(const PageResponder&) = delete;

  // The text is pasted in as it is, so it must already be valid JSON: "null" becomes
  // {"ok":true,"value":null}. A plain string has to go through quoted first.
  void reply(std::string json_text) override { deliver("{\"ok\":true,\"value\":" + json_text + "}"); }
  void reject(json::Value value) override { deliver("{\"ok\":false,\"error\":" + json::to_text(value) + "}"); }

 private:
  // Only the first answer goes out; any thread may give it.
  void deliver(std::string answer) { release(reply_.exchange(nullptr), window_, generation_, std::move(answer)); }

  // Static, with everything passed by value: the destructor calls it too, and the closure runs
  // when the responder may be gone.
  static void release(WebKitScriptMessageReply* reply, std::weak_ptr<WindowState> window, std::uint64_t generation,
                      std::optional<std::string> answer) {
    // Null means an earlier exchange already took the reply. After reply() the destructor arrives
    // here with null and does nothing.
    if (reply == nullptr) return;
    post_to_main_thread([reply, window = std::move(window), generation, answer = std::move(answer)] {
      auto state = window.lock();
      // A reloaded or closed document no longer waits: its answer is dropped.
      if (answer && state && state->alive && state->generation == generation) {
        webkit_script_message_reply_return_error_message(reply, answer->c_str());
      }
      // Runs whether or not an answer was sent, and balances the reference taken in the
      // constructor.
      webkit_script_message_reply_unref(reply);
    });
  }

  // Weak, so a call that takes long does not keep a closed window's state alive.
  std::weak_ptr<WindowState> window_;
  std::uint64_t generation_;
  // Whoever exchanges this for null owns the reply; that settles a race between two answering
  // threads without a lock.
  std::atomic<WebKitScriptMessageReply*> reply_;
};

// Runs on the main thread, from the closure post_event queues. The payload goes into the script as
// source text, so it must be JSON: name "scan" with payload {"n":1} gives
// _deliver("scan",{"n":1}). The test for __HM__ lets the script do nothing in a document without
// the bridge.
void deliver_event(WindowState& state, const std::string& name, const std::string& payload) {
  if (!state.alive || state.subscriptions.find(name) == state.subscriptions.end()) return;
  std::string script = "window.__HM__&&window.__HM__._deliver(" + quoted(name) + "," + payload + ")";
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Callable from any thread. The subscription is looked up when the closure runs, not when the
// event is posted, so a name unsubscribed in between gets nothing.
void post_event(std::weak_ptr<WindowState> window, std::string name, std::string payload) {
  post_to_main_thread([window = std::move(window), name = std::move(name), payload = std::move(payload)] {
    if (auto state = window.lock()) deliver_event(*state, name, payload);
  });
}

// ---- built-in operations ----

Result<std::string, std::string> text_arg(const records::CommandArgs& args, std::string_view name,
                                          std::string_view key) {
  // A missing value and one of the wrong type both end as a rejection text for the page. Mind the
  // order: the lookup takes the operation before the key, invalid_args the key before the
  // operation.
  auto value = args.argument(name, key);
  if (!value.ok()) return Err(records::invalid_args(key, name, value.error()));
  if (!value.value()->is_string()) return Err(records::invalid_args(key, name, "expected a string"));
  return value.value()->as_string();
}

// Negative values become 0 before the unsigned cast; without that, -1 would be written as
// 18446744073709551615.
std::string size_json(int width, int height) {
  json::Writer w;
  w.begin_object().member("width", static_cast<std::uint64_t>(std::max(width, 0)))
      .member("height", static_cast<std::uint64_t>(std::max(height, 0))).end_object();
  return w.take();
}

// Signed, unlike the sizes: a window partly beyond the left or top edge of the screen has negative
// coordinates.
std::string position_json(int x, int y) {
  json::Writer w;
  w.begin_object().key("x").int64(x).key("y").int64(y).end_object();
  return w.take();
}

// A window not yet realized has no GdkWindow; it counts as having no flags, so it reports neither
// minimized nor fullscreen.
GdkWindowState window_flags(WindowState& s) {
  GdkWindow* gdk = gtk_widget_get_window(s.window);
  return gdk == nullptr ? GdkWindowState(0) : gdk_window_get_state(gdk);
}

// The window queries the page may make; none for an operation not served.
std::optional<std::string> window_query(WindowState& s, std::string_view op) {
  GtkWindow* w = GTK_WINDOW(s.window);
  // GTK measures in logical pixels, while the page is given device pixels: an inner size of 800 by
  // 600 at scale 2 is answered as 1600 by 1200. Positions are multiplied the same way.
  const int scale = gtk_widget_get_scale_factor(s.window);
  GdkWindow* gdk = gtk_widget_get_window(s.window);
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (op == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return size_json(width * scale, height * scale);
  }
  // The frame stays all zero while there is no GdkWindow, so the answer is then a zero size or
  // position rather than a rejection.
  if (op == "outer_size" || op == "outer_position") {
    GdkRectangle frame{0, 0, 0, 0};
    if (gdk != nullptr) gdk_window_get_frame_extents(gdk, &frame);
    return op == "outer_size" ? size_json(frame.width * scale, frame.height * scale)
                              : position_json(frame.x * scale, frame.y * scale);
  }
  if (op == "inner_position") {
    int x = 0, y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (op == "is_maximized") return flag(gtk_window_is_maximized(w));
  if (op == "is_minimized") return flag((window_flags(s) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return flag((window_flags(s) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_focused") return flag(gtk_window_is_active(w));
  if (op == "is_visible") return flag(gtk_widget_is_visible(s.window));
  if (op == "is_resizable") return flag(gtk_window_get_resizable(w));
  if (op == "is_decorated") return flag(gtk_window_get_decorated(w));
  // Fixed answers; the window is not asked.
  if (op == "is_closable" || op == "is_minimizable" || op == "is_maximizable" || op == "is_enabled") {
    return flag(true);
  }
  if (op == "title") return quoted(gtk_window_get_title(w) != nullptr ? gtk_window_get_title(w) : "");
  // GTK's scale is a whole number; the suffix writes it as a decimal, 2 as 2.0.
  if (op == "scale_factor") return std::to_string(scale) + ".0";
  // The one operation here that changes the window. The window manager carries out the request
  // later, so the null answer does not mean the new state is in place.
  if (op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return std::string("null");
  }
  // run_builtin turns this into the "not found" rejection.
  return std::nullopt;
}

// Allocated by open_dialog, carried as the signal's data and freed by the response handler.
struct DialogCall {
  std::weak_ptr<WindowState> window;
  ReplyHandle reply;
  bool multiple = false;
};

// Takes back ownership of the call, so it is freed on leaving; this relies on one response per
// dialog. Cancelling or closing answers null. A dialog for several files answers an array even
// when one was chosen, a single one answers a string.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    if (call->multiple) {
      json::Writer list;
      list.begin_array();
      // Both the list and the names in it belong to the caller: the names are freed in the loop,
      // the list cells after it.
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) {
        list.string(static_cast<const char*>(n->data));
        g_free(n->data);
      }
      g_slist_free(names);
      answer = list.end_array().take();
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = quoted(name);
      g_free(name);
    }
  }
  std::move(call->reply).reply(answer);
  // Not inside its own signal emission.
  post_to_main_thread([dialog] { g_object_unref(dialog); });
}

// Returns as soon as the dialog is shown; the reply handle travels with the dialog and is answered
// in on_dialog_response. Options are read leniently: one that is missing or of the wrong type
// counts as not given and does not reject the call.
void open_dialog(WindowState& s, const records::CommandArgs& args, ReplyHandle reply) {
  auto read_flag = [&](std::string_view key) {
    auto v = args.optional_argument("dialog:open", key);
    return v.ok() && v.value() != nullptr && v.value()->is_bool() && v.value()->as_bool();
  };
  auto read_text = [&](std::string_view key) -> std::optional<std::string> {
    auto v = args.optional_argument("dialog:open", key);
    if (!v.ok() || v.value() == nullptr || !v.value()->is_string()) return std::nullopt;
    return v.value()->as_string();
  };
  const bool directory = read_flag("directory");
  const bool multiple = read_flag("multiple");
  auto title = read_text("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, GTK_WINDOW(s.window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // An existing directory, or any path when a directory is asked for, becomes the folder shown.
  // Otherwise the path is taken as a file: "/data/report.txt" opens /data with that file selected.
  if (auto path = read_text("defaultPath")) {
    if (directory || g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path->c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path->c_str());
    }
  }
  if (auto filters = args.optional_argument("dialog:open", "filters");
      filters.ok() && filters.value() != nullptr && filters.value()->is_array()) {
    // An entry {"name":"Images","extensions":["png","jpg"]} becomes one filter with the patterns
    // *.png and *.jpg. Extensions are therefore given without a dot. An entry lacking an
    // extensions array is skipped.
    for (const auto& f : filters.value()->as_array()) {
      const json::Value* name = f.find("name");
      const json::Value* extensions = f.find("extensions");
      if (extensions == nullptr || !extensions->is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      if (name != nullptr && name->is_string()) gtk_file_filter_set_name(filter, name->as_string().c_str());
      for (const auto& e : extensions->as_array()) {
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.as_string()).c_str());
      }
      // The chooser takes over the new filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The reply moves into the call; from here the response handler is what answers it.
  auto* call = new DialogCall{s.weak_from_this(), std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Splits at the first colon: "window:inner_size" gives area "window" and operation "inner_size".
// With no colon, npos + 1 wraps to 0 and both parts are the whole name, which matches no
// operation. A branch that serves the operation returns after using the reply; whatever falls
// through reaches the rejection at the end, so a new branch must return too.
void run_builtin(WindowState& s, const std::string& name, const records::CommandArgs& args, ReplyHandle reply) {
  const auto colon = name.find(':');
  const std::string_view area = std::string_view(name).substr(0, colon);
  const std::string_view op = std::string_view(name).substr(colon + 1);
  if (area == "app") {
    if (op == "name") return std::move(reply).reply(quoted(s.context.product_name));
    if (op == "version") return std::move(reply).reply(quoted(kAppVersion));
    if (op == "identifier") return std::move(reply).reply(quoted(s.context.identifier));
    if (op == "shell_version") {
      // Asks the loaded WebKit library for its version at run time, not the headers this was built
      // with.
      return std::move(reply).reply(quoted(std::to_string(webkit_get_major_version()) + "." +
                                           std::to_string(webkit_get_minor_version()) + "." +
                                           std::to_string(webkit_get_micro_version())));
    }
  } else if (area == "event") {
    // The set changes at once, before the answer is queued, so an event drained after a listen
    // call already finds the subscription.
    if (op == "listen" || op == "unlisten") {
      auto event = text_arg(args, name, "event");
      if (!event.ok()) return std::move(reply).reject_text(event.error());
      if (op == "listen") {
        s.subscriptions.insert(event.value());
      } else {
        s.subscriptions.erase(event.value());
      }
      return std::move(reply).reply("null");
    }
    // An event from the page goes through the same queue as the application's own and comes back
    // to the page if it subscribed. It is posted before the reply is given.
    if (op == "emit" || op == "emit_to") {
      if (op == "emit_to") {
        auto target = text_arg(args, name, "target");
        if (!target.ok()) return std::move(reply).reject_text(target.error());
        // The window's own label is the one target served; another label is answered with null, as
        // a success, and nothing is emitted.
        if (target.value() != s.context.window.label) return std::move(reply).reply("null");
      }
      auto event = text_arg(args, name, "event");
      if (!event.ok()) return std::move(reply).reject_text(event.error());
      auto payload = args.optional_argument(name, "payload");
      // A payload that is missing or cannot be read is sent as null.
      std::string payload_json = payload.ok() && payload.value() != nullptr ? json::to_text(*payload.value()) : "null";
      post_event(s.weak_from_this(), event.value(), std::move(payload_json));
      return std::move(reply).reply("null");
    }
  } else if (area == "window") {
    if (auto answer = window_query(s, op)) return std::move(reply).reply(*answer);
  } else if (area == "dialog" && op == "open") {
    return open_dialog(s, args, std::move(reply));
  }
  std::move(reply).reject_text(not_found_text(name));
}

// ---- signal handlers ----

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& s = *static_cast<WindowState*>(data);
  // Made before anything can fail: from here an early return still gives the reply back through
  // the responder's destructor. It records the generation at arrival, so a reload during the call
  // drops the answer.
  auto responder = std::make_shared<PageResponder>(s.weak_from_this(), s.generation, reply);
  // The string belongs to the caller, and can be null when the conversion fails; that becomes
  // empty text.
  char* raw = jsc_value_to_string(value);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);

  auto message = json::parse_value(text);
  const json::Value* cmd = message.ok() ? message.value().find("cmd") : nullptr;
  // Covers text that does not parse as well as JSON without a string "cmd". With no command name
  // to go by, the handle gets an empty one.
  if (cmd == nullptr || !cmd->is_string()) {
    ReplyHandle(std::string(), responder)
        .reject_text(message.ok() ? "invalid page call: no command name" : "invalid page call: " + message.error().text());
    return TRUE;
  }
  const std::string name = cmd->as_string();
  ReplyHandle handle(name, responder);
  // Starts as a raw-bytes payload and is replaced by the named arguments unless "bytes" is exactly
  // true. A call without "args" gets an empty object.
  records::CommandArgs args = records::CommandArgs::raw_bytes();
  if (const json::Value* bytes = message.value().find("bytes"); bytes == nullptr || !bytes->is_bool() || !bytes->as_bool()) {
    const json::Value* named = message.value().find("args");
    args = records::CommandArgs::json(named != nullptr ? *named : json::Value::object());
  }

  // The origin comes from the view's current address, not from anything the message says about
  // itself. A view without an address is judged as the empty string.
  const char* uri = webkit_web_view_get_uri(s.view);
  CallOrigin origin = page_origin(uri != nullptr ? uri : "");
  const std::string& label = s.context.window.label;
  // Must stay ahead of both the built-in operations and the dispatcher, since neither branch below
  // checks the origin again.
  auto granted = authorize_page_call(name, label, label, origin);
  if (!granted.ok()) {
    std::move(handle).reject_text(granted.error());
    return TRUE;
  }
  // Built-in names are taken first, so the dispatcher does not see a command with such a name.
  if (is_builtin_name(name)) {
    run_builtin(s, name, args, std::move(handle));
    return TRUE;
  }
  Invocation invocation{name, std::move(args), std::move(handle)};
  // Returning true means the dispatcher has taken charge of the answer, which may come later and
  // from another thread. An empty dispatcher, a false return and an exception all leave this false
  // and lead to the rejection below; if an answer already went out, PageResponder lets the second
  // one drop.
  bool taken = false;
  try {
    taken = s.dispatcher && s.dispatcher(invocation, s.app);
  } catch (...) {
    // The reply handle inside the invocation answers below or when it goes.
  }
  if (!taken) std::move(invocation.reply).reject_text(not_found_text(name));
  return TRUE;
}

// Answers one scheme request with the whole body in memory. A status other than 200 gets the
// reason "Not Found", so a new status needs a reason of its own.
void finish_page_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                         std::string body) {
  // The bytes are not copied: GBytes points into this heap string and deletes it when its last
  // reference goes, which can be after this function returns.
  auto* held = new std::string(std::move(body));
  const auto size = held->size();
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  // Copied into a string because a string_view need not end in a null character, which the C
  // function needs.
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Where a web view keeps the window it belongs to, for its scheme requests.
constexpr const char* kStateKey = "holven-window-state";

// The page scheme: only the page origin's own paths, from the page folder
// (or the caller's route), 404 for anything else.
void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  // The context is shared by the process's windows, so the window is found through the view that
  // asked. The view may be missing or outlive its state; both end as 404.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* weak = view != nullptr ? static_cast<std::weak_ptr<WindowState>*>(g_object_get_data(G_OBJECT(view), kStateKey))
                               : nullptr;
  auto state = weak != nullptr ? weak->lock() : nullptr;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!state || uri == nullptr || path == nullptr || origin_of(uri) != kPageOrigin) {
    return finish_page_request(request, 404, "text/plain", "");
  }
  std::string_view address(uri);
  const auto mark = address.find('?');
  // For "a?b=1#c" the mark is at 1 and the fragment at 5, so 3 characters from index 2 give "b=1".
  // Without a fragment the length comes out huge and substr cuts it at the end of the text.
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : address.substr(mark + 1, address.find('#', mark) - mark - 1);
  // The route comes first and may decline by returning nothing, which leaves the path to the
  // folder.
  if (state->route) {
    if (auto answer = state->route(path, query)) {
      return finish_page_request(request, 200, answer->content_type, std::move(answer->body));
    }
  }
  if (!state->folder) return finish_page_request(request, 404, "text/plain", "");
  auto file = state->folder->read(path);
  if (!file.ok()) {
    const auto& error = file.error();
    // An ordinary missing file is answered silently; a refused one is also named on stderr. The
    // insert succeeds once per path, so reloading does not repeat the line.
    if (error.fault == platform::PageFault::NotOurs && state->refused.insert(error.path).second) {
      std::fprintf(stderr, "Holvenmarsh: %s\n", error.text().c_str());
    }
    return finish_page_request(request, 404, "text/plain", "");
  }
  // A path ending in a slash has no file name to judge, so "/" gets the media type of index.html.
  std::string_view name(path);
  if (name.empty() || name.back() == '/') name = "index.html";
  finish_page_request(request, 200, platform::page_media_type(name), std::move(file).value());
}

// The page's storage: in the folders given, else nowhere on disk.
WebKitWebsiteDataManager* page_data_manager(const std::optional<WebStore>& store) {
  // An ephemeral manager keeps cookies, storage and cache in memory, and they go with the process.
  if (!store) return webkit_website_data_manager_new_ephemeral();
  return webkit_website_data_manager_new("base-data-directory", store->data.c_str(), "base-cache-directory",
                                         store->cache.c_str(), nullptr);
}

// The process's one web context for its windows, with the page scheme
// registered (a scheme can be registered once per context); each request is
// answered by the window whose view asked. Its data manager keeps the page's
// storage where `store` says (the first call decides): WebKit's default is a
// folder named after the program in the user's data folder, readable by all.
WebKitWebContext* page_context(const std::optional<WebStore>& store) {
  // The initializer runs on the first call; later calls return the same context and do not look at
  // their store.
  static WebKitWebContext* context = [&store] {
    WebKitWebsiteDataManager* manager = page_data_manager(store);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(kPageScheme);
    // Registered without user data, because no single window owns the context; on_page_request
    // finds its window through kStateKey.
    webkit_web_context_register_uri_scheme(made, scheme.c_str(), on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    // WebKit then treats the page as a secure context, as it does https, and lets requests to the
    // scheme take part in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return made;
  }();
  return context;
}

// Returning TRUE tells WebKit the decision was made here. New windows are refused outright, and a
// navigation is refused when it has no address or navigation_allowed says no. Everything else,
// responses included, is left to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !navigation_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Commit is the moment the new document replaces the old one. The raised generation makes answers
// still under way for the old document drop, and the new one starts without subscriptions, just as
// its freshly injected bridge has no listeners.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& s = *static_cast<WindowState*>(data);
  ++s.generation;
  s.subscriptions.clear();
}

// The work area (the monitor less its panels) of the monitor the window is
// on once it is shown; before that, of the monitor under the pointer, where
// window managers open a new window, else the primary or the first one. An
// empty area when the display names no monitor.
GdkRectangle work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  GdkWindow* shown = gtk_widget_get_window(window);
  // A window that is realized but not yet mapped has no settled place, so both conditions are
  // needed.
  if (shown != nullptr && gtk_widget_get_mapped(window)) monitor = gdk_display_get_monitor_at_window(display, shown);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (monitor == nullptr && pointer != nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  // A display may have no primary monitor, so this can still leave null for the next step.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Fits the window to the work area it opens on (fit_window): before it is
// shown, its default size; once shown, with the window manager's frame
// known, its size and place, so that the frame lies within the area too.
// The window is not fitted again after that: where a person moves or sizes
// it is theirs.
void fit_to_work_area(GtkWidget* widget, const WindowConfig& config) {
  // Called from the constructor, where nothing is mapped and the default size is set, and from the
  // first map event, where the real frame can be measured.
  GtkWindow* window = GTK_WINDOW(widget);
  const GdkRectangle area = work_area(widget);
  GdkWindow* shown = gtk_widget_get_mapped(widget) ? gtk_widget_get_window(widget) : nullptr;
  int width = 0, height = 0;
  GdkRectangle frame{};
  if (shown != nullptr) {
    gtk_window_get_size(window, &width, &height);
    gdk_window_get_frame_extents(shown, &frame);
  }
  // The frame's own share; none before the window is shown or without a manager.
  const int frame_width = shown != nullptr ? std::max(0, frame.width - width) : 0;
  const int frame_height = shown != nullptr ? std::max(0, frame.height - height) : 0;
  // Zero stands for an unknown area. A known one is kept at 1 or more, so a frame larger than the
  // area is not mistaken for that. With an area 1920 wide and a frame adding 10, the window may
  // use 1910.
  const WindowFit fit = fit_window(config, area.width > 0 ? std::max(1, area.width - frame_width) : 0,
                                   area.height > 0 ? std::max(1, area.height - frame_height) : 0);
  GdkGeometry limits{};
  limits.min_width = fit.min_width;
  limits.min_height = fit.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (shown == nullptr) {
    gtk_window_set_default_size(window, fit.width, fit.height);
    return;
  }
  // Shrinks but does not enlarge: a window already smaller than the fit keeps its size.
  if (width > fit.width || height > fit.height) {
    width = std::min(width, fit.width);
    height = std::min(height, fit.height);
    gtk_window_resize(window, width, height);
  }
  // Without a known area there is nothing to place the window against, so it stays where it is.
  if (area.width <= 0 || area.height <= 0) return;
  // The frame's top left corner, moved as little as keeps the frame inside.
  const int x = std::max(area.x, std::min(frame.x, area.x + area.width - (width + frame_width)));
  // With an area from 27, 1053 high, and 800 for window and frame, the lowest allowed top is 27 +
  // 1053 - 800 = 280, so a frame at 400 moves up to 280. If the window is taller than the area,
  // the outer max wins and its top edge stays visible.
  const int y = std::max(area.y, std::min(frame.y, area.y + area.height - (height + frame_height)));
  if (x != frame.x || y != frame.y) gtk_window_move(window, x, y);
}

gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& s = *static_cast<WindowState*>(data);
  // A window can be mapped again, for instance after being hidden; disconnecting first keeps the
  // fitting to the first time.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_map), data);
  fit_to_work_area(widget, s.context.window);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& s = *static_cast<WindowState*>(data);
  // WebKit may outlive this state by a little: no late signal may reach it.
  if (s.content != nullptr) g_signal_handlers_disconnect_by_data(s.content, &s);
  // The view's handlers carry the same plain pointer, so they must go before the pointer is
  // cleared.
  if (s.view != nullptr) g_signal_handlers_disconnect_by_data(s.view, &s);
  s.content = nullptr;
  s.alive = false;
  s.window = nullptr;
  s.view = nullptr;
  // Quitting is valid only inside a running loop; a window destroyed before gtk_main starts skips
  // it. In desktop_main the quit leads to the end of the process.
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace

// May be called from any thread. The lock covers just the copy of the weak pointer, and the texts
// are copied because the closure outlives the caller's views. Before a window is attached the
// pointer is empty, and the event is dropped when its closure runs.
void WindowEventSink::emit(std::string_view name, std::string_view payload) {
  std::weak_ptr<WindowState> window;
  {
    std::lock_guard lock(mutex_);
    window = window_;
  }
  post_event(std::move(window), std::string(name), std::string(payload));
}

// The order matters: handlers, the view's link to the state and the event sink are all in place
// before the address is loaded, since loading sets off scheme requests and page calls that depend
// on them.
MainWindow::MainWindow(const ShellContext& context, ApplicationHandle app, CommandDispatcher dispatcher,
                       std::shared_ptr<WindowEventSink> events, PageOptions page)
    : state_(std::make_shared<WindowState>(context, std::move(app), std::move(dispatcher))) {
  WindowState& s = *state_;
  // A folder that cannot be opened does not stop the window: it is reported, and a route can still
  // serve the page.
  auto folder = platform::PageFolder::open(page.folder, ::geteuid());
  if (folder.ok()) {
    s.folder.emplace(std::move(folder).value());
  } else {
    std::fprintf(stderr, "Holvenmarsh: the page folder cannot be opened: %s\n", folder.error().c_str());
  }
  s.route = std::move(page.route);
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, context.window.title.c_str());
  fit_to_work_area(s.window, context.window);
  g_signal_connect(s.window, "map-event", G_CALLBACK(on_first_map), &s);
  // Expects 32 by 32 pixels of 4 bytes, 4096 in all; data of another size is ignored, since the
  // pixbuf would read past its end or show garbage.
  if (context.default_icon_rgba.size() == 32u * 32u * 4u) {
    GBytes* bytes = g_bytes_new(context.default_icon_rgba.data(), context.default_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Not an owning pointer: the view keeps the manager alive once this function has released its
  // own reference.
  s.content = content;
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The handler name is the signal's detail, so messages for other handlers do not arrive here.
  // Connected before the registration below, so no message can come in unheard.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_page_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);

  // These properties can be set only while the view is being created, hence g_object_new instead
  // of later setters.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(page.store), "user-content-manager",
                                        content, "default-content-security-policy",
                                        context.content_security_policy.c_str(), nullptr));
  g_object_unref(content);
  // A person on a GPU keeps WebKit's compositing; on a software-rendered
  // display it is a CPU compositor that slows the first page and costs memory.
  if (platform::software_rendered(platform::rendering_facts(platform::Env::real()))) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(s.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Attached as a weak pointer on the heap, deleted with the view: the view can outlive the state,
  // and a strong one would keep the state alive as long as the view.
  g_object_set_data_full(G_OBJECT(s.view), kStateKey, new std::weak_ptr<WindowState>(state_),
                         [](gpointer p) { delete static_cast<std::weak_ptr<WindowState>*>(p); });
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), &s);
  {
    std::lock_guard lock(events->mutex_);
    // From here events posted by the application can reach the page, once it subscribes.
    events->window_ = state_;
  }
  gtk_widget_show_all(s.window);
  webkit_web_view_load_uri(s.view, context.window.url.c_str());
}

// Destroying the widget runs on_destroy at once, while state_ is still held, so its plain pointer
// is valid. A window already closed by the person is left alone.
MainWindow::~MainWindow() {
  if (state_->alive && state_->window != nullptr) gtk_widget_destroy(state_->window);
}

void MainWindow::focus() {
  if (!state_->alive) return;
  GtkWindow* window = GTK_WINDOW(state_->window);
  // Restored and shown before being presented, so that a minimized or hidden window comes back
  // too.
  gtk_window_deiconify(window);
  gtk_widget_show(state_->window);
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // A present without a server time counts as focus stealing to the window manager.
  GdkWindow* gdk = gtk_widget_get_window(state_->window);
  // Asks the X server for its current time, which means waiting for an answer. On other display
  // systems the timestamp stays GDK_CURRENT_TIME.
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) timestamp = gdk_x11_get_server_time(gdk);
#endif
  gtk_window_present_with_time(window, timestamp);
}

void MainWindow::load(const std::string& address) {
  if (state_->alive) webkit_web_view_load_uri(state_->view, address.c_str());
}

// Null once the window is closed; the caller gets no ownership and must not keep the pointer
// beyond the window's life.
void* MainWindow::native() const { return state_->alive ? state_->window : nullptr; }

// A second launch's arguments and working directory are accepted but not used: it just brings the
// window forward.
void focus_main_window(MainWindow* window, const std::vector<std::string>&, const std::string&) {
  if (window != nullptr) window->focus();
}

}  // namespace holven::shell::gtk
