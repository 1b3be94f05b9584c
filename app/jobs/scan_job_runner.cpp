/*
 * Turns a scan plan into a ScanOutcome: a plan without image_first goes straight to run_deep_scan,
 * the others through a BrokerRoute built for that one run. BrokerRoute::run takes the broker
 * operation out of the plan, opens a session and hands over to acquire, which follows the broker
 * and compares its report with the plan, the files and the map before the catalog is written. The
 * route edits the caller's plan in place, so the carving and the warnings added at the end read
 * what it left there. image_path, map_path and capacity must be set before acquire and
 * pause_after_failure use them.
 */
#include "app/jobs/scan_job_runner.h"

#include <limits>
#include <variant>

#include "app/acquisition/source_imaging.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/deep_scan.h"
#include "app/privileged/client/follow.h"
#include "app/privileged/client/session.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_facts.h"
#include "src/acquisition/map_files.h"

namespace holven::jobs {
namespace {

using protocol::BrokerAcquisitionResult;
using protocol::BrokerRunStatus;
using records::CommandError;

// The text is all the classifier receives, so a reworded message may be classified differently.
CommandError failure(std::string message) { return records::classify_error_message(std::move(message)); }

// The three extent sums of a map, saturating.
struct MapAccount {
  std::uint64_t recovered = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t pending = 0;
};
MapAccount account_of(const acquisition::AcquisitionMap& map) {
  acquisition::AcquisitionSnapshot summary = acquisition::summarize_acquisition_map(map);
  return {summary.recovered_bytes, summary.unreadable_bytes, summary.pending_bytes};
}

// One run's state. The reference members belong to the caller and must outlive the route, and
// run_scan_job fills the fields by position, so their order matters.
struct BrokerRoute {
  const shell::ApplicationHandle& app;
  const std::string& job_id;
  DeepScanPlan& plan;
  const CancelFlag& cancel;
  const shell::AppState& state;
  storage::DestinationAccess access;
  std::string image_path;
  std::string map_path;
  // Empty until run copies it from the plan; acquire refuses to work without it, and
  // pause_after_failure counts it as 0.
  std::optional<std::uint64_t> capacity;

  // Steps 3 to 12: the broker run, the checks of what it reports and the
  // catalog's accounting. `followed` is set once the run was started.
  Result<BrokerAcquisitionResult, CommandError> acquire(const client::BrokerSession& session, bool& followed) {
    platform::Env& env = app.env();
    // Returns before `followed` is set, so a missing capacity leaves the catalog's acquisition as
    // it was.
    if (!capacity) return Err(failure("The source acquisition capacity is unavailable"));
    records::ScanProgressEvent waiting;
    waiting.job_id = job_id;
    waiting.progress.phase = "Waiting for administrator approval";
    waiting.progress.current_path = "Administrator access is limited to read-only source imaging";
    waiting.progress.fraction = 0;
    // The same total that run later gives the carving, so the progress scale does not change
    // between imaging and carving.
    waiting.progress.total_bytes = doubled_capacity(*capacity);
    (void)shell::emit_ui_event(app, waiting);

    // Set before the call, not after it: a follow that itself returns an error may have left a
    // partial image, and run must still pause it.
    followed = true;
    auto followed_run =
        client::follow_broker_acquisition_run(access, session, cancel, *capacity, client::emitter_for(app), job_id);
    if (!followed_run.ok()) return Err(failure(std::move(followed_run).error()));
    protocol::BrokerTerminal& terminal = followed_run->terminal;
    // The broker's own failure is converted from its error record instead of being classified by
    // its text.
    if (auto* failed = std::get_if<protocol::BrokerTerminal::Failure>(&terminal.value)) {
      return Err(CommandError::from_broker_error(std::move(failed->error)));
    }
    auto& success = std::get<protocol::BrokerTerminal::Success>(terminal.value);
    auto* result = std::get_if<BrokerAcquisitionResult>(&success.result.value);
    if (result == nullptr) return Err(failure("The privileged broker returned the wrong acquisition result"));

    // The reported paths are only compared. Everything below opens and stores the paths run
    // derived, so a report cannot steer later steps to other files.
    if (!storage::same_path(result->image_path, image_path) || !storage::same_path(result->map_path, map_path) ||
        result->source_capacity_bytes != *capacity) {
      return Err(failure("The privileged broker returned unexpected acquisition artifacts"));
    }
    // Without a source the medium stays empty for this check; the missing source is refused
    // further down, still before the catalog is written.
    std::optional<storage::SourceMediaBinding> medium;
    if (plan.source) medium = acquisition::source_facts_of(*plan.source).media_binding();
    // Imaging can take long, so the workspace is verified again before the files in it are opened.
    if (auto verified = storage::verify_recovery_destination(access, plan.image_workspace, medium); !verified.ok()) {
      return Err(failure(std::move(verified).error()));
    }
    auto image = env.open(image_path, platform::OpenOptions::inspect());
    if (!image.ok()) return Err(failure("Could not verify the acquired image: " + platform::os_error_text(image.error())));
    auto loaded = acquisition::load_acquisition_map(env, map_path);
    if (!loaded.ok()) return Err(failure("Could not verify the acquisition map: " + loaded.error().text()));
    // A successful load can still be empty, which means there is no map; a map that could not be
    // loaded was answered above.
    if (!*loaded) return Err(failure("The acquisition map is missing"));
    const acquisition::AcquisitionMap& map = **loaded;
    auto bound = acquisition::is_bound_image(env, *image, result->artifact_identity, &map,
                                             plan.image_workspace.volume_uuid);
    if (!bound.ok()) return Err(failure(std::move(bound).error()));
    if (!*bound) {
      return Err(failure("The acquired image identity does not match the broker result"));
    }
    // The sums are recomputed from the map on disk and must equal the report exactly. If the map
    // gives 900 recovered, 100 unreadable and 0 pending, a report of 950 recovered is refused.
    MapAccount account = account_of(map);
    if (map.source.capacity_bytes != *capacity || map.source.fingerprint != result->source_fingerprint ||
        map.destination.artifact_id != result->artifact_identity || account.recovered != result->recovered_bytes ||
        account.unreadable != result->unreadable_bytes || account.pending != result->pending_bytes) {
      return Err(failure("The acquired image, map, and broker accounting do not match"));
    }
    if (!plan.source) return Err(failure("The live acquisition source is unavailable"));
    acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(*plan.source);
    catalog::AcquisitionBinding binding;
    binding.scope = std::string(facts.scope());
    binding.image_path = image_path;
    binding.map_path = map_path;
    binding.artifact_identity = result->artifact_identity;
    binding.source_fingerprint = result->source_fingerprint;
    binding.source_capacity_bytes = *capacity;
    // Set for a logical volume alone; for other sources the binding carries no volume UUID.
    if (facts.logical_volume) binding.source_volume_uuid = facts.volume_uuid;
    catalog::AcquisitionProgress progress;
    // A failed run is stored as paused just like a cancelled one, which keeps it resumable
    // although run answers it with an error. A completed run with 4,096 unreadable bytes is stored
    // as completed with unreadable regions, one with 0 as completed.
    progress.status = result->status != BrokerRunStatus::Completed ? AcquisitionStatus::Paused
                      : result->unreadable_bytes > 0          ? AcquisitionStatus::CompletedWithUnreadableRegions
                                                              : AcquisitionStatus::Completed;
    progress.recovered_bytes = result->recovered_bytes;
    progress.unreadable_bytes = result->unreadable_bytes;
    progress.pending_bytes = result->pending_bytes;
    progress.pass = result->pass;
    // The binding comes first, and if it fails the progress is not written, so no new counts are
    // stored for an image the row does not name.
    auto accounted = with_catalog(state.catalog, [&](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
      HOLVEN_TRY(catalog::bind_acquisition(conn, job_id, binding));
      return catalog::update_acquisition_progress(conn, job_id, progress);
    });
    if (!accounted.ok()) return Err(failure(std::move(accounted).error()));
    return std::move(*result);
  }

  // After a failed run: an image still queued or acquiring is shown paused
  // with what its map holds, so a resume continues from the checkpoint.
  void pause_after_failure() {
    // Best effort: run already holds the error to return, so a failure in here is dropped and does
    // not replace it.
    auto locked = state.catalog->lock();
    if (!locked.ok()) return;
    catalog::Connection& conn = **locked;
    auto job = catalog::get_job(conn, job_id);
    if (!job.ok() || !*job) return;
    std::optional<AcquisitionStatus> status = (*job)->acquisition_status;
    // Leaves alone a job with no acquisition status and one whose status acquire has already moved
    // on, so a stored result is not overwritten.
    if (status != AcquisitionStatus::Queued && status != AcquisitionStatus::Acquiring) return;
    catalog::AcquisitionProgress progress;
    progress.status = AcquisitionStatus::Paused;
    // Without a readable map the whole capacity counts as pending. With a capacity of 1,000 and a
    // map of 600 recovered and 400 pending, the map's figures replace it.
    progress.pending_bytes = capacity.value_or(0);
    auto loaded = acquisition::load_acquisition_map(app.env(), map_path);
    if (loaded.ok() && *loaded) {
      acquisition::AcquisitionSnapshot summary = acquisition::summarize_acquisition_map(**loaded);
      progress.recovered_bytes = summary.recovered_bytes;
      progress.unreadable_bytes = summary.unreadable_bytes;
      progress.pending_bytes = summary.pending_bytes;
      progress.pass = summary.pass;
    }
    (void)catalog::update_acquisition_progress(conn, job_id, progress);
  }

  Result<ScanOutcome, CommandError> run() {
    // Moving from an optional leaves it engaged, so the reset is what really empties the plan's
    // operation before the plan goes on to the carving.
    std::optional<protocol::BrokerOperation> operation = std::move(plan.broker_operation);
    plan.broker_operation.reset();
    if (!operation || !std::holds_alternative<protocol::BrokerOperation::AcquireImage>(operation->value)) {
      return Err(failure("The privileged request attempted to bypass source imaging"));
    }
    auto opened = client::open_broker_session(access, *operation);
    if (!opened.ok()) return Err(failure(std::move(opened).error()));
    const client::BrokerSession& session = *opened;
    const std::string& workspace = plan.image_workspace.canonical_path;
    // Both names derive from the job id, so the same job in the same workspace gets the same image
    // and map again.
    image_path = platform::join_path(workspace, acquisition::image_file_name(job_id));
    map_path = platform::join_path(workspace, acquisition::journal_file_name(job_id));
    capacity = plan.acquisition_capacity;

    bool followed = false;
    auto acquired = acquire(session, followed);
    // Runs before the result is looked at, so success and failure both pass through it. If the
    // directories no longer verify, the session is left in place.
    if (session.verify_directories(access).ok()) session.remove(app.env());
    if (!acquired.ok()) {
      // If the broker run was never started there is no new progress to record.
      if (followed) pause_after_failure();
      return Err(std::move(acquired).error());
    }
    switch (acquired->status) {
      // acquire succeeded here, so the counts and the paused status are already stored and
      // pause_after_failure is not needed.
      case BrokerRunStatus::Failed:
        return Err(failure(acquired->error_message.value_or("The privileged source acquisition stopped before completion")));
      case BrokerRunStatus::Cancelled: {
        // A cancel is an outcome, not an error: it carries no found items, and the warning tells
        // the user that the image can be resumed.
        ScanOutcome resumable;
        resumable.source_path = plan.source_path;
        resumable.warnings = {std::string(kIncompleteImageWarning)};
        resumable.cancelled = true;
        return resumable;
      }
      case BrokerRunStatus::Completed:
        break;
    }
    // From here the plan describes a disk image; the mount roots of the live source no longer
    // apply to it.
    plan.scan_path = image_path;
    plan.image_first = false;
    plan.mount_roots.clear();
    // acquire succeeds only with a capacity, so the dereference holds. Carving counts on from one
    // full capacity, where imaging ended.
    plan.progress_base = *capacity;
    plan.progress_total = doubled_capacity(*capacity);
    // Cleared first, so a warning set earlier does not survive an image without unreadable bytes.
    plan.image_warning.reset();
    if (acquired->unreadable_bytes > 0) {
      plan.image_warning = unreadable_image_warning(acquired->unreadable_bytes);
    }
    return run_deep_scan(app, job_id, plan, cancel, state);
  }
};

}  // namespace

Result<ScanOutcome, CommandError> run_scan_job(const shell::ApplicationHandle& app, const std::string& job_id,
                                               DeepScanPlan& plan, const CancelFlag& cancel,
                                               const shell::AppState& state) {
  // The lambda gathers both routes into one result, so the warnings below are added whichever
  // route ran, also to a cancelled outcome.
  Result<ScanOutcome, CommandError> outcome = [&]() -> Result<ScanOutcome, CommandError> {
    if (!plan.image_first) return run_deep_scan(app, job_id, plan, cancel, state);
    BrokerRoute route{app, job_id, plan, cancel, state, storage::destination_access(shell::storage_access(app)),
                      {}, {}, std::nullopt};
    return route.run();
  }();
  if (!outcome.ok()) return outcome;
  // Appended behind the scan's own warnings because finish_scan_job examines the first one to tell
  // whether the scan stopped early.
  if (plan.unknown_encryption_warning) {
    outcome->warnings.push_back(
        "This explicit-consent scan treated encryption status as unknown because no logical partition was visible. "
        "It read the physical source without writing to it, but encrypted blocks cannot be decrypted and may "
        "produce no useful files or noisy false positives");
  }
  if (plan.image_warning) outcome->warnings.push_back(*plan.image_warning);
  return outcome;
}

}  // namespace holven::jobs
