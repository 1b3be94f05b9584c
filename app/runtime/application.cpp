/*
 * Builds and tears down the core that application handles share, and gives commands and workers
 * their route to events, storage access and the packaged engines. Events go through a sink pointer
 * that is copied out under a mutex and used after the mutex is free. The engine look-ups first
 * settle the resource directory, then pass it to the locator; their results are not kept here.
 */
#include "app/runtime/application.h"

#include "src/engines/location/engine_location.h"

namespace holven::shell {

ApplicationCore::ApplicationCore(platform::Env& env, std::shared_ptr<platform::Env> env_owner,
                                 std::shared_ptr<EventSink> sink, ApplicationOptions options)
    : env_owner_(std::move(env_owner)),
      env_(env),
      engines_(std::move(options.engines)),
      storage_(std::move(options.storage)),
      sink_(std::move(sink)),
      runtime_(options.runtime) {}

ApplicationCore::~ApplicationCore() {
  // Both steps run in the destructor's body, while every member still exists.
  runtime_.shutdown();
  state_.release();
}

std::shared_ptr<EventSink> ApplicationCore::sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

void ApplicationCore::close_sink() {
  // Declared before the lock, so it is destroyed after the unlock: if this was the last reference,
  // the sink's destructor runs without the mutex held. A second close swaps null for null.
  std::shared_ptr<EventSink> closed;
  std::lock_guard lock(sink_mutex_);
  closed.swap(sink_);
}

Result<void, std::string> emit_ui_event(const ApplicationHandle& app, std::string_view name, std::string_view payload) {
  // The local reference keeps the sink alive through emit even if close_sink() runs meanwhile, so
  // an event that got its copy in time still reaches the sink.
  std::shared_ptr<EventSink> sink = app.core().sink();
  if (sink == nullptr) return Err("could not emit " + std::string(name) + ": the application has closed");
  sink->emit(name, payload);
  return {};
}

Result<std::string, std::string> resource_directory(const ApplicationHandle& app) {
  const auto& named = app.core().engine_lookup().resource_directory;
  // A named directory is returned as given, with no check that it exists.
  if (named.has_value()) return *named;
  auto executable = app.env().executable_path();
  if (!executable.ok()) return Err("could not locate the application executable: " + executable.error().message);
  return platform::parent_directory(executable.value());
}

storage::StorageAccess storage_access(const ApplicationHandle& app) {
  const auto& given = app.core().storage_override();
  return given.has_value() ? *given : storage::StorageAccess::process(app.env());
}

namespace {

// A resource directory that cannot be found is searched as none.
std::optional<std::string> known_resource_directory(const ApplicationHandle& app) {
  auto found = resource_directory(app);
  if (!found.ok()) return std::nullopt;
  return std::move(found).value();
}

}  // namespace

std::optional<std::string> packaged_photorec(const ApplicationHandle& app) {
  const EngineLookup& lookup = app.core().engine_lookup();
  if (lookup.digests.has_value()) {
    return engines::locate_packaged_photorec(app.env(), known_resource_directory(app), lookup.digests->photorec, "");
  }
  return engines::locate_packaged_photorec(app.env(), known_resource_directory(app));
}

// Follows the same path as packaged_photorec with the other digest, so a change to the look-up
// rules belongs in both.
std::optional<std::string> packaged_testdisk(const ApplicationHandle& app) {
  const EngineLookup& lookup = app.core().engine_lookup();
  if (lookup.digests.has_value()) {
    return engines::locate_packaged_testdisk(app.env(), known_resource_directory(app), lookup.digests->testdisk, "");
  }
  return engines::locate_packaged_testdisk(app.env(), known_resource_directory(app));
}

}  // namespace holven::shell
