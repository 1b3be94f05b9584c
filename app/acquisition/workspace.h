// The image workspace of an acquisition and the identities that bind an
// image to its source, its workspace and its job.
//
//   artifact names      ".Holvenmarsh Acquisition <job>.img", ".map.bin" (the
//                       broker's journal), ".map.json" (the in-process map)
//   image_handle_identity         "windows:<serial>:<index>" of an open file
//   compute_source_fingerprint    SHA-256 over the source facts and up to three
//                                 64 KiB samples; read failures fold into it
//   compute_privileged_binding_digest  SHA-256 over the facts only
//   check_new_artifact_path / check_bound_artifact_path / artifact_exists
//   create_artifact_file          create-new, private, directory flushed
//   create_acquisition_workspace  empty image + initialised journal for the broker
//
// Invariants: nothing is created at a name that exists (not even a dangling
// link); a bound artifact is a regular file lying directly in the verified
// workspace; a failure before the journal is initialised leaves no image.
// Every failure is a fixed message. No locks; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/bindings.h"
#include "app/privileged/protocol/request.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_facts.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/acquisition/acquisition_map.h"

namespace holven::acquisition {

inline constexpr std::uint32_t kAcquisitionSectorSize = 512;

std::string image_file_name(std::string_view job_id);
std::string journal_file_name(std::string_view job_id);
std::string plain_map_file_name(std::string_view job_id);
std::string restore_record_file_name(std::string_view job_id);

// "windows:<serial>:<index>" of the open file; a directory or link is refused.
Result<std::string, std::string> image_handle_identity(platform::Env& env, const platform::Fd& fd);
// The one rule for "is this the job's image", asked wherever an image is
// taken for the one a job bound (desktop and broker alike): whether the open
// file `image`, found at its bound name in a workspace whose file system's
// UUID is `volume_now`, is the image bound as `recorded`. `map` is the
// image's saved map where there is one. Whatever the map records, the open
// file must lie on the volume of the folder its name is in (the same device
// number as that folder): a file of another volume mounted over the image's
// name is never the image. When the map records the UUID of the
// file system that held the image (every map this build saves): that file
// system and the same file index; under another device number than
// `recorded` names, also a regular file of `owner` whose length is what its
// map says (the source's capacity, or 0 before anything was imaged into it).
// The device number alone proves nothing either way: after a
// replug or a boot, or on FUSE (every ntfs-3g mount), the job's own image
// reads under another one, and another volume may be given the old one. With
// no map, or a map of an earlier build: the identity as bound, exactly, or,
// under another device number, the same file index of an image still empty
// (0 bytes, nothing imaged: a start whose broker never saved a checkpoint),
// which loses nothing either way. A caller that accepts an image whose
// device number changed goes on naming it by `recorded`, which its map
// holds too.
Result<bool, std::string> is_bound_image(platform::Env& env, const platform::Fd& image, std::string_view recorded,
                                         const AcquisitionMap* map, std::string_view volume_now,
                                         std::uint32_t owner);
// The same, for an image of this process's user.
Result<bool, std::string> is_bound_image(platform::Env& env, const platform::Fd& image, std::string_view recorded,
                                         const AcquisitionMap* map, std::string_view volume_now);
// What a resume answers when the file at the image's name is not the image
// (another volume in the workspace's place, another file at its name).
inline constexpr std::string_view kPausedImageReplaced = "The acquisition image was replaced after it was checkpointed";

// The sample offsets of a source of `capacity` bytes, ascending, and the
// length of each sample.
struct FingerprintSample {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const FingerprintSample&) const = default;
};
std::vector<FingerprintSample> fingerprint_samples(std::uint64_t capacity);
// The error byte of a failed sample read.
std::uint8_t fingerprint_error_code(const platform::IoError& error);

std::string compute_source_fingerprint(platform::Env& env, const platform::Fd& source, std::string_view scope,
                                       std::string_view media_identity, std::uint64_t capacity);
std::string compute_privileged_binding_digest(std::string_view scope, std::string_view media_identity,
                                              std::uint64_t capacity, const std::optional<std::string>& volume_uuid);

Result<void, std::string> check_new_artifact_path(const storage::DestinationAccess& access,
                                                  const RecoveryDestinationIdentity& workspace,
                                                  const std::string& path);
Result<void, std::string> check_bound_artifact_path(const storage::DestinationAccess& access,
                                                    const RecoveryDestinationIdentity& workspace,
                                                    const std::string& path, std::string_view label);
Result<bool, std::string> artifact_exists(platform::Env& env, const std::string& path, std::string_view label);

// A new private file (0600, never following a link), opened read-write; the
// directory is flushed so that the name survives a power loss. The failure is
// the system's error text, which callers prefix.
Result<platform::Fd, std::string> create_artifact_file(platform::Env& env, const std::string& path);

// A desktop acquisition stopped between creating its image and binding it
// leaves, at its own names in `directory`, an empty regular image file of
// this user and no map (or the generation-0, all-pending map of that image,
// or a broker journal still empty: 0 bytes, or allocated with no slot saved).
// Removes exactly such leftovers (map, its pending siblings, image); anything
// else at those names stays for the caller's checks to refuse. `volume_now`
// is the UUID of the file system that holds `directory` (is_bound_image).
// Fails only when a removal fails.
Result<void, std::string> remove_unbound_leftovers(platform::Env& env, const std::string& directory,
                                                   std::string_view job_id, std::string_view volume_now);

// A job whose image was never bound (its start stopped first, or a power cut
// took the binding) and is being deleted: everything at its names in
// `directory` goes, whatever a broker wrote into it (the journal or map,
// their stale siblings, then the image, the folder flushed), also when the
// image is already gone. Nothing goes while a broker holds the journal
// (kDeleteWhileImaging) or when a name holds anything but a regular file of
// this user (kUnboundFileNotOurs). `before_removal` runs once every check
// has passed; its failure removes nothing.
Result<void, std::string> remove_unbound_job_files(
    platform::Env& env, const std::string& directory, std::string_view job_id,
    const std::function<Result<void, std::string>()>& before_removal = {});
inline constexpr std::string_view kUnboundFileNotOurs =
    "The working files of this job in the image workspace are not as Holvenmarsh made them (a link, a folder, "
    "a pipe or another user's file), so they stay, and so does the job";

// True while a broker writes the image whose checkpoint journal is at
// `journal_path`: it holds the journal's exclusive lock for its whole run,
// also after the desktop that launched it went away.
bool acquisition_broker_alive(platform::Env& env, const std::string& journal_path);
// The text such a job's row carries (start-up writes it, the page reads it).
inline constexpr std::string_view kBrokerStillImaging =
    "An earlier session is still imaging this source. Wait for it to finish, or cancel it, before resuming";
// What a resume and a delete of such a job answer: a busy source, which a
// later try may find free.
inline constexpr std::string_view kResumeWhileImaging =
    "The source is busy: an earlier session is still imaging it. Wait for it to finish, or stop it on the Jobs "
    "screen, before resuming";
inline constexpr std::string_view kDeleteWhileImaging =
    "The source is busy: an earlier session is still imaging it into this job's files. Wait for it to finish, or "
    "stop it on the Jobs screen, before deleting the job";

// The free bytes an elevated acquisition of `capacity` bytes takes in its
// image workspace, beside the safety reserve: the image and its checkpoint
// journal. Every check of a new acquisition's workspace, before its job row
// and after it, asks this one figure.
Result<std::uint64_t, std::string> acquisition_workspace_bytes(std::uint64_t capacity);

// `ensure_destination_free_space` of the workspace for that figure, in the
// image workspace's words.
Result<void, std::string> ensure_acquisition_workspace_space(platform::Env& env,
                                                            const RecoveryDestinationIdentity& workspace,
                                                            std::uint64_t capacity);

Result<catalog::AcquisitionBinding, std::string> create_acquisition_workspace(
    const storage::DestinationAccess& access, std::string_view job_id, const AcquisitionSourceFacts& source,
    const RecoveryDestinationIdentity& workspace);

Result<protocol::PrivilegedSourceIdentity, std::string> build_privileged_source_identity(
    const AcquisitionSourceFacts& source);

}  // namespace holven::acquisition
