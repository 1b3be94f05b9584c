/*
 * Turns a scan request into a running worker in two phases. The first, prepare, plans the source,
 * checks the folders a deep scan writes into and collects the job id, plan and identities, all
 * before a job row exists. Then start_scan creates the row, records paths and identities, makes
 * the image files of a live deep scan and starts the worker; a failure after the row exists ends
 * the job as failed. Refusals travel as texts, with the request's field added when a chosen folder
 * is at fault, and become a CommandError in start_scan.
 */
#include "app/jobs/start_scan.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "app/acquisition/image_seal.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/operation_id.h"
#include "app/jobs/scan_jobs.h"
#include "app/jobs/scan_worker.h"
#include "app/privileged/protocol/control_files.h"
#include "app/runtime/blocking_command.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_facts.h"
#include "app/storage/source_identity.h"
#include "src/json/utf8.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"

namespace holven::jobs {
namespace {

using records::RecoverySourceRef;
using storage::ResolvedSource;

// The decision of the source checks.
struct QuickVolume {
  storage::ListedVolume volume;
  // Canonical path where the walk begins: the chosen folder itself, or the mount point when a
  // whole volume was chosen.
  std::string walk_path;
};
struct DiskImage {
  std::string path;
};
// A device or volume that is imaged first and carved from the image, as opposed to DiskImage,
// whose file is scanned where it lies.
struct DeepLive {
  ResolvedSource source;
  // Text for the person: the folder's canonical path, or the label of the volume or disk. It
  // becomes the job's source_path, so for a device that value is a label and not something to
  // open.
  std::string display;
};
using SourcePlan = std::variant<QuickVolume, DiskImage, DeepLive>;

std::string os_text(const platform::IoError& error) { return platform::os_error_text(error); }

// The request fields of the folders a deep scan writes into: a refusal of
// one of them names it, so the page can point the person at that field.
constexpr std::string_view kOutputField = "outputPath";
constexpr std::string_view kWorkspaceField = "imageWorkspacePath";

// A refusal of the start: its text, and the field of the folder whose check
// refused, when the check was of a folder the person chose. Every check
// words its refusal as a text first, so a text is a refusal that names none.
struct StartRefusal {
  // The implicit conversion lets a function returning StartRefusal pass on the plain text failures
  // of the checks it calls, without wrapping them.
  StartRefusal(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  StartRefusal(std::string text, std::string_view of) : message(std::move(text)), field(of) {}
  std::string message;
  // A view that owns nothing: it must point at text that outlives the refusal, as the two field
  // constants above do.
  std::optional<std::string_view> field;
};

// The record the page gets: the text classified, the field kept.
records::CommandError command_error_of(StartRefusal refusal) {
  records::CommandError error = records::classify_error_message(std::move(refusal.message));
  if (refusal.field) return std::move(error).about(*refusal.field);
  return error;
}

// The outcome of one folder's checks, their refusal naming `field`.
template <class T>
Result<T, StartRefusal> of_folder(std::string_view field, Result<T, std::string> checked) {
  if (!checked.ok()) return Err(StartRefusal(std::move(checked).error(), field));
  return std::move(checked).value();
}

// Folder, volume and device plans all pass through here before they are returned, whether the
// source came from the cache or was resolved live. A disk image plan has no token to check.
Result<void, std::string> verify_token(const shell::AppState& state, const ResolvedSource& source,
                                       std::string_view token) {
  return storage::verify_selection_token(*state.selection_key, source.token_inputs(), token);
}

// The cached entry under `id` when it is a volume; a poisoned cache is a miss.
std::optional<ResolvedSource> cached_volume(const shell::AppState& state, std::string_view id) {
  auto cache = state.sources->lock();
  if (!cache.ok()) return std::nullopt;
  std::optional<ResolvedSource> found = (*cache)->find(id);
  // An entry under this id that is a disk counts as a miss too, so callers may rely on volume()
  // being set.
  if (!found || found->volume() == nullptr) return std::nullopt;
  return found;
}

// Resolves the path, insists on the volume id and the token, then settles which volume the folder
// stands for. A deep scan may take that volume from the cache; a quick scan looks it up live.
Result<SourcePlan, std::string> plan_folder(const shell::ApplicationHandle& app, const shell::AppState& state,
                                            const storage::StorageAccess& access,
                                            const RecoverySourceRef::Folder& folder, bool deep) {
  platform::Env& env = app.env();
  // Resolved first, so that the check below, which follows no links, sees the directory a link
  // leads to and not the link.
  auto canonical = env.canonical_path(folder.path);
  if (!canonical.ok()) return Err("The selected folder is unavailable: " + os_text(canonical.error()));
  auto info = env.stat_no_follow(canonical.value());
  if (!info.ok() || !info.value().is_directory()) return Err(std::string("The selected source is not a readable folder"));
  if (!folder.expected_volume_id) {
    return Err(std::string(
        "The folder selection token is missing its volume identity. Refresh the source list and explicitly "
        "reselect this folder"));
  }
  if (!folder.expected_selection_token) {
    return Err(std::string(
        "The folder selection token is missing. Refresh the source list and explicitly reselect this folder"));
  }
  // A deep scan images the whole volume, so the folder's path serves just as display text. With
  // the volume cached, a matching token is enough and the live lookup below is skipped; a token
  // that fails ends the start instead of falling through to that lookup.
  if (deep) {
    if (std::optional<ResolvedSource> cached = cached_volume(state, *folder.expected_volume_id)) {
      HOLVEN_TRY(verify_token(state, *cached, *folder.expected_selection_token));
      return SourcePlan(DeepLive{std::move(*cached), canonical.value()});
    }
  }
  auto resolved = storage::resolve_folder_volume(access, canonical.value());
  if (!resolved.ok()) return Err(resolved.error().text());
  // The folder may by now lie on another volume than the one selected. This is tested before the
  // token, so that case is refused in its own words.
  if (auto bound = storage::check_folder_volume_binding(folder.expected_volume_id, resolved->volume.page.id);
      !bound.ok()) {
    return Err(bound.error().text());
  }
  // Copies the listed volume, because the original inside resolved is still needed for the quick
  // plan at the end.
  ResolvedSource volume{resolved->volume};
  HOLVEN_TRY(verify_token(state, volume, *folder.expected_selection_token));
  if (deep) return SourcePlan(DeepLive{std::move(volume), canonical.value()});
  return SourcePlan(QuickVolume{std::move(resolved->volume), canonical.value()});
}

Result<SourcePlan, std::string> plan_volume(const shell::ApplicationHandle& app, const shell::AppState& state,
                                            const storage::StorageAccess& access, const RecoverySourceRef& ref,
                                            const RecoverySourceRef::LogicalVolume& volume, bool deep) {
  // A quick scan goes past the cache, so the mount path it walks is the one found now. A deep scan
  // falls back to the same live lookup when the cache has no such volume.
  std::optional<ResolvedSource> source = deep ? cached_volume(state, volume.volume_id) : std::nullopt;
  if (!source) {
    HOLVEN_TRY_ASSIGN(ResolvedSource resolved, storage::resolve_live_storage_source(access, ref));
    source = std::move(resolved);
  }
  HOLVEN_TRY(verify_token(state, *source, volume.selection_token));
  const storage::ListedVolume* listed = source->volume();
  if (listed == nullptr) return Err(std::string(storage::kUnsupportedFolder));
  // Returned ahead of the mount checks: an unmounted volume can still be imaged for a deep scan,
  // though it has no files to walk for a quick one.
  if (deep) return SourcePlan(DeepLive{*source, listed->page.label});
  // Both mount fields must be filled; the platform's path is the one that gets resolved and
  // walked.
  if (!listed->page.mount_point || listed->platform.mount_path.empty()) {
    return Err(std::string("This logical volume is not mounted, so visible-file recovery is unavailable"));
  }
  auto canonical = app.env().canonical_path(listed->platform.mount_path);
  if (!canonical.ok()) return Err("The selected volume is unavailable: " + os_text(canonical.error()));
  return SourcePlan(QuickVolume{*listed, canonical.value()});
}

Result<SourcePlan, std::string> plan_device(const shell::AppState& state, const storage::StorageAccess& access,
                                            const RecoverySourceRef& ref,
                                            const RecoverySourceRef::PhysicalDevice& device, bool deep) {
  if (!deep) {
    return Err(std::string(
        "Quick recovery is unavailable for a physical device. Analyze its filesystems or explicitly choose "
        "whole-media deep recovery"));
  }
  std::optional<ResolvedSource> source;
  {
    // A poisoned cache refuses the start here, whereas cached_volume treats it as a miss. The
    // inner block releases the lock before the live lookup and the token check, so neither runs
    // while holding it.
    auto cache = state.sources->lock();
    if (!cache.ok()) return Err(std::string("The selected source cache is unavailable"));
    std::optional<ResolvedSource> found = (*cache)->find(device.device_id);
    // An entry that is not a disk is ignored, and the device is then resolved live like one that
    // was not cached.
    if (found && found->disk() != nullptr) source = std::move(found);
  }
  if (!source) {
    HOLVEN_TRY_ASSIGN(ResolvedSource resolved, storage::resolve_live_storage_source(access, ref));
    source = std::move(resolved);
  }
  HOLVEN_TRY(verify_token(state, *source, device.selection_token));
  // The label is copied out before the source is moved into the plan on the next line. Either kind
  // of source is accepted, since the live lookup's result is not narrowed to a disk above.
  std::string display = source->disk() != nullptr ? source->disk()->label : source->volume()->page.label;
  return SourcePlan(DeepLive{std::move(*source), std::move(display)});
}

Result<SourcePlan, std::string> plan_disk_image(platform::Env& env, const RecoverySourceRef::DiskImage& image,
                                                bool deep) {
  // A quick scan walks a mounted tree, which an image file does not offer, so the request is
  // refused before the path is touched.
  if (!deep) return Err(std::string("Disk images require a deep recovery scan"));
  auto canonical = env.canonical_path(image.path);
  if (!canonical.ok()) return Err("The disk image is unavailable: " + os_text(canonical.error()));
  // The canonical path has no link left, so its own type is the file's.
  auto info = env.stat_no_follow(canonical.value());
  if (!info.ok() || !info.value().is_regular()) {
    return Err(std::string("The selected disk image is not a readable file"));
  }
  return SourcePlan(DiskImage{canonical.value()});
}

Result<SourcePlan, std::string> plan_source(const shell::ApplicationHandle& app, const shell::AppState& state,
                                            const storage::StorageAccess& access, const RecoverySourceRef& ref,
                                            bool deep) {
  // The last branch takes whatever kind remains. A new kind of source added to the variant would
  // land there and fail to compile, as plan_disk_image accepts a DiskImage.
  return std::visit(
      [&](const auto& kind) -> Result<SourcePlan, std::string> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, RecoverySourceRef::Folder>) {
          return plan_folder(app, state, access, kind, deep);
        } else if constexpr (std::is_same_v<Kind, RecoverySourceRef::LogicalVolume>) {
          return plan_volume(app, state, access, ref, kind, deep);
        } else if constexpr (std::is_same_v<Kind, RecoverySourceRef::PhysicalDevice>) {
          return plan_device(state, access, ref, kind, deep);
        } else {
          return plan_disk_image(app.env(), kind, deep);
        }
      },
      ref.value);
}

// Decides whether the plan carries the unknown-encryption warning, not whether the scan may run.
// All conditions must hold: a disk with an incomplete inventory but one listed volume gives false,
// and so no warning.
bool unknown_encryption_carve(const ResolvedSource& source) {
  const storage::ListedDisk* disk = source.disk();
  return disk != nullptr && !disk->encryption_inventory_complete && disk->ready_ignoring_health &&
         !disk->failing_media && !disk->contains_encrypted_volume && disk->volumes.empty();
}

// A live deep scan's image workspace: a folder off the source's drive with
// room for the image and its journal (beside the output when they share a
// volume).
Result<RecoveryDestinationIdentity, std::string> check_image_workspace(
    const shell::ApplicationHandle& app, const storage::DestinationAccess& destinations,
    const records::StartScanRequest& request, const acquisition::AcquisitionSourceFacts& facts,
    const RecoveryDestinationIdentity& destination) {
  if (!request.image_workspace_path) {
    return Err(std::string("Choose a separate image workspace before starting an image-first deep scan"));
  }
  // The order matters for the message: the folder must first be capturable, then accept a seal,
  // then lie off the source's media, and only then is its free space measured.
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace,
                    storage::capture_destination_identity(destinations, *request.image_workspace_path,
                                                          storage::SpaceHolder::kImageWorkspace));
  HOLVEN_TRY(acquisition::check_workspace_takes_seal(app.env(), workspace.canonical_path));
  HOLVEN_TRY(storage::verify_recovery_destination(destinations, workspace, facts.media_binding()));
  // Without a capacity there is no size to ask for, so the space check is skipped; plan_live
  // refuses such a source itself a little later, in words that blame no folder.
  if (facts.capacity_bytes) {
    HOLVEN_TRY_ASSIGN(std::uint64_t required, required_workspace_bytes(*facts.capacity_bytes, workspace, destination));
    HOLVEN_TRY(storage::ensure_destination_free_space(app.env(), workspace.canonical_path, required,
                                                      storage::SpaceHolder::kImageWorkspace));
  }
  return workspace;
}

// The image-first part of a deep plan (steps on a live source); the
// operation still lacks its image's identity and fingerprint.
Result<DeepScanPlan, StartRefusal> plan_live(const shell::ApplicationHandle& app,
                                             const storage::DestinationAccess& destinations,
                                             const records::StartScanRequest& request, const std::string& job_id,
                                             const DeepLive& live, const RecoveryDestinationIdentity& destination) {
  const ResolvedSource& source = live.source;
  // A whole disk is judged by the eligibility rules, including the consent; a volume needs just
  // its own acquisition flag.
  if (source.disk() != nullptr) {
    HOLVEN_TRY(check_whole_media_eligibility(source, request.acknowledge_unknown_encryption_whole_media_carve));
  } else if (!source.volume()->page.acquisition_supported) {
    return Err("Whole-source signature recovery is unavailable for " + live.display +
               ". Refresh the device list or choose filesystem analysis");
  }
  bool startup = source.disk() != nullptr ? source.disk()->system_disk : source.volume()->page.system_volume;
  if (startup) {
    return Err(std::string(
        "Image-first recovery of the running startup disk is not supported. Shut down this computer and attach "
        "the disk to another machine before acquiring it"));
  }
  // The capacity to image is the device's own length (a volume's, not its
  // file system's), as imaging, binding and broker all use it.
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  // Compares the media, not the volumes, so a destination on any partition of the source's drive
  // is refused. When the source's identity or capacity is unknown this test does not apply, and
  // prepare turns the source down later for the missing value.
  if (facts.media_identity && facts.media_capacity_bytes && destination.media_identity == *facts.media_identity &&
      destination.media_capacity_bytes == *facts.media_capacity_bytes) {
    return Err(StartRefusal(
        "Choose a destination on a different physical drive. Recovering onto any partition of the source can "
        "overwrite deleted data",
        kOutputField));
  }
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity workspace,
                    of_folder(kWorkspaceField, check_image_workspace(app, destinations, request, facts, destination)));
  HOLVEN_TRY_ASSIGN(protocol::PrivilegedSourceIdentity identity, acquisition::build_privileged_source_identity(facts));
  // The capacity is dereferenced below for the operation, so this must stay ahead of it.
  if (!facts.capacity_bytes) return Err(std::string("The selected source has no stable acquisition capacity"));
  // The broker's form of the workspace identity is derived while the workspace is still whole; the
  // workspace is moved into the plan further down.
  HOLVEN_TRY_ASSIGN(protocol::PrivilegedWorkspaceIdentity wire,
                    of_folder(kWorkspaceField, client::check_privileged_workspace(workspace)));

  protocol::AcquireImageOperation op =
      acquire_image_operation(job_id, source, std::move(identity), workspace, wire, *facts.capacity_bytes);
  // The two acknowledgements come from the request and are set here, since acquire_image_operation
  // does not receive it.
  op.job.system_volume_acknowledged = request.acknowledge_system_volume_risk;
  op.acknowledge_unknown_encryption_whole_media_carve = request.acknowledge_unknown_encryption_whole_media_carve;

  DeepScanPlan plan = image_first_plan(source, facts, std::move(workspace), std::move(op));
  // Consent alone does not raise the warning: a disk whose encryption inventory turned out
  // complete gets none, even if the box was ticked.
  plan.unknown_encryption_warning =
      request.acknowledge_unknown_encryption_whole_media_carve && unknown_encryption_carve(source);
  return plan;
}

template <class Step>
Result<void, std::string> catalog_step(const shell::AppState& state, Step step) {
  return with_catalog(state.catalog, step);
}

}  // namespace

// Works from what is known to what must be consented to: a disk was chosen, it can be identified,
// its size and identity are stable, and then its encryption. The first rule that fails gives the
// message.
Result<void, std::string> check_whole_media_eligibility(const ResolvedSource& source, bool unknown_encryption_consent) {
  const storage::ListedDisk* disk = source.disk();
  if (disk == nullptr) {
    return Err(std::string("Whole-media acquisition requires an explicitly selected physical device"));
  }
  // Health is left out of this readiness, so a failing disk is not turned away here; imaging is
  // the route a quick scan's refusal sends it to.
  if (!disk->ready_ignoring_health) {
    return Err(std::string("The physical device cannot be safely identified and quiesced for acquisition"));
  }
  if (!disk->capacity_bytes || !disk->media_identity) {
    return Err(std::string(
        "The physical device has no stable capacity or media identity. Refresh the source list before acquiring it"));
  }
  // With a complete inventory the answer is definite and the consent is not consulted: a known
  // encrypted volume refuses the disk, and none lets it through.
  if (disk->encryption_inventory_complete) {
    if (disk->contains_encrypted_volume) {
      return Err(std::string(
          "Whole-media carving cannot recover file contents from known encrypted physical blocks. Unlock and "
          "acquire a logical volume instead"));
    }
    return {};
  }
  if (!unknown_encryption_consent) {
    return Err(std::string(
        "Confirm that encryption status is unknown before acquiring and carving this entire physical device"));
  }
  return {};
}

// Gives the image and its journal, plus room for carved files when the destination shares the
// volume. If acquisition_workspace_bytes gave 1,010 for a capacity of 1,000, a workspace of its
// own would need 1,010 and a shared one 2,010.
Result<std::uint64_t, std::string> required_workspace_bytes(std::uint64_t capacity,
                                                            const RecoveryDestinationIdentity& workspace,
                                                            const RecoveryDestinationIdentity& destination) {
  // The image and its journal, as the workspace's own check asks once the
  // job's row is made; on the destination's volume the carved files too.
  auto own = acquisition::acquisition_workspace_bytes(capacity);
  if (!own.ok()) return Err(std::string(kWorkspaceSizeTooLarge));
  // Sharing is inferred from equal media identity and equal volume capacity. Two volumes of the
  // same size on one drive therefore count as shared, which errs towards asking for more room.
  if (workspace.media_identity != destination.media_identity ||
      workspace.volume_capacity_bytes != destination.volume_capacity_bytes) {
    return *own;
  }
  std::uint64_t total = 0;
  // A sum beyond 64 bits is refused; wrapped around, it would become a small figure that nearly
  // any disk could meet.
  if (__builtin_add_overflow(*own, capacity, &total)) return Err(std::string(kWorkspaceSizeTooLarge));
  return total;
}

// For a volume this is its own mount path, for a disk those of all its listed volumes. Unmounted
// volumes are left out, so the list may be empty.
std::vector<PlanMountRoot> mount_roots_of(const ResolvedSource& source) {
  std::vector<PlanMountRoot> roots;
  auto add = [&](const storage::ListedVolume& v) {
    if (!v.platform.mount_path.empty()) roots.push_back({v.platform.mount_path, false});
  };
  if (const storage::ListedVolume* v = source.volume()) add(*v);
  if (const storage::ListedDisk* d = source.disk()) {
    for (const storage::ListedVolume& v : d->volumes) add(v);
  }
  return roots;
}

// Fills in what is known before the image exists. The acknowledgements are added by plan_live, and
// the artifact identity and source fingerprint by start_scan once the files are made.
protocol::AcquireImageOperation acquire_image_operation(const std::string& job_id, const ResolvedSource& source,
                                                       protocol::PrivilegedSourceIdentity identity,
                                                       const RecoveryDestinationIdentity& workspace,
                                                       const protocol::PrivilegedWorkspaceIdentity& wire,
                                                       std::uint64_t capacity) {
  protocol::AcquireImageOperation op;
  op.job.job_id = job_id;
  op.job.source_kind =
      source.disk() != nullptr ? protocol::BrokerSourceKind::PhysicalDevice : protocol::BrokerSourceKind::LogicalVolume;
  op.job.source_id = source.id();
  op.job.source_identity = std::move(identity);
  // Canonical, as captured: the broker refuses a link anywhere on the way.
  op.job.workspace_root = workspace.canonical_path;
  op.job.workspace_identity = wire;
  // The image is written into the workspace itself, so the destination repeats the workspace's
  // root and identity.
  op.destination_root = workspace.canonical_path;
  op.destination_identity = wire;
  op.source_capacity_bytes = capacity;
  return op;
}

// Leaves the destination, output directory, engine and source path unset; prepare fills them in
// afterwards.
DeepScanPlan image_first_plan(const ResolvedSource& source, const acquisition::AcquisitionSourceFacts& facts,
                              RecoveryDestinationIdentity workspace, protocol::AcquireImageOperation op) {
  DeepScanPlan plan;
  plan.image_first = true;
  plan.source = source;
  // The capacity is read from the operation here and on the next line, before the operation is
  // moved into the plan.
  plan.acquisition_capacity = op.source_capacity_bytes;
  plan.progress_total = doubled_capacity(op.source_capacity_bytes);
  plan.scan_path = facts.device_path;
  plan.mount_roots = mount_roots_of(source);
  plan.image_workspace = std::move(workspace);
  plan.broker_operation = protocol::BrokerOperation{std::move(op)};
  plan.deleted_space_view = source.volume() != nullptr && source.volume()->page.deleted_space_scan_supported;
  return plan;
}

// At 1,700,000,000 seconds and counter 42 the name is the prefix followed by
// "1700000000-00000042". A clock set before 1970 gives 0 for the seconds. Eight digits are a
// minimum, so larger counters print in full, and the buffer holds the longest 64-bit number.
std::string scan_output_name(platform::Env& env, std::uint64_t counter) {
  auto since = env.system_time().time_since_epoch();
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  char digits[32];
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(counter));
  return std::string(kScanOutputPrefix) + std::to_string(seconds < 0 ? 0 : seconds) + "-" + digits;
}

namespace {

// A deep scan's output folder: chosen, bound, on a drive the engine's
// output can be trusted to.
Result<RecoveryDestinationIdentity, std::string> check_output_folder(platform::Env& env, const shell::AppState& state,
                                                                     const storage::DestinationAccess& destinations,
                                                                     const records::StartScanRequest& request) {
  if (!request.output_path) return Err(std::string("Choose a recovery destination before starting a deep scan"));
  // An error ends the check, while an empty result means the folder was not preselected and has to
  // be captured below. The drive check for the engine's output applies on both ways.
  HOLVEN_TRY_ASSIGN(std::optional<RecoveryDestinationIdentity> preselected,
                    storage::verify_preselected_destination(env, *state.sources, *request.output_path));
  if (preselected) {
    HOLVEN_TRY(storage::check_engine_output_drive(env, preselected->canonical_path));
    return std::move(*preselected);
  }
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity destination,
                    storage::capture_destination_identity(destinations, *request.output_path));
  HOLVEN_TRY(storage::check_engine_output_drive(env, destination.canonical_path));
  return destination;
}

// Checks run before anything is recorded for the job, so a refusal here leaves no row behind. The
// source is settled first, then the deep scan's folders, then the identities to be bound to the
// job.
Result<PreparedScan, StartRefusal> prepare(const shell::ApplicationHandle& app, const shell::AppState& state,
                                           const records::StartScanRequest& request) {
  platform::Env& env = app.env();
  const storage::StorageAccess access = shell::storage_access(app);
  const storage::DestinationAccess destinations = storage::destination_access(access);

  // Tested first because everything after it sees just the deep flag, under which any other word
  // would pass for a quick scan.
  if (request.scan_kind != "quick" && request.scan_kind != "deep") {
    return Err(std::string("scanKind must be either quick or deep"));
  }
  const bool deep = request.scan_kind == "deep";
  if (request.acknowledge_unknown_encryption_whole_media_carve &&
      !std::holds_alternative<RecoverySourceRef::PhysicalDevice>(request.source.value)) {
    return Err(std::string(
        "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device"));
  }
  HOLVEN_TRY_ASSIGN(SourcePlan source, plan_source(app, state, access, request.source, deep));
  // This refusal is for quick scans, which would read the failing medium file by file. A deep scan
  // of a live source copies it to an image first.
  if (const auto* quick = std::get_if<QuickVolume>(&source); quick && quick->volume.page.failing_media) {
    return Err(std::string(
        "The selected media reports a failing, critical, or predictive-failure health state. Do not run a "
        "recursive live scan; create a fault-tolerant resumable image first"));
  }
  // One number serves both the job id and the output folder's name, so the two can be matched. It
  // is drawn after the source checks, so a refused source uses none up.
  const std::uint64_t counter = state.next_operation_number();
  const std::string job_id = new_operation_id(env, kScanKind, counter);

  std::optional<DeepScanPlan> plan;
  if (deep) {
    // The engine is looked for before the folders are examined: without it no choice of folder
    // would help.
    std::optional<std::string> engine = shell::packaged_photorec(app);
    if (!engine) return Err(std::string("The packaged PhotoRec recovery engine is unavailable"));
    HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity destination,
                      of_folder(kOutputField, check_output_folder(env, state, destinations, request)));
    // This just composes the path; the directory is not made here.
    std::string output = platform::join_path(destination.canonical_path, scan_output_name(env, counter));
    if (const auto* image = std::get_if<DiskImage>(&source)) {
      plan.emplace();
      if (auto info = env.stat_no_follow(image->path); info.ok()) plan->acquisition_capacity = info.value().size;
      plan->scan_path = image->path;
      // An image file needs no workspace, so the destination stands in for it. In start_scan the
      // two paths then compare equal, and no planned output is recorded.
      plan->image_workspace = destination;
    } else {
      HOLVEN_TRY_ASSIGN(plan, plan_live(app, destinations, request, job_id, std::get<DeepLive>(source), destination));
    }
    // Moved only now, as both branches above still read the destination.
    plan->destination = std::move(destination);
    plan->output_directory = std::move(output);
    plan->photorec_executable = std::move(engine);
  }

  // The job's source: the native bytes of its path are kept (a quick scan
  // opens it again); only JSON and messages show replacement characters.
  std::string source_path;
  std::string source_kind;
  if (const auto* quick = std::get_if<QuickVolume>(&source)) {
    source_path = quick->walk_path;
    source_kind = "folder";
  } else if (const auto* image = std::get_if<DiskImage>(&source)) {
    source_path = image->path;
    source_kind = "disk_image";
  } else {
    source_path = std::get<DeepLive>(source).display;
    source_kind = "device";
  }
  // A copy, since the local path is moved into the result at the end.
  if (plan) plan->source_path = source_path;

  // What gets filled depends on the source: quick_check for a quick scan, media for a quick or
  // live deep scan, live_facts further down for a live deep scan. A disk image leaves all three
  // empty, and start_scan picks its binding steps by what is set.
  std::optional<ScannedSourceCheck> quick_check;
  std::optional<storage::SourceMediaBinding> media;
  if (const auto* quick = std::get_if<QuickVolume>(&source)) {
    // The fallbacks merely avoid dereferencing an empty value; a missing identity or capacity is
    // refused just below, so they do not reach the job.
    media = storage::SourceMediaBinding{quick->volume.media_identity.value_or(""),
                                        quick->volume.media_capacity_bytes.value_or(0)};
    if (!quick->volume.media_identity) {
      return Err(std::string(kSourceWithoutMediaIdentity));
    }
    if (!quick->volume.media_capacity_bytes) {
      return Err(std::string("The source media capacity is unavailable; refresh and reselect the source"));
    }
    if (!quick->volume.volume_uuid) {
      return Err(std::string("The source volume identity is unavailable; refresh and reselect the source"));
    }
    // A volume capacity of zero is treated like a missing one, as it could not tell one volume
    // from another.
    if (quick->volume.page.capacity_bytes.value_or(0) == 0) {
      return Err(std::string("The source volume capacity is unavailable; refresh and reselect the source"));
    }
    quick_check = ScannedSourceCheck{quick->walk_path, *quick->volume.media_identity, *quick->volume.volume_uuid,
                                     *quick->volume.media_capacity_bytes, *quick->volume.page.capacity_bytes};
  } else if (const auto* live = std::get_if<DeepLive>(&source)) {
    acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(live->source);
    if (!facts.media_identity) {
      return Err(std::string(kSourceWithoutMediaIdentity));
    }
    if (!facts.media_capacity_bytes) {
      return Err(std::string("The source media capacity is unavailable; refresh and reselect the source"));
    }
    media = storage::SourceMediaBinding{*facts.media_identity, *facts.media_capacity_bytes};
  }

  std::optional<acquisition::AcquisitionSourceFacts> live_facts;
  if (const auto* live = std::get_if<DeepLive>(&source)) live_facts = acquisition::source_facts_of(live->source);
  return PreparedScan{job_id,       std::move(source_path), std::move(source_kind), std::move(plan),
                      std::move(quick_check), std::move(media), std::move(live_facts)};
}

}  // namespace

// Runs the checks of a start without creating a row or a worker. The name of the refused field is
// dropped and the text kept. An operation number is still used up once the source checks pass.
Result<PreparedScan, std::string> prepare_scan_start(const shell::ApplicationHandle& app, const shell::AppState& state,
                                                     const records::StartScanRequest& request) {
  auto prepared = prepare(app, state, request);
  if (!prepared.ok()) return Err(std::move(prepared).error().message);
  return std::move(prepared).value();
}

Result<std::string, records::CommandError> start_scan(const shell::ApplicationHandle& app,
                                                      const shell::AppState& state,
                                                      const records::StartScanRequest& request) {
  platform::Env& env = app.env();
  const storage::DestinationAccess destinations = storage::destination_access(shell::storage_access(app));
  auto ready = prepare(app, state, request);
  if (!ready.ok()) return Err(command_error_of(std::move(ready).error()));
  PreparedScan prepared = std::move(ready).value();
  const std::string& job_id = prepared.job_id;
  std::optional<DeepScanPlan>& plan = prepared.plan;
  const std::optional<storage::SourceMediaBinding>& media = prepared.media;
  std::optional<ScannedSourceCheck>& quick_check = prepared.quick;

  // If this fails there is no row to end, so the error is returned directly, without the status
  // update used for later failures.
  if (auto created = create_scan_job(state, job_id, prepared.source_path, prepared.source_kind); !created.ok()) {
    return Err(records::classify_error_message(std::move(created).error()));
  }
  // A lambda, so that each early return in it, including those hidden in the macros, leads to the
  // single place below that marks the row failed.
  auto launched = [&]() -> Result<void, StartRefusal> {
    std::optional<std::string> planned_output;
    // The output path is recorded ahead of the run when the image lies in another folder than the
    // output.
    if (plan && !storage::same_path(plan->image_workspace.canonical_path, plan->destination.canonical_path)) {
      // The catalog is to hold this path for a later resume, so one that is not valid UTF-8
      // refuses the start instead of being stored altered.
      if (!json::is_valid_utf8(plan->output_directory)) {
        return Err(std::string("The deep-scan output path is not valid Unicode and cannot be resumed safely"));
      }
      planned_output = plan->output_directory;
      HOLVEN_TRY(catalog_step(state, [&](catalog::Connection& conn) {
        return catalog::set_output_paths(conn, job_id, std::nullopt, planned_output);
      }));
    }
    // Until the image is bound, the job's working path names the workspace
    // that will hold it: a start killed (or refused by a poisoned catalog)
    // between making the files and binding them leaves them where
    // delete_scan_job finds them. The binding's own commit takes the path
    // back, since a working path means carving output to everything else.
    // That commit is synced before the files are made: the files' folder is,
    // and a power cut must not keep them while losing the row that names them.
    const bool record_workspace = prepared.live_facts && json::is_valid_utf8(plan->image_workspace.canonical_path);
    if (record_workspace) {
      HOLVEN_TRY(catalog_step(state, [&](catalog::Connection& conn) {
        return catalog::durably(conn, [&] {
          return catalog::set_output_paths(conn, job_id, plan->image_workspace.canonical_path, planned_output);
        });
      }));
    }
    // Media and volume are bound in a single catalog step, and a failed media binding stops it. A
    // live deep scan has no quick_check, so the step ends after its media.
    if (media) {
      HOLVEN_TRY(catalog_step(state, [&](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
        auto bound = catalog::bind_source_media_identity(conn, job_id, media->media_identity, media->media_capacity_bytes);
        if (!bound.ok() || !quick_check) return bound;
        {
          return catalog::bind_source_volume_identity(conn, job_id, quick_check->volume_uuid,
                                                      quick_check->volume_capacity_bytes);
        }
        return {};
      }));
    }
    if (prepared.live_facts) {
      // Makes the image and map files, so it must follow the workspace record above and precede
      // the binding below. A failure here is blamed on the workspace field.
      HOLVEN_TRY_ASSIGN(catalog::AcquisitionBinding binding,
                        of_folder(kWorkspaceField,
                                  acquisition::create_acquisition_workspace(destinations, job_id, *prepared.live_facts,
                                                                            plan->image_workspace)));
      std::optional<std::string> recorded;
      // Hands the binding the path written earlier, so that its commit can take it back; left
      // empty when that path was not written because it is not valid UTF-8.
      if (record_workspace) recorded = plan->image_workspace.canonical_path;
      // Synced before the broker is launched: once it writes into the image,
      // a power cut must not bring back a row that has forgotten the image.
      auto bound = catalog_step(state, [&](catalog::Connection& conn) {
        return catalog::durably(conn, [&] { return catalog::bind_acquisition(conn, job_id, binding, recorded); });
      });
      if (!bound.ok()) {
        // A poisoned catalog leaves the files: their binding may be half-made.
        if (bound.error() != kCatalogUnavailable) {
          (void)env.remove_file(binding.image_path);
          (void)env.remove_file(binding.map_path);
        }
        return Err(std::move(bound).error());
      }
      // Bound files are the job's own from here on: a failure keeps them.
      auto& op = std::get<protocol::AcquireImageOperation>(plan->broker_operation->value);
      // Supplies the two values the operation has lacked since plan_live. It must happen before
      // the plan is moved into the worker's context.
      op.artifact_identity = binding.artifact_identity;
      op.source_fingerprint = binding.source_fingerprint;
    }

    // The cancel flag is null here because start_scan_worker registers one and puts it into the
    // context. The plan and quick_check are moved away, so nothing after this call may read them.
    HOLVEN_TRY(start_scan_worker(
        ScanWorkerContext{app, job_id, std::move(quick_check), std::move(plan), nullptr, state}, run_scan_worker));
    return {};
  }();
  // No worker will end a row whose start failed after it was made: it ends
  // failed now, in the failure's own words, rather than showing as scanning
  // with nothing running until the next launch.
  if (!launched.ok()) {
    // The message is copied into the row before the refusal is moved into the returned error on
    // the next line.
    set_scan_job_status(state.catalog, job_id, launched.error().message);
    return Err(command_error_of(std::move(launched).error()));
  }
  // Success means the worker was started, not that the scan is done: the page gets the id now and
  // learns of the end from the "scan-complete" event.
  return job_id;
}

void start_scan_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  // Reading the request fails before start_scan is reached, so malformed input creates no job. The
  // start itself runs on the blocking pool, since its checks wait on storage and the catalog.
  run_scan_command(std::move(call), app, [](const shell::Invocation& c) { return records::deserialize_start_scan_request(c.args); }, start_scan, shell::kScanSetupWorkerStopped);
}

}  // namespace holven::jobs
