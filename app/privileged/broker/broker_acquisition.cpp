// Invariants of a broker acquisition:
//   - Nothing is dismounted before the source, the destination, the image,
//     the journal and the free space have all been confirmed, and the durable
//     restore record is written before the first dismount: the mount facts
//     to root's own store, a marker without them to the workspace.
//   - The destination is held by descriptor from its check on; the marker,
//     the image and the journal are reached only through it.
//   - Only root's store says what to mount. A record of this job found there
//     stands as the current dismount (the volumes stay away through the
//     resumed copy); records of the medium left by other jobs are restored.
//   - Whatever happens after the dismount, the source's mounts are restored
//     (or, for a medium that changed or went away, only the record removed).
//   - One broker per image: the journal carries an exclusive flock from
//     before any mount is touched to the end; a second broker (a resume
//     launched while the first still runs) stops without touching mounts.
//     The journal is owner-checked before it is opened and locked, so a
//     refused request never holds the owner's broker off; the locked
//     descriptor is the one every checkpoint is written through, and a
//     journal name that no longer leads to it stops the run.
//   - The image is sealed read-only only when the run completed.
//
//   validate source -> destination (held) -> restore earlier records
//     (other jobs' restored; this job's kept as the dismount) -> image + journal
//     -> free space -> quiesce (unless kept) -> copy (status, destination
//     re-checks, cancel) -> restore mounts -> result
#include "app/privileged/broker/broker_acquisition.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/acquisition/image_seal.h"
#include "app/acquisition/workspace.h"
#include "app/privileged/broker/status_file.h"
#include "app/privileged/protocol/control_files.h"
#include "app/storage/source_facts.h"
#include "app/storage/source_mounts.h"
#include "src/acquisition/copy_engine.h"
#include "src/acquisition/report_gate.h"
#include "src/json/utf8.h"

namespace holven::broker {

using acquisition::AcquisitionSourceFacts;
using platform::Env;
using protocol::AcquireImageOperation;
using protocol::BrokerJobPhase;
using protocol::BrokerRunStatus;

namespace {

constexpr std::uint64_t kStatusIntervalMs = 200;
constexpr std::uint64_t kDestinationCheckIntervalMs = 2000;
constexpr std::uint64_t kCheckpointInterval = 268'435'456;
constexpr std::string_view kDiskBusy = "Another Holvenmarsh run is already imaging this disk. Wait for it to finish";
constexpr std::string_view kMountedWhileImaged =
    "A volume of the source disk was mounted while the disk was imaged. Resume the scan to take it offline and "
    "continue";
constexpr std::string_view kNotRequestersDestination =
    "The recovery destination does not belong to the user who requested the scan";
constexpr std::string_view kJournalReplaced = "The prebound acquisition checkpoint was replaced";
constexpr std::string_view kUnletteredMount =
    "A volume of the source disk is mounted without a drive letter. Unmount it, then try again";

Result<void, PrivilegedError> status(const BrokerMachine& machine, const BrokerContext& context, BrokerJobPhase phase,
                                     std::optional<std::uint64_t> total, std::string message) {
  BrokerStatusUpdate update;
  update.phase = phase;
  update.total_bytes = total;
  update.message = std::move(message);
  return write_broker_status(*machine.env, context, update);
}

PrivilegedError fail(BrokerErrorCode code, std::string_view text, bool retryable) {
  return privileged_error(code, text, retryable);
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

Result<storage::ResolvedSource, PrivilegedError> recheck_device_after_approval(const BrokerMachine& machine,
                                                                             const protocol::PrivilegedJob& job) {
  auto found = job.source_kind == protocol::BrokerSourceKind::LogicalVolume
                   ? storage::lookup_source_volume(machine.storage, job.source_id)
                   : storage::lookup_recovery_source(machine.storage, job.source_id);
  if (!found) return Err(fail(BrokerErrorCode::SourceUnavailable, found.error(), true));
  storage::ResolvedSource source = std::move(found.value());
  if (const storage::ListedDisk* disk = source.disk()) {
    using storage::DeviceAvailabilityKind;
    switch (disk->availability) {
      case DeviceAvailabilityKind::Ready: break;
      case DeviceAvailabilityKind::NoMedia:
        return Err(fail(BrokerErrorCode::NoMedia, "The selected device no longer contains readable media", false));
      case DeviceAvailabilityKind::Offline:
        return Err(fail(BrokerErrorCode::SourceUnavailable, "The selected device is offline", false));
      case DeviceAvailabilityKind::Locked:
        return Err(fail(BrokerErrorCode::Locked,
                        "The selected device is locked; Holvenmarsh will not attempt to unlock it", false));
      default:
        return Err(fail(BrokerErrorCode::UnsupportedSource,
                        "The selected device is not eligible for safe whole-device recovery", false));
    }
  }
  const AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  auto identity = acquisition::build_privileged_source_identity(facts);
  if (!identity || identity.value() != job.source_identity) {
    return Err(fail(BrokerErrorCode::SourceChanged,
                    "The selected media changed identity while administrator approval was pending. Refresh the "
                    "device list, reselect the source, and retry",
                    true));
  }
  const bool system = source.volume() ? source.volume()->page.system_volume : source.disk()->system_disk;
  if (system && !job.system_volume_acknowledged) {
    return Err(fail(BrokerErrorCode::InvalidRequest, "Confirm the live system-volume warning before recovery", false));
  }
  auto access = source.volume() ? storage::check_volume_raw_read_access(machine.storage, *source.volume())
                                : storage::check_device_raw_read_access(machine.storage, *source.disk());
  if (!access) {
    const bool denied = access.error().kind == storage::StorageErrorKind::NeedsElevation;
    return Err(fail(denied ? BrokerErrorCode::PermissionDenied : BrokerErrorCode::Io, access.error().text(), true));
  }
  return source;
}

Result<RecoveryDestinationIdentity, PrivilegedError> check_broker_destination(
    const BrokerMachine& machine, const std::string& root,
    const std::optional<protocol::PrivilegedWorkspaceIdentity>& snapshot, const storage::ResolvedSource& source) {
  Env& env = *machine.env;
  auto unsafe = [](std::string_view text, bool retryable) {
    return Err(fail(BrokerErrorCode::UnsafeDestination, text, retryable));
  };
  if (root.empty() || root.front() != '/') return unsafe("The recovery destination must be absolute", false);
  auto info = env.stat_no_follow(root);
  if (!info) return unsafe("The recovery destination is unavailable", false);
  if (!info.value().is_directory()) return unsafe("Choose a real, existing recovery destination directory", false);
  auto canonical = env.canonical_path(root);
  if (!canonical) return unsafe("The recovery destination could not be resolved", false);
  auto same_drive = source.volume()
                        ? storage::destination_on_volume_source(machine.destinations, canonical.value(), *source.volume())
                        : storage::destination_on_device_source(machine.destinations, canonical.value(), *source.disk());
  if (!same_drive) return unsafe(same_drive.error().text(), false);
  if (same_drive.value()) return unsafe("Choose a destination on a different physical drive from the source", false);
  auto captured = storage::capture_destination_identity(machine.destinations, canonical.value());
  if (!captured) return unsafe(captured.error(), true);
  auto wire = client::check_privileged_workspace(captured.value());
  if (!wire) return unsafe(wire.error(), true);
  if (!snapshot || wire.value() != *snapshot) {
    return unsafe("The recovery output changed identity during administrator approval", true);
  }
  return std::move(captured.value());
}

Result<std::uint32_t, PrivilegedError> control_folder_owner(const BrokerMachine& machine, const BrokerContext& context) {
  if (!context.control_folder) {
    return Err(fail(BrokerErrorCode::UnsafeDestination, "The broker control folder is not held", true));
  }
  auto info = machine.env->stat(*context.control_folder);
  if (!info) return Err(fail(BrokerErrorCode::UnsafeDestination, "The broker control folder could not be inspected", true));
  return info.value().owner;
}

// The state shared by the progress callback and the stop test of one run.
class ProgressState {
 public:
  ProgressState(const BrokerMachine& machine, const BrokerContext& context, const RecoveryDestinationIdentity& destination,
                std::uint64_t capacity)
      : machine_(machine), context_(context), destination_(destination), capacity_(capacity), gate_(kStatusIntervalMs) {
    next_destination_check_ = machine.env->steady_ms() + kDestinationCheckIntervalMs;
  }

  const std::optional<std::string>& failure() const { return failure_; }

  bool should_stop() { return failure_.has_value() || cancel_requested(); }

  void report(const acquisition::AcquisitionSnapshot& snapshot) {
    if (failure_) return;
    Env& env = *machine_.env;
    const std::uint64_t now = env.steady_ms();
    const std::uint64_t processed = saturating_add(snapshot.recovered_bytes, snapshot.unreadable_bytes);
    if (snapshot.pending_bytes > 0 || drained_) {
      if (now >= next_destination_check_) {
        if (auto ok = storage::verify_destination_volume(env, destination_); !ok) {
          failure_ = bound_failure_message(ok.error());
          return;
        }
        next_destination_check_ = now + kDestinationCheckIntervalMs;
      }
    } else {
      // The first report with nothing pending: the full re-capture, once.
      drained_ = true;
      if (auto ok = storage::verify_recovery_destination(machine_.destinations, destination_, context_.source_medium());
          !ok) {
        failure_ = bound_failure_message(ok.error());
        return;
      }
      next_destination_check_ = now + kDestinationCheckIntervalMs;
    }
    // Retry passes leave nothing pending after every piece; the gate lets the
    // first drained report and each pass change through at once and
    // throttles the rest like the copy pass.
    if (!gate_.admit(snapshot, now)) return;
    BrokerStatusUpdate update;
    update.phase = BrokerJobPhase::AcquiringImage;
    update.processed_bytes = processed;
    update.total_bytes = capacity_;
    update.message = "Creating a safe, resumable source image";
    if (auto written = write_broker_status(env, context_, update); !written) failure_ = written.error().message;
  }

 private:
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

  bool cancel_requested() {
    Env& env = *machine_.env;
    if (!storage::verify_output_directory(env, context_.control_directory)) return true;
    if (!context_.control_folder ||
        !storage::verify_held_directory(env, *context_.control_folder, context_.control_directory.directory)) {
      return true;
    }
    auto marker = env.stat_at(*context_.control_folder, std::string(client::kCancelFileName));
    if (!marker) return false;
    return !marker.value().is_directory() && !marker.value().is_symlink();
  }

  const BrokerMachine& machine_;
  const BrokerContext& context_;
  const RecoveryDestinationIdentity& destination_;
  std::uint64_t capacity_;
  acquisition::ReportGate gate_;
  std::optional<std::string> failure_;
  std::uint64_t next_destination_check_ = 0;
  bool drained_ = false;
};

// Fails a checkpoint (and so the run, resumably) when a volume of the disk
// is mounted: what was read since the last checkpoint may have changed
// under the copy and is read again on resume. Also when the journal's name
// no longer leads to the held journal: the desktop would resume from
// another file.
class GuardedStore final : public acquisition::CheckpointStore {
 public:
  GuardedStore(acquisition::CheckpointStore& inner, std::function<std::optional<std::string>()> check)
      : inner_(inner), check_(std::move(check)) {}
  acquisition::LoadResult load() override { return inner_.load(); }
  acquisition::MapResult save(const acquisition::AcquisitionMap& map) override {
    if (check()) return Err(acquisition::AcquisitionMapError::invalid(*failure_));
    return inner_.save(map);
  }
  // True (and the failure kept) when a guard fails.
  bool check() {
    if (!failure_) failure_ = check_();
    return failure_.has_value();
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  acquisition::CheckpointStore& inner_;
  std::function<std::optional<std::string>()> check_;
  std::optional<std::string> failure_;
};

struct PreparedRun {
  acquisition::AcquisitionSourceIdentity source_binding;
  acquisition::AcquisitionDestinationIdentity destination_binding;
  std::string image_path;
  std::string map_path;
  // Tells whether the journal's name in the held destination still leads to
  // the journal that was checked and locked.
  std::function<bool()> journal_still_named;
};

// A failed run, resumable from `map`, its last durable checkpoint.
protocol::BrokerAcquisitionResult failed_at(protocol::BrokerAcquisitionResult result, std::string message,
                                            const acquisition::AcquisitionMap& map) {
  auto sums = map.count_bytes();
  result.status = BrokerRunStatus::Failed;
  result.error_message = std::move(message);
  result.recovered_bytes = sums.recovered_bytes;
  result.unreadable_bytes = sums.unreadable_bytes;
  result.pending_bytes = sums.pending_bytes;
  result.pass = map.completed_retry_passes;
  return result;
}

protocol::BrokerAcquisitionResult result_base(const PreparedRun& run, const AcquireImageOperation& op) {
  protocol::BrokerAcquisitionResult result;
  result.image_path = json::to_valid_utf8(run.image_path);
  result.map_path = json::to_valid_utf8(run.map_path);
  result.artifact_identity = run.destination_binding.artifact_id;
  result.source_fingerprint = run.source_binding.fingerprint;
  result.source_capacity_bytes = op.source_capacity_bytes;
  return result;
}

Result<protocol::BrokerAcquisitionResult, PrivilegedError> run_broker_acquisition_with_checkpoint(
    const BrokerMachine& machine, const BrokerContext& context, const AcquireImageOperation& op,
    const storage::ResolvedSource& source, const RecoveryDestinationIdentity& destination, const PreparedRun& run,
    const platform::Fd& image, acquisition::AcquisitionCheckpoint& journal) {
  Env& env = *machine.env;
  const AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  auto handle = env.open(facts.device_path, platform::OpenOptions::read_only());
  if (!handle) return Err(fail(BrokerErrorCode::Io, handle.error().message, true));
  auto bound = acquisition::AcquisitionSource::create(std::move(handle.value()), run.source_binding);
  if (!bound) return Err(fail(BrokerErrorCode::SourceChanged, bound.error().text(), false));

  acquisition::AcquisitionOptions options;
  options.block_size = 1'048'576;
  options.minimum_retry_size = 4'096;
  options.checkpoint_interval = kCheckpointInterval;
  options.retry_passes = 3;

  ProgressState progress(machine, context, destination, op.source_capacity_bytes);
  acquisition::FileImageSink sink(env, image);
  acquisition::JournalStore journal_store(journal);
  GuardedStore store(journal_store, [&]() -> std::optional<std::string> {
    if (!run.journal_still_named()) return std::string(kJournalReplaced);
    const storage::ListedDisk* disk = source.disk();
    if (disk == nullptr) return std::nullopt;  // a volume is imaged while it stays mounted
    auto mounted = storage::mounted_volumes_on_disk(machine.storage, disk->platform.device_path);
    if (!mounted) return mounted.error().text();
    if (!mounted.value().empty()) return std::string(kMountedWhileImaged);
    return std::nullopt;
  });
  std::uint64_t next_mount_check = env.steady_ms() + kDestinationCheckIntervalMs;
  // Before the first byte is read, as at every checkpoint.
  auto outcome = store.check()
                     ? Result<acquisition::AcquisitionOutcome, acquisition::AcquisitionError>(
                           Err(acquisition::AcquisitionError{}))
                     : acquisition::run_acquisition(
                           env, bound.value(), sink, run.destination_binding, store, options,
                           [&] {
                             // Between checkpoints too, so a run that will fail stops reading soon.
                             const std::uint64_t now = env.steady_ms();
                             if (now >= next_mount_check) {
                               next_mount_check = now + kDestinationCheckIntervalMs;
                               if (store.check()) return true;
                             }
                             return store.failure().has_value() || progress.should_stop();
                           },
                           [&](const acquisition::AcquisitionSnapshot& snapshot) { progress.report(snapshot); });

  protocol::BrokerAcquisitionResult result = result_base(run, op);
  if (outcome) {
    const acquisition::AcquisitionOutcome& o = outcome.value();
    result.recovered_bytes = o.recovered_bytes;
    result.unreadable_bytes = o.unreadable_bytes;
    result.pending_bytes = o.pending_bytes;
    result.pass = o.pass;
    if (progress.failure()) {
      result.status = BrokerRunStatus::Failed;
      result.error_message = *progress.failure();
    } else if (o.status == acquisition::AcquisitionRunStatus::Stopped) {
      result.status = BrokerRunStatus::Cancelled;
    } else {
      if (auto sealed = acquisition::seal_completed_image(env, image); !sealed) {
        return Err(fail(BrokerErrorCode::Io, sealed.error(), false));
      }
      result.status = BrokerRunStatus::Completed;
    }
    return result;
  }

  if (store.failure()) {
    // The last good checkpoint stands; the copy resumes from it.
    auto loaded = journal.load();
    if (loaded && loaded.value()) return failed_at(std::move(result), *store.failure(), *loaded.value());
    result.status = BrokerRunStatus::Failed;
    result.error_message = *store.failure();
    result.pending_bytes = op.source_capacity_bytes;
    return result;
  }
  auto loaded = journal.load();
  if (!loaded) {
    return Err(fail(BrokerErrorCode::Io, "The acquisition failed before a valid checkpoint was available", true));
  }
  if (!loaded.value()) {
    if (!env.set_size(image, 0)) {
      return Err(fail(BrokerErrorCode::Io,
                      "The acquisition failed before its first checkpoint and the empty image binding could not be "
                      "restored",
                      false));
    }
    if (!env.flush(image)) {
      return Err(fail(BrokerErrorCode::Io, "The restored empty acquisition image could not be synchronized", false));
    }
    return Err(fail(BrokerErrorCode::Io,
                    "The acquisition failed before its first durable checkpoint; the empty image binding was "
                    "preserved for retry",
                    true));
  }
  return failed_at(std::move(result), bound_failure_message(outcome.error().text()), *loaded.value());
}

// The run's own restore places the volumes as every restore does: by their
// file system UUIDs, on the disk as it is connected now. A disk that
// re-enumerated during the run (a USB reset) is found again by its medium in
// a fresh listing; a source that changed or went keeps only the roots whose
// volumes can be told by their UUID, which are mounted where that volume is
// found, or stay recorded.
Result<void, PrivilegedError> restore_broker_source(const BrokerMachine& machine, const storage::ResolvedSource& source,
                                                    storage::SourceMountCleanup& cleanup) {
  const bool removable = source.volume() ? source.volume()->page.removable : source.disk()->removable;
  const std::optional<bool> internal = source.volume() ? source.volume()->page.internal : source.disk()->internal;
  if (removable || internal != true) {
    if (const storage::ListedDisk* disk = source.disk();
        disk != nullptr && disk->media_identity && disk->media_capacity_bytes && !cleanup.dismounted_roots.empty()) {
      auto now = storage::resolve_analysis_source(storage::with_fresh_listings(machine.storage),
                                                  storage::AnalysisSourceKind::PhysicalDevice, *disk->media_identity,
                                                  *disk->media_capacity_bytes);
      if (now.ok() && now.value().disk() != nullptr) {
        storage::follow_source_disk(cleanup, now.value().disk()->platform.device_path);
      }
    }
    if (storage::probe_source_presence(machine.storage, source) == storage::SourcePresence::ChangedOrGone) {
      storage::clear_mounts_to_restore(cleanup);
    }
  }
  if (auto restored = storage::restore_source_mounts(cleanup); !restored) {
    return Err(fail(BrokerErrorCode::Io, restored.error().text(), true));
  }
  return {};
}

Result<protocol::BrokerAcquisitionResult, PrivilegedError> with_source_restoration(
    const BrokerMachine& machine, Result<protocol::BrokerAcquisitionResult, PrivilegedError> outcome,
    const storage::ResolvedSource& source, storage::SourceMountCleanup& cleanup) {
  auto restored = restore_broker_source(machine, source, cleanup);
  if (restored) return outcome;
  if (outcome) return Err(restored.error());
  PrivilegedError combined = outcome.error();
  combined.message =
      bound_failure_message(outcome.error().message + " Source restoration also failed: " + restored.error().message);
  combined.retryable = outcome.error().retryable || restored.error().retryable;
  return Err(combined);
}

// The disk's volumes as mounted now (after earlier runs' volumes came back,
// or after a replug), each with its letter from a fresh listing: the
// inventory seen at the request may list none of them, and a snapshot
// cached within the last second may be from before this run mounted them.
Result<std::vector<storage::SourceRoot>, PrivilegedError> mounted_roots_now(const BrokerMachine& machine,
                                                                            const protocol::PrivilegedJob& job,
                                                                            const storage::ListedDisk& disk) {
  auto mounted = storage::mounted_volumes_on_disk(machine.storage, disk.platform.device_path);
  if (!mounted) return Err(fail(BrokerErrorCode::Io, mounted.error().text(), true));
  if (mounted.value().empty()) return std::vector<storage::SourceRoot>();
  BrokerMachine listing = machine;
  listing.storage = storage::with_fresh_listings(machine.storage);
  auto fresh = recheck_device_after_approval(listing, job);
  if (!fresh) return Err(fresh.error());
  std::vector<const storage::ListedVolume*> listed;
  if (const storage::ListedDisk* now = fresh.value().disk()) {
    for (const storage::ListedVolume& v : now->volumes) listed.push_back(&v);
  }
  for (const storage::ListedVolume& v : disk.volumes) listed.push_back(&v);
  std::vector<storage::SourceRoot> roots;
  for (storage::MountedVolume& volume : mounted.value()) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const storage::ListedVolume* v) {
      return v->platform.device_path == volume.device_path && v->page.mount_point &&
             v->page.mount_point->size() == 3 && (*v->page.mount_point)[1] == ':';
    });
    if (it == listed.end()) return Err(fail(BrokerErrorCode::Busy, kUnletteredMount, true));
    roots.push_back({*(*it)->page.mount_point, std::move(volume)});
  }
  return roots;
}

// A resumed run under this job's record: the record stands as the
// dismount, and whatever of the disk is mounted now (never unmounted after a
// kill, or mounted again since) is taken away too and comes back with it.
Result<storage::SourceMountCleanup, storage::StorageError> keep_standing_dismount(
    std::shared_ptr<storage::MountTool> tool, Env& env, const storage::ListedDisk& disk,
    const std::vector<storage::SourceRoot>& mounted, storage::SourceMountCleanup standing) {
  // Told by their file systems' UUIDs, as the recorded ones are.
  std::vector<storage::SourceRoot> told = mounted;
  for (storage::SourceRoot& root : told) root.volume.volume_uuid = tool->volume_uuid(root.volume);
  auto also = storage::dismount_source_volumes(std::move(tool), env, disk.system_disk, told, std::nullopt);
  if (!also) return Err(also.error());
  for (storage::SourceRoot& root : also.value().dismounted_roots) {
    bool recorded = std::any_of(standing.dismounted_roots.begin(), standing.dismounted_roots.end(),
                                [&](const storage::SourceRoot& r) { return r.volume.mount_point == root.volume.mount_point; });
    if (!recorded) standing.dismounted_roots.push_back(std::move(root));
  }
  also.value().dismounted_roots.clear();
  return standing;
}

// The medium's lock in the root store, given back (and its name removed)
// only after the volumes were restored.
class MediumLock {
 public:
  MediumLock(Env& env, const storage::RestoreFactStore& store, std::string media, std::optional<platform::Fd> fd)
      : env_(env), store_(store), media_(std::move(media)), fd_(std::move(fd)) {}
  ~MediumLock() { store_.unlock_medium(env_, media_, fd_); }
  MediumLock(const MediumLock&) = delete;
  MediumLock& operator=(const MediumLock&) = delete;

 private:
  Env& env_;
  const storage::RestoreFactStore& store_;
  std::string media_;
  std::optional<platform::Fd> fd_;
};

}  // namespace

Result<protocol::BrokerOperationResult, PrivilegedError> execute_broker_acquisition(
    const BrokerMachine& machine, const BrokerContext& context, const protocol::BrokerOperation& operation) {
  const auto* op = std::get_if<AcquireImageOperation>(&operation.value);
  if (op == nullptr) return Err(fail(BrokerErrorCode::Unauthorized, kOnlyAcquisition, false));
  Env& env = *machine.env;

  if (auto ok = status(machine, context, BrokerJobPhase::ValidatingSource, std::nullopt, "Validating the selected volume");
      !ok) {
    return Err(ok.error());
  }
  auto resolved = recheck_device_after_approval(machine, op->job);
  if (!resolved) return Err(resolved.error());
  const storage::ResolvedSource& source = resolved.value();
  const bool system = source.volume() ? source.volume()->page.system_volume : source.disk()->system_disk;
  if (system) {
    return Err(fail(BrokerErrorCode::UnsupportedSource, "Image-first recovery of the running startup disk is not supported",
                    false));
  }
  const AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  const bool supported =
      source.volume() ? source.volume()->page.acquisition_supported
                      : (source.disk()->ready_ignoring_health && !source.disk()->system_disk);
  if (!supported || !facts.capacity_bytes || *facts.capacity_bytes != op->source_capacity_bytes) {
    return Err(fail(BrokerErrorCode::UnsupportedSource,
                    "The freshly resolved source is not eligible for the bound acquisition", false));
  }
  if (const storage::ListedDisk* disk = source.disk()) {
    if (disk->encryption_inventory_complete && disk->contains_encrypted_volume) {
      return Err(fail(BrokerErrorCode::UnsupportedSource,
                      "Known encrypted physical blocks cannot be recovered by whole-media carving", false));
    }
    if (!disk->encryption_inventory_complete && !op->acknowledge_unknown_encryption_whole_media_carve) {
      return Err(fail(BrokerErrorCode::InvalidRequest,
                      "Unknown-encryption physical acquisition requires explicit consent", false));
    }
  }
  if (!facts.media_identity) {
    return Err(fail(BrokerErrorCode::SourceChanged, "The source physical-media identity is unavailable", true));
  }
  if (!facts.media_capacity_bytes) {
    return Err(fail(BrokerErrorCode::SourceChanged, "The source physical-media capacity is unavailable", true));
  }
  auto destination = check_broker_destination(machine, op->destination_root, op->destination_identity, source);
  if (!destination) return Err(destination.error());
  const std::string& directory = destination.value().canonical_path;
  // Held from here on: the record, the image and the journal are reached
  // through it, so a destination swapped for a link leads nowhere else.
  auto held_destination = storage::hold_directory(env, directory, destination.value().directory);
  if (!held_destination) return Err(fail(BrokerErrorCode::UnsafeDestination, held_destination.error(), true));
  const auto destination_dir = std::make_shared<const platform::Fd>(std::move(held_destination.value()));
  PreparedRun run;
  const std::string image_name = acquisition::image_file_name(op->job.job_id);
  const std::string journal_name = acquisition::journal_file_name(op->job.job_id);
  run.image_path = platform::join_path(directory, image_name);
  run.map_path = platform::join_path(directory, journal_name);
  const storage::RecordFile marker = storage::record_file_in(
      destination_dir, directory, acquisition::restore_record_file_name(op->job.job_id));

  // Root writes only where the requesting user could: the destination, the
  // journal and the image are the control folder owner's, checked on what
  // is held (the journal and the image by name, then again on their
  // descriptors). The journal is checked before it is opened and locked: a
  // request naming another user's journal must not hold that user's broker
  // off, even for a moment.
  auto requester = control_folder_owner(machine, context);
  if (!requester) return Err(requester.error());
  auto owned = [&](const Result<platform::FileInfo, platform::IoError>& info) {
    return info.ok() && info.value().owner == requester.value();
  };
  auto cannot_open_journal = [] {
    return Err(fail(BrokerErrorCode::Io, "The prebound acquisition checkpoint could not be opened", true));
  };
  auto journal_named = env.stat_at(*destination_dir, journal_name);
  if (!journal_named && journal_named.error().kind == platform::IoErrorKind::NotFound) return cannot_open_journal();
  if (!owned(env.stat(*destination_dir)) || !owned(journal_named) ||
      !owned(env.stat_at(*destination_dir, image_name))) {
    return Err(fail(BrokerErrorCode::UnsafeDestination, kNotRequestersDestination, false));
  }
  if (!journal_named.value().is_regular()) return cannot_open_journal();

  // One broker per image, before any mount is touched.
  platform::OpenOptions existing;
  existing.access = platform::Access::ReadWrite;
  existing.non_blocking = true;  // a FIFO put in its place must not hang root
  auto journal_fd = env.open_at(*destination_dir, journal_name, existing);
  if (!journal_fd) return cannot_open_journal();
  auto journal_held = env.stat(journal_fd.value());
  if (!journal_held || !journal_held.value().is_regular()) return cannot_open_journal();
  if (!owned(journal_held) || !same_file(journal_held.value(), journal_named.value())) {
    return Err(fail(BrokerErrorCode::UnsafeDestination, kNotRequestersDestination, false));
  }
  auto locked = env.try_lock_exclusive(journal_fd.value());
  if (!locked || !locked.value()) {
    return Err(fail(BrokerErrorCode::Busy, "Another broker is already writing this acquisition image", true));
  }
  run.journal_still_named = [&env, destination_dir, journal_name, held = journal_held.value()] {
    auto named = env.stat_at(*destination_dir, journal_name);
    return named.ok() && same_file(named.value(), held);
  };

  auto tool = storage::mount_tool_for(env, source);
  auto previous_state_unrestored = [](const std::string& detail) {
    return Err(fail(BrokerErrorCode::Busy, "The previous acquisition mount state could not be restored safely: " + detail,
                    true));
  };
  auto opened_store = context.store ? Result<storage::RestoreFactStore, storage::StorageError>(*context.store)
                                     : storage::RestoreFactStore::open(env, machine.restore_store);
  if (!opened_store) return previous_state_unrestored(opened_store.error().text());
  const storage::RestoreFactStore& store = opened_store.value();
  // One run per disk from before any record is touched to after the
  // restore: records found under a free lock are of runs that are gone.
  auto medium = store.lock_medium(env, *facts.media_identity, storage::kMediumLockWaitMs);
  if (!medium) return previous_state_unrestored(medium.error().text());
  if (!medium.value()) return Err(fail(BrokerErrorCode::Busy, kDiskBusy, true));
  MediumLock medium_lock(env, store, *facts.media_identity, std::move(medium.value()));
  auto standing = storage::restore_earlier_dismounts(tool, env, source, store, op->job.job_id, marker);
  if (!standing) return previous_state_unrestored(standing.error().text());

  auto image_info = env.stat_at(*destination_dir, image_name);
  if (!image_info) return Err(fail(BrokerErrorCode::SourceUnavailable, "The catalog-bound acquisition image is unavailable", true));
  if (!image_info.value().is_regular()) {
    return Err(fail(BrokerErrorCode::InvalidRequest, "The catalog-bound acquisition image is not a regular file", false));
  }
  auto image = env.open_at(*destination_dir, image_name, existing);
  if (!image) return Err(fail(BrokerErrorCode::Io, "The catalog-bound acquisition image could not be opened", true));

  // Every checkpoint goes through the descriptor that was checked and locked
  // (the lock lasts as long as the journal); the name is only compared.
  auto journal = acquisition::AcquisitionCheckpoint::open_existing(env, std::move(journal_fd.value()));
  if (!journal) return Err(fail(BrokerErrorCode::InvalidRequest, "The prebound acquisition checkpoint is invalid", false));
  auto map = journal.value().load();
  if (!map) return Err(fail(BrokerErrorCode::InvalidRequest, "The acquisition checkpoint is invalid", false));

  // The desktop's rule, with the requester as the owner: an image is the
  // job's on the workspace volume its checkpoint records (by that volume's
  // UUID, whatever device number it has now), and goes on being named by
  // the identity its checkpoint holds; a file of another volume at its name
  // is never written.
  const acquisition::AcquisitionMap* saved = map.value() ? &*map.value() : nullptr;
  auto bound_image = acquisition::is_bound_image(env, image.value(), op->artifact_identity, saved,
                                                 destination.value().volume_uuid, requester.value());
  if (!bound_image) return Err(fail(BrokerErrorCode::Io, bound_image.error(), false));
  if (!bound_image.value()) {
    return Err(fail(BrokerErrorCode::SourceChanged, "The catalog-bound acquisition image was replaced", false));
  }
  const std::string& image_identity = op->artifact_identity;
  auto image_stat = env.stat(image.value());
  if (!image_stat) {
    return Err(fail(BrokerErrorCode::Io, "The catalog-bound acquisition image could not be inspected", true));
  }
  if (!owned(image_stat)) return Err(fail(BrokerErrorCode::UnsafeDestination, kNotRequestersDestination, false));
  // On the held folder's own volume too, whatever its path leads to now: a
  // file of another volume mounted over the image's name is not the image.
  auto folder_stat = env.stat(*destination_dir);
  if (!folder_stat || folder_stat.value().device != image_stat.value().device) {
    return Err(fail(BrokerErrorCode::SourceChanged, "The catalog-bound acquisition image was replaced", false));
  }

  // A new map records the workspace volume the image is on now; a saved one
  // keeps what it recorded.
  run.destination_binding = {image_identity, op->source_capacity_bytes,
                             saved ? saved->destination.volume_uuid
                                   : std::optional<std::string>(destination.value().volume_uuid)};
  std::uint64_t to_copy = 0;
  if (!map.value()) {
    if (image_stat.value().size != 0) {
      return Err(fail(op->resume ? BrokerErrorCode::SourceChanged : BrokerErrorCode::InvalidRequest,
                      op->resume ? "The paused acquisition image has data but no checkpoint"
                                 : "The new acquisition binding is not empty",
                      false));
    }
    run.source_binding = {*facts.media_identity, op->source_capacity_bytes, acquisition::kAcquisitionSectorSize,
                          op->source_fingerprint};
    to_copy = op->source_capacity_bytes;
  } else {
    const acquisition::AcquisitionMap& stored = *map.value();
    if (stored.source.media_id != *facts.media_identity || stored.source.capacity_bytes != op->source_capacity_bytes ||
        stored.source.fingerprint != op->source_fingerprint ||
        stored.destination.artifact_id != image_identity ||
        stored.destination.expected_size_bytes != stored.source.capacity_bytes) {
      return Err(fail(BrokerErrorCode::SourceChanged, "The acquisition checkpoint no longer matches its source image",
                      false));
    }
    run.source_binding = stored.source;
    auto sums = stored.count_bytes();
    to_copy = sums.pending_bytes > UINT64_MAX - sums.unreadable_bytes ? UINT64_MAX
                                                                      : sums.pending_bytes + sums.unreadable_bytes;
  }
  // The image was made empty and fills as it is copied, beside its journal,
  // which is already full length: what is still to copy is what it takes
  // (the room the desktop asked for the image and journal before the job).
  if (auto space = storage::ensure_destination_free_space(env, directory, to_copy, storage::SpaceHolder::kImageWorkspace);
      !space) {
    return Err(fail(BrokerErrorCode::Io, space.error(), false));
  }

  if (!run.journal_still_named()) return Err(fail(BrokerErrorCode::SourceChanged, kJournalReplaced, false));

  if (auto ok = status(machine, context, BrokerJobPhase::QuiescingSource, op->source_capacity_bytes,
                       "Preparing the source for read-only imaging");
      !ok) {
    return Err(ok.error());
  }
  const storage::RecordTarget target(marker, store.file_for(*facts.media_identity, op->job.job_id));
  Result<storage::SourceMountCleanup, storage::StorageError> cleanup = storage::SourceMountCleanup();
  if (const storage::ListedDisk* disk = source.disk()) {
    auto mounted = mounted_roots_now(machine, op->job, *disk);
    if (!mounted) return Err(mounted.error());
    cleanup = standing.value() ? keep_standing_dismount(tool, env, *disk, mounted.value(), std::move(*standing.value()))
                               : storage::record_and_dismount_roots(tool, env, *disk, mounted.value(), target);
  } else {
    cleanup = storage::quiesce_privileged_source(tool, env, source, target);
  }
  if (!cleanup) return Err(fail(BrokerErrorCode::Busy, cleanup.error().text(), true));

  auto outcome = run_broker_acquisition_with_checkpoint(machine, context, *op, source, destination.value(), run,
                                                        image.value(), journal.value());
  auto restored = with_source_restoration(machine, std::move(outcome), source, cleanup.value());
  if (!restored) return Err(restored.error());
  return protocol::BrokerOperationResult{std::move(restored.value())};
}

}  // namespace holven::broker
