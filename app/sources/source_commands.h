// The three source commands of the page, answered synchronously on the
// dispatching thread:
//   "list_source_volumes"   -> JSON array of SourceVolume items
//   "list_recovery_sources" -> JSON array of RecoverySource items
//   "resolve_source_volume" -> SourceVolumeResolution
// Each also refreshes the application state's source cache. The cache lock
// is taken only after the listing, held only while entries are swapped, and
// a poisoned lock only skips the refresh: the command still answers. A
// failed listing or folder lookup answers its text and leaves the cache as
// it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/records/result_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/source_cache.h"
#include "app/storage/storage_access.h"

namespace holven::storage {

Result<std::vector<SourceVolume>, std::string> list_source_volumes(const StorageAccess& access,
                                                                   const shell::AppState& state);
Result<std::vector<RecoverySource>, std::string> list_recovery_sources(const StorageAccess& access,
                                                                       const shell::AppState& state);
Result<SourceVolumeResolution, std::string> resolve_source_volume(const StorageAccess& access,
                                                                  const shell::AppState& state,
                                                                  const records::ResolveSourceVolumeRequest& request);

// The reply without token and elevation: free space (null when it cannot be
// read), the canonical path as valid UTF-8, and the volume's page fields.
SourceVolumeResolution build_volume_resolution(platform::Env& env, const FolderResolution& folder);

// The three command bodies of the command table. Each reaches the machine
// through the application's storage access.
void list_source_volumes_command(shell::Invocation call, const shell::ApplicationHandle& app);
void list_recovery_sources_command(shell::Invocation call, const shell::ApplicationHandle& app);
void resolve_source_volume_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::storage
