/*
 * Starts a recovery run: it claims the job's registry key, checks the job and the destination,
 * fills the catalog's queue and passes a self-contained context to a worker on the blocking pool.
 * recover_selected owns the key and calls prepare, which returns a worker context, a finished
 * result or an error; each of the three leads to one call of `done`. prepare holds the catalog
 * lock across the checks and queue_run and gives it up on return, before the final status takes it
 * again. The key must be registered before the queue is touched, so that two runs of one job
 * cannot mix their entries.
 */
#include "app/jobs/recover_selected.h"

#include <utility>
#include <variant>

#include "app/catalog/bindings.h"
#include "app/catalog/jobs.h"
#include "app/catalog/recovery_queue.h"
#include "app/jobs/recovery_selection.h"
#include "app/jobs/recovery_worker.h"
#include "app/jobs/source_rechecks.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/destination_checks.h"
#include "src/core/saturating.h"
#include "src/core/white_space.h"

namespace holven::jobs {
namespace {

using catalog::Connection;
using records::RecoveryRunResult;

// Passed to the calls that empty the queue, which are repeated until one reports zero.
constexpr std::size_t kQueueStep = 1'000;

// Removes `key` while it still holds `flag`; skipped when the registry lock
// is poisoned.
void remove_operation(const shell::AppState& state, const std::string& key, const CancelFlag& flag) {
  if (auto registry = state.operations->lock(); registry.ok()) (*registry)->remove_own(key, flag);
}

// Registers a new flag under `key` unless the key is there already.
Result<CancelFlag, std::string> register_operation(const shell::AppState& state, const std::string& key) {
  auto registry = state.operations->lock();
  if (!registry.ok()) return Err(std::string(kRecoveryStateUnavailable));
  CancelFlag flag = new_cancel_flag();
  // The registry and the caller share this one flag, so setting it through the registry reaches
  // the worker. If the key is taken, the new flag is dropped and the running recovery's flag stays
  // in place.
  if (!(*registry)->insert_if_absent(key, flag)) return Err(std::string(kRecoveryAlreadyRunning));
  return flag;
}

// The registry key of this call, removed again (if it still holds this
// call's flag) unless the worker took it over.
class RegisteredKey {
 public:
  RegisteredKey(const shell::AppState& state, std::string key, CancelFlag flag)
      : state_(state), key_(std::move(key)), flag_(std::move(flag)) {}
  RegisteredKey(RegisteredKey&&) = default;
  // Takes the registry lock, so an armed key should not be destroyed while that lock is held.
  ~RegisteredKey() {
    if (armed_) remove_operation(state_, key_, flag_);
  }
  // From here on the holder must remove the key itself; recover_selected does so in its completion
  // handler.
  void release() { armed_ = false; }
  const CancelFlag& flag() const { return flag_; }
  const std::string& key() const { return key_; }

 private:
  shell::AppState state_;
  std::string key_;
  CancelFlag flag_;
  bool armed_ = true;
};

// What the job was bound to, checked now; the worker checks it again.
struct JobBindings {
  std::optional<RecoveryDestinationIdentity> output;
  std::optional<storage::SourceMediaBinding> media;
  std::optional<ScannedSourceCheck> source;
};

// What is checked depends on the source kind: "device" has the deep scan's output and the media,
// "disk_image" the output alone, "folder" the media and the source itself, and other kinds the
// destination alone. The first failing check ends it with its message.
Result<JobBindings, std::string> check_job_bindings(const storage::StorageAccess& storage,
                                                    const storage::DestinationAccess& access,
                                                    const catalog::ScanJob& job,
                                                    const RecoveryDestinationIdentity& destination) {
  JobBindings out;
  const std::string& kind = job.source_kind;
  if (kind == "device" || kind == "disk_image") {
    HOLVEN_TRY_ASSIGN(out.output, verify_deep_scan_output(access, job));
  }
  if (kind == "folder" || kind == "device") {
    HOLVEN_TRY_ASSIGN(auto media, bound_source_media_identity(job));
    out.media = storage::SourceMediaBinding{media.first, media.second};
    if (kind == "folder") {
      HOLVEN_TRY_ASSIGN(auto volume, bound_source_volume_identity(job));
      out.source = ScannedSourceCheck{job.source_path, media.first, volume.first, media.second, volume.second};
      HOLVEN_TRY(check_scanned_source(storage, *out.source));
    }
  }
  // Comes last because it needs the media found above; out.media is empty for kinds without one.
  HOLVEN_TRY(storage::verify_recovery_destination(access, destination, out.media));
  return out;
}

// Steps 9 to 14 under the held catalog lock: copies an earlier run named and
// did not record repaired first (before their plans are cleared with the
// queue), the queue emptied of earlier runs, this selection queued, the job
// moved to recovering.
struct Queued {
  std::uint64_t pending = 0;
  std::uint64_t repaired = 0;  // recorded recovered where a killed run named them
  std::uint64_t pending_bytes = 0;
};
Result<Queued, std::string> queue_run(Connection& conn, const storage::DestinationAccess& access,
                                      const catalog::ScanJob& job, const records::RecoverRequest& request,
                                      RecoveryStepClock* steps) {
  const std::string& id = job.id;
  HOLVEN_TRY_ASSIGN(std::uint64_t repaired, repair_interrupted_copies(conn, access, id, steps));
  HOLVEN_TRY(repeat_until_zero(
      [&] { return catalog::reset_recovery_claims(conn, id, std::nullopt, std::nullopt, kQueueStep); }));
  HOLVEN_TRY(repeat_until_zero([&] { return catalog::unqueue_pending_items(conn, id, kQueueStep); }));
  // A selection that fails part-way may have queued some entries already, so they are taken out
  // again before its error is returned. If that removal fails, its own error is returned instead.
  if (auto queued = queue_recovery_selection(conn, id, request.selection); !queued.ok()) {
    HOLVEN_TRY(repeat_until_zero([&] { return catalog::unqueue_pending_items(conn, id, kQueueStep); }));
    return Err(std::move(queued).error());
  }
  auto summary = catalog::summarize_recovery(conn, id);
  if (!summary.ok()) return Err(summary.error().text());
  if (auto set = catalog::set_output_paths(conn, id, job.working_output_path, request.destination_path); !set.ok()) {
    return Err(set.error().text());
  }
  if (auto moved = catalog::update_job_status(conn, id, JobStatus::Recovering, std::nullopt); !moved.ok()) {
    return Err(moved.error().text());
  }
  return Queued{summary.value().pending, repaired, summary.value().pending_bytes};
}

// Results of the updates are dropped, and without the catalog lock the status stays as it was;
// `done` still receives the outcome. A failure's message is stored with the job.
void store_final_status(const shell::AppState& state, const std::string& job_id,
                        const Result<RecoveryRunResult, std::string>& outcome) {
  auto guard = state.catalog->lock();
  if (!guard.ok()) return;
  if (outcome.ok()) {
    JobStatus status = outcome.value().cancelled ? JobStatus::Cancelled : JobStatus::Completed;
    (void)catalog::update_job_status(**guard, job_id, status, std::nullopt);
  } else {
    (void)catalog::update_job_status(**guard, job_id, JobStatus::Failed, outcome.error());
  }
}

using Prepared = std::variant<RecoveryWorkerContext, RecoveryRunResult>;

// Steps 1 to 16: a worker context, the result of a run with nothing to
// copy, or the message that ends the command.
Result<Prepared, std::string> prepare(const shell::ApplicationHandle& app, const shell::AppState& state,
                                      const records::RecoverRequest& request, std::optional<RegisteredKey>& key,
                                      const std::shared_ptr<RecoveryStepClock>& steps) {
  if (is_blank(request.destination_path)) return Err(std::string(kChooseDestination));
  storage::StorageAccess storage = shell::storage_access(app);
  storage::DestinationAccess access = storage::destination_access(storage);
  // Done before the key is registered and the catalog locked, so a bad destination leaves nothing
  // to undo.
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity destination,
                    storage::capture_destination_identity(access, request.destination_path));
  std::string op_key = recovery_key(request.job_id);
  HOLVEN_TRY_ASSIGN(CancelFlag flag, register_operation(state, op_key));
  // Filled only after registration succeeded: from here each error return leaves a key for the
  // caller to remove, while a refused registration leaves `key` empty and the other run's entry
  // untouched.
  key.emplace(state, op_key, flag);

  // Held until prepare returns, so other users of this lock cannot change the job between reading
  // it and moving it to recovering.
  auto guard = state.catalog->lock();
  if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
  Connection& conn = **guard;
  auto found = catalog::get_job(conn, request.job_id);
  if (!found.ok()) return Err(found.error().text());
  if (!found.value()) return Err(std::string("Recovery job was not found"));
  const catalog::ScanJob& job = *found.value();
  HOLVEN_TRY_ASSIGN(JobBindings bindings, check_job_bindings(storage, access, job, destination));
  HOLVEN_TRY_ASSIGN(Queued queued, queue_run(conn, access, job, request, steps.get()));

  // queue_run has already set the job to recovering, so the caller must still store completed.
  // With 3 repaired copies and nothing pending, the result reports those 3 and no worker starts.
  if (queued.pending == 0) {
    return Prepared(RecoveryRunResult{request.job_id, request.destination_path, queued.repaired, 0, 0, 0, false, 0});
  }
  RecoveryWorkerContext context;
  context.emit = [app](const records::RecoveryProgressEvent& event) { (void)shell::emit_ui_event(app, event); };
  context.destination = destination;
  context.destination_path = destination.canonical_path;
  context.job_id = request.job_id;
  if (bindings.source) {
    // Captures copies, since the context outlives this call and its locals. Only "folder" jobs
    // have a source binding, so for other kinds check_source stays unset.
    context.check_source = [storage, check = *bindings.source] { return check_scanned_source(storage, check); };
  }
  if (bindings.output) {
    context.output = bindings.output;
    // Holds a plain pointer to the application's Env, which has to outlive the worker; the binding
    // is copied.
    context.resolve_carved = [env = &app.env(), binding = *bindings.output](const std::string& stored) {
      return resolve_carved_file(*env, binding, stored);
    };
    // For "device" and "disk_image" the root is the deep scan's output directory, not the device
    // or image; other kinds use the job's source path, except "office", which gets none.
    context.scanned_source_root = bindings.output->canonical_path;
  } else if (job.source_kind != "office") {
    context.scanned_source_root = job.source_path;
  }
  context.source_media = bindings.media;
  context.cancel = flag;
  context.catalog = state.catalog;
  // With 7 pending and 2 repaired, total is 9 and repaired is 2, so copies settled before the
  // worker starts are part of the count.
  context.total = saturating_add(queued.pending, queued.repaired);
  context.repaired = queued.repaired;
  // The bytes this run copies, as the file count is this run's.
  context.total_bytes = queued.pending_bytes;
  context.access = access;
  context.steps = steps;
  return Prepared(std::move(context));
}

}  // namespace

void recover_selected(const shell::ApplicationHandle& app, const shell::AppState& state,
                      records::RecoverRequest request, RecoveryDone done, std::shared_ptr<RecoveryStepClock> steps) {
  // Lives here and not in prepare, so the key outlasts prepare's catalog lock and is removed after
  // that lock is released.
  std::optional<RegisteredKey> key;
  auto prepared = prepare(app, state, request, key, steps);
  if (!prepared.ok()) {
    // Removed before `done`, so a callback that starts another recovery of this job does not meet
    // its own old key.
    key.reset();
    done(Err(std::move(prepared).error()));
    return;
  }
  if (auto* nothing = std::get_if<RecoveryRunResult>(&prepared.value())) {
    key.reset();
    if (auto guard = state.catalog->lock(); guard.ok()) {
      (void)catalog::update_job_status(**guard, request.job_id, JobStatus::Completed, std::nullopt);
    }
    done(std::move(*nothing));
    return;
  }
  auto job = app.runtime().run_blocking(
      [context = std::get<RecoveryWorkerContext>(std::move(prepared).value())] { return run_recovery_worker(context); });
  // Comes after run_blocking: if starting the worker throws, the key is still armed and its
  // destructor removes it.
  key->release();
  // Captures values, not references, as recover_selected may have returned by the time the worker
  // ends.
  std::move(job).on_complete([state, job_id = request.job_id, op_key = key->key(), flag = key->flag(),
                              done = std::move(done)](auto joined) mutable {
    // A worker that ended without a result becomes an ordinary error, so the job is marked failed
    // and `done` is still called.
    Result<RecoveryRunResult, std::string> outcome =
        joined.ok() ? std::move(joined).value() : Err(std::string(kRecoveryWorkerStopped) + joined.error().description);
    remove_operation(state, op_key, flag);
    store_final_status(state, job_id, outcome);
    done(std::move(outcome));
  });
}

}  // namespace holven::jobs
