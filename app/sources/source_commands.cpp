/*
 * Builds the page's source listings and folder lookups, each in two steps. An inner function
 * gathers records through the storage access, puts them in the shared source cache, then turns
 * them into page items. An outer command body takes the application state, calls the inner
 * function and sends either its serialized result or its error text. Errors travel up as plain
 * text, so the inner functions can be called without a page reply at hand.
 */
#include "app/sources/source_commands.h"

#include <utility>

#include "app/records/source_lists.h"
#include "src/json/utf8.h"

namespace holven::storage {

namespace {

// Runs `change` on the cache unless its lock is poisoned.
template <class Change>
void refresh_cache(const shell::AppState& state, Change change) {
  // The guard lives until the function returns, so the whole change runs under the lock. Keep slow
  // work out of `change`, since other users of the cache wait for it.
  auto guard = state.sources->lock();
  if (guard.ok()) change(*guard.value());
}

}  // namespace

Result<std::vector<SourceVolume>, std::string> list_source_volumes(const StorageAccess& access,
                                                                   const shell::AppState& state) {
  auto listed = collect_source_volumes(access);
  if (!listed.ok()) return Err(listed.error().text());
  // The cache is handed the listed records, not the page items. They are passed without a move
  // because the loop below reads the same records again.
  refresh_cache(state, [&](SourceCache& cache) { cache.replace_volumes(listed.value()); });
  std::vector<SourceVolume> items;
  items.reserve(listed.value().size());
  for (const ListedVolume& v : listed.value()) items.push_back(present_source_volume(v, *state.selection_key, *access.env));
  return items;
}

Result<std::vector<RecoverySource>, std::string> list_recovery_sources(const StorageAccess& access,
                                                                       const shell::AppState& state) {
  auto listed = collect_recovery_sources(access);
  if (!listed.ok()) return Err(listed.error().text());
  refresh_cache(state, [&](SourceCache& cache) { cache.replace_disks(listed.value()); });
  std::vector<RecoverySource> items;
  items.reserve(listed.value().size());
  for (const ListedDisk& d : listed.value()) items.push_back(present_recovery_source(d, *state.selection_key, *access.env));
  return items;
}

SourceVolumeResolution build_volume_resolution(platform::Env& env, const FolderResolution& folder) {
  SourceVolumeResolution out;
  if (auto space = env.free_space(folder.canonical_path); space.ok()) out.available_bytes = space.value().free_bytes;
  // A path on disk may hold bytes that are not UTF-8, which JSON text cannot carry. The page's
  // copy can therefore differ from the canonical path and should not be used to open the folder.
  out.selected_path = json::to_valid_utf8(folder.canonical_path);
  out.folder_hint = out.selected_path;
  out.path_filter_available = false;
  out.volume = folder.volume.page;
  return out;
}

Result<SourceVolumeResolution, std::string> resolve_source_volume(const StorageAccess& access,
                                                                  const shell::AppState& state,
                                                                  const records::ResolveSourceVolumeRequest& request) {
  auto folder = resolve_folder_volume(access, request.source_path);
  if (!folder.ok()) return Err(folder.error().text());
  const ListedVolume& volume = folder.value().volume;
  std::string token = derive_selection_token(*state.selection_key, volume_token_inputs(volume));
  // Puts in the one resolved volume, where the listings replace their whole kind.
  refresh_cache(state, [&](SourceCache& cache) { cache.put(ResolvedSource{volume}); });
  SourceVolumeResolution reply = build_volume_resolution(*access.env, folder.value());
  // build_volume_resolution copies the page fields as they were listed, so the token is written
  // afterwards. The elevation step comes last and receives the volume with its token already set,
  // so what it decides is what the page sees.
  reply.volume.selection_token = std::move(token);
  reply.volume = apply_elevation_requirement(std::move(reply.volume), *access.env);
  return reply;
}

void list_source_volumes_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  auto state = app.state(call.command);
  // Each way out moves the reply object and returns, so a call is answered once. Any new early
  // exit has to do the same.
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto items = list_source_volumes(shell::storage_access(app), state.value());
  if (!items.ok()) return std::move(call.reply).reject_text(items.error());
  std::move(call.reply).reply(records::serialize_source_volumes(items.value()));
}

void list_recovery_sources_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto items = list_recovery_sources(shell::storage_access(app), state.value());
  if (!items.ok()) return std::move(call.reply).reject_text(items.error());
  std::move(call.reply).reply(records::serialize_recovery_sources(items.value()));
}

void resolve_source_volume_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  // The arguments are parsed before the state is asked for, so a malformed request is answered
  // with its own error even when the state is unavailable.
  auto request = records::deserialize_resolve_source_volume_request(call.args);
  if (!request.ok()) return std::move(call.reply).reject_text(request.error());
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto reply = resolve_source_volume(shell::storage_access(app), state.value(), request.value());
  if (!reply.ok()) return std::move(call.reply).reject_text(reply.error());
  std::move(call.reply).reply(records::serialize_resolved_source_volume(reply.value()));
}

}  // namespace holven::storage
