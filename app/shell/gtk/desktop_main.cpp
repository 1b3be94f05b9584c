#include "app/shell/gtk/desktop_main.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/privileged/broker/broker_mode.h"
#include "app/shell/setup.h"
#include "app/shell/toolkit_homes.h"
#include "app/shell/web_store.h"
#include "app/storage/storage_inventory.h"
#include "platform/env.h"
#include "platform/single_instance.h"

namespace holven::shell::gtk {
namespace {

constexpr std::size_t kContextStackBytes = 8388608;

void* build_context(void* out) {
  *static_cast<ShellContext*>(out) = generate_context();
  return nullptr;
}

ShellContext context_on_own_thread() {
  ShellContext context;
  pthread_attr_t attributes;
  pthread_t thread;
  if (::pthread_attr_init(&attributes) != 0 || ::pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0 ||
      ::pthread_create(&thread, &attributes, build_context, &context) != 0) {
    std::fputs("Holvenmarsh: failed to create a thread with an 8 MiB stack for the shell context\n", stderr);
    end_process(kStartupFailureExit);
  }
  ::pthread_attr_destroy(&attributes);
  if (::pthread_join(thread, nullptr) != 0) {
    std::fputs("Holvenmarsh: creating the shell context failed\n", stderr);
    end_process(kStartupFailureExit);
  }
  return context;
}

std::string working_directory() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.c_str();
}

// Installed and built alike, the page folder lies beside the executable.
std::string page_folder_beside_executable(platform::Env& env) {
  auto executable = env.executable_path();
  if (!executable.ok()) return "ui";
  return platform::join_path(platform::parent_directory(executable.value()), "ui");
}

// One second launch's connection, read without blocking the window.
struct Peer {
  platform::Fd fd;
  platform::InstanceFrameReader reader;
  MainWindow* window;
};

gboolean on_peer_readable(gint fd, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // closed before a whole frame, or failed
    auto state = peer->reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (state == platform::InstanceFrameReader::State::NeedMore) continue;
    if (state == platform::InstanceFrameReader::State::Complete) {
      auto [cwd, arguments] = platform::split_instance_message(peer->reader.text());
      focus_main_window(peer->window, arguments, cwd);
    }
    break;
  }
  delete peer;
  return G_SOURCE_REMOVE;
}

struct Listener {
  platform::Fd fd;
  MainWindow* window;
};

gboolean on_instance_connection(gint, GIOCondition, gpointer data) {
  auto* listener = static_cast<Listener*>(data);
  while (auto peer = platform::accept_instance_peer(listener->fd, ::geteuid())) {
    int fd = peer->get();
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_peer_readable,
                  new Peer{std::move(*peer), {}, listener->window});
  }
  return G_SOURCE_CONTINUE;
}

// The page's storage in the private data folder. When that folder is not
// ours, the page keeps nothing on disk and set-up refuses the folder with its
// own line.
std::optional<WebStore> web_store(platform::Env& env, const std::optional<std::string>& data_folder) {
  if (!data_folder) return std::nullopt;
  auto prepared = prepare_web_store(env, *data_folder);
  if (!prepared.ok()) {
    std::fprintf(stderr, "Holvenmarsh: %s; the page keeps nothing on disk\n", prepared.error().c_str());
    return std::nullopt;
  }
  for (const auto& note : prepared.value().notes) std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
  return std::move(prepared).value().store;
}

}  // namespace

void desktop_main(int argc, char** argv, CommandDispatcher dispatcher, PageOptions page) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto code = broker::run_broker_mode_from_args(arguments)) end_process(*code);

  ShellContext context = context_on_own_thread();

  platform::Env& env = platform::Env::real();
  // Without a data folder there is no private fallback folder either; set-up
  // below then ends the process with its own message. Named, not resolved:
  // every level and link on the way is judged where the folder is made.
  auto data_dir = named_app_data_dir(env);
  auto paths = platform::instance_paths(context.identifier, env.environment_variable("XDG_RUNTIME_DIR"),
                                        data_dir.ok() ? data_dir.value() : std::string(), ::geteuid());
  // Without a folder of ours for it the facility is missing, as the design
  // allows: this copy runs on its own rather than not at all.
  if (!paths.ok() && data_dir.ok()) std::fprintf(stderr, "Holvenmarsh: single instance is off: %s\n", paths.error().c_str());
  std::optional<platform::InstanceFirst> instance;
  if (paths.ok()) {
    if (!paths.value().note.empty()) std::fprintf(stderr, "Holvenmarsh: %s\n", paths.value().note.c_str());
    std::vector<std::string> launch(argv, argv + argc);
    auto claim =
        platform::claim_single_instance(paths.value(), platform::instance_message(working_directory(), launch));
    if (!claim.ok()) fail_desktop_start(claim.error());
    if (const auto& note = platform::claim_note(claim.value()); !note.empty()) {
      std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
    }
    if (std::holds_alternative<platform::InstanceHandedOver>(claim.value())) {
      std::puts("Holvenmarsh is already running: its window was brought to the front.");
      end_process(0);
    }
    if (auto* first = std::get_if<platform::InstanceFirst>(&claim.value())) instance = std::move(*first);
  }

  // The first look at the data folder's entries after the single instance
  // (a second launch touches none of them): what is set aside is said here.
  std::vector<std::string> set_aside;
  auto prepared = prepare_app_data_dir(env, &set_aside);
  for (const auto& note : set_aside) std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
  const auto data_folder = prepared.ok() ? std::optional<std::string>(prepared.value()) : std::nullopt;

  // The window's libraries get only homes we judged ours. The environment
  // is changed here, while this is the process's one thread: every library
  // and process started from now on reads the changed one.
  // Single instance has judged the runtime folder already: its verdict
  // stands, the folder is not judged again.
  std::optional<std::string> instance_folder;
  if (paths.ok()) instance_folder = platform::parent_directory(paths.value().lock_file);
  const bool runtime_dir_accepted = paths.ok() && paths.value().in_runtime_dir;
  auto homes = toolkit_homes(env, runtime_dir_accepted, instance_folder, data_folder);
  if (!homes.ok()) {
    // A cache home can be refused with the data folder in order (its
    // replacement could not be made there): only a refused data folder has
    // a refusal of its own to add.
    std::fprintf(stderr, "Holvenmarsh: %s\n", homes.error().c_str());
    if (!prepared.ok()) std::fprintf(stderr, "%s\n", prepared.error().c_str());
    end_process(kStartupFailureExit);
  }
  for (const auto& note : homes.value().notes) std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
  for (const auto& change : homes.value().changes) {
    if (change.value) {
      ::setenv(change.variable.c_str(), change.value->c_str(), 1);
    } else {
      ::unsetenv(change.variable.c_str());
    }
  }

  // The drives are read while the window and its page load: the page's first
  // listing then finds them read, and its first calls do not wait for them.
  // Their producer runs as the person: one that someone else may change
  // ends the start here, as the window module would have.
  if (auto producer = storage::judge_process_inventory_producer(); !producer.ok()) {
    fail_desktop_start(producer.error());
  }
  storage::begin_startup_inventory();

  if (!gtk_init_check(&argc, &argv)) fail_desktop_start("cannot open display");

  auto events = std::make_shared<WindowEventSink>();
  auto core = std::make_shared<ApplicationCore>(env, nullptr, events, ApplicationOptions{});
  ApplicationHandle app(core);
  // Deliberately never destroyed: the process ends with _exit.
  if (page.folder.empty()) page.folder = page_folder_beside_executable(env);
  page.store = web_store(env, data_folder);
  auto* window = new MainWindow(context, app, std::move(dispatcher), events, std::move(page));

  if (auto ready = setup_app(app); !ready.ok()) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    end_process(kStartupFailureExit);
  }
  if (instance) {
    int fd = instance->listener.get();
    g_unix_fd_add(fd, G_IO_IN, on_instance_connection, new Listener{std::move(instance->listener), window});
  }
  gtk_main();
  end_process(0);
}

}  // namespace holven::shell::gtk
