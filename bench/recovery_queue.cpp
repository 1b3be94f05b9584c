// The catalog's share of a recovery, alone: a job of HOLVEN_BENCH_QUEUE_RESULTS
// results (10,000) queued, then claimed, planned and recorded recovered in
// batches of 1,000 as the recovery worker does. Printed: the µs a file of
// each step (prepare: what a run does before its worker starts) in CPU time,
// the least of five jobs (a busy machine only adds to it), so that the
// bookkeeping can be aimed without the copies.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/recovery_queue.h"
#include "app/catalog/results.h"
#include "platform/env.h"
#include "tests/support/result_items.h"

namespace {

using namespace holven;
using namespace holven::catalog;

// CPU seconds of this process (one thread).
double cpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Steps {
  double prepare = 0, claim = 0, plan = 0, record = 0;
};

// One job of `total` results through a whole recovery's bookkeeping.
bool run_job(Connection& conn, const std::string& job, std::size_t total, Steps& steps) {
  (void)create_job(conn, job, "/src", "folder");
  for (std::size_t start = 0; start < total; start += 1000) {
    std::vector<RecoveryItem> items;
    for (std::size_t i = start; i < std::min(total, start + 1000); ++i) {
      items.push_back(holven::testing::item_named("file-" + std::to_string(i * 7919 % 1000003),
                                                  "/src/small/IMG_" + std::to_string(10'000 + i) + ".JPG", 4096));
    }
    if (!insert_results(conn, job, items).ok()) return false;
  }
  // What a run does before its worker starts: the interrupted copies looked
  // for, earlier claims and queue emptied, the selection queued, the totals.
  double t0 = cpu();
  (void)planned_recoveries(conn, job, 1000);
  (void)reset_recovery_claims(conn, job, std::nullopt, std::nullopt, 1000);
  (void)unqueue_pending_items(conn, job, 1000);
  for (;;) {
    auto q = queue_all_recoverable(conn, job, 1000);
    if (!q.ok() || q.value() == 0) break;
  }
  (void)requeue_failed_items(conn, job, 1000);
  (void)summarize_recovery(conn, job);
  steps.prepare = cpu() - t0;
  for (;;) {
    double a = cpu();
    auto batch = claim_recovery_batch(conn, job, job + ":1", 1000);
    double b = cpu();
    if (!batch.ok()) return false;
    if (batch.value().entries.empty()) return true;
    std::vector<PlannedTarget> targets;
    std::vector<RecoveryOutcome> outcomes;
    for (const auto& e : batch.value().entries) {
      std::string to = "/out/" + e.item.display_name;
      targets.push_back({e.item.id, to, "1:2:3:4"});
      outcomes.push_back(RecoveredOutcome{e.item.id, to});
    }
    auto planned = plan_recovery_targets(conn, job, job + ":1", targets);
    double c = cpu();
    auto recorded = record_recovery_outcomes(conn, job, job + ":1", outcomes);
    double d = cpu();
    if (!planned.ok() || !recorded.ok() || recorded.value().applied != outcomes.size()) return false;
    steps.claim += b - a;
    steps.plan += c - b;
    steps.record += d - c;
  }
}

}  // namespace

int main() {
  const char* text = std::getenv("HOLVEN_BENCH_QUEUE_RESULTS");
  std::size_t total = text != nullptr && std::atol(text) > 0 ? static_cast<std::size_t>(std::atol(text)) : 10'000;
  std::string dir = "/tmp/holven-bench-queue-" + std::to_string(::getpid());
  std::string path = dir + "/catalog.sqlite3";
  (void)platform::Env::real().create_directory(dir, 0700);
  auto opened = open_catalog(path);
  if (!opened.ok()) return 1;
  Connection conn = std::move(opened).value();
  Steps least{1e9, 1e9, 1e9, 1e9};
  for (int pass = 0; pass < 5; ++pass) {
    Steps steps;
    if (!run_job(conn, "job-" + std::to_string(pass), total, steps)) {
      std::fprintf(stderr, "the bookkeeping failed\n");
      return 1;
    }
    least = {std::min(least.prepare, steps.prepare), std::min(least.claim, steps.claim),
             std::min(least.plan, steps.plan), std::min(least.record, steps.record)};
  }
  double us = 1e6 / static_cast<double>(total);
  std::printf("%zu files: prepare %.1f, claim %.1f, plan %.1f, record %.1f, all %.1f µs a file\n", total,
              least.prepare * us, least.claim * us, least.plan * us, least.record * us,
              (least.prepare + least.claim + least.plan + least.record) * us);
  for (const char* suffix : {"", "-wal", "-shm"}) (void)platform::Env::real().remove_file(path + suffix);
  (void)platform::Env::real().remove_directory(dir);
  return 0;
}
