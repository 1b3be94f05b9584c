// The recovery catalog at scale: one job holding HOLVEN_BENCH_CATALOG_RESULTS
// results (1,000,000 by default), ingested in batches of 1,000 with the
// full-text index kept in step, then read back as the page does: the first
// page, a page deep in the job, a filtered page, full-text pages and the
// filtered totals.
//
// Full-text pages are measured side by side in two shapes: as the catalog
// reads them (the full-text table drives the page in row order) and as a
// subquery that collects every match of the catalog first (the shape
// summaries kept before they were bounded by the job's rows). A small job
// whose term is common in a larger job before it is measured too: its pages
// and its summary are bounded by its own row range, so they cost what the
// small job holds.
//
// The catalog is built once in a temporary directory by the ingest benchmark
// (one iteration, the log copied back at its end; its rate is the
// items_per_second counter); every other
// benchmark reads that catalog.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/result_query.h"
#include "app/catalog/result_records.h"
#include "app/catalog/results.h"
#include "platform/env.h"

namespace {

using namespace holven;
using namespace holven::catalog;

constexpr std::size_t kBatch = 1000;
constexpr std::size_t kPage = 100;
constexpr const char* kJob = "bench-job";
// Ingested after kJob, with the same names: its matches follow all of kJob's.
constexpr const char* kSmallJob = "bench-small-job";
constexpr std::size_t kSmallJobResults = 1000;

std::size_t result_count() {
  const char* text = std::getenv("HOLVEN_BENCH_CATALOG_RESULTS");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 1'000'000;
}

// A realistic mix: a quarter existing files, the rest recovered candidates of
// eight categories, names drawn from a small vocabulary so that searches hit.
RecoveryItem item_number(std::size_t i) {
  static const char* words[] = {"holiday", "invoice", "report", "family", "scan", "draft", "budget", "wedding",
                                "camera", "final", "notes", "project", "summer", "backup", "meeting", "photo"};
  static const char* categories[] = {"still-image", "raw-image", "video", "audio",
                                     "document",    "archive",   "project", "other"};
  static const char* extensions[] = {"jpg", "cr2", "mp4", "mp3", "docx", "zip", "psd", "bin"};
  static const char* formats[] = {"JPEG image", "Canon RAW", "MPEG-4 video", "MP3 audio",
                                  "Word document", "ZIP archive", "Photoshop document", "Unknown data"};
  std::size_t kind = (i * 7) % 8;
  RecoveryItem item;
  item.id = "item-" + std::to_string(i);
  item.display_name = std::string(words[i % 16]) + " " + words[(i / 16) % 16] + " " + std::to_string(i % 997) +
                      "." + extensions[kind];
  item.source_path = "/home/user/" + std::string(words[(i / 256) % 16]) + "/" + item.display_name;
  item.extension = extensions[kind];
  item.format_id = extensions[kind];
  item.format_name = formats[kind];
  item.kind = categories[kind];
  item.size = 1000 + (i * 7919) % 5'000'000;
  item.modified_unix_ms = 1'600'000'000'000 + i;
  item.confidence = static_cast<Confidence>(i % 3);
  item.origin = i % 4 == 1 ? ResultOrigin::ExistingFile : ResultOrigin::Carved;
  item.preview_kind = PreviewKind::Image;
  item.recoverable = i % 5 != 0;
  item.evidence = {"signature matched", "structure verified"};
  return item;
}

class BenchCatalog {
 public:
  static BenchCatalog& get() {
    static BenchCatalog instance;
    return instance;
  }
  ~BenchCatalog() {
    conn_.reset();
    auto& env = platform::Env::real();
    for (const char* suffix : {"", "-wal", "-shm"}) (void)env.remove_file(path_ + suffix);
    (void)env.remove_directory(dir_);
  }
  Connection& conn() { return *conn_; }
  bool built() const { return built_; }
  void mark_built() { built_ = true; }

 private:
  BenchCatalog() {
    auto& env = platform::Env::real();
    unsigned char bytes[8];
    (void)env.random_bytes(bytes, sizeof bytes);
    char name[32];
    std::snprintf(name, sizeof name, "holven-bench-%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    const char* tmp = std::getenv("TMPDIR");
    dir_ = platform::join_path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", name);
    path_ = platform::join_path(dir_, "recovery-catalog.sqlite3");
    auto opened = open_catalog(path_);
    if (!opened.ok()) {
      std::fprintf(stderr, "cannot open the bench catalog: %s\n", opened.error().text().c_str());
      std::abort();
    }
    conn_.emplace(std::move(opened).value());
    (void)create_job(*conn_, kJob, "/home/user", "folder");
    (void)create_job(*conn_, kSmallJob, "/home/user", "folder");
  }

  std::string dir_;
  std::string path_;
  std::optional<Connection> conn_;
  bool built_ = false;
};

void fail(benchmark::State& state, const CatalogError& error) { state.SkipWithError(error.text().c_str()); }

void BM_Ingest(benchmark::State& state) {
  BenchCatalog& catalog = BenchCatalog::get();
  const std::size_t total = result_count();
  for (auto _ : state) {
    if (catalog.built()) {
      state.SkipWithError("the catalog is built once");
      return;
    }
    std::vector<RecoveryItem> batch;
    for (std::size_t start = 0; start < total; start += kBatch) {
      state.PauseTiming();
      batch.clear();
      for (std::size_t i = start; i < std::min(total, start + kBatch); ++i) batch.push_back(item_number(i));
      state.ResumeTiming();
      auto inserted = insert_results(catalog.conn(), kJob, batch);
      if (!inserted.ok()) return fail(state, inserted.error());
    }
    // What the batches left in the log is copied back by the next ordinary
    // commit; that belongs to the ingest too.
    auto copied = catalog.conn().execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
    if (!copied.ok()) return fail(state, copied.error());
    state.PauseTiming();
    batch.clear();
    for (std::size_t i = 0; i < kSmallJobResults; ++i) batch.push_back(item_number(i));
    auto small = insert_results(catalog.conn(), kSmallJob, batch);
    if (!small.ok()) return fail(state, small.error());
    state.ResumeTiming();
    catalog.mark_built();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
// Wall-clock time: the rate includes the waits for the disk, which CPU time leaves out.
BENCHMARK(BM_Ingest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void run_page(benchmark::State& state, const ResultFilter& filter, std::uint64_t cursor, const char* job = kJob) {
  Connection& conn = BenchCatalog::get().conn();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = list_results_page(conn, job, filter, cursor, kPage);
    if (!page.ok()) return fail(state, page.error());
    rows = page->results.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The same page in the subquery shape: every match collected, then the job's
// cursor index (limit + 1 rows, as the catalog reads them).
Result<std::vector<ResultPageEntry>, CatalogError> subquery_page(Connection& conn, const char* job,
                                                                 const ResultFilter& filter, std::uint64_t cursor) {
  HOLVEN_TRY_ASSIGN(std::optional<std::string> fts_query, fts_query_for(conn, filter));
  QueryText q;
  q.sql = "SELECT " + std::string(kResultColumns) + " FROM results r WHERE r.job_id = ? AND r.row_id > ?";
  q.params = {std::string(job), static_cast<std::int64_t>(cursor)};
  build_result_filter_sql(q.sql, q.params, filter, fts_query);
  q.sql += " ORDER BY r.row_id ASC LIMIT ?";
  q.params.emplace_back(static_cast<std::int64_t>(kPage) + 1);
  HOLVEN_TRY_ASSIGN(Statement stmt, conn.prepare_cached(q.sql));
  HOLVEN_TRY(bind_params(stmt, q.params));
  return collect_results(stmt);
}

void run_subquery_page(benchmark::State& state, const ResultFilter& filter, const char* job = kJob) {
  Connection& conn = BenchCatalog::get().conn();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = subquery_page(conn, job, filter, 0);
    if (!page.ok()) return fail(state, page.error());
    rows = std::min(page->size(), kPage);
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

ResultFilter searching(const char* text) {
  ResultFilter filter;
  filter.search = text;
  return filter;
}

void BM_FirstPage(benchmark::State& state) { run_page(state, ResultFilter{}, 0); }
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

void BM_DeepPage(benchmark::State& state) {
  std::uint64_t total = result_count();
  run_page(state, ResultFilter{}, total > 2 * kPage ? total - 2 * kPage : 0);
}
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMicrosecond);

void BM_FilteredPage(benchmark::State& state) {
  ResultFilter filter;
  filter.category = "document";
  filter.confidence = Confidence::Medium;
  filter.recoverable = true;
  run_page(state, filter, result_count() / 2);
}
BENCHMARK(BM_FilteredPage)->Unit(benchmark::kMicrosecond);

void BM_SearchFirstPage(benchmark::State& state) { run_page(state, searching("report"), 0); }
BENCHMARK(BM_SearchFirstPage)->Unit(benchmark::kMicrosecond);

void BM_SearchFirstPageSubquery(benchmark::State& state) { run_subquery_page(state, searching("report")); }
BENCHMARK(BM_SearchFirstPageSubquery)->Unit(benchmark::kMicrosecond);

void BM_SearchTwoTermsFirstPage(benchmark::State& state) { run_page(state, searching("holiday bud"), 0); }
BENCHMARK(BM_SearchTwoTermsFirstPage)->Unit(benchmark::kMicrosecond);

void BM_SearchTwoTermsFirstPageSubquery(benchmark::State& state) {
  run_subquery_page(state, searching("holiday bud"));
}
BENCHMARK(BM_SearchTwoTermsFirstPageSubquery)->Unit(benchmark::kMicrosecond);

// A prefix of a few hundred terms (the numbers 9, 90..99, 900..996): too
// many to write out, it keeps the prefix form after the seeks that tell so.
void BM_SearchShortPrefixFirstPage(benchmark::State& state) { run_page(state, searching("9"), 0); }
BENCHMARK(BM_SearchShortPrefixFirstPage)->Unit(benchmark::kMicrosecond);

// Worst case: the small job's first page of a term common in the big job.
void BM_SearchOtherJobsMatchesFirstPage(benchmark::State& state) {
  run_page(state, searching("report"), 0, kSmallJob);
}
BENCHMARK(BM_SearchOtherJobsMatchesFirstPage)->Unit(benchmark::kMicrosecond);

void BM_SearchOtherJobsMatchesFirstPageSubquery(benchmark::State& state) {
  run_subquery_page(state, searching("report"), kSmallJob);
}
BENCHMARK(BM_SearchOtherJobsMatchesFirstPageSubquery)->Unit(benchmark::kMicrosecond);

void run_summary(benchmark::State& state, const ResultFilter& filter, const char* job = kJob) {
  Connection& conn = BenchCatalog::get().conn();
  for (auto _ : state) {
    auto summary = summarize_filtered_results(conn, job, filter);
    if (!summary.ok()) return fail(state, summary.error());
    benchmark::DoNotOptimize(summary);
  }
}

void BM_Summary(benchmark::State& state) { run_summary(state, ResultFilter{}); }
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

void BM_SearchSummary(benchmark::State& state) { run_summary(state, searching("report")); }
BENCHMARK(BM_SearchSummary)->Unit(benchmark::kMillisecond);

// The small job's summary of a term common in the big job before it.
void BM_SearchSummaryOtherJobsMatches(benchmark::State& state) { run_summary(state, searching("report"), kSmallJob); }
BENCHMARK(BM_SearchSummaryOtherJobsMatches)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
