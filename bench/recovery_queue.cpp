// The catalog's share of a recovery, alone: a job of HOLVEN_BENCH_QUEUE_RESULTS
// results (10,000) queued, then claimed, planned and recorded recovered in
// batches of 1,000 as the recovery worker does. Printed: the µs a file of
// each step, so that the bookkeeping can be aimed without the copies.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/recovery_queue.h"
#include "app/catalog/results.h"
#include "platform/env.h"
#include "tests/support/result_items.h"

using namespace holven;
using namespace holven::catalog;

int main() {
  const char* text = std::getenv("HOLVEN_BENCH_QUEUE_RESULTS");
  std::size_t total = text != nullptr && std::atol(text) > 0 ? static_cast<std::size_t>(std::atol(text)) : 10'000;
  std::string dir = "/tmp/holven-bench-queue-" + std::to_string(::getpid());
  std::string path = dir + "/catalog.sqlite3";
  (void)platform::Env::real().create_directory(dir, 0700);
  auto opened = open_catalog(path);
  if (!opened.ok()) return 1;
  Connection conn = std::move(opened).value();
  (void)create_job(conn, "job", "/src", "folder");
  for (std::size_t start = 0; start < total; start += 1000) {
    std::vector<RecoveryItem> items;
    for (std::size_t i = start; i < std::min(total, start + 1000); ++i) {
      items.push_back(holven::testing::item_named("file-" + std::to_string(i * 7919 % 1000003),
                                                  "/src/small/IMG_" + std::to_string(10'000 + i) + ".JPG", 4096));
    }
    (void)insert_results(conn, "job", items);
  }
  using Clock = std::chrono::steady_clock;
  double queue = 0, claim = 0, plan = 0, record = 0;
  auto t0 = Clock::now();
  for (;;) {
    auto q = queue_all_recoverable(conn, "job", 1000);
    if (!q.ok() || q.value() == 0) break;
  }
  queue = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t done = 0;
  for (;;) {
    auto a = Clock::now();
    auto batch = claim_recovery_batch(conn, "job", "job:1", 1000);
    auto b = Clock::now();
    if (!batch.ok()) { std::fprintf(stderr, "%s\n", batch.error().text().c_str()); return 1; }
    if (batch.value().entries.empty()) break;
    std::vector<PlannedTarget> targets;
    std::vector<RecoveryOutcome> outcomes;
    for (const auto& e : batch.value().entries) {
      std::string to = "/out/" + e.item.display_name;
      targets.push_back({e.item.id, to, "1:2:3:4"});
      outcomes.push_back(RecoveredOutcome{e.item.id, to});
    }
    auto planned = plan_recovery_targets(conn, "job", "job:1", targets);
    auto c = Clock::now();
    auto recorded = record_recovery_outcomes(conn, "job", "job:1", outcomes);
    auto d = Clock::now();
    if (!planned.ok() || !recorded.ok() || recorded.value().applied != outcomes.size()) {
      std::fprintf(stderr, "plan or record failed\n");
      return 1;
    }
    claim += std::chrono::duration<double>(b - a).count();
    plan += std::chrono::duration<double>(c - b).count();
    record += std::chrono::duration<double>(d - c).count();
    done += outcomes.size();
  }
  double us = 1e6 / static_cast<double>(done);
  std::printf("%zu files: queue %.1f, claim %.1f, plan %.1f, record %.1f, all %.1f us a file\n", done, queue * us,
              claim * us, plan * us, record * us, (queue + claim + plan + record) * us);
  for (const char* suffix : {"", "-wal", "-shm"}) (void)platform::Env::real().remove_file(path + suffix);
  (void)platform::Env::real().remove_directory(dir);
  return 0;
}
