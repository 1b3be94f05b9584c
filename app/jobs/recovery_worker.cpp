// The frame of a recovery run (run_recovery_worker): its start (the checks,
// the destination prepared, held and locked, its naming way asked), the
// copying handed to the copiers, flusher and recorder, and its finish (the
// claims released or returned with their plans, the result).
#include "app/jobs/recovery_worker.h"

#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include "app/catalog/catalog_open.h"
#include "app/jobs/recovery/run.h"
#include "src/json/utf8.h"

namespace holven::jobs {
namespace recovery {

Run::Run(const RecoveryWorkerContext& context)
    : c_(context),
      env_(*context.access.env),
      clock_(context.steps ? context.steps : std::make_shared<RecoveryStepClock>()),
      budget_(env_, context.destination_path),
      progress_(context, env_,
                [this] {
                  std::lock_guard lock(mutex_);
                  return bytes_written_;
                }),
      recovered_(context.repaired) {}

Result<records::RecoveryRunResult, std::string> Run::run() {
  if (auto started = start(); !started.ok()) return Err(std::move(started).error());
  std::optional<std::string> ending = batch_loop();
  return finish(std::move(ending));
}

Result<void, std::string> Run::start() {
  start_ms_ = now();
  if (c_.check_source) HOLVEN_TRY(c_.check_source());
  if (deep()) HOLVEN_TRY(storage::verify_recovery_destination(c_.access, *c_.output, std::nullopt));
  HOLVEN_TRY(storage::verify_recovery_destination(c_.access, c_.destination, c_.source_media));
  HOLVEN_TRY(budget_.measure(0));
  verify_deadline_ = now() + kRecheckIntervalMs;
  auto prepared = recover::prepare_recovery_destination(env_, c_.destination_path, c_.scanned_source_root);
  if (!prepared.ok()) return Err(prepared.error().message);
  destination_ = std::move(prepared).value();
  // Each copy names the file system that holds it by its UUID: the same
  // volume mounted again under another device number still holds it.
  destination_->volume_uuid = c_.destination.volume_uuid;
  HOLVEN_TRY(check_held_destination());
  auto locked = recover::lock_recovery_destination(env_, *destination_);
  if (!locked.ok()) return Err(locked.error().message);
  if (!recover::ask_no_replace_way(env_, *destination_).ok()) return Err(std::string(kNoFreeNaming));
  recover::ask_case_folding(env_, *destination_);
  token_ = c_.job_id + ":" + std::to_string(env_.process_id());
  return {};
}

// The directory now held must be the one that was bound, by path and by
// the identity of the open descriptor itself.
Result<void, std::string> Run::check_held_destination() {
  if (!storage::same_path(destination_->root, c_.destination_path)) return Err(std::string(kNotVerifiedAfterOpening));
  auto info = env_.stat(destination_->directory);
  if (!info.ok()) return Err(std::string(kNotVerifiedAfterOpening));
  platform::FileIdentity held = info.value().identity();
  if (held.device != c_.destination.directory.volume_serial ||
      held.file_index != c_.destination.directory.file_index) {
    return Err(std::string(kNotVerifiedAfterOpening));
  }
  return {};
}

std::optional<std::string> Run::batch_loop() {
  if (!start_flusher()) return std::string(kNoThreadForRecovery);
  std::optional<std::string> ending = copy_loop();
  stop_second_copier();
  rethrow_from_second_copier();
  stop_flusher();
  if (flush_failure_) {
    keep_claims_ = true;  // the failed group was not recorded: its claims stay for the next run
    return flush_failure_;
  }
  if (!ending) ending = space_stop();
  return ending;
}

void Run::discard(BatchEntry& entry) {
  if (auto* copy = std::get_if<StagedCopy>(&entry.value)) {
    recover::discard_staged(env_, *destination_, std::move(*copy));
  }
}

void Run::discard_all() {
  stop_second_copier();
  stop_flusher();
  for (BatchEntry& entry : staged_) discard(entry);
  staged_.clear();
}

Result<records::RecoveryRunResult, std::string> Run::finish(std::optional<std::string> ending) {
  if (keep_claims_) {
    return_claims_keeping_plans();
    return Err(std::move(*ending));
  }
  if (deep()) {
    if (auto same = storage::verify_recovery_destination(c_.access, *c_.output, std::nullopt); !same.ok()) {
      return_claims_keeping_plans();
      return Err(std::move(same).error());
    }
  }
  for (;;) {
    auto guard = c_.catalog->lock();
    if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
    auto released = catalog::reset_recovery_claims(**guard, c_.job_id, token_, std::nullopt, kRecoveryReleaseBatch);
    if (!released.ok()) return Err(released.error().text());
    if (released.value() == 0) break;
  }
  if (ending) return Err(std::move(*ending));
  std::uint64_t elapsed = now() - start_ms_;
  return records::RecoveryRunResult{c_.job_id,       json::to_valid_utf8(destination_->root),
                                    recovered_,      failed_,
                                    0,               bytes_written_,
                                    cancelled(),     elapsed};
}

// After a failure that keeps the run's claims (a drive gone mid-run, a
// failed record): they wait again as pending, each plan kept for the next
// recovery to repair, instead of reading as being copied by a run that
// has ended. Where the catalog will not take it, they stay claimed until
// the next run or start-up returns them.
void Run::return_claims_keeping_plans() {
  auto guard = c_.catalog->lock();
  if (!guard.ok()) return;
  for (;;) {
    auto returned = catalog::return_claims_keeping_plans(**guard, c_.job_id, token_, kRecoveryReleaseBatch);
    if (!returned.ok() || returned.value() == 0) return;
  }
}

}  // namespace recovery

Result<records::RecoveryRunResult, std::string> run_recovery_worker(const RecoveryWorkerContext& context) {
  return recovery::Run(context).run();
}

}  // namespace holven::jobs
