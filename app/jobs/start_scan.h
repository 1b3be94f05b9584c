// start_scan: a StartScanRequest from the page turned into a running scan
// job. The request and the chosen source are checked in a fixed order, the
// source re-proven to be the medium the person selected (its selection
// token), the form of the scan decided (quick walk of a folder or volume,
// deep scan of a disk image, image-first deep scan of a live volume or disk),
// the destination and the image workspace bound; then the catalog job is
// made, its cancel flag registered and its worker started.
//
// Invariants:
//   - Every refusal before the job row exists writes nothing: no row,
//     directory, acquisition file or registry key.
//   - A live source is never carved directly: its plan is image-first, with
//     an acquireImage request bound to a new image in a workspace on another
//     physical drive, whose path the broker receives in canonical form.
//   - The worker starts only after its flag is registered, so a cancel sent
//     as soon as the reply arrives finds it.
//   - A failure after the row exists leaves it scanning for the start-up
//     repair; acquisition files whose binding failed are removed again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/jobs/deep_scan_plan.h"
#include "app/jobs/source_rechecks.h"
#include "app/privileged/protocol/request.h"
#include "app/records/command_error.h"
#include "app/records/scan_requests.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/runtime/invocation.h"
#include "app/storage/destination_identity.h"
#include "app/storage/source_facts.h"
#include "app/storage/source_resolution.h"
#include "base/result.h"

namespace holven::jobs {

inline constexpr std::string_view kWorkspaceSizeTooLarge = "The deep-scan workspace size is too large to verify";
inline constexpr std::string_view kScanOutputPrefix = "Holvenmarsh Scan ";
// A disk without a serial number never gains one: refreshing cannot help, so
// the text says what the person can do instead.
inline constexpr std::string_view kSourceWithoutMediaIdentity =
    "This drive reports no serial number, so it cannot be verified and is unsupported for scanning. Copy the files "
    "from it with the file manager, or choose another drive";

// Whether a resolved source may be imaged and carved whole.
Result<void, std::string> check_whole_media_eligibility(const storage::ResolvedSource& source,
                                                        bool unknown_encryption_consent);

// The free bytes the workspace must have for an image of `capacity` bytes:
// the image and its 128 MiB checkpoint journal (the figure the workspace's
// own check asks after the job's row is made), and the capacity once more
// for the carved files when the workspace shares the destination's volume.
Result<std::uint64_t, std::string> required_workspace_bytes(std::uint64_t capacity,
                                                            const RecoveryDestinationIdentity& workspace,
                                                            const RecoveryDestinationIdentity& destination);

// The Linux mount paths of a live source (a volume, or each volume of a
// disk), as the plan's source roots.
std::vector<PlanMountRoot> mount_roots_of(const storage::ResolvedSource& source);

// The acquireImage request for `source` into `workspace`, given to the
// broker by its canonical path; resume, bindings and consents left unset.
protocol::AcquireImageOperation acquire_image_operation(const std::string& job_id,
                                                       const storage::ResolvedSource& source,
                                                       protocol::PrivilegedSourceIdentity identity,
                                                       const RecoveryDestinationIdentity& workspace,
                                                       const protocol::PrivilegedWorkspaceIdentity& wire,
                                                       std::uint64_t capacity);

// The image-first plan around `op` (the source's capacity is the request's);
// the job's texts, output and encryption warning are the caller's.
DeepScanPlan image_first_plan(const storage::ResolvedSource& source, const acquisition::AcquisitionSourceFacts& facts,
                              RecoveryDestinationIdentity workspace, protocol::AcquireImageOperation op);

// "Holvenmarsh Scan <seconds>-<counter, 8 digits>".
std::string scan_output_name(platform::Env& env, std::uint64_t counter);

// Everything the start decides before anything is written (the checks up
// to the job's creation): the job's id, source path and kind, and its quick
// context or deep plan; a live plan's request still lacks its image's
// identity and fingerprint.
struct PreparedScan {
  std::string job_id;
  std::string source_path;
  std::string source_kind;
  std::optional<DeepScanPlan> plan;
  std::optional<ScannedSourceCheck> quick;
  std::optional<storage::SourceMediaBinding> media;                // bound for a live source
  std::optional<acquisition::AcquisitionSourceFacts> live_facts;  // an image-first scan's source
};

Result<PreparedScan, std::string> prepare_scan_start(const shell::ApplicationHandle& app, const shell::AppState& state,
                                                     const records::StartScanRequest& request);

// The new job's id; a refusal of a folder the request names (its output
// folder, its image workspace) names that field.
Result<std::string, records::CommandError> start_scan(const shell::ApplicationHandle& app,
                                                      const shell::AppState& state,
                                                      const records::StartScanRequest& request);

void start_scan_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::jobs
