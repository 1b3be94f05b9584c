/*
 * Exercises how a catalog stores scan results per job and reads them back by cursor pages, filter
 * summaries and full-text search. Tests write rows through insert_results or raw SQL, then compare
 * pages, summaries and job counters with literal values or with brute_force_matches, a plain C++
 * model of the same filter. Later tests look beneath the results: they build the page and summary
 * SQL from the same fts_query_for text, then count virtual machine steps or read the query plan.
 * Cursors are row ids, so a page loop must feed next_cursor back until has_more is false.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "app/catalog/result_query.h"
#include "app/catalog/results.h"
#include "app/catalog/white_space.h"
#include "app/records/result_requests.h"
#include "tests/catalog/catalog_fixture.h"
#include "tests/support/request_args.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

// The helpers job(), page() and the "job-1" made here belong together. A test that works with
// another job has to call the catalog functions itself, because page() cannot be pointed at a
// different job.
class Results : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    make_job("job-1");
  }
  // Reads the job from the database on each call, so a counter checked after a write is the stored
  // one. Keep a copy, as the large batch test does, when several fields must come from one moment.
  ScanJob job() { return must(get_job(conn(), "job-1")).value(); }
  std::vector<std::string> page_ids(const ResultPage& page) {
    std::vector<std::string> ids;
    for (const auto& entry : page.results) ids.push_back(entry.item.id);
    return ids;
  }
  // The default limit of 1000 is also the largest page size accepted, so a test with at most that
  // many rows gets them all in one call and can ignore has_more.
  ResultPage page(const ResultFilter& filter, std::uint64_t cursor = 0, std::size_t limit = 1000) {
    return must(list_results_page(conn(), "job-1", filter, cursor, limit), "list_results_page");
  }
  // Existing files are let in so that a search test depends on the words alone and not on the
  // origin a row happens to have.
  ResultFilter search(const std::string& text) {
    ResultFilter filter;
    filter.include_existing_files = true;
    filter.search = text;
    return filter;
  }
};

// --- insertion ---

TEST_F(Results, InsertSkipsDuplicatesAndKeepsCountersInStep) {
  // The three items have sizes 100, 100 and 1000, which gives the 1200 bytes below. One of them is
  // not recoverable, so the counts are 3 received, 3 inserted and 2 recoverable.
  auto items = make_items(3);
  items[1].recoverable = false;
  items[2].size = 1000;
  ResultInsertSummary first = must(insert_results(conn(), "job-1", items));
  EXPECT_EQ(first, (ResultInsertSummary{3, 3, 2, 1200}));
  EXPECT_EQ(job().item_count, 3u);
  EXPECT_EQ(job().recoverable_count, 2u);
  EXPECT_EQ(job().total_bytes, 1200u);

  // Setting the time to 1 makes a refresh visible without waiting for the clock: any real write
  // time is greater than 1.
  exec(conn(), "UPDATE jobs SET updated_at_ms = 1");
  // The batch now holds the three stored items and one new one of 5 bytes. The summary reports 4
  // received but counts only the new row in its other fields, and the job total moves from 1200 to
  // 1205.
  items.push_back(make_item("item-3", 5));
  ResultInsertSummary again = must(insert_results(conn(), "job-1", items));
  EXPECT_EQ(again, (ResultInsertSummary{4, 1, 1, 5}));
  EXPECT_EQ(job().item_count, 4u);
  EXPECT_EQ(job().total_bytes, 1205u);
  EXPECT_GT(job().updated_at_ms, 1u);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results"), 4);

  exec(conn(), "UPDATE jobs SET updated_at_ms = 1");
  EXPECT_EQ(must(insert_results(conn(), "job-1", {})), ResultInsertSummary{});
  EXPECT_GT(job().updated_at_ms, 1u);  // an empty batch still refreshes the job
  // An unknown job is refused even when there is nothing to insert, so an empty batch is not a
  // shortcut past the job lookup.
  EXPECT_EQ(error_text(insert_results(conn(), "ghost", {})), "catalog job not found: ghost");
}

TEST_F(Results, LargeBatchesCountOnlyTheFirstCopyOfEachNewId) {
  // Stores old-0 to old-19 first, so that the batch below can run into rows from an earlier call
  // as well as into its own repeats.
  must(insert_results(conn(), "job-1", make_items(20, "old-")));
  std::vector<RecoveryItem> batch;
  std::uint64_t expected_bytes = 0;
  std::uint64_t expected_recoverable = 0;
  for (int i = 0; i < 137; ++i) {  // not a whole number of any chunk size
    // Each item has its own size, 1000 plus its index, so a byte total that counted the wrong copy
    // of an id would differ from the expected one.
    RecoveryItem item = make_item("new-" + std::to_string(i), 1000 + i, i % 3 != 0);
    // Item 7 becomes old-7 and item 70 becomes old-10, both already in the table.
    if (i == 7 || i == 70) item.id = "old-" + std::to_string(i % 20);      // already stored
    if (i == 40 || i == 120) item.id = "new-3";                            // repeated in the batch
    // Items 40 and 120 also start with "new-" after their renaming, so the prefix alone would
    // count them. They are left out by index because item 3 is the first holder of that id.
    bool counted = item.id.rfind("new-", 0) == 0 && !(i == 40 || i == 120);
    if (counted) {
      expected_bytes += item.size;
      expected_recoverable += item.recoverable ? 1 : 0;
    }
    batch.push_back(item);
  }
  ResultInsertSummary summary = must(insert_results(conn(), "job-1", batch));
  // Of the 137 items, two collide with stored rows and two repeat new-3, which leaves 133
  // inserted.
  EXPECT_EQ(summary, (ResultInsertSummary{137, 133, expected_recoverable, expected_bytes}));
  // The size 1003 belongs to item 3. The later copies carried 1040 and 1120, so this shows that a
  // repeat neither replaces nor updates the first row.
  EXPECT_EQ(query_int(conn(), "SELECT size FROM results WHERE item_id = 'new-3'"), 1003);
  ScanJob after = job();
  // The job's counters are compared with aggregates over the whole table, the 20 earlier rows
  // included. This holds only because job-1 is the only job with rows here.
  EXPECT_EQ(static_cast<std::int64_t>(after.item_count), query_int(conn(), "SELECT count(*) FROM results"));
  EXPECT_EQ(static_cast<std::int64_t>(after.total_bytes), query_int(conn(), "SELECT sum(size) FROM results"));
  EXPECT_EQ(static_cast<std::int64_t>(after.recoverable_count),
            query_int(conn(), "SELECT sum(recoverable) FROM results"));
  // Rows keep the order of the batch.
  EXPECT_EQ(query_text(conn(), "SELECT group_concat(item_id) FROM (SELECT item_id FROM results "
                               "WHERE item_id IN ('new-0', 'new-3', 'new-136') ORDER BY row_id)"),
            "new-0,new-3,new-136");
}

// An item id is unique within its job and not across the catalog. If the duplicate check ignored
// the job, the second insert would report 0 instead of 2.
TEST_F(Results, SameItemIdsInAnotherJobAreTheirOwnRows) {
  make_job("job-2");
  must(insert_results(conn(), "job-1", make_items(2)));
  EXPECT_EQ(must(insert_results(conn(), "job-2", make_items(2))).inserted, 2u);
}

TEST_F(Results, FailingItemRollsTheWholeBatchBack) {
  struct Case {
    RecoveryItem bad;
    std::string text;
  };
  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can
  // hold, so it is the smallest value that must be refused.
  RecoveryItem huge = make_item("huge", 1ull << 63);
  RecoveryItem late = make_item("late");
  late.modified_unix_ms = 1ull << 63;
  const Case cases[] = {
      {huge, "catalog value does not fit SQLite integer: item size"},
      {late, "catalog value does not fit SQLite integer: modified time"},
  };
  for (const auto& c : cases) {
    // Set again for each case, so that an unchanged 1 afterwards proves that the failed batch did
    // not touch the job's time either.
    exec(conn(), "UPDATE jobs SET updated_at_ms = 1");
    auto items = make_items(5);
    // The bad item goes in at index 3, with three good items before it and two after. Rows already
    // written when the failure comes must therefore be undone.
    items.insert(items.begin() + 3, c.bad);
    EXPECT_EQ(error_text(insert_results(conn(), "job-1", items)), c.text);
    EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results"), 0);
    EXPECT_EQ(job().item_count, 0u);
    EXPECT_EQ(job().updated_at_ms, 1u);
    // A transaction left open would make the next case, and any later write on this connection,
    // run inside it.
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(Results, JobCounterOverflowIsRefused) {
  // The total is set 7 below the signed 64-bit limit of 9223372036854775807. The new item's 100
  // bytes are fine as a size, but the sum is not, so the check has to cover the addition too.
  exec(conn(), "UPDATE jobs SET total_bytes = 9223372036854775800");
  EXPECT_EQ(error_text(insert_results(conn(), "job-1", {make_item("a", 100)})),
            "catalog value does not fit SQLite integer: job total bytes");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results"), 0);
}

TEST_F(Results, ItemsReadBackAsStoredWithEvidenceJson) {
  RecoveryItem item = make_item("a");
  // The optional fields are cleared so that the read back shows absent values returning as absent
  // and not as empty strings or zero.
  item.extension.reset();
  item.format_id.reset();
  item.modified_unix_ms.reset();
  item.origin = ResultOrigin::OfficeCheckpoint;
  item.preview_kind = PreviewKind::Document;
  item.confidence = Confidence::Medium;
  // Holds the cases JSON must escape, a quote, a backslash and a line break, next to an accented
  // letter that the stored text keeps as it is.
  item.evidence = {"quote \" and \\ backslash", "line\nbreak", "caf\u00e9"};
  RecoveryItem bare = make_item("b");
  bare.evidence = {};
  must(insert_results(conn(), "job-1", {item, bare}));

  EXPECT_EQ(query_text(conn(), "SELECT evidence_json FROM results WHERE item_id = 'a'"),
            "[\"quote \\\" and \\\\ backslash\",\"line\\nbreak\",\"caf\u00e9\"]");
  // No evidence is stored as an empty JSON array, so a reader always finds a list to parse.
  EXPECT_EQ(query_text(conn(), "SELECT evidence_json FROM results WHERE item_id = 'b'"), "[]");
  EXPECT_EQ(query_text(conn(), "SELECT origin || ' ' || preview_kind FROM results WHERE item_id = 'a'"),
            "office_checkpoint document");

  auto found = must(get_result_by_item_id(conn(), "job-1", "a")).value();
  EXPECT_EQ(found.item, item);
  // The cursor of a single result is its row id, here 1 for the first row of the table. The same
  // number can be passed as the starting point of a page.
  EXPECT_EQ(found.cursor, 1u);
  EXPECT_EQ(found.recovery, ItemRecoveryStatus{});
  // A missing item and a missing job both give an empty optional and not an error. This differs
  // from the page and summary calls, which refuse an unknown job.
  EXPECT_FALSE(must(get_result_by_item_id(conn(), "job-1", "missing")).has_value());
  EXPECT_FALSE(must(get_result_by_item_id(conn(), "ghost", "a")).has_value());
}

TEST_F(Results, StoredValuesFailingReadChecksFailThePage) {
  must(insert_results(conn(), "job-1", make_items(3)));
  // Lets the updates below write values that the table's CHECK constraints would otherwise reject,
  // so the checks made on reading are the ones under test.
  exec(conn(), "PRAGMA ignore_check_constraints = ON");
  struct Case {
    std::string update;
    int column;
    std::string cause_start;
  };
  // The column is the zero-based position in the page query's result row, so adding or reordering
  // selected columns changes these numbers. The message is compared only by its beginning, and an
  // empty beginning accepts any text.
  const Case cases[] = {
      {"confidence = 'HIGH'", 10, "invalid confidence HIGH"},
      {"origin = 'carved '", 11, "invalid origin carved "},
      {"preview_kind = 'picture'", 12, "invalid preview kind picture"},
      {"evidence_json = '{\"a\":1}'", 14, "invalid type: map, expected a sequence"},
      {"evidence_json = '[1]'", 14, "invalid type: integer `1`, expected a string"},
      {"evidence_json = 'not json'", 14, ""},
      {"recovery_state = 'Pending'", 15, "invalid recovery state Pending"},
      {"size = -4", 8, "negative size"},
      {"recovery_attempts = -1", 18, "negative recovery_attempts"},
  };
  ResultFilter all;
  // One case damages the origin itself. Asking for all origins keeps the damaged row from being
  // filtered out before it is read.
  all.include_existing_files = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // The savepoint confines each bad value to its own case. Without the rollback at the end of
    // the loop, the next case could fail on damage left by this one.
    exec(conn(), "SAVEPOINT s; UPDATE results SET " + c.update + " WHERE item_id = 'item-1'");
    auto listed = list_results_page(conn(), "job-1", all, 0, 10);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().database_error().column, c.column);
    // rfind with position 0 looks only at the start of the message, so it works as a "starts with"
    // test.
    EXPECT_EQ(listed.error().database_error().message.rfind(c.cause_start, 0), 0u)
        << listed.error().database_error().message;
    // Row 2 is the damaged item-1. Starting after cursor 2 with a limit of 1 reads only item-2,
    // which shows that the damage fails pages that include the row and not the whole job.
    EXPECT_TRUE(list_results_page(conn(), "job-1", all, 2, 1).ok());  // rows after it read fine
    exec(conn(), "ROLLBACK TO s; RELEASE s");
  }
}

// --- pages ---

TEST_F(Results, PageSizeIsCheckedBeforeTheJob) {
  // Both mistakes are made at once, a bad limit and an unknown job. The error text then tells
  // which check runs first.
  EXPECT_EQ(error_text(list_results_page(conn(), "ghost", {}, 0, 0)), "invalid result page size 0; expected 1..=1000");
  EXPECT_EQ(error_text(list_results_page(conn(), "ghost", {}, 0, 1001)),
            "invalid result page size 1001; expected 1..=1000");
  EXPECT_EQ(error_text(list_results_page(conn(), "ghost", {}, 0, 1)), "catalog job not found: ghost");
  // The cursor is unsigned in the interface but is compared with a signed row id in SQLite, so a
  // value past the signed range is refused instead of wrapping to a negative one.
  EXPECT_EQ(error_text(list_results_page(conn(), "job-1", {}, 1ull << 63, 10)),
            "catalog value does not fit SQLite integer: result cursor");
  EXPECT_EQ(error_text(summarize_filtered_results(conn(), "ghost", {})), "catalog job not found: ghost");
  EXPECT_TRUE(list_results_page(conn(), "job-1", {}, 0, 1000).ok());
}

TEST_F(Results, PageBoundaries) {
  // An empty page returns the cursor it was given, 42 here and not 0. A caller can keep polling
  // from the same place until rows arrive.
  ResultPage empty = page({}, 42, 10);
  EXPECT_TRUE(empty.results.empty());
  EXPECT_FALSE(empty.has_more);
  EXPECT_EQ(empty.next_cursor, 42u);

  must(insert_results(conn(), "job-1", make_items(6)));
  // Six rows with a limit of 6 fill the page exactly, yet has_more must be false. A full page
  // alone is no sign that more rows follow.
  ResultPage exact = page({}, 0, 6);
  EXPECT_EQ(exact.results.size(), 6u);
  EXPECT_FALSE(exact.has_more);
  EXPECT_EQ(exact.next_cursor, 6u);

  ResultPage first = page({}, 0, 5);
  EXPECT_EQ(first.results.size(), 5u);
  EXPECT_TRUE(first.has_more);
  // The next cursor is the last row delivered, and a page starts strictly after its cursor, so the
  // following page begins with item-5.
  EXPECT_EQ(first.next_cursor, first.results.back().cursor);
  ResultPage rest = page({}, first.next_cursor, 5);
  EXPECT_EQ(page_ids(rest), std::vector<std::string>{"item-5"});
  EXPECT_FALSE(rest.has_more);
}

// Paging by row id stays stable under inserts because new rows get higher ids than the ones
// already read. Paging by offset would not give that promise in general.
TEST_F(Results, CursorPagingNeverSkipsOrRepeatsWhileRowsArrive) {
  must(insert_results(conn(), "job-1", make_items(40, "a-")));
  std::vector<std::uint64_t> seen;
  std::uint64_t cursor = 0;
  int batch = 0;
  for (;;) {
    ResultPage p = page({}, cursor, 7);
    for (const auto& entry : p.results) seen.push_back(entry.cursor);
    cursor = p.next_cursor;
    // While rows are still being added, the loop goes on whatever has_more said, since the answer
    // was given before the insert. Only after the eighth insert can a false has_more end the walk.
    if (batch < 8) {
      // Another job's rows and new rows of this job land between two pages.
      must(insert_results(conn(), "job-1", make_items(5, "b" + std::to_string(batch) + "-")));
      ++batch;
      continue;
    }
    if (!p.has_more) break;
  }
  // 40 rows at the start and 8 inserts of 5 make 80. The first eight pages read 56 of them, and
  // four more pages read the remaining 24.
  EXPECT_EQ(seen.size(), 80u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorted order together with no equal neighbours means strictly ascending cursors, so no row
  // came twice. The count against the table below then rules out a skipped row.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), query_int(conn(), "SELECT count(*) FROM results"));
}

TEST_F(Results, ExistingFilesAreHiddenUnlessAsked) {
  auto items = make_items(4);
  items[0].origin = ResultOrigin::ExistingFile;
  items[2].origin = ResultOrigin::ExistingFile;
  must(insert_results(conn(), "job-1", items));
  // The default filter hides existing files, so items 0 and 2 are missing. The summary must hide
  // them as well, or its count would not agree with the pages.
  EXPECT_EQ(page_ids(page({})), (std::vector<std::string>{"item-1", "item-3"}));
  EXPECT_EQ(must(summarize_filtered_results(conn(), "job-1", {})).item_count, 2u);
  ResultFilter all;
  all.include_existing_files = true;
  EXPECT_EQ(page(all).results.size(), 4u);
  EXPECT_EQ(must(summarize_filtered_results(conn(), "job-1", all)).item_count, 4u);
}

// Result batches commit without copying the log back into the file; the
// next ordinary commit does, and every other commit keeps the usual spacing,
// even after a batch that failed.
TEST_F(Results, BatchesLeaveTheLogToTheNextOrdinaryCommit) {
  auto file_size = [](const std::string& path) { return std::filesystem::file_size(path); };
  // Measured after the schema and the job are in place, so growth seen later comes from the result
  // batches.
  const std::uintmax_t file_before = file_size(path());
  for (int batch = 0; batch < 10; ++batch) {
    must(insert_results(conn(), "job-1", make_items(1000, "b" + std::to_string(batch) + "-")));
  }
  EXPECT_EQ(file_size(path()), file_before);
  // More than the usual spacing of 1,000 pages waits in the log.
  EXPECT_GT(file_size(path() + "-wal"), std::uintmax_t{Connection::kCheckpointPages} * 4096);
  // The batches must leave the connection's checkpoint spacing at its usual value. If it stayed
  // off, later ordinary commits would let the log grow without copying it back.
  EXPECT_EQ(query_int(conn(), "PRAGMA wal_autocheckpoint"), Connection::kCheckpointPages);
  EXPECT_EQ(error_text(insert_results(conn(), "no-such-job", make_items(1))), "catalog job not found: no-such-job");
  EXPECT_EQ(query_int(conn(), "PRAGMA wal_autocheckpoint"), Connection::kCheckpointPages);

  // Any small ordinary commit will do here. SQLite checks the log's length at commit, finds it
  // past the spacing and copies the pages into the main file.
  must(touch_job(conn(), "job-1"));
  // The growth must exceed 1000 pages of 4096 bytes, or 4,096,000 bytes, which a checkpoint of the
  // ten batches reaches and the touched job row alone could not.
  EXPECT_GT(file_size(path()), file_before + 1000 * 4096);
  EXPECT_EQ(job().item_count, 10'000u);
}

// --- full-text search ---

TEST(FtsQuery, QuotedPrefixTermsJoinedWithAnd) {
  // The second argument decides whether a term can be searched at all. Accepting every term leaves
  // only the splitting and quoting to be tested.
  auto every = [](std::string_view) { return true; };
  EXPECT_EQ(build_fts_query("holiday  photo", every), "\"holiday\"* AND \"photo\"*");
  // A quote inside an FTS5 string is written twice. The term "hi" with its own quotes therefore
  // gets one outer pair and two doubled inner ones, three in a row on each side.
  EXPECT_EQ(build_fts_query("say \"hi\"", every), "\"say\"* AND \"\"\"hi\"\"\"*");
  // The last character is the ideographic space, so blanks outside ASCII separate terms too. With
  // no term left the result is an empty optional, which callers treat as no narrowing.
  EXPECT_EQ(build_fts_query(" \t\u3000", every), std::nullopt);
  EXPECT_EQ(build_fts_query("", every), std::nullopt);
  // NUL separates terms like a blank: the query syntax cannot carry it.
  EXPECT_EQ(build_fts_query(std::string("cafe\0", 5), every), "\"cafe\"*");
  EXPECT_EQ(build_fts_query(std::string("ca\0fe", 5), every), "\"ca\"* AND \"fe\"*");
  EXPECT_EQ(build_fts_query(std::string("\0 \0", 3), every), std::nullopt);
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w" + std::to_string(i) + " ";
  auto terms = collect_search_terms(twenty, every);
  // Terms after the sixteenth are dropped silently and not refused. The brute-force model further
  // down applies the same cap, so the two must change together.
  ASSERT_EQ(terms.size(), 16u);
  EXPECT_EQ(terms.back(), "w15");
}

// The four rows are built so that each search below can be traced to one column: name, path,
// extension or format name.
TEST_F(Results, SearchFindsNamesPathsExtensionsAndFormatNames) {
  RecoveryItem a = make_item("a");
  a.display_name = "Holiday Photo.JPG";
  a.source_path = "/home/ana/Pictures/Holiday Photo.JPG";
  RecoveryItem b = make_item("b");
  b.display_name = "Quarterly report - final.docx";
  b.source_path = "/srv/share/reports/Quarterly report - final.docx";
  b.extension = "docx";
  b.format_name = "Word document";
  RecoveryItem c = make_item("c");
  c.display_name = "caf\u00e9 menu.pdf";
  c.source_path = "/srv/menus/caf\u00e9 menu.pdf";
  c.extension = "pdf";
  c.format_name = "PDF document";
  RecoveryItem d = make_item("d");
  d.display_name = "say \"hi\" OR bye.txt";
  d.source_path = "/tmp/quotes/say \"hi\" OR bye.txt";
  d.extension.reset();
  d.format_name = "Plain text";
  must(insert_results(conn(), "job-1", {a, b, c, d}));

  struct Case {
    std::string search;
    std::vector<std::string> ids;
  };
  // Each term is a quoted prefix, and all terms must be found, though not necessarily in the same
  // column. In "srv menus", "srv" matches b and c by path, and "menus" then leaves only c.
  const Case cases[] = {
      {"holi", {"a"}},                         // display name, prefix, any case
      {std::string("cafe\0", 5), {"c"}},       // NUL separates terms
      {std::string("caf\0menu", 8), {"c"}},
      {std::string("\0", 1), {"a", "b", "c", "d"}},
      {"pictures", {"a"}},                     // path only
      {"docx", {"b"}},                         // extension
      {"word doc", {"b"}},                     // format name, two terms
      {"document", {"b", "c"}},
      {"cafe", {"c"}},                         // diacritics folded
      {"CAF\u00c9", {"c"}},
      {"CAF", {"c"}},
      {"caf\u00e9 men", {"c"}},
      {"report - final", {"b"}},               // a punctuation-only term is dropped, not matched
      {"report final", {"b"}},
      {"report missing", {}},
      {"\"hi\"", {"d"}},                       // quotes taken literally
      {"OR", {"d"}},                           // operators are plain words
      {"display_name:holiday", {}},            // column filters are plain words too
      {"-", {"a", "b", "c", "d"}},             // nothing searchable: no narrowing
      {"   ", {"a", "b", "c", "d"}},
      {"srv", {"b", "c"}},
      {"srv menus", {"c"}},
  };
  for (const auto& expected : cases) {
    // The page and the summary run different SQL, so each search goes through both and must agree
    // on the number of rows.
    EXPECT_EQ(page_ids(page(search(expected.search))), expected.ids) << expected.search;
    EXPECT_EQ(must(summarize_filtered_results(conn(), "job-1", search(expected.search))).item_count,
              expected.ids.size())
        << expected.search;
  }
}

TEST_F(Results, ASearchWithNulFromARequestFindsWhatTheWordFinds) {
  RecoveryItem c = make_item("c");
  c.display_name = "caf\u00e9 menu.pdf";
  must(insert_results(conn(), "job-1", {make_item("a"), c}));
  // These are raw strings, so the six characters of the escape reach the JSON parser, which turns
  // them into a real NUL. An ordinary literal could not carry that byte through a const char
  // pointer.
  for (const char* search : {R"("cafe\u0000")", R"("\u0000cafe")", R"("caf\u0000menu")"}) {
    SCOPED_TRACE(search);
    auto request = records::deserialize_list_scan_results_request(records::testing::request_args(
        std::string(R"({"jobId":"job-1","filter":{"includeExistingFiles":true,"search":)") + search + "}}"));
    ASSERT_TRUE(request.ok()) << request.error();
    // Confirms that the NUL is still in the decoded filter. Without this check the test would also
    // pass if decoding had dropped it and the search never saw one.
    ASSERT_NE(request->filter.search->find('\0'), std::string::npos);
    EXPECT_EQ(page_ids(page(request->filter)), std::vector<std::string>{"c"});
    EXPECT_EQ(must(summarize_filtered_results(conn(), "job-1", request->filter)).item_count, 1u);
  }
}

// --- every filter combination against a brute-force filter of the same rows ---

std::vector<std::string> ascii_tokens(const std::string& text) {
  // Splits at anything that is not an ASCII letter or digit and lowercases the rest, so
  // "alpha_bravo.jpg" becomes alpha, bravo and jpg. It does not fold accents, so rows compared
  // through it should stay within ASCII.
  std::vector<std::string> tokens;
  std::string current;
  for (char ch : text) {
    // The cast matters because the character functions are undefined for negative values, which
    // plain char can hold for bytes outside ASCII.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      current.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    } else if (!current.empty()) {
      tokens.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

// FTS5 phrase with prefix: the term's tokens in sequence in one column, all
// but the last exactly and the last as a prefix.
bool column_matches(const std::vector<std::string>& column, const std::vector<std::string>& term) {
  // An empty term would otherwise match at once, since the inner loop has nothing to disprove.
  if (term.empty() || column.size() < term.size()) return false;
  for (std::size_t start = 0; start + term.size() <= column.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < term.size() && all; ++k) {
      const std::string& token = column[start + k];
      // For the term {charlie, de} and the column {charlie, delta, jpg}, "charlie" must be equal
      // and "delta" need only begin with "de", so the column matches. The words must be neighbours
      // and in this order.
      all = k + 1 < term.size() ? token == term[k] : token.rfind(term[k], 0) == 0;
    }
    if (all) return true;
  }
  return false;
}

// Models the filter without SQL, so that an error in the queries cannot hide in the expected
// result. An unset optional means no restriction, while a set one must match exactly, even an
// empty category.
bool brute_force_matches(const RecoveryItem& item, const ResultFilter& filter) {
  if (!filter.include_existing_files && item.origin == ResultOrigin::ExistingFile) return false;
  if (filter.category && item.kind != *filter.category) return false;
  if (filter.confidence && item.confidence != *filter.confidence) return false;
  if (filter.recoverable && item.recoverable != *filter.recoverable) return false;
  if (!filter.search) return true;
  const std::vector<std::string> columns[] = {ascii_tokens(item.display_name), ascii_tokens(item.source_path),
                                              ascii_tokens(item.extension.value_or("")),
                                              ascii_tokens(item.format_name)};
  int terms = 0;
  for (std::string_view piece : split_white_space(*filter.search)) {
    auto term = ascii_tokens(std::string(piece));
    // A term of punctuation alone is skipped before it is counted, so it neither excludes rows nor
    // uses up one of the 16 places.
    if (term.empty()) continue;
    if (++terms > 16) break;
    // Each term may be found in a different column, but the words inside one term must all lie in
    // the same column.
    bool found = std::any_of(std::begin(columns), std::end(columns),
                             [&](const auto& column) { return column_matches(column, term); });
    if (!found) return false;
  }
  return true;
}

TEST_F(Results, EveryFilterCombinationMatchesABruteForceFilter) {
  // A fixed seed makes a failing combination repeatable, which random data from the clock would
  // not be.
  std::mt19937 random(20240611);
  auto pick = [&](const auto& choices) { return choices[random() % std::size(choices)]; };
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  const char* categories[] = {"still-image", "document", "video"};
  const char* extensions[] = {"jpg", "docx", "mp4", ""};
  const char* formats[] = {"JPEG image", "Word document", "MPEG-4 video"};
  const Confidence confidences[] = {Confidence::High, Confidence::Medium, Confidence::Low};
  const ResultOrigin origins[] = {ResultOrigin::ExistingFile, ResultOrigin::OfficeCheckpoint, ResultOrigin::Carved,
                                  ResultOrigin::FilesystemUndelete};
  // This second job gets the same item ids and texts, so a query that forgot its job condition
  // would return extra rows with matching names and fail the comparison.
  make_job("noise");
  std::vector<RecoveryItem> items;
  for (int i = 0; i < 240; ++i) {
    RecoveryItem item = make_item("r" + std::to_string(i), random() % 5000, random() % 3 != 0);
    std::string ext = pick(extensions);
    item.display_name = std::string(pick(words)) + "_" + pick(words) + (ext.empty() ? "" : "." + ext);
    // Forty numbered folders: "v" begins more index terms than a search writes
    // out one by one, "v1" and "v3" fewer.
    item.source_path = "/src/" + std::string(pick(words)) + "/v" + std::to_string(random() % 40) + "/" +
                       item.display_name;
    item.extension = ext.empty() ? std::nullopt : std::optional<std::string>(ext);
    item.format_name = pick(formats);
    item.kind = pick(categories);
    item.confidence = pick(confidences);
    item.origin = pick(origins);
    items.push_back(item);
  }
  must(insert_results(conn(), "job-1", items));
  must(insert_results(conn(), "noise", items));  // the same items in another job never leak in

  // The empty category at the end is a real value and not "no filter". No item has it, so those
  // combinations must come back empty.
  const std::optional<std::string> category_choices[] = {std::nullopt, "still-image", "document", "video", ""};
  const std::optional<Confidence> confidence_choices[] = {std::nullopt, Confidence::High, Confidence::Medium,
                                                          Confidence::Low};
  const std::optional<bool> recoverable_choices[] = {std::nullopt, true, false};
  // Covers no search, prefixes, several terms, terms that split into a phrase, a dropped term and
  // repeated terms. An empty search must behave like none at all.
  const std::optional<std::string> search_choices[] = {
      std::nullopt, "", "alp", "ALPHA br", "jpg", "word", "src ech", "charlie-de", "delta_echo", "zzz", "- alpha",
      "v", "v1 v3", "v v v v alpha"};
  const std::size_t limits[] = {13, 100, 1000};
  int combinations = 0;
  for (const auto& category : category_choices)
    for (const auto& confidence : confidence_choices)
      for (const auto& recoverable : recoverable_choices)
        for (bool include_existing : {false, true})
          for (const auto& search_text : search_choices) {
            ResultFilter filter{category, confidence, search_text, recoverable, include_existing};
            std::vector<std::string> expected;
            ResultSummary expected_summary;
            for (const auto& item : items) {
              if (!brute_force_matches(item, filter)) continue;
              // Items are collected in the order they were inserted, which is also cursor order,
              // so the lists can be compared without sorting.
              expected.push_back(item.id);
              expected_summary.item_count++;
              expected_summary.recoverable_count += item.recoverable ? 1 : 0;
              expected_summary.total_bytes += item.size;
            }
            std::vector<std::string> actual;
            std::uint64_t cursor = 0;
            // One page size is drawn for each combination. With 13, long results cross many page
            // borders, while 1000 returns all 240 items at once.
            std::size_t limit = pick(limits);
            for (;;) {
              ResultPage p = page(filter, cursor, limit);
              for (const auto& entry : p.results) actual.push_back(entry.item.id);
              cursor = p.next_cursor;
              if (!p.has_more) break;
            }
            ASSERT_EQ(actual, expected) << "category " << category.value_or("-") << " search "
                                        << search_text.value_or("-") << " existing " << include_existing;
            ASSERT_EQ(must(summarize_filtered_results(conn(), "job-1", filter)), expected_summary);
            ++combinations;
          }
  // The product is 1680. It guards against a loop that silently runs over fewer choices, so adding
  // a choice above means changing a factor here.
  EXPECT_EQ(combinations, 5 * 4 * 3 * 2 * 14);
}

// --- a job's search among other jobs: the job's row range bounds the scan ---

// Items of one job as a scan stores them: words shared with every other job,
// numbers 0..199 (the prefix "1" begins more index terms than a search writes
// out one by one), a quarter existing files.
std::vector<RecoveryItem> job_items(const std::string& prefix, int count) {
  // The last entry holds two words, so a search for "report fin" needs it, while "report" finds
  // both the first and the last entry: two items in every five.
  static const char* const words[] = {"report", "repair", "final", "holiday", "report final"};
  static const char* const categories[] = {"still-image", "document"};
  std::vector<RecoveryItem> items;
  for (int i = 0; i < count; ++i) {
    RecoveryItem item = make_item(prefix + std::to_string(i), 100 + i, i % 3 != 0);
    // The prefix "1" begins 1, 10 to 19 and 100 to 199, which is 111 numbers once at least 200
    // items exist.
    item.display_name = std::string(words[i % 5]) + " " + std::to_string(i % 200) + ".jpg";
    item.source_path = "/data/" + prefix + "/" + item.display_name;
    item.kind = categories[i % 2];
    // Remainder 1 of 4 is always an odd index, so the existing files all fall into the "document"
    // category. Filtering by origin and by category together therefore gives other counts than
    // either alone.
    item.origin = i % 4 == 1 ? ResultOrigin::ExistingFile : ResultOrigin::Carved;
    items.push_back(item);
  }
  return items;
}

// Pairs an item with the row id the database gave it, which the generated item does not know but
// the expected cursors need.
struct Stored {
  std::uint64_t row_id;
  RecoveryItem item;
};

// The job's rows in row order, read back without any filter.
std::vector<Stored> stored_rows(Connection& conn, const std::string& job,
                                const std::vector<RecoveryItem>& items) {
  // The row order and ids come from a query with only a job condition. This keeps the expected
  // list independent of the search SQL under test.
  std::vector<Stored> rows;
  auto stmt = must(conn.prepare("SELECT row_id, item_id FROM results WHERE job_id = ?1 ORDER BY row_id"));
  must(stmt.bind(1, job));
  while (must(stmt.step())) {
    std::string id = must(stmt.text(1));
    // Looks up the full item by id and uses the result directly, so the caller must pass a list
    // that holds every item stored for the job.
    auto item = std::find_if(items.begin(), items.end(), [&](const RecoveryItem& i) { return i.id == id; });
    rows.push_back({static_cast<std::uint64_t>(must(stmt.integer(0))), *item});
  }
  return rows;
}

// Two scans at once (interleaved batches), a big job before or after a small
// one, rows deleted between and at the ends of the small job's range: every
// page walk from every cursor and every summary of either job returns the
// rows a brute-force filter picks, in row order, with their row ids as
// cursors.
TEST_F(Results, SearchesOfOneJobAmongOthersReturnExactlyItsRowsInRowOrder) {
  // The layouts differ in where one job's row ids lie relative to another's. In the interleaved
  // one, the range from the small job's first to last row also contains rows of the big job, so a
  // range check cannot replace the job condition.
  struct Layout {
    const char* name;
    // Each step stores the next `count` items of job "big" or "small".
    std::vector<std::pair<const char*, int>> batches;
    bool delete_rows;
  };
  const Layout layouts[] = {
      {"big before small", {{"big", 600}, {"small", 40}}, false},
      {"small before big", {{"small", 40}, {"big", 600}}, false},
      {"interleaved scans", {{"big", 50}, {"small", 7}, {"big", 50}, {"small", 7}, {"big", 50}, {"small", 7},
                             {"big", 450}, {"small", 19}}, false},
      {"deleted rows", {{"big", 300}, {"small", 20}, {"gone", 60}, {"small", 20}, {"big", 300}}, true},
  };
  // The entries cover one term, a prefix, two terms, a number that begins many terms, a rare pair
  // and no match. "holiday 19" fits the numbers 193 and 198 in the big job and nothing among the
  // small job's 40 items.
  const std::optional<std::string> searches[] = {"report", "rep", "report fin", "1", "holiday 19", "zzz"};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout gets its own catalog file, so row ids start afresh and rows of the layout before
    // cannot affect the ranges.
    conn_.emplace(must(open_catalog(dir_.file(std::string(layout.name) + ".sqlite3"))));
    std::map<std::string, std::vector<RecoveryItem>> items;
    std::map<std::string, int> stored;
    for (const char* job : {"big", "small", "gone"}) {
      make_job(job);
      items[job] = job_items(std::string(job) + "-", 1000);
    }
    for (const auto& [job, count] : layout.batches) {
      // stored[job] starts at 0 and remembers how far the job's list has been used. Interleaved
      // steps thus continue with the next items and do not insert the same ones again.
      std::vector<RecoveryItem> batch(items[job].begin() + stored[job], items[job].begin() + stored[job] + count);
      must(insert_results(conn(), job, batch));
      stored[job] += count;
    }
    if (layout.delete_rows) {
      // Deleting this job leaves a gap of 60 row ids between the two halves of the small job.
      ASSERT_TRUE(must(delete_job(conn(), "gone")));
      // The small job's first and last rows go too: its range shrinks.
      exec(conn(), "DELETE FROM results WHERE row_id IN ((SELECT min(row_id) FROM results WHERE job_id = 'small'),"
                   " (SELECT max(row_id) FROM results WHERE job_id = 'small'))");
    }
    for (const char* job : {"big", "small"}) {
      // Read after the deletions, so the expected rows and the starting cursors below reflect what
      // is really left in the table.
      const std::vector<Stored> rows = stored_rows(conn(), job, items[job]);
      ASSERT_FALSE(rows.empty());
      // Walks from before the job, its first row, inside it, and after its last row.
      const std::pair<std::uint64_t, std::size_t> walks[] = {
          {0, 7},                                {rows.front().row_id - 1, 1000}, {rows.front().row_id, 1000},
          {rows[rows.size() / 2].row_id, 13},    {rows.back().row_id, 1000},      {rows.back().row_id + 500, 1000}};
      // A walk that starts at the first row's own id must leave that row out, because the cursor
      // is exclusive. Starting at the last row or 500 beyond it must return nothing.
      for (const auto& search_text : searches)
        for (bool include_existing : {false, true})
          for (const std::optional<std::string>& category : {std::optional<std::string>{}, std::optional<std::string>{"document"}}) {
            ResultFilter filter;
            filter.search = search_text;
            filter.include_existing_files = include_existing;
            filter.category = category;
            SCOPED_TRACE(std::string(job) + " searching " + *search_text + (include_existing ? " with" : " without") +
                         " existing files, category " + category.value_or("-"));
            ResultSummary expected_summary;
            // The summary has no cursor, so it is computed once for each filter from all the job's
            // rows and compared before the page walks.
            for (const Stored& row : rows) {
              if (!brute_force_matches(row.item, filter)) continue;
              expected_summary.item_count++;
              expected_summary.recoverable_count += row.item.recoverable ? 1 : 0;
              expected_summary.total_bytes += row.item.size;
            }
            ASSERT_EQ(must(summarize_filtered_results(conn(), job, filter)), expected_summary);
            for (const auto& [start, limit] : walks) {
                std::vector<std::pair<std::uint64_t, std::string>> expected;
                for (const Stored& row : rows) {
                  if (row.row_id > start && brute_force_matches(row.item, filter)) {
                    expected.emplace_back(row.row_id, row.item.id);
                  }
                }
                std::vector<std::pair<std::uint64_t, std::string>> actual;
                std::uint64_t cursor = start;
                for (;;) {
                  ResultPage p = must(list_results_page(conn(), job, filter, cursor, limit));
                  for (const auto& entry : p.results) actual.emplace_back(entry.cursor, entry.item.id);
                  // On an empty page the cursor must stay where it was, also when it lies before
                  // or far behind the job's rows.
                  ASSERT_EQ(p.next_cursor, p.results.empty() ? cursor : p.results.back().cursor);
                  cursor = p.next_cursor;
                  if (!p.has_more) break;
                  // Reached only when more rows are promised, and then the page must be full. A
                  // short page with has_more set would mean that rows were dropped after the limit
                  // was applied.
                  ASSERT_EQ(p.results.size(), limit);
                }
                ASSERT_EQ(actual, expected) << "from cursor " << start << ", pages of " << limit;
              }
          }
    }
  }
}

// The virtual machine steps that running `query` to its end takes: a measure
// of the rows a statement visits that does not depend on the machine's speed.
std::int64_t vm_steps(Connection& conn, const QueryText& query) {
  // Uses the SQLite interface directly because the step counter belongs to a statement, and the
  // statement has to be still alive when it is read.
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn.handle(), query.sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << query.sql;
  int index = 1;
  for (const SqlParam& param : query.params) {
    if (const auto* text = std::get_if<std::string>(&param)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text. The index starts at 1, as
      // bind positions do, and follows the order of the query's parameters.
      sqlite3_bind_text(stmt, index++, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(stmt, index++, std::get<std::int64_t>(param));
    }
  }
  // The rows themselves are of no interest, but the statement must run to its end, or the counter
  // would show only part of the work.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  // Must come before the finalize call, which discards the counters with the statement. The last
  // argument, 0, reads the counter without resetting it.
  std::int64_t steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
  sqlite3_finalize(stmt);
  return steps;
}

// A small job's search page and summary cost what the small job holds: the
// same with thousands of another job's matches before and after it as with
// none before it, and fewer steps than the job before it has matches, which
// an unbounded full-text scan steps over one by one.
TEST_F(Results, ASmallJobsSearchDoesNotVisitTheMatchesOfOtherJobs) {
  constexpr int kBig = 3000;
  for (const char* job : {"small-first", "big-1", "small-behind", "big-2"}) make_job(job);
  // Both small jobs get the same 30 items, so their queries find equal matches and differ only in
  // what lies around them in the table.
  must(insert_results(conn(), "small-first", job_items("a-", 30)));
  must(insert_results(conn(), "big-1", job_items("b-", kBig)));
  must(insert_results(conn(), "small-behind", job_items("a-", 30)));
  must(insert_results(conn(), "big-2", job_items("c-", kBig)));
  ResultFilter filter;
  filter.search = "report";
  filter.include_existing_files = true;
  // The match text is built once and shared by all measurements, so the work of finding terms is
  // not part of the step counts.
  const auto fts = must(fts_query_for(conn(), filter));
  auto page_steps = [&](const char* job) { return vm_steps(conn(), must(results_page_query(job, filter, fts, 0, 100))); };
  auto summary_steps = [&](const char* job) { return vm_steps(conn(), results_summary_query(job, filter, fts)); };
  // "report" is two words in five: the matches of the big job before, each
  // at least one step for a scan that visits them.
  const std::int64_t earlier_matches = kBig * 2 / 5;
  // The same two limits are applied to the page query and to the summary query, as each has its
  // own SQL and could lose the row range on its own.
  for (const std::function<std::int64_t(const char*)>& steps :
       {std::function<std::int64_t(const char*)>(page_steps), std::function<std::int64_t(const char*)>(summary_steps)}) {
    const std::int64_t alone = steps("small-first");
    const std::int64_t behind = steps("small-behind");
    // The margin of a tenth allows for small differences in walking a larger index. Visiting the
    // 1200 matches of the big job in front would go beyond the second limit.
    EXPECT_LE(behind, alone + alone / 10) << "alone " << alone;
    EXPECT_LT(behind, earlier_matches) << "alone " << alone;
  }
  // Today's rows, so the counts above compare like with like.
  EXPECT_EQ(must(list_results_page(conn(), "small-behind", filter, 0, 100)).results.size(), 12u);
  EXPECT_EQ(must(summarize_filtered_results(conn(), "small-behind", filter)).item_count, 12u);

  // The same page without the job's range steps over every earlier match.
  QueryText unbounded;
  // A control for the measurement: it has the cursor bound of 0 and the job condition but no row
  // range. If it did not pass 1200 steps, the low counts above would prove nothing. Its limit of
  // 101 is the page size of 100 plus one.
  unbounded.sql = "SELECT r.row_id FROM result_search CROSS JOIN results r ON r.row_id = result_search.rowid"
                  " WHERE result_search MATCH ? AND result_search.rowid > ? AND r.job_id = ?"
                  " ORDER BY result_search.rowid ASC LIMIT 101";
  unbounded.params = {*fts, std::int64_t{0}, std::string("small-behind")};
  EXPECT_GT(vm_steps(conn(), unbounded), earlier_matches);
}

// --- the terms a search is written with, kept between searches ---

RecoveryItem named(const std::string& id, const std::string& name) {
  // The path holds only the id, so the words a test searches for come from the display name and
  // the set of matching index terms stays predictable.
  RecoveryItem item = make_item(id);
  item.display_name = name;
  item.source_path = "/data/" + id;
  return item;
}

// Runs of the connection's listing of the index's terms so far.
int term_seeks(Connection& conn) {
  int runs = 0;
  // Walks every statement still prepared on the connection and picks the ones that read the term
  // table by their SQL text. A statement that was finalized takes its count with it, so compare
  // two readings and do not rely on the absolute number.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(conn.handle(), stmt)) {
    if (std::string_view(sqlite3_sql(stmt)).find("result_search_terms") != std::string_view::npos) {
      runs += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0);
    }
  }
  return runs;
}

// A search after another that found the same prefix sees every term that a
// row written since brought, whoever wrote it; between writes, the page and
// summary of one search seek the index's terms once.
TEST_F(Results, ASearchSeesTermsWrittenSinceTheSameSearchRan) {
  // changed_row names the row that the search must gain through the write: a new one for the
  // inserts, the existing "old" one for the renames.
  struct Writer {
    const char* name;
    const char* changed_row;
    std::function<void()> write;
  };
  const Writer writers[] = {
      {"insert", "new", [this] { must(insert_results(conn(), "job-1", {named("new", "repair kit.jpg")})); }},
      {"rename", "old", [this] { exec(conn(), "UPDATE results SET display_name = 'repair kit.jpg' WHERE item_id = 'old'"); }},
      {"other connection", "new", [this] {
         // A second connection to the same file commits the row. The first connection has executed
         // nothing itself, so whatever it kept must be dropped on account of a change made
         // elsewhere.
         Connection other = must(open_catalog(path()));
         must(insert_results(other, "job-1", {named("new", "repair kit.jpg")}));
       }},
      {"inside a transaction", "old", [this] {
         // The transaction is left open on purpose. The checks after the write run inside it, and
         // the rollback near the end of the loop closes it.
         exec(conn(), "BEGIN IMMEDIATE");
         exec(conn(), "UPDATE results SET display_name = 'repair kit.jpg' WHERE item_id = 'old'");
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // The connection is closed before its files are removed and reopened on an empty path. The log
    // and shared memory files go too, since a leftover log must not meet a new database.
    conn_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    conn_.emplace(must(open_catalog(path())));
    make_job("job-1");
    must(insert_results(conn(), "job-1", {named("a", "report one.jpg"), named("old", "kit.jpg")}));
    const ResultFilter rep = search("rep");
    // The prefix is written out as the terms the index holds, here only "report". The exact text
    // is checked because a stale list would still be a valid query and simply miss rows.
    EXPECT_EQ(must(fts_query_for(conn(), rep)), std::optional<std::string>("(\"report\")"));
    // Taken after the first search has found its terms. The page and the summary must then leave
    // the number unchanged.
    const int seeks = term_seeks(conn());
    EXPECT_EQ(page_ids(page(rep)), (std::vector<std::string>{"a"}));
    EXPECT_EQ(must(summarize_filtered_results(conn(), "job-1", rep)).item_count, 1u);
    EXPECT_EQ(term_seeks(conn()), seeks) << "the same search between writes seeks the terms again";

    writer.write();
    // The new word appears in the query text itself, in alphabetical order. If the kept list were
    // used again, "repair" would be missing and the changed row would not be found.
    EXPECT_EQ(must(fts_query_for(conn(), rep)), std::optional<std::string>("(\"repair\" OR \"report\")"));
    std::vector<std::string> expected{"a", writer.changed_row};
    std::vector<std::string> found = page_ids(page(rep));
    // Only membership matters here, so both lists are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(must(summarize_filtered_results(conn(), "job-1", rep)).item_count, 2u);
    // True only for the writer that left its transaction open. Terms read inside it must not
    // outlive the rollback, or the query would name a word that no stored row has.
    if (conn().in_transaction()) {
      // A write undone takes its term with it; the search follows.
      exec(conn(), "ROLLBACK");
      EXPECT_EQ(must(fts_query_for(conn(), rep)), std::optional<std::string>("(\"report\")"));
      EXPECT_EQ(page_ids(page(rep)), (std::vector<std::string>{"a"}));
    }
  }
}

// A kept finding gives the same query text as finding the terms afresh,
// also where the seeks of a long search run out part of the way, whatever
// the searches before it kept.
TEST_F(Results, AKeptTermFindingWritesTheSameQueryAsAFreshOne) {
  // Builds 48 words, from wax, way and waz up to wpx, wpy and wpz, so that each two-letter prefix
  // begins exactly three of them.
  std::string all;
  for (int i = 0; i < 16; ++i) {
    const std::string word = "w" + std::string(1, static_cast<char>('a' + i));
    all += word + "x " + word + "y " + word + "z ";
  }
  must(insert_results(conn(), "job-1", {named("all", all + ".jpg"), named("some", "wax wby.jpg")}));
  // Sixteen terms is the most a search keeps, so none is cut off and the work of finding their
  // index terms is as large as this data allows.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "w" + std::string(1, static_cast<char>('a' + i)) + " ";
  // The order mixes short and long searches and repeats some. "wp" is asked before and after the
  // long search, whose own "wp" stays a prefix, so a finding kept for one must not leak into the
  // other.
  const std::vector<std::string> searches = {"wp", "wa", sixteen, "wa wb", sixteen, "wp", "wpx", "w", "nothing", "w"};
  for (const std::string& text : searches) {
    SCOPED_TRACE(text);
    const ResultFilter filter = search(text);
    const auto kept = must(fts_query_for(conn(), filter));
    const auto again = must(fts_query_for(conn(), filter));
    // A new connection has run no search yet, so its answer shows what the text should be without
    // anything kept. It is opened again for each search for that reason.
    Connection fresh = must(open_catalog(path()));
    EXPECT_EQ(kept, must(fts_query_for(fresh, filter)));
    EXPECT_EQ(again, kept);
  }
  // The long search ran out of seeks: its first terms written out, its last
  // ones in their prefix form.
  const auto long_query = must(fts_query_for(conn(), search(sixteen))).value();
  EXPECT_NE(long_query.find("(\"wax\" OR \"way\" OR \"waz\")"), std::string::npos) << long_query;
  EXPECT_NE(long_query.find("\"wp\"*"), std::string::npos) << long_query;
  // The row "some" has words for the first two terms only, so it must not appear. This also shows
  // that a query with part of its terms written out and part as prefixes still requires all of
  // them.
  EXPECT_EQ(page_ids(page(search(sixteen))), (std::vector<std::string>{"all"}));
}

// --- query plans: every page stays on a job-scoped index range ---

struct PlanLine {
  std::int64_t id;
  std::int64_t parent;
  std::string detail;
};

std::vector<PlanLine> plan_of(Connection& conn, const QueryText& query) {
  // SQLite returns the columns id, parent, an unused one and detail, which is why the loop below
  // reads positions 0, 1 and 3. The query is only planned and never run, so an empty job is
  // enough.
  auto stmt = must(conn.prepare("EXPLAIN QUERY PLAN " + query.sql));
  must(bind_params(stmt, query.params));
  std::vector<PlanLine> lines;
  while (must(stmt.step())) lines.push_back({must(stmt.integer(0)), must(stmt.integer(1)), must(stmt.text(3))});
  return lines;
}

std::string describe(const std::vector<PlanLine>& plan) {
  std::string out;
  for (const auto& line : plan) out += "\n  " + std::to_string(line.parent) + " " + line.detail;
  return out;
}

// Where the full-text match sits in a plan: inside an uncorrelated subquery
// that runs once, as the outer loop with or without the cursor pushed into it
// (a rowid bound, ">" in its index string), or as an inner loop that re-runs
// the prefix match once per result row.
enum class FullText { None, Subquery, DrivingWithCursor, DrivingWithoutCursor, PerRow };

// GoogleTest calls this when a comparison fails and would otherwise show a bare number. The names
// must stay in the order of the enum, because the value is used as the index.
void PrintTo(FullText f, std::ostream* os) {
  static const char* const names[] = {"None", "Subquery", "DrivingWithCursor", "DrivingWithoutCursor", "PerRow"};
  *os << names[static_cast<int>(f)];
}

FullText full_text_placement(const std::vector<PlanLine>& plan) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PlanLine& line = plan[i];
    // The first line that names the full-text table decides the answer. Later ones are not looked
    // at.
    if (line.detail.find("result_search") == std::string::npos) continue;
    auto parent = std::find_if(plan.begin(), plan.end(), [&](const PlanLine& p) { return p.id == line.parent; });
    // Tested before the position in the plan, since a subquery's line also has a parent and a
    // later index and would otherwise be taken for an inner loop.
    if (parent != plan.end() && parent->detail.find("LIST SUBQUERY") != std::string::npos) return FullText::Subquery;
    // The ">" is searched for only after this label, so that a character elsewhere in the line
    // cannot be mistaken for a pushed bound.
    std::size_t index = line.detail.find("VIRTUAL TABLE INDEX ");
    bool cursor_bound = index != std::string::npos && line.detail.find('>', index) != std::string::npos;
    // The outer loop of a join is the first plan line and has parent 0. Anything else here runs
    // inside another loop, once for each row of it.
    if (i > 0 || line.parent != 0) return FullText::PerRow;
    return cursor_bound ? FullText::DrivingWithCursor : FullText::DrivingWithoutCursor;
  }
  return FullText::None;
}

// Whether the full-text scan has both a lower and an upper row id bound
// pushed into it ("<" and ">" in its index string): the job's row range.
bool full_text_within_row_range(const std::vector<PlanLine>& plan) {
  for (const auto& line : plan) {
    if (line.detail.find("result_search") == std::string::npos) continue;
    std::size_t index = line.detail.find("VIRTUAL TABLE INDEX ");
    if (index == std::string::npos) return false;
    return line.detail.find('>', index) != std::string::npos && line.detail.find('<', index) != std::string::npos;
  }
  // A plan without full-text search also ends here, so callers should ask only when they expect a
  // search.
  return false;
}

// No full scan of results, no sort of a page, results reached through a
// job-scoped index range or, under a driving full-text loop, by row id; a
// full-text scan kept within the job's row range.
void expect_bounded_plan(const std::vector<PlanLine>& plan, bool is_page, FullText expected) {
  EXPECT_EQ(full_text_placement(plan), expected) << describe(plan);
  if (expected != FullText::None) {
    EXPECT_TRUE(full_text_within_row_range(plan)) << describe(plan);
  }
  bool reaches_results = false;
  for (const auto& line : plan) {
    // The alias is compared as a whole word. A plain search for "SCAN r" would also hit "SCAN
    // result_search", which is a permitted way to read the full-text table.
    bool scans_results = line.detail == "SCAN r" || line.detail.rfind("SCAN r ", 0) == 0;
    EXPECT_FALSE(scans_results) << describe(plan);
    if (is_page) {
      // This line in a plan means that SQLite sorts or groups in a temporary structure. A page
      // would then read all its matches before returning the first, so it is refused for pages but
      // allowed for summaries.
      EXPECT_EQ(line.detail.find("TEMP B-TREE"), std::string::npos) << describe(plan);
    }
    if (line.detail.rfind("SEARCH r USING ", 0) == 0) {
      bool by_job = line.detail.find("job_id=?") != std::string::npos;
      bool by_row_id = line.detail.find("INTEGER PRIMARY KEY (rowid=?)") != std::string::npos;
      // When the full-text table drives the loop, each match is looked up by row id. In the other
      // cases the rows must come from an index that begins with the job, or other jobs' rows would
      // be visited.
      reaches_results = reaches_results || (expected == FullText::DrivingWithCursor ? by_row_id : by_job);
    }
  }
  EXPECT_TRUE(reaches_results) << describe(plan);
}

TEST_F(Results, PageAndSummaryQueriesUseTheirIndexRanges) {
  // Two choices for each of the five filter fields give 32 combinations. Each is planned both as a
  // page and as a summary, since the planner may choose another index for any of them.
  const std::optional<std::string> categories[] = {std::nullopt, "document"};
  const std::optional<Confidence> confidences[] = {std::nullopt, Confidence::High};
  const std::optional<bool> recoverables[] = {std::nullopt, true};
  const std::optional<std::string> searches[] = {std::nullopt, "report final"};
  for (const auto& category : categories)
    for (const auto& confidence : confidences)
      for (const auto& recoverable : recoverables)
        for (bool include_existing : {false, true})
          for (const auto& search_text : searches) {
            ResultFilter filter{category, confidence, search_text, recoverable, include_existing};
            auto fts = must(fts_query_for(conn(), filter));
            SCOPED_TRACE(must(results_page_query("job-1", filter, fts, 0, 100)).sql);
            expect_bounded_plan(plan_of(conn(), must(results_page_query("job-1", filter, fts, 5, 100))), true,
                                search_text ? FullText::DrivingWithCursor : FullText::None);
            // The summary has no order to keep and no cursor, so the match may run once as a
            // subquery. For the page, the full-text table has to be the outer loop, so that rows
            // arrive in row id order.
            expect_bounded_plan(plan_of(conn(), results_summary_query("job-1", filter, fts)), false,
                                search_text ? FullText::Subquery : FullText::None);
          }
  // The default view reads the partial index that leaves existing files out.
  auto plan = plan_of(conn(), must(results_page_query("job-1", {}, std::nullopt, 0, 100)));
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].detail.find("results_job_non_existing_cursor_idx"), std::string::npos) << describe(plan);
}

TEST_F(Results, FullTextPlansThatCostEveryMatchOrEveryRowWouldBeCaught) {
  struct Row {
    const char* shape;
    std::string sql;
    FullText placement;
  };
  // Both queries return the right rows, so tests of results alone would not tell them apart from
  // the good one. They are here to show that full_text_placement can recognise costly shapes.
  const std::string columns = "SELECT r.row_id ";
  const Row rows[] = {
      // A plain join lets SQLite put results outside: the match re-runs per row.
      {"joined", columns + "FROM results r JOIN result_search ON result_search.rowid = r.row_id "
                 "WHERE r.job_id = ? AND r.row_id > ? AND result_search MATCH ? ORDER BY r.row_id ASC LIMIT ?",
       FullText::PerRow},
      // Driving without the cursor bound reads every match before the cursor.
      {"unbounded", columns + "FROM result_search CROSS JOIN results r ON r.row_id = result_search.rowid "
                    "WHERE r.job_id = ? AND r.row_id > ? AND result_search MATCH ? "
                    "ORDER BY result_search.rowid ASC LIMIT ?",
       FullText::DrivingWithoutCursor},
  };
  for (const auto& row : rows) {
    // The values follow the order of the question marks that both queries share: job, cursor,
    // match text and limit.
    QueryText q{row.sql, {std::string("job-1"), std::int64_t{0}, std::string("\"report\"*"), std::int64_t{101}}};
    auto plan = plan_of(conn(), q);
    EXPECT_EQ(full_text_placement(plan), row.placement) << row.shape << describe(plan);
  }
}

}  // namespace
}  // namespace holven::catalog
