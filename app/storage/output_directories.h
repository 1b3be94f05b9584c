// Private output directories: the directories a job creates inside a bound
// destination (a deep-scan output folder, an analysis folder, a broker
// control folder) and inside those (TestDisk pass folders).
//
// A job owns such a directory from its first moment: the name must not exist
// before, it is made by one mkdir directly under its verified parent (never
// with missing parents, never reusing an existing one), and afterwards it is
// resolved and the destination re-verified, so a directory swapped in by
// someone else, a link, or a destination replaced during the step is caught.
// A directory created before a failed re-check stays; its owner decides.
//
// The combined re-checks run their checks in a fixed order and return the
// first failure unchanged. No state, no locks.
#pragma once

#include <optional>
#include <string>

#include "app/storage/destination_checks.h"

namespace holven::storage {

// A directory a job created: its canonical path (always the canonical form
// of itself, since only resolve_output_directory makes one) and identity.
struct OutputDirectoryBinding {
  std::string canonical_path;
  DirectoryIdentity directory;

  bool operator==(const OutputDirectoryBinding&) const = default;
};

// `path` must already be canonical; "The output directory changed identity" otherwise.
Result<OutputDirectoryBinding, std::string> resolve_output_directory(platform::Env& env, const std::string& path);
Result<void, std::string> verify_output_directory(platform::Env& env, const OutputDirectoryBinding& binding);

// Opens the directory at `path` without following a final link and confirms
// through the descriptor that it is `identity`. A privileged process then
// reaches the folder's files only through the descriptor (Env *_at calls),
// so swapping the path for a link afterwards leads it nowhere else.
Result<platform::Fd, std::string> hold_directory(platform::Env& env, const std::string& path,
                                                 const DirectoryIdentity& identity);
// Whether the held descriptor is still `identity`.
Result<void, std::string> verify_held_directory(platform::Env& env, const platform::Fd& held,
                                                const DirectoryIdentity& identity);

// Full variant: the destination is verified (inventory and source) before and
// twice after the creation. The directory is made 0700: only its owner enters.
Result<OutputDirectoryBinding, std::string> create_private_output_directory(
    const DestinationAccess& access, const RecoveryDestinationIdentity& destination, const std::string& child,
    const std::optional<SourceMediaBinding>& source);

// Removes `child` when it is an empty private folder (mode 0700) of this
// user directly in `parent`, as create_private_output_directory makes it;
// anything else stays. A run killed before binding its output leaves such a
// folder at the path its job's next run plans.
void remove_empty_private_directory(platform::Env& env, const std::string& parent, const std::string& child);

// Light variant for a bound broker workspace: neither inventory nor source.
Result<OutputDirectoryBinding, std::string> create_private_subdirectory(platform::Env& env,
                                                                        const RecoveryDestinationIdentity& destination,
                                                                        const std::string& child);

Result<OutputDirectoryBinding, std::string> create_nested_output_directory(
    const DestinationAccess& access, const RecoveryDestinationIdentity& destination,
    const OutputDirectoryBinding& parent, const std::string& child, const std::optional<SourceMediaBinding>& source);

// destination; output; destination identity
Result<void, std::string> verify_destination_and_output(const DestinationAccess& access,
                                                        const RecoveryDestinationIdentity& destination,
                                                        const OutputDirectoryBinding& output,
                                                        const std::optional<SourceMediaBinding>& source);
// destination identity; output; destination identity
Result<void, std::string> verify_destination_directory_and_output(platform::Env& env,
                                                                  const RecoveryDestinationIdentity& destination,
                                                                  const OutputDirectoryBinding& output);
// destination; outer; inner; outer; destination identity
Result<void, std::string> verify_destination_and_outputs(const DestinationAccess& access,
                                                         const RecoveryDestinationIdentity& destination,
                                                         const OutputDirectoryBinding& outer,
                                                         const OutputDirectoryBinding& inner,
                                                         const std::optional<SourceMediaBinding>& source);
// destination volume; output; destination identity
Result<void, std::string> verify_destination_volume_and_output(platform::Env& env,
                                                               const RecoveryDestinationIdentity& destination,
                                                               const OutputDirectoryBinding& output);
// destination volume; outer; inner; outer; destination identity
Result<void, std::string> verify_destination_volume_and_outputs(platform::Env& env,
                                                                const RecoveryDestinationIdentity& destination,
                                                                const OutputDirectoryBinding& outer,
                                                                const OutputDirectoryBinding& inner);
// destination identity; the control folder
Result<void, std::string> verify_destination_directory_then_output(platform::Env& env,
                                                                   const RecoveryDestinationIdentity& workspace,
                                                                   const OutputDirectoryBinding& control_folder);

}  // namespace holven::storage
