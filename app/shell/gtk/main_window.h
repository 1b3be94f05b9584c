// MainWindow: the window "main" on GTK 3 and WebKitGTK 4.1. It serves its
// page itself, from the page folder under its own scheme (kPageUrl,
// registered on the windows' own web context as secure and CORS-enabled, so
// modules and 'self' of the fixed content security policy mean that origin),
// keeps the page on that origin (a dropped file or a link would otherwise
// replace it mid-recovery), and carries the page's calls:
//
//   page message (main thread) -> parse -> origin (page_origin: the page on
//     screen came from the scheme) -> gate
//     -> built-in operation here, or the command dispatcher
//     -> one answer, on the main thread, to the document that asked.
//
// Answers and events from other threads reach the main thread through the
// one FIFO queue (main_thread.h). A document's generation changes when a new
// one is committed: answers to an earlier document are dropped, and a
// document receives only events it subscribed to, by a granted
// "event:listen", since it loaded.
//
// Threads: every member runs on the GTK main thread, except deliver_event
// (any thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "app/runtime/application.h"
#include "app/runtime/event_sink.h"
#include "app/runtime/invocation.h"
#include "app/shell/shell_config.h"
#include "app/shell/web_store.h"

namespace holven::shell::gtk {

// The application's command handler: true when it took the invocation (and
// answers it, now or later); false leaves it untouched, and the window
// answers "Command <name> not found".
using CommandDispatcher = std::function<bool(Invocation&, const ApplicationHandle&)>;

struct WindowState;

// An answer of the page scheme in place of a file of the page folder.
struct PageAnswer {
  std::string content_type;
  std::string body;
};
// Asked before the page folder with a request's path and query; none lets
// the folder answer. Tests answer their beacons this way.
using PageRoute = std::function<std::optional<PageAnswer>(std::string_view path, std::string_view query)>;

struct PageOptions {
  std::string folder;  // the page folder served at kPageUrl
  PageRoute route;
  // Where the web context keeps the page's data and cache (web_store.h);
  // none: nowhere on disk. The first window decides, as the process has one
  // web context.
  std::optional<WebStore> store;
};

// The application core's event sink: made before the window (the core needs
// it first); delivers to the window attached to it, from any thread.
class WindowEventSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string_view payload) override;

 private:
  friend class MainWindow;
  std::mutex mutex_;
  std::weak_ptr<WindowState> window_;
};

class MainWindow {
 public:
  // Creates the window and its web view, attaches it to `events` and starts
  // loading the page from `page`; REQUIRES: GTK initialised. Closing the
  // window quits gtk_main. A page folder that cannot be opened is said on
  // stderr; every request is then answered 404. A page folder or file
  // another user may change is answered 404 and named on stderr once.
  MainWindow(const ShellContext& context, ApplicationHandle app, CommandDispatcher dispatcher,
             std::shared_ptr<WindowEventSink> events, PageOptions page);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Unminimise, show, present; each step is tried even if one before failed.
  void focus();
  // Loads `address` (tests); navigation is still confined to the page origin.
  void load(const std::string& address);

  // The GtkWindow (a GtkWindow*), for tests and the single-instance watch.
  void* native() const;

 private:
  std::shared_ptr<WindowState> state_;
};

// Brings the window forward on a second launch: what the single-instance
// facility calls with the launch's arguments and working directory, which
// are not inspected.
void focus_main_window(MainWindow* window, const std::vector<std::string>& arguments,
                       const std::string& working_directory);

}  // namespace holven::shell::gtk
