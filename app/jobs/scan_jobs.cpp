#include "app/jobs/scan_jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/results.h"
#include "app/catalog/startup_repair.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/cut_undeletes.h"
#include "app/privileged/client/session.h"
#include "app/storage/destination_checks.h"

namespace holven::jobs {
namespace {

// How long a delete waits for the bring-out of its analysis's cut undeletes
// before it refuses, saying their drive does not answer (it runs on the
// window's thread).
constexpr std::chrono::milliseconds kDeleteBringOutWait{5000};

Result<bool, std::string> flag_key(const shell::AppState& state, const std::string& key,
                                   std::string_view poisoned_text) {
  auto registry = state.operations->lock();
  if (!registry.ok()) return Err(std::string(poisoned_text));
  return (*registry)->set_flag(key);
}

// Reads state and "jobId" (the first failure answers alone), runs `body` and
// answers true/false or its text.
template <class Body>
void answer_job_command(shell::Invocation call, const shell::ApplicationHandle& app, Body body) {
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto job_id = shell::read_job_id(call);
  if (!job_id.ok()) return std::move(call.reply).reject_text(job_id.error());
  Result<bool, std::string> answer = body(state.value(), job_id.value());
  if (!answer.ok()) return std::move(call.reply).reject_text(std::move(answer).error());
  std::move(call.reply).reply(answer.value() ? "true" : "false");
}

}  // namespace

Result<void, std::string> create_scan_job(const shell::AppState& state, std::string_view job_id,
                                          std::string_view source_path, std::string_view source_kind) {
  return with_catalog(state.catalog, [&](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
    HOLVEN_TRY(catalog::create_job(conn, job_id, source_path, source_kind));
    return catalog::update_job_status(conn, job_id, JobStatus::Scanning, std::nullopt);
  });
}

void set_scan_job_status(const shell::CatalogHandle& catalog, std::string_view job_id, std::string_view message) {
  auto locked = catalog->lock();
  if (!locked.ok()) return;
  catalog::Connection& conn = **locked;
  // How a scan ended is on disk before anyone is told it ended.
  (void)catalog::durably(conn, [&] {
    return catalog::in_immediate_transaction(conn, [&] { return catalog::fail_stopped_start(conn, job_id, message); });
  });
}

Result<catalog::ScanJob, std::string> finish_scan_job(const shell::CatalogHandle& catalog, std::string_view job_id,
                                                      const ScanOutcome& outcome) {
  return with_catalog(catalog, [&](catalog::Connection& conn) -> Result<catalog::ScanJob, std::string> {
    auto text = [](const catalog::CatalogError& e) { return e.text(); };
    if (auto r = catalog::update_job_status(conn, job_id, JobStatus::Indexing, std::nullopt); !r.ok()) {
      return Err(text(r.error()));
    }
    for (std::size_t start = 0; start < outcome.items.size(); start += kResultBatchLimit) {
      std::size_t end = std::min(outcome.items.size(), start + kResultBatchLimit);
      std::vector<RecoveryItem> batch(outcome.items.begin() + static_cast<std::ptrdiff_t>(start),
                                      outcome.items.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto r = catalog::insert_results(conn, job_id, batch); !r.ok()) return Err(text(r.error()));
    }
    if (auto r = catalog::update_job_progress(conn, job_id, outcome.scanned_entries, outcome.bytes_examined,
                                              outcome.warnings.size());
        !r.ok()) {
      return Err(text(r.error()));
    }
    JobStatus last = outcome.cancelled ? JobStatus::Cancelled : JobStatus::Ready;
    // A scan that stopped before the end of its source keeps its results and
    // says why on its row, where every list of jobs reads it.
    std::optional<std::string> stopped_early;
    if (!outcome.cancelled && !outcome.warnings.empty() && outcome.warnings.front().ends_with(kPartialResultsRemain)) {
      stopped_early = outcome.warnings.front();
    }
    // The commit that ends the scan syncs the catalog's log, and with it
    // every result written before: it is on disk before the scan is said
    // to be complete.
    if (auto r = catalog::durably(conn, [&] { return catalog::update_job_status(conn, job_id, last, stopped_early); });
        !r.ok()) {
      return Err(text(r.error()));
    }
    auto job = catalog::get_job(conn, job_id);
    if (!job.ok()) return Err(text(job.error()));
    if (!job.value().has_value()) return Err(std::string(kJobDisappeared));
    return std::move(*job.value());
  });
}

Result<bool, std::string> cancel_scan(const shell::AppState& state, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(bool flagged, flag_key(state, std::string(job_id), kScanStateUnavailable));
  if (flagged) return true;
  // A broker of an earlier session may still image the job (it outlives the
  // window): it stops through its cancel file.
  return with_catalog(state.catalog, [&](catalog::Connection& conn) -> Result<bool, catalog::CatalogError> {
    HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> job, catalog::get_job(conn, job_id));
    if (!job || !job->acquisition_image_path || !job->acquisition_map_path) return false;
    if (!acquisition::acquisition_broker_alive(conn.env(), *job->acquisition_map_path)) return false;
    return client::cancel_live_broker(conn.env(), platform::parent_directory(*job->acquisition_image_path), job->id);
  });
}

Result<bool, std::string> cancel_recovery(const shell::AppState& state, std::string_view job_id) {
  return flag_key(state, recovery_key(job_id), kRecoveryStateUnavailable);
}

Result<bool, std::string> delete_scan_job(const shell::AppState& state, const storage::StorageAccess& access,
                                          std::string_view job_id, std::shared_ptr<platform::Env> env_owner) {
  bool undelete_running = false;
  {
    auto registry = state.operations->lock();
    if (!registry.ok()) return Err(std::string(kRecoveryStateUnavailable));
    if ((*registry)->contains(job_id) || (*registry)->contains(recovery_key(job_id))) {
      return Err(std::string(kRunningJobNotDeletable));
    }
    undelete_running = (*registry)->contains_prefix(kFilesystemRecoveryKeyPrefix);
  }
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> job,
                    with_catalog(state.catalog, [&](catalog::Connection& conn) { return catalog::get_job(conn, job_id); }));
  if (!job.has_value()) return false;
  // An undelete run works in a folder inside its analysis's folder, which
  // goes with the analysis.
  const bool analysis = job->source_kind == "filesystem" || job->source_kind == acquisition::kLiveAnalysisSourceKind ||
                        job->source_kind == acquisition::kDeviceAnalysisSourceKind;
  if (analysis && undelete_running) return Err(std::string(kRunningJobNotDeletable));
  // A job that never bound its image remembers where it would have gone in
  // its working path (an analysis's workspace, a live scan's image
  // workspace until the binding). What lies at the job's names there goes
  // unless a broker still writes it.
  std::optional<std::string> unbound_workspace;
  if (!job->acquisition_image_path) unbound_workspace = job->working_output_path;
  // Once the first bound file goes the job can never be resumed: the row
  // says so, durably, before it goes, so that a kill or a power cut in the
  // middle leaves a job whose only offer is to finish the delete.
  auto mark_unresumable = [&]() -> Result<void, std::string> {
    return with_catalog(state.catalog, [&](catalog::Connection& conn) {
      return catalog::durably(conn, [&] {
        return catalog::in_immediate_transaction(conn, [&]() -> Result<void, catalog::CatalogError> {
          // A job that never bound its image has no acquisition to mark.
          if (job->acquisition_image_path) {
            const std::uint64_t capacity = job->acquisition_source_capacity_bytes.value_or(0);
            HOLVEN_TRY(catalog::update_acquisition_progress(
                conn, job->id, catalog::AcquisitionProgress{AcquisitionStatus::Failed, 0, 0, capacity, 0}));
          }
          return catalog::update_job_status(conn, job->id, job->status, std::string(kDeleteUnfinished));
        });
      });
    });
  };
  // A job that never bound its image removes its control folders before
  // anything the mark would be taken for: marked first, a delete stopped
  // there is finished by the next, never offered as a resume.
  if (unbound_workspace && job->error_message != std::optional<std::string>(std::string(kDeleteUnfinished))) {
    HOLVEN_TRY(mark_unresumable());
  }
  // Another job's control folder that cannot go is said, and kept.
  std::vector<std::string> notes;
  auto removed = acquisition::remove_acquisition_artifacts(
      storage::destination_access(access), *job, unbound_workspace,
      unbound_workspace ? acquisition::BeforeRemoval() : acquisition::BeforeRemoval(mark_unresumable), &notes);
  for (const std::string& note : notes) std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
  // Whatever stays keeps the row that names it, bound or not.
  if (!removed.ok()) return Err(std::move(removed).error());
  if (access.env != nullptr) {
    HOLVEN_TRY(acquisition::remove_unbound_output_folder(*access.env, *job));
    const std::string jobs_root = state.jobs_root ? *state.jobs_root : std::string();
    // Its undeletes' records go with its folder: what a cut one left in the
    // engine's work folder comes out first.
    if (analysis) HOLVEN_TRY(bring_out_cut_undeletes_before_delete(*access.env, std::move(env_owner), *job, jobs_root,
                                                                   kDeleteBringOutWait));
    HOLVEN_TRY(acquisition::remove_analysis_folder(*access.env, *job, jobs_root));
    // A deep scan's folder loses its run's own files; the found ones stay
    // (the page names the folder from the job it deleted).
    HOLVEN_TRY(acquisition::remove_scan_output_leftovers(storage::destination_access(access), *job));
  }
  return with_catalog(state.catalog, [&](catalog::Connection& conn) { return catalog::delete_job(conn, job_id); });
}

void cancel_scan_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  answer_job_command(std::move(call), app, cancel_scan);
}

void cancel_recovery_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  answer_job_command(std::move(call), app, cancel_recovery);
}

// The reply stays true or false, as every caller reads it; the page names a
// deep scan's folder that keeps what the scan found from the job it deleted.
void delete_scan_job_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  answer_job_command(std::move(call), app, [&app](const shell::AppState& state, const std::string& job_id) {
    return delete_scan_job(state, shell::storage_access(app), job_id, app.core().env_owner());
  });
}

}  // namespace holven::jobs
