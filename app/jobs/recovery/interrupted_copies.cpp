// The repair of copies a killed run cut short (repair_interrupted_copies):
// each plan it left is proved against the file its target holds now, the
// naming it cut finished first.
#include "app/jobs/recovery/interrupted_copies.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/catalog/recovery_queue.h"
#include "src/json/utf8.h"
#include "src/recover/staged_copy.h"

namespace holven::jobs {
namespace {

// Finishes a naming the killed run cut short after its reservation, then
// adopts the copy its plan names: whether the planned target now holds it.
// A plan without the identity of its copy proves nothing: its result is
// copied again rather than adopted with whatever file holds that name.
// `identity` is the plan's, or what stands for it
// (recover::identity_by_source_bytes).
bool adopt_named_copy(platform::Env& env, const catalog::PlannedRecovery& plan,
                      const std::optional<std::string>& identity, std::string_view volume_uuid) {
  if (identity) (void)recover::finish_interrupted_naming(env, plan.path, *identity, volume_uuid);
  return identity && recover::is_named_copy(env, plan.path, *identity, volume_uuid);
}

// The UUID of the file system that holds `folder` now, as the volume listed
// there tells; empty when no listed volume holds it or it has none.
std::string volume_uuid_of(const storage::DestinationAccess& access, const std::string& folder) {
  if (!access.find_volume) return {};
  auto found = access.find_volume(folder);
  if (!found.ok() || !found.value().volume_uuid) return {};
  return *found.value().volume_uuid;
}

}  // namespace

Result<std::uint64_t, std::string> repair_interrupted_copies(catalog::Connection& conn,
                                                             const storage::DestinationAccess& access,
                                                             const std::string& job_id, RecoveryStepClock* steps) {
  std::optional<recovery::Timed> timed;
  if (steps) timed.emplace(steps->catalog_ns);
  platform::Env& env = *access.env;
  std::uint64_t recovered = 0;
  // The killed run named its copies before this started; a folder flushed
  // once (true) made all of their names in it durable, a failed flush
  // (false) leaves them to be copied again.
  std::map<std::string, bool> flushed;
  auto durable_folder = [&](const std::string& path) {
    const std::string folder = platform::parent_directory(path);
    auto [at, fresh] = flushed.try_emplace(folder, false);
    if (fresh) at->second = env.sync_directory(folder).ok();
    return at->second;
  };
  // The volume each plan's folder is on now, looked up once per folder.
  std::map<std::string, std::string> volumes;
  auto volume_of = [&](const std::string& path) -> const std::string& {
    const std::string folder = platform::parent_directory(path);
    auto [at, fresh] = volumes.try_emplace(folder);
    if (fresh) at->second = volume_uuid_of(access, folder);
    return at->second;
  };
  // Whether each plan's folder is on a drive that takes names by
  // reservation, asked once per folder and only for a plan an earlier build
  // wrote by file numbers: there a file's number and times name whichever
  // file the drive numbered so at this mount, and such a plan is proved by
  // its source's bytes instead.
  std::map<std::string, bool> by_reservation;
  auto identity_of = [&](const catalog::PlannedRecovery& plan) -> std::optional<std::string> {
    if (!plan.copy || recover::is_identity_by_bytes(*plan.copy)) return plan.copy;
    const std::string folder = platform::parent_directory(plan.path);
    auto [at, fresh] = by_reservation.try_emplace(folder, false);
    if (fresh) at->second = recover::takes_names_by_reservation(env, folder);
    if (!at->second) return plan.copy;
    return recover::identity_by_source_bytes(env, *plan.copy, volume_of(plan.path), plan.source_path);
  };
  for (;;) {
    auto planned = catalog::planned_recoveries(conn, job_id, catalog::kMaxRecoveryBatch);
    if (!planned.ok()) return Err(planned.error().text());
    if (planned.value().empty()) return recovered;
    std::vector<catalog::ResolvedPlan> resolved;
    for (catalog::PlannedRecovery& plan : planned.value()) {
      std::optional<std::string> path;
      // Its name, given by a run that was killed before its flush, is made
      // durable before the row says recovered. A copy whose folder would not
      // flush is recorded by nobody and its result is copied again: it goes,
      // so that the folder holds one copy of each result.
      if (adopt_named_copy(env, plan, identity_of(plan), volume_of(plan.path))) {
        if (durable_folder(plan.path)) {
          path = json::to_valid_utf8(plan.path);
          ++recovered;
        } else {
          (void)env.remove_file(plan.path);
        }
      }
      resolved.push_back({std::move(plan.item_id), std::move(path)});
    }
    // Each resolved row loses its plan, so the next page is a new one.
    auto done = catalog::resolve_planned_recoveries(conn, job_id, resolved);
    if (!done.ok()) return Err(done.error().text());
    if (done.value() == 0) return recovered;
  }
}

}  // namespace holven::jobs
