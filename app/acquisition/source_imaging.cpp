/*
 * Copies a source into an image file in the workspace, either as a new run or as the continuation
 * of a paused one. Both cases are first reduced to the same prepared state, so everything after
 * that is shared. The source, an image sink, a map store and a progress observer then go to the
 * acquisition engine, whose outcome is written to the catalog. The catalog binding joins the two
 * cases: a new run writes it as its last preparation, and a resumed run must agree with it. The
 * image is sealed only when the engine was not stopped.
 */
#include "app/acquisition/source_imaging.h"

#include <limits>

#include "app/acquisition/image_seal.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/storage/storage_error.h"
#include "src/core/white_space.h"
#include "src/json/utf8.h"

namespace holven::acquisition {
namespace {

using platform::IoError;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Caps the sum at the largest value instead of wrapping. The test subtracts because a + b could
// itself wrap: with b = 10, any a above kMax - 10 gives kMax.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

catalog::AcquisitionProgress progress_of(AcquisitionStatus status, const AcquisitionSnapshot& s) {
  return catalog::AcquisitionProgress{status, s.recovered_bytes, s.unreadable_bytes, s.pending_bytes, s.pass};
}

// The bound image, identity, map and source after the checks of either case.
struct PreparedRun {
  // Owned here only until the run starts; acquire_source_image then moves it into the sink, while
  // the other fields stay in use.
  platform::Fd image;
  std::string image_path;
  std::string map_path;
  std::string artifact_identity;
  // The workspace volume's UUID its map records (or, for a new map, the
  // workspace's now).
  std::optional<std::string> volume_uuid;
  AcquisitionSourceIdentity source_identity;
};

// An earlier attempt of this job stopped between creating its image and
// binding it: while the catalog still binds nothing, its empty image (and
// first map) would otherwise refuse every new attempt.
Result<void, std::string> clear_unbound_leftovers(const ImagingJobContext& context) {
  {
    // The inner block ends the catalog guard's life before the destination check and the file
    // removal, so the disk work does not hold the catalog.
    auto locked = context.catalog->lock();
    if (!locked.ok()) return Err(std::string(kCatalogUnavailable));
    auto stored = catalog::read_acquisition_binding(**locked, context.job_id);
    if (!stored.ok()) return Err(stored.error().text());
    // One bound path is enough to keep everything: the files may then belong to a resumable job
    // and must not be removed.
    if (stored->binding.image_path || stored->binding.map_path) return {};
  }
  HOLVEN_TRY(storage::verify_recovery_destination(context.access, context.workspace, std::nullopt));
  return remove_unbound_leftovers(*context.access.env, context.workspace.canonical_path, context.job_id,
                                  context.workspace.volume_uuid);
}

// Creates an empty image and binds it to the job. The binding comes last, so a failure at an
// earlier step leaves at most an unbound file, which clear_unbound_leftovers deals with on the
// next attempt. The map file is only named and checked here, not created. The caller must already
// have checked that the source has a media identity, since it is dereferenced without a test.
Result<PreparedRun, std::string> prepare_new(const AcquisitionSourceFacts& source, const platform::Fd& handle,
                                             const ImagingJobContext& context, std::uint64_t capacity) {
  const storage::DestinationAccess& access = context.access;
  platform::Env& env = *access.env;
  const RecoveryDestinationIdentity& workspace = context.workspace;
  HOLVEN_TRY(storage::ensure_destination_free_space(env, workspace.canonical_path, capacity,
                                                    storage::SpaceHolder::kImageWorkspace));
  std::string fingerprint = compute_source_fingerprint(env, handle, source.scope(), *source.media_identity, capacity);
  PreparedRun run;
  run.source_identity = AcquisitionSourceIdentity{*source.media_identity, capacity, kAcquisitionSectorSize, fingerprint};
  const std::string image_path = platform::join_path(workspace.canonical_path, image_file_name(context.job_id));
  run.map_path = platform::join_path(workspace.canonical_path, plain_map_file_name(context.job_id));
  // Has to run before the two path checks, which would otherwise meet the files of an attempt that
  // stopped before binding.
  HOLVEN_TRY(clear_unbound_leftovers(context));
  HOLVEN_TRY(check_new_artifact_path(access, workspace, image_path));
  HOLVEN_TRY(check_new_artifact_path(access, workspace, run.map_path));
  auto created = create_artifact_file(env, image_path);
  if (!created.ok()) return Err("Could not create the private acquisition image: " + created.error());
  run.image = std::move(created).value();
  auto canonical = env.canonical_path(image_path);
  if (!canonical.ok()) {
    return Err("Could not resolve the new acquisition image: " + platform::os_error_text(canonical.error()));
  }
  // The resolved path must equal the requested one and its parent must be the workspace, so a link
  // or a moved folder that led the creation elsewhere ends the run before anything is bound.
  if (!storage::same_path(canonical.value(), image_path) ||
      !storage::same_path(platform::parent_directory(canonical.value()), workspace.canonical_path)) {
    return Err(std::string("The new acquisition image changed location during creation"));
  }
  run.image_path = std::move(canonical).value();
  // Taken from the open handle rather than the path, so it names the very file that was created.
  HOLVEN_TRY_ASSIGN(run.artifact_identity, image_handle_identity(env, run.image));
  run.volume_uuid = workspace.volume_uuid;
  // The caller verified the destination before preparation began; it is verified again here
  // because the catalog is about to record files on it.
  HOLVEN_TRY(storage::verify_recovery_destination(access, workspace, source.media_binding()));

  catalog::AcquisitionBinding binding;
  binding.scope = std::string(source.scope());
  binding.image_path = json::to_valid_utf8(run.image_path);
  binding.map_path = json::to_valid_utf8(run.map_path);
  binding.artifact_identity = run.artifact_identity;
  binding.source_fingerprint = fingerprint;
  binding.source_capacity_bytes = capacity;
  // Recorded only for a logical volume. bound_to_this_source relies on this when it reads a
  // missing UUID on resume.
  if (source.logical_volume) binding.source_volume_uuid = source.volume_uuid;
  auto locked = context.catalog->lock();
  if (!locked.ok()) return Err(std::string(kCatalogUnavailable));
  if (auto bound = catalog::bind_acquisition(**locked, context.job_id, binding); !bound.ok()) {
    return Err(bound.error().text());
  }
  return run;
}

bool blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

// Decides whether a paused job may continue from the source now connected. Status, scope, media
// identity, media capacity and acquisition capacity must all match exactly. Because the status
// must be Paused, a job that status_after marked Failed is turned away here.
bool bound_to_this_source(const catalog::ScanJob& job, const AcquisitionSourceFacts& source, std::uint64_t capacity,
                          std::string_view job_id) {
  if (is_blank(job_id)) return false;
  if (job.acquisition_status != AcquisitionStatus::Paused) return false;
  if (job.acquisition_scope != std::optional<std::string>(std::string(source.scope()))) return false;
  if (job.source_media_identity != source.media_identity) return false;
  if (job.source_media_capacity_bytes != source.media_capacity_bytes) return false;
  if (job.acquisition_source_capacity_bytes != capacity) return false;
  if (job.acquisition_source_volume_uuid) {
    return source.logical_volume && source.volume_uuid == job.acquisition_source_volume_uuid;
  }
  // The job recorded no volume UUID, so a logical volume that now reports one is refused: nothing
  // shows that it is the volume the job started from. A whole medium, or a volume still without a
  // UUID, passes.
  return !(source.logical_volume && source.volume_uuid);
}

// Rebuilds the prepared state from the catalog and the saved map. The checks go from the job's
// binding to the paths, then to the open image, and last to the map's contents, and each failure
// returns before the engine can write. A job with no map yet takes a branch of its own and starts
// over on its empty image.
Result<PreparedRun, std::string> prepare_resumed(const AcquisitionSourceFacts& source, const ImagingJobContext& context,
                                                 const catalog::ScanJob& job, std::uint64_t capacity) {
  const storage::DestinationAccess& access = context.access;
  platform::Env& env = *access.env;
  if (!bound_to_this_source(job, source, capacity, context.job_id)) {
    return Err(std::string("The paused acquisition is not bound to this exact physical medium and logical volume"));
  }
  const std::pair<const std::optional<std::string>*, const char*> durable[] = {
      {&job.acquisition_image_path, "image path"},
      {&job.acquisition_map_path, "checkpoint path"},
      {&job.acquisition_artifact_identity, "image identity"},
      {&job.acquisition_source_fingerprint, "source fingerprint"},
  };
  // All four values were written together by the binding, so an absent or blank one means there is
  // nothing reliable to resume from. The message names the first one found lacking.
  for (const auto& [field, name] : durable) {
    if (blank(*field)) return Err(std::string("The paused acquisition has no durable ") + name);
  }
  PreparedRun run;
  run.image_path = *job.acquisition_image_path;
  run.map_path = *job.acquisition_map_path;
  HOLVEN_TRY(check_bound_artifact_path(access, context.workspace, run.image_path, "acquisition image"));
  platform::OpenOptions read_write;
  read_write.access = platform::Access::ReadWrite;
  read_write.non_blocking = true;
  auto image = env.open(run.image_path, read_write);
  if (!image.ok()) return Err("Could not reopen the acquisition image: " + platform::os_error_text(image.error()));
  run.image = std::move(image).value();
  HOLVEN_TRY_ASSIGN(bool map_present, artifact_exists(env, run.map_path, "acquisition checkpoint"));
  std::optional<AcquisitionMap> saved;
  if (map_present) {
    HOLVEN_TRY(check_bound_artifact_path(access, context.workspace, run.map_path, "acquisition checkpoint"));
    auto loaded = load_acquisition_map(env, run.map_path);
    if (!loaded.ok()) return Err("Could not load the acquisition checkpoint: " + loaded.error().text());
    // The file was there a moment ago, so an empty result means it went away between the two
    // steps. Going on without it would lose the record of what was recovered.
    if (!loaded.value()) return Err(std::string("The acquisition checkpoint is missing"));
    saved = std::move(*loaded.value());
  }
  // Without a map a null pointer is passed, and the check has only the bound identity and the
  // workspace's volume to go by.
  HOLVEN_TRY_ASSIGN(const bool bound, is_bound_image(env, run.image, *job.acquisition_artifact_identity,
                                                     saved ? &*saved : nullptr, context.workspace.volume_uuid));
  if (!bound) return Err(std::string(kPausedImageReplaced));
  // The bound identity, which the map also holds, goes on naming the image
  // when its volume was only numbered anew.
  run.artifact_identity = *job.acquisition_artifact_identity;
  run.volume_uuid = saved ? saved->destination.volume_uuid : std::optional<std::string>(context.workspace.volume_uuid);
  if (!map_present) {
    // Stopped after binding, before the first map was saved: the image is
    // still empty, and the engine starts it as a new one.
    auto info = env.stat(run.image);
    if (!info.ok()) return Err("Could not inspect the acquisition image: " + platform::os_error_text(info.error()));
    // Bytes in the image without a map cannot be told apart as recovered or not, so only an image
    // of size zero may start over. The map path must also carry the name a new run would give it.
    if (info->size != 0 || platform::file_name(run.map_path) != plain_map_file_name(context.job_id)) {
      return Err(std::string("The acquisition checkpoint is missing"));
    }
    HOLVEN_TRY(check_new_artifact_path(access, context.workspace, run.map_path));
    // Nothing has been copied yet, so room for the whole capacity is needed, as in a new run.
    HOLVEN_TRY(storage::ensure_destination_free_space(env, context.workspace.canonical_path, capacity,
                                                      storage::SpaceHolder::kImageWorkspace));
    run.source_identity =
        AcquisitionSourceIdentity{*source.media_identity, capacity, kAcquisitionSectorSize, *job.acquisition_source_fingerprint};
    return run;
  }
  const AcquisitionMap& map = *saved;
  // The map must agree with the source in front of us and with the catalog's binding. A single
  // difference refuses the resume, since recovered ranges from another medium or image would
  // otherwise be taken as already copied.
  if (map.source.media_id != *source.media_identity || map.source.capacity_bytes != capacity ||
      map.source.fingerprint != *job.acquisition_source_fingerprint ||
      map.destination.artifact_id != run.artifact_identity || map.destination.expected_size_bytes != capacity) {
    return Err(std::string("The acquisition checkpoint does not match the reconnected source and image"));
  }
  // Room is needed for every extent not yet recovered, unreadable ones included. With 6 MiB
  // recovered, 1 MiB unreadable and 2 MiB pending, the run asks for 3 MiB.
  std::uint64_t needed = 0;
  for (const AcquisitionExtent& extent : map.extents) {
    if (extent.state.kind == ExtentStateKind::Recovered) continue;
    // A wrapped sum would look like a small need and pass the space check, so overflow is refused
    // before the addition.
    if (needed > kMax - extent.length) return Err(std::string("The acquisition checkpoint byte count overflowed"));
    needed += extent.length;
  }
  HOLVEN_TRY(storage::ensure_destination_free_space(env, context.workspace.canonical_path, needed,
                                                    storage::SpaceHolder::kImageWorkspace));
  run.source_identity = map.source;
  return run;
}

AcquisitionStatus status_of(AcquisitionRunStatus status) {
  switch (status) {
    case AcquisitionRunStatus::Completed: return AcquisitionStatus::Completed;
    case AcquisitionRunStatus::CompletedWithUnreadableRegions: return AcquisitionStatus::CompletedWithUnreadableRegions;
    case AcquisitionRunStatus::Stopped: return AcquisitionStatus::Paused;
  }
  // Reached only by a value outside the enumeration; it is treated as resumable rather than
  // completed.
  return AcquisitionStatus::Paused;
}

// Errors that say the image or map cannot be trusted fail the acquisition;
// a source or image that failed on the way leaves it resumable.
AcquisitionStatus status_after(const AcquisitionError& error) {
  switch (error.kind) {
    case AcquisitionErrorKind::SourceUnavailable:
    case AcquisitionErrorKind::SourceRead:
    case AcquisitionErrorKind::ImageWrite: return AcquisitionStatus::Paused;
    // A new error kind lands here and ends the job for good unless it is added to the resumable
    // cases above.
    default: return AcquisitionStatus::Failed;
  }
}

}  // namespace

// The values are given by position, so they depend on the field order of AcquisitionOptions.
AcquisitionOptions desktop_acquisition_options() { return AcquisitionOptions{1'048'576, 4'096, 268'435'456, 3}; }

records::ScanProgressEvent acquisition_progress_event(std::string_view job_id, const AcquisitionSnapshot& s) {
  records::ScanProgressEvent event;
  event.job_id = std::string(job_id);
  records::ScanProgress& p = event.progress;
  p.phase = std::string(kImagingPhase);
  // Unreadable bytes take precedence over the retry text, so a retry pass with bytes still
  // unreadable shows their count and not the pass number.
  if (s.unreadable_bytes > 0) {
    p.current_path = std::to_string(s.unreadable_bytes) +
                     " bytes are currently unreadable; the image records those regions explicitly";
  } else if (s.pass > 0) {
    p.current_path = "Retrying difficult regions (pass " + std::to_string(s.pass) + ")";
  } else {
    p.current_path = "Copying the source into a resumable read-only image";
  }
  p.processed_bytes = add_saturating(s.recovered_bytes, s.unreadable_bytes);
  // The total is twice the capacity, so copying fills only the first half of the bar. With a
  // capacity of 1000 and 700 bytes processed the fraction is 70000 / 2000 = 35, and a full copy
  // shows 50. A capacity too large to double is used as it is.
  std::uint64_t total = s.capacity_bytes > kMax / 2 ? s.capacity_bytes : s.capacity_bytes * 2;
  p.total_bytes = total;
  // A zero capacity gives a zero total, so the division is skipped and the fraction stays unset.
  if (s.capacity_bytes != 0) {
    std::uint64_t scaled = p.processed_bytes > kMax / 100 ? kMax : p.processed_bytes * 100;
    p.fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, scaled / total));
  }
  return event;
}

void emit_acquisition_progress(const shell::ApplicationHandle& app, std::string_view job_id,
                               const AcquisitionSnapshot& snapshot) {
  (void)shell::emit_ui_event(app, acquisition_progress_event(job_id, snapshot));
}

AcquisitionSnapshot summarize_acquisition_map(AcquisitionMap map) {
  AcquisitionSnapshot s = map.count_bytes();
  s.capacity_bytes = map.source.capacity_bytes;
  s.pass = map.completed_retry_passes;
  return s;
}

Result<std::uint64_t, IoError> CadenceImageSink::length() {
  HOLVEN_TRY_ASSIGN(platform::FileInfo info, env_.stat(cadence_.file()));
  return info.size;
}

// As in the other calls that change or flush the image, the cadence check comes first and its
// failure leaves the file untouched.
Result<void, IoError> CadenceImageSink::set_length(std::uint64_t length) {
  HOLVEN_TRY(cadence_.check_due(length));
  return env_.set_size(cadence_.file(), length);
}

Result<void, IoError> CadenceImageSink::sync() {
  HOLVEN_TRY(cadence_.check_due(0));
  return env_.flush_data(cadence_.file());
}

Result<void, IoError> CadenceImageSink::write_at(std::uint64_t offset, const void* data, std::size_t length) {
  HOLVEN_TRY(cadence_.check_due(length));
  // An empty write is an error here, not a silent success.
  if (length == 0) return Err(IoError::of(platform::IoErrorKind::Other, "could not write acquisition image"));
  // Tests the end of the range without computing it: offset kMax - 3 with length 8 would wrap
  // round to a low position.
  if (offset > kMax - length) return Err(IoError::of(platform::IoErrorKind::InvalidInput, "image write offset overflow"));
  HOLVEN_TRY(env_.write_all_at(cadence_.file(), data, length, offset));
  // Keeps the disk writing while the source is read, so that a checkpoint's
  // flush does not stall the copy behind 256 MiB of dirty pages. A range the
  // kernel could not start writing fails the write.
  return platform::unless_unsupported(env_.start_writeback(cadence_.file(), offset, length));
}

// Until the first report the snapshot counts the whole capacity as pending, so a run that fails
// early still has figures to record.
DesktopProgressObserver::DesktopProgressObserver(platform::Env& env, shell::ApplicationHandle app, std::string job_id,
                                                 shell::CatalogHandle catalog, std::uint64_t capacity)
    : env_(env),
      app_(std::move(app)),
      job_id_(std::move(job_id)),
      catalog_(std::move(catalog)),
      latest_{capacity, 0, 0, capacity, 0} {}

// Keeps every snapshot, then lets two separate gates decide whether it also goes to the catalog
// and to the UI. The catalog guard is gone before the event is sent. A failed catalog write is
// ignored, so it does not interrupt the copy.
void DesktopProgressObserver::report(const AcquisitionSnapshot& snapshot) {
  latest_ = snapshot;
  std::uint64_t now = env_.steady_ms();
  if (catalog_gate_.admit(snapshot, now)) {
    if (auto locked = catalog_->lock(); locked.ok()) {
      (void)catalog::update_acquisition_progress(**locked, job_id_, progress_of(AcquisitionStatus::Acquiring, snapshot));
    }
  }
  if (event_gate_.admit(snapshot, now)) emit_acquisition_progress(app_, job_id_, snapshot);
}

// Works from the path because the run's own handle was moved into the sink. The path is inspected
// without following a link before it is opened, and sealing then inspects the opened handle once
// more.
Result<void, std::string> reopen_and_seal_image(platform::Env& env, const std::string& path) {
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    return Err("Could not inspect the completed acquisition image: " + platform::os_error_text(info.error()));
  }
  if (!info.value().is_regular()) {
    return Err(std::string("The completed acquisition image changed identity"));
  }
  platform::OpenOptions read_write;
  read_write.access = platform::Access::ReadWrite;
  read_write.non_blocking = true;
  auto image = env.open(path, read_write);
  if (!image.ok()) return Err("Could not reopen the completed image: " + platform::os_error_text(image.error()));
  return seal_completed_image(env, image.value());
}

// Runs one imaging job from checks to sealed image and returns ready, paused or failed. The source
// handle is taken over by this call, whatever the result. The order matters: preparation needs the
// handle for the fingerprint, and the engine needs the identity and paths that preparation
// settles.
DesktopImagingResult acquire_source_image(const AcquisitionSourceFacts& source, platform::Fd source_handle,
                                          const ImagingJobContext& context) {
  platform::Env& env = *context.access.env;
  auto failed = [](std::string message) -> DesktopImagingResult { return ImagingFailed{std::move(message)}; };

  // Rejects a missing, zero or uneven capacity, so later code can dereference it and rely on whole
  // sectors.
  if (!source.capacity_bytes || *source.capacity_bytes == 0 || *source.capacity_bytes % kAcquisitionSectorSize != 0) {
    return failed("The selected source did not report a positive sector-aligned acquisition capacity");
  }
  const std::uint64_t capacity = *source.capacity_bytes;
  if (!source.media_identity) {
    return failed("The selected source has no stable physical-media identity. Refresh and explicitly reselect it");
  }
  if (auto verified = storage::verify_recovery_destination(context.access, context.workspace, source.media_binding());
      !verified.ok()) {
    return failed(std::move(verified).error());
  }

  auto prepared = context.paused_job ? prepare_resumed(source, context, *context.paused_job, capacity)
                                     : prepare_new(source, source_handle, context, capacity);
  if (!prepared.ok()) return failed(std::move(prepared).error());
  PreparedRun run = std::move(prepared).value();
  // The handle moves away here, so it must not be used below; preparation has already read what it
  // needed from it.
  auto bound = AcquisitionSource::create(std::move(source_handle), run.source_identity);
  if (!bound.ok()) return failed(bound.error().text());

  CadenceImageSink sink(env, storage::DestinationCadence(std::move(run.image), context.workspace,
                                                         source.media_binding(), context.access));
  MapFileStore store(env, run.map_path);
  const AcquisitionDestinationIdentity destination{run.artifact_identity, capacity, run.volume_uuid};
  DesktopProgressObserver observer(env, context.app, context.job_id, context.catalog, capacity);
  const std::shared_ptr<std::atomic<bool>> stop = context.stop;
  auto outcome = run_acquisition(
      env, bound.value(), sink, destination, store, desktop_acquisition_options(),
      [&stop] { return stop && stop->load(); }, [&observer](const AcquisitionSnapshot& s) { observer.report(s); });

  if (!outcome.ok()) {
    const AcquisitionError& error = outcome.error();
    // The saved map is preferred over the last snapshot, because it is what a resumed run will
    // load. The snapshot serves when the map is absent or cannot be read.
    AcquisitionSnapshot accounting = observer.latest();
    if (auto reloaded = load_acquisition_map(env, run.map_path); reloaded.ok() && reloaded.value()) {
      accounting = summarize_acquisition_map(std::move(*reloaded.value()));
    }
    if (auto locked = context.catalog->lock(); locked.ok()) {
      (void)catalog::update_acquisition_progress(**locked, context.job_id, progress_of(status_after(error), accounting));
    }
    return failed(error.text());
  }

  const AcquisitionOutcome& done = outcome.value();
  const AcquisitionSnapshot last{done.capacity_bytes, done.recovered_bytes, done.unreadable_bytes, done.pending_bytes,
                                 done.pass};
  {
    auto locked = context.catalog->lock();
    if (!locked.ok()) return failed(std::string(kCatalogUnavailable));
    // Unlike the writes during the copy, this one must succeed: the job's final state depends on
    // it, so a failure fails the run.
    auto written = catalog::update_acquisition_progress(**locked, context.job_id, progress_of(status_of(done.status), last));
    if (!written.ok()) return failed(written.error().text());
  }
  emit_acquisition_progress(context.app, context.job_id, last);
  // A stopped run returns before sealing, since resuming reopens the image for writing.
  if (done.status == AcquisitionRunStatus::Stopped) return ImagePaused{};
  if (auto sealed = reopen_and_seal_image(env, run.image_path); !sealed.ok()) return failed(std::move(sealed).error());
  return ImageReady{run.image_path, done.unreadable_bytes};
}

}  // namespace holven::acquisition
