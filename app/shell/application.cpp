/*
 * Builds and tears down the core that the application's handles share, and sends events through
 * its sink. The sink pointer is read and cleared under its own mutex, so events may come from
 * runtime threads while the shell closes it.
 */
#include "app/shell/application.h"

namespace holven::shell {

ApplicationCore::ApplicationCore(platform::Env& env, std::shared_ptr<platform::Env> env_owner,
                                 std::shared_ptr<EventSink> sink, ApplicationOptions options)
    : env_owner_(std::move(env_owner)),
      env_(env),
      resource_directory_(std::move(options.resource_directory)),
      sink_(std::move(sink)),
      runtime_(options.runtime) {}

ApplicationCore::~ApplicationCore() {
  runtime_.shutdown();
  state_.release();
}

std::shared_ptr<EventSink> ApplicationCore::sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

void ApplicationCore::close_sink() {
  // Declared before the lock and so destroyed after it: if this is the last reference, the sink's
  // destructor runs with the mutex released.
  std::shared_ptr<EventSink> closed;
  std::lock_guard lock(sink_mutex_);
  closed.swap(sink_);
}

Result<void, std::string> emit_ui_event(const ApplicationHandle& app, std::string_view name, std::string_view payload) {
  // This copy keeps the sink alive through emit even if close_sink runs meanwhile; the next call
  // then gets the error.
  std::shared_ptr<EventSink> sink = app.core().sink();
  if (sink == nullptr) return Err("could not emit " + std::string(name) + ": the application has closed");
  sink->emit(name, payload);
  return {};
}

Result<std::string, std::string> resource_directory(const ApplicationHandle& app) {
  const auto& named = app.core().resource_override();
  if (named.has_value()) return *named;
  auto executable = app.env().executable_path();
  if (!executable.ok()) return Err("could not locate the application executable: " + executable.error().message);
  return platform::parent_directory(executable.value());
}

}  // namespace holven::shell
