/*
 * Checks how a catalog file is created, configured and migrated, and which rows its schema
 * refuses. Files of older versions are built from the step batches over a raw connection, then
 * opened with open_catalog and compared with the full schema. Failed opens are inspected over a
 * raw connection again, so that looking at the file cannot migrate it. The trigger tests write SQL
 * directly, bypassing the checks of the catalog operations. The last tests cover the statement
 * cache and the binding of empty text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "app/catalog/catalog_open.h"
#include "app/catalog/schema.h"
#include "tests/catalog/catalog_fixture.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

// Leaves out SQLite's own objects, such as automatic indexes, whose names start with "sqlite_".
// The result is a set, so comparisons do not depend on creation order.
std::set<std::string> names_of(Connection& conn, const std::string& type) {
  auto stmt = must(conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'"));
  must(stmt.bind(1, type));
  std::set<std::string> names;
  while (must(stmt.step())) names.insert(must(stmt.text(0)));
  return names;
}

// Names only columns that exist from version 1 on, so the same row can be written at every version
// the tests build. The closing semicolon lets it be joined with the result insert into one batch.
const std::string kInsertOldJob =
    "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms, item_count) "
    "VALUES ('old-job', '/old', 'folder', 'ready', 10, 20, 1);";
// The migration test later searches for 'holiday', which has to match this display name whatever
// its letter case. Extension and modification time are NULL to carry missing values through the
// migration as well.
const std::string kInsertOldResult =
    "INSERT INTO results (job_id, item_id, source_path, display_name, extension, format_id, format_name, category, "
    "size, modified_unix_ms, confidence, origin, preview_kind, recoverable, evidence_json) VALUES "
    "('old-job', 'i1', '/old/Holiday.jpg', 'Holiday.jpg', NULL, 'jpeg', 'JPEG image', 'still-image', 5, NULL, "
    "'high', 'carved', 'image', 1, '[\"e\"]');";

// The table's column names in table order, joined with ", ".
std::string column_list(Connection& conn, const std::string& table) {
  // The inner query sorts by cid, the column's position, before the names are joined. A table that
  // does not exist yields no names, hence a NULL from group_concat and an empty string here.
  return query_text(conn, "SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_table_info('" + table +
                              "') ORDER BY cid)")
      .value_or("");
}

// Written out by hand so that a column added, renamed or moved by a migration step fails the
// comparison. A new step that adds a result column must extend this list at its end, where ALTER
// TABLE puts it.
const std::string kResultTableColumns =
    "row_id, job_id, item_id, source_path, display_name, extension, format_id, format_name, category, size, "
    "modified_unix_ms, confidence, origin, preview_kind, recoverable, evidence_json, recovery_state, recovery_error, "
    "recovery_destination_path, recovery_claim_token, recovery_claimed_at_ms, recovery_attempts, "
    "recovery_planned_copy";

// A catalog file built by the step batches up to `version`, with one job and
// one result once the tables exist.
void build_file_at_version(const std::string& path, std::int64_t version) {
  Connection raw = raw_connection(path);
  exec(raw, "PRAGMA synchronous = OFF");  // a test fixture needs no durability
  // Steps are numbered from 1 and run in order. For version 0 none runs, which leaves a catalog
  // without tables.
  for (std::int64_t step = 1; step <= version; ++step) exec(raw, std::string(migration_step(step)));
  // The rows go in after the last step that was asked for, so the steps still missing are the ones
  // that have to carry them over.
  if (version >= 1) exec(raw, kInsertOldJob + kInsertOldResult);
}

TEST(OpenCatalog, CreatesMissingDirectoriesAndTheCompleteSchema) {
  holven::testing::TempDir dir;
  const std::string path = dir.file("a/b/c/recovery-catalog.sqlite3");
  Connection conn = must(open_catalog(path));
  EXPECT_EQ(must(read_schema_version(conn)), kCatalogSchemaVersion);

  // The sets must match exactly: an extra index or trigger fails the test just as a missing one
  // does.
  EXPECT_EQ(names_of(conn, "index"),
            (std::set<std::string>{"jobs_status_updated_idx", "results_job_cursor_idx",
                                   "results_job_category_cursor_idx", "results_job_confidence_cursor_idx",
                                   "results_job_recoverable_cursor_idx", "results_job_filter_cursor_idx",
                                   "results_job_recovery_state_cursor_idx", "results_job_recovery_claim_idx",
                                   "results_job_non_existing_cursor_idx"}));
  EXPECT_EQ(names_of(conn, "trigger"),
            (std::set<std::string>{"results_search_insert", "results_search_delete", "results_search_update",
                                   "jobs_output_binding_valid_insert", "jobs_output_binding_valid_update",
                                   "jobs_output_binding_write_once", "jobs_acquisition_binding_valid_insert",
                                   "jobs_acquisition_binding_valid_update", "jobs_acquisition_binding_write_once"}));
  // Tables are tested for presence only, because the full-text index brings internal tables of its
  // own that also appear in the list.
  auto tables = names_of(conn, "table");
  EXPECT_TRUE(tables.count("jobs") && tables.count("results") && tables.count("result_search"));
  // Order matters as well as names, since job reads report faults by column position.
  EXPECT_EQ(column_list(conn, "jobs"), std::string(kJobColumns));
  EXPECT_EQ(column_list(conn, "results"), kResultTableColumns);
}

// Most of these settings belong to the connection and not to the file, so every open has to apply
// them again. Foreign keys, for one, are off in SQLite by default, and the cascading delete of
// results depends on them.
TEST(OpenCatalog, ConfiguresTheConnection) {
  holven::testing::TempDir dir;
  Connection conn = must(open_catalog(dir.file("c.sqlite3")));
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query_int(conn, "PRAGMA temp_store"), 2);   // MEMORY
  EXPECT_EQ(query_int(conn, "PRAGMA wal_autocheckpoint"), 1000);
  // A negative cache size counts KiB instead of pages, so this is 16 MiB.
  EXPECT_EQ(query_int(conn, "PRAGMA cache_size"), -16384);  // KiB
  EXPECT_EQ(query_int(conn, "PRAGMA busy_timeout"), 5000);
}

TEST(OpenCatalog, CurrentFileStartsNoTransaction) {
  holven::testing::TempDir dir;
  const std::string path = dir.file("c.sqlite3");
  { Connection first = must(open_catalog(path)); }
  // Another connection holds the write lock; a migration would wait for it
  // for the whole busy timeout and then fail.
  Connection other = must(open_catalog(path));
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. In WAL mode
  // others can still read, which is all that opening a current file may need.
  exec(other, "BEGIN IMMEDIATE");
  auto started = std::chrono::steady_clock::now();
  auto reopened = open_catalog(path);
  EXPECT_TRUE(reopened.ok()) << error_text(reopened);
  // Two seconds lies well below the busy timeout of 5000 ms, so an open that waited for the lock
  // would be caught even if it succeeded in the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  exec(other, "ROLLBACK");
}

// Starts from each version below the current one, including 0, and expects the same schema as a
// new file, with the old rows intact.
TEST(OpenCatalog, MigratesEveryOlderVersionKeepingRows) {
  for (std::int64_t version = 0; version < kCatalogSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    holven::testing::TempDir dir;
    const std::string path = dir.file("c.sqlite3");
    build_file_at_version(path, version);
    Connection conn = must(open_catalog(path));
    EXPECT_EQ(must(read_schema_version(conn)), kCatalogSchemaVersion);
    // Nine indexes and nine triggers are what a newly created catalog has; these counts change
    // together with the name sets of the creation test.
    EXPECT_EQ(names_of(conn, "index").size(), 9u);
    EXPECT_EQ(names_of(conn, "trigger").size(), 9u);
    EXPECT_EQ(column_list(conn, "jobs"), std::string(kJobColumns));
    EXPECT_EQ(column_list(conn, "results"), kResultTableColumns);
    if (version == 0) {
      EXPECT_EQ(query_int(conn, "SELECT count(*) FROM jobs"), 0);
      continue;
    }
    auto job = must(get_job(conn, "old-job"));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, JobStatus::Ready);
    EXPECT_EQ(job->created_at_ms, 10u);
    EXPECT_EQ(job->item_count, 1u);
    // Columns added by later steps have no value to give an old job, so they must read as unset.
    EXPECT_FALSE(job->source_media_identity || job->output_directory_identity || job->acquisition_status);
    EXPECT_EQ(query_text(conn, "SELECT recovery_state FROM results"), "not_requested");
    EXPECT_EQ(query_int(conn, "SELECT recovery_attempts FROM results"), 0);
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM results WHERE recovery_planned_copy IS NULL"), 1);
    // The old result must be found by search too, although it may have been stored before the step
    // that the migration started with.
    EXPECT_EQ(query_int(conn, "SELECT count(*) FROM result_search WHERE result_search MATCH 'holiday'"), 1);
  }
}

// Tries one version above the current and one below zero. Both must be refused before any step
// runs, which the lone keep_me table and the unchanged version number show.
TEST(OpenCatalog, RefusesUnknownVersionsChangingNothing) {
  for (std::int64_t version : {kCatalogSchemaVersion + 1, std::int64_t{-1}}) {
    holven::testing::TempDir dir;
    const std::string path = dir.file("c.sqlite3");
    {
      Connection raw = raw_connection(path);
      exec(raw, "CREATE TABLE keep_me (x); PRAGMA user_version = " + std::to_string(version) + ";");
    }
    auto opened = open_catalog(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), "unsupported catalog schema version " + std::to_string(version));
    // A raw connection reads the file as the refused open left it.
    Connection raw = raw_connection(path);
    EXPECT_EQ(must(read_schema_version(raw)), version);
    EXPECT_EQ(names_of(raw, "table"), std::set<std::string>{"keep_me"});
  }
}

TEST(OpenCatalog, StepFailingHalfWayRollsBackToThePreviousVersion) {
  // Each row plants a column that a later step adds after another column of
  // its own, so that step fails half-way; the steps before it stay committed.
  struct Case {
    // The version the file is built to before the column is planted.
    std::int64_t built_at;
    const char* planted;        // a column the failing step adds second
    const char* added_first;    // the column the failing step adds before it
    // The last version whose step was committed, one less than the step that fails.
    std::int64_t left_at;
  };
  // In the second row the file starts at 3 and steps 4 and 5 succeed. Step 6 adds
  // output_directory_identity, then meets the planted output_media_identity and fails, so the file
  // stays at 5. This holds only while every step commits together with its version number.
  const Case cases[] = {
      {3, "source_media_capacity_bytes", "source_media_identity", 3},
      {3, "output_media_identity", "output_directory_identity", 5},
      {6, "acquisition_image_path", "acquisition_scope", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    holven::testing::TempDir dir;
    const std::string path = dir.file("c.sqlite3");
    build_file_at_version(path, c.built_at);
    {
      Connection raw = raw_connection(path);
      // The type does not matter; the name alone makes the later ADD COLUMN fail as a duplicate.
      exec(raw, std::string("ALTER TABLE jobs ADD COLUMN ") + c.planted + " TEXT");
    }
    auto opened = open_catalog(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().text().find(std::string("duplicate column name: ") + c.planted), std::string::npos)
        << opened.error().text();
    Connection raw = raw_connection(path);
    EXPECT_EQ(must(read_schema_version(raw)), c.left_at);
    // The column added just before the failure must be gone again, which shows that the step was
    // undone as a whole and not merely left unnumbered.
    EXPECT_EQ(query_int(raw, std::string("SELECT count(*) FROM pragma_table_info('jobs') WHERE name = '") +
                                 c.added_first + "'"),
              0);
    EXPECT_EQ(query_int(raw, "SELECT count(*) FROM jobs"), 1);
  }
}

TEST(OpenCatalog, ParentThatIsAFileIsAFilesystemError) {
  holven::testing::TempDir dir;
  // A regular file stands where a directory is needed, so creating the parents fails before SQLite
  // is asked to open anything.
  dir.write("plain-file", "x");
  auto opened = open_catalog(dir.file("plain-file/sub/c.sqlite3"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), CatalogErrorKind::Filesystem);
  EXPECT_EQ(opened.error().text().rfind("catalog filesystem error: ", 0), 0u);
}

TEST(OpenCatalog, PathWithNulIsRefused) {
  // The explicit length of 16 keeps the bytes after the NUL: six before it, the NUL, and nine
  // after. SQLite takes a C string and would stop at the NUL, opening /tmp/a instead.
  auto opened = open_catalog(std::string("/tmp/a\0b.sqlite3", 16));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), CatalogErrorKind::Database);
}

// --- triggers, exercised by direct writes as any writer of the file could ---

class SchemaTriggers : public CatalogTest {
 protected:
  // Gives "ok" or the bare SQLite message without the catalog's prefix. Trigger messages can thus
  // be compared whole, while CHECK failures are matched by their start because the failed
  // constraint follows.
  std::string run(const std::string& sql) {
    auto done = conn().execute_batch(sql);
    return done.ok() ? "ok" : done.error().database_error().message;
  }
};

constexpr const char* kHex64 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kSchemaVolumeUuid = "123e4567-e89b-12d3-a456-426614174000";

// The extra texts are appended as they are, so each must begin with a comma and carry its own SQL
// quotes. Both must list the same number of entries.
std::string insert_job(const std::string& id, const std::string& extra_columns, const std::string& extra_values) {
  return "INSERT INTO jobs (id, source_path, source_kind, status, created_at_ms, updated_at_ms" + extra_columns +
         ") VALUES ('" + id + "', '/s', 'folder', 'queued', 1, 1" + extra_values + ")";
}

TEST_F(SchemaTriggers, OutputBindingIsAllOrNoneAndWriteOnce) {
  const std::string identity_columns =
      ", output_directory_identity, output_media_identity, output_media_capacity_bytes, output_volume_uuid, "
      "output_volume_capacity_bytes";
  // The values follow the order of identity_columns: directory, media, media capacity, volume
  // UUID, volume capacity.
  const std::string identity_values = std::string(", 'windows:1:2', '") + kHex64 + "', 10, '" + kSchemaVolumeUuid + "', 5";
  const std::string incomplete = "output identity must be entirely null or entirely set with a working path";

  EXPECT_EQ(run(insert_job("a", identity_columns, identity_values)), incomplete);  // no working path
  EXPECT_EQ(run(insert_job("b", ", working_output_path", ", '/w'")), "ok");        // path alone is fine
  EXPECT_EQ(run(insert_job("c", ", working_output_path" + identity_columns, ", '/w'" + identity_values)), "ok");
  EXPECT_EQ(run(insert_job("d", ", working_output_path, output_media_capacity_bytes", ", '/w', 3")), incomplete);

  // Job c is completely bound, so neither its path nor a single capacity may change any more.
  EXPECT_EQ(run("UPDATE jobs SET working_output_path = '/other' WHERE id = 'c'"),
            "output path and identity binding is write-once");
  EXPECT_EQ(run("UPDATE jobs SET output_volume_capacity_bytes = 6 WHERE id = 'c'"),
            "output path and identity binding is write-once");
  // The trigger compares values, so an update that writes the bound path again passes.
  EXPECT_EQ(run("UPDATE jobs SET working_output_path = '/w' WHERE id = 'c'"), "ok");  // same value again
  // Job b has a path but no identity, so setting one identity column alone would leave it half
  // bound.
  EXPECT_EQ(run("UPDATE jobs SET output_media_capacity_bytes = 3 WHERE id = 'b'"), incomplete);
  EXPECT_EQ(run("UPDATE jobs SET working_output_path = '/elsewhere' WHERE id = 'b'"), "ok");  // not bound yet
}

TEST_F(SchemaTriggers, AcquisitionBindingIsAllOrNoneAndWriteOnce) {
  const std::string columns =
      ", source_media_identity, source_media_capacity_bytes, acquisition_scope, acquisition_image_path, "
      "acquisition_map_path, acquisition_artifact_identity, acquisition_source_fingerprint, "
      "acquisition_source_capacity_bytes, acquisition_source_volume_uuid, acquisition_status, "
      "acquisition_recovered_bytes, acquisition_unreadable_bytes, acquisition_pending_bytes, acquisition_pass";
  // Media and UUID are inserted as raw SQL so that a case can pass NULL; the scope gets its quotes
  // here.
  auto values = [](const std::string& media, const std::string& scope, const std::string& uuid) {
    return ", " + media + ", 100, '" + scope + "', '/img', '/map', 'art', '" + kHex64 + "', 100, " + uuid +
           ", 'queued', 0, 0, 100, 0";
  };
  const std::string media = std::string("'") + kHex64 + "'";
  const std::string uuid = std::string("'") + kSchemaVolumeUuid + "'";
  const std::string incomplete = "acquisition binding must be entirely null or entirely set";

  // The volume UUID is tied to the scope: a physical device must not have one and a logical volume
  // must. The other columns are needed in both scopes.
  EXPECT_EQ(run(insert_job("pd-with-uuid", columns, values(media, "physical_device", uuid))), incomplete);
  EXPECT_EQ(run(insert_job("lv-without-uuid", columns, values(media, "logical_volume", "NULL"))), incomplete);
  EXPECT_EQ(run(insert_job("no-media", columns, values("NULL", "physical_device", "NULL"))), incomplete);
  EXPECT_EQ(run(insert_job("pd", columns, values(media, "physical_device", "NULL"))), "ok");
  EXPECT_EQ(run(insert_job("lv", columns, values(media, "logical_volume", uuid))), "ok");

  // Status, counters and pass stay changeable after binding, as an acquisition reports its
  // progress through them. Here 60 recovered and 40 pending bytes add up to the capacity of 100.
  EXPECT_EQ(run("UPDATE jobs SET acquisition_status = 'paused', acquisition_recovered_bytes = 60, "
                "acquisition_pending_bytes = 40, acquisition_pass = 2 WHERE id = 'pd'"),
            "ok");
  EXPECT_EQ(run("UPDATE jobs SET acquisition_map_path = '/map2' WHERE id = 'pd'"),
            "acquisition artifact and source binding is write-once");
  EXPECT_EQ(run("UPDATE jobs SET acquisition_map_path = '/map' WHERE id = 'pd'"), "ok");
  // Clearing a bound column counts as an incomplete binding, and the same holds for the pass
  // number, which is otherwise free to change.
  EXPECT_EQ(run("UPDATE jobs SET source_media_identity = NULL WHERE id = 'pd'"), incomplete);
  EXPECT_EQ(run("UPDATE jobs SET acquisition_pass = NULL WHERE id = 'lv'"), incomplete);
  // A pass of 17 leaves the binding complete, so the triggers let it by and the column's own limit
  // of 16 refuses it.
  EXPECT_EQ(run("UPDATE jobs SET acquisition_pass = 17 WHERE id = 'lv'").rfind("CHECK constraint failed", 0), 0u);
}

// The column CHECKs, one value changed at a time in an otherwise valid row, so
// that the binding triggers pass and only the CHECK can refuse.
TEST_F(SchemaTriggers, ColumnChecksRefuseMalformedValues) {
  // Values are SQL literals, so texts include their quotes.
  struct Value {
    const char* column;
    std::string value;
  };
  // Both bindings are complete, and the scope is a logical volume so that the row may hold a
  // source volume UUID for the cases to alter. The pass is 16, the highest value allowed.
  const Value valid[] = {
      {"status", "'queued'"},
      {"created_at_ms", "1"},
      {"updated_at_ms", "1"},
      {"working_output_path", "'/w'"},
      {"output_directory_identity", "'windows:1:2'"},
      {"output_media_identity", std::string("'") + kHex64 + "'"},
      {"output_media_capacity_bytes", "10"},
      {"output_volume_uuid", std::string("'") + kSchemaVolumeUuid + "'"},
      {"output_volume_capacity_bytes", "5"},
      {"source_media_identity", std::string("'") + kHex64 + "'"},
      {"source_media_capacity_bytes", "100"},
      {"acquisition_scope", "'logical_volume'"},
      {"acquisition_image_path", "'/img'"},
      {"acquisition_map_path", "'/map'"},
      {"acquisition_artifact_identity", "'art'"},
      {"acquisition_source_fingerprint", std::string("'") + kHex64 + "'"},
      {"acquisition_source_capacity_bytes", "100"},
      {"acquisition_source_volume_uuid", std::string("'") + kSchemaVolumeUuid + "'"},
      {"acquisition_status", "'completed_with_unreadable_regions'"},
      {"acquisition_recovered_bytes", "0"},
      {"acquisition_unreadable_bytes", "0"},
      {"acquisition_pending_bytes", "100"},
      {"acquisition_pass", "16"},
  };
  struct Case {
    const char* column;
    std::string value;
    bool accepted;
  };
  const std::string upper_hex = "'" + std::string(64, 'A') + "'";
  // Length limits are tested on both sides: 128 and 129 characters for the directory identity,
  // 4096 and 4097 for the image path. The UUID in braces has the right length and its hyphens in
  // place, so only its characters can get it refused.
  const Case cases[] = {
      {"status", "'queued'", true},  // the valid row itself
      {"status", "'Queued'", false},
      {"created_at_ms", "-1", false},
      {"output_directory_identity", "''", false},
      {"output_directory_identity", "'" + std::string(128, 'x') + "'", true},
      {"output_directory_identity", "'" + std::string(129, 'x') + "'", false},
      {"output_media_identity", upper_hex, false},
      {"output_media_identity", "'" + std::string(63, 'a') + "'", false},
      {"output_media_identity", "'" + std::string(63, 'a') + "g'", false},
      {"output_media_capacity_bytes", "0", false},
      {"output_volume_uuid", "'123E4567-E89B-12D3-A456-426614174000'", false},
      {"output_volume_uuid", "'123e4567e-89b-12d3-a456-426614174000'", false},  // hyphen out of place
      {"output_volume_uuid", "'123e4567-e89b-12d3-a456-4266141740-0'", false},  // a fifth hyphen
      {"output_volume_uuid", "'{23e4567-e89b-12d3-a456-42661417400}'", false},
      {"output_volume_capacity_bytes", "-5", false},
      {"source_media_capacity_bytes", "0", false},
      {"acquisition_image_path", "'" + std::string(4096, 'i') + "'", true},
      {"acquisition_image_path", "'" + std::string(4097, 'i') + "'", false},
      {"acquisition_map_path", "''", false},
      {"acquisition_artifact_identity", "'" + std::string(257, 'a') + "'", false},
      {"acquisition_source_fingerprint", upper_hex, false},
      {"acquisition_source_capacity_bytes", "0", false},
      {"acquisition_source_volume_uuid", "'123e4567-e89b-12d3-a456-42661417400'", false},
      {"acquisition_status", "'running'", false},
      {"acquisition_pending_bytes", "-1", false},
      {"acquisition_pass", "17", false},
      {"acquisition_pass", "-1", false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value.substr(0, 70));
    std::string columns = "id, source_path, source_kind";
    // Each case gets its own id because accepted rows stay in the table and a repeated id would
    // fail for another reason.
    std::string values = "'row-" + std::to_string(++row) + "', '/s', 'folder'";
    for (const auto& v : valid) {
      columns += std::string(", ") + v.column;
      // The string_view makes this a comparison of the names' text; two char pointers would be
      // compared by address. Only the column under test takes the case's value.
      values += ", " + (std::string_view(v.column) == c.column ? c.value : v.value);
    }
    std::string outcome = run("INSERT INTO jobs (" + columns + ") VALUES (" + values + ")");
    if (c.accepted) {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_EQ(outcome.rfind("CHECK constraint failed", 0), 0u) << outcome;
    }
  }
  const Case result_cases[] = {
      {"recovery_state", "'Pending'", false},
      {"recovery_state", "'skipped'", true},
      {"recoverable", "2", false},
      {"confidence", "'certain'", false},
      {"origin", "'existing'", false},
      {"preview_kind", "'audio'", false},
      {"size", "-1", false},
      {"recovery_attempts", "-1", false},
  };
  // The updates below need a stored row: CHECKs run per row, so an update that touched none would
  // report "ok" for every value.
  make_job("with-result");
  must(insert_results(conn(), "with-result", {make_item("a")}));
  for (const auto& c : result_cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    // No WHERE is needed with a single result. Refused updates leave it unchanged, so the next
    // case again alters one column of a valid row.
    std::string outcome = run("UPDATE results SET " + std::string(c.column) + " = " + c.value);
    if (c.accepted) {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_EQ(outcome.rfind("CHECK constraint failed", 0), 0u) << outcome;
    }
  }
}

TEST_F(SchemaTriggers, FullTextIndexFollowsInsertsUpdatesAndCascadingDeletes) {
  make_job("j1");
  make_job("j2");
  auto a = make_item("a");
  a.extension.reset();  // a NULL extension is indexed as empty text
  must(insert_results(conn(), "j1", {a, make_item("b")}));
  must(insert_results(conn(), "j2", {make_item("c")}));
  auto matches = [&](const std::string& query) {
    // Counts matching records and not occurrences, so a result with "jpg" in its name, path and
    // extension counts once.
    return query_int(conn(), "SELECT count(*) FROM result_search WHERE result_search MATCH '" + query + "'");
  };
  // This insert is a command that makes the full-text index check itself; it stores no row and
  // fails if the check does.
  auto index_is_consistent = [&] { return run("INSERT INTO result_search (result_search) VALUES ('integrity-check')"); };
  // Result a has no extension but still matches through its name and path, which gives three.
  EXPECT_EQ(matches("jpg"), 3);

  exec(conn(), "UPDATE results SET display_name = 'renamed.png' WHERE item_id = 'b'");
  EXPECT_EQ(matches("renamed"), 1);
  EXPECT_EQ(index_is_consistent(), "ok");

  // Recovery bookkeeping must not rebuild full-text records.
  auto trigger_sql = query_text(conn(), "SELECT sql FROM sqlite_master WHERE name = 'results_search_update'");
  // The trigger's text is checked because a needless reindexing would leave the same search
  // results and go unnoticed. Only the four indexed columns may fire it.
  EXPECT_NE(trigger_sql->find("AFTER UPDATE OF display_name, source_path, extension, format_name"), std::string::npos);
  exec(conn(), "UPDATE results SET recovery_state = 'pending', recovery_attempts = 3");
  EXPECT_EQ(index_is_consistent(), "ok");

  // Deleting the job takes results a and b with it, and their index entries must follow. That
  // leaves c as the one match for "jpg", and the new name of b must no longer be found.
  EXPECT_TRUE(must(delete_job(conn(), "j1")));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM results"), 1);
  EXPECT_EQ(matches("jpg"), 1);
  EXPECT_EQ(matches("renamed"), 0);
  EXPECT_EQ(index_is_consistent(), "ok");
}

TEST(StatementCache, KeepsSixteenMostRecentlyUsed) {
  holven::testing::TempDir dir;
  Connection conn = must(open_catalog(dir.file("c.sqlite3")));
  // Forty different texts exceed the cache's capacity, so older statements have to make way.
  // Reading each number back shows that no text gets another's statement.
  for (int i = 0; i < 40; ++i) {
    auto stmt = must(conn.prepare_cached("SELECT " + std::to_string(i)));
    EXPECT_TRUE(must(stmt.step()));
    EXPECT_EQ(must(stmt.integer(0)), i);
  }
  EXPECT_EQ(conn.cached_statement_count(), Connection::kStatementCacheCapacity);
  // A statement still in use is not handed out twice.
  auto first = must(conn.prepare_cached("SELECT 1 UNION ALL SELECT 2"));
  // Stopping after the first of two rows keeps this statement in the middle of its run.
  EXPECT_TRUE(must(first.step()));
  auto second = must(conn.prepare_cached("SELECT 1 UNION ALL SELECT 2"));
  EXPECT_TRUE(must(second.step()));
  // A shared statement would have moved on to 2 here. The second starts at 1, and the first then
  // continues to 2 undisturbed.
  EXPECT_EQ(must(second.integer(0)), 1);
  EXPECT_TRUE(must(first.step()));
  EXPECT_EQ(must(first.integer(0)), 2);
}

// A default string_view has a null data pointer, and sqlite3_bind_text binds NULL for a null
// pointer. bind therefore has to treat this case apart, or empty texts would be stored as missing
// values.
TEST(StatementBinding, AnEmptyViewIsEmptyTextNotNull) {
  holven::testing::TempDir dir;
  Connection conn = must(open_catalog(dir.file("c.sqlite3")));
  // Both uses of ?1 share one bound value, so a single bind serves the NULL test and the type
  // test.
  auto stmt = must(conn.prepare("SELECT ?1 IS NULL, typeof(?1)"));
  must(stmt.bind(1, std::string_view{}));
  EXPECT_TRUE(must(stmt.step()));
  EXPECT_EQ(must(stmt.integer(0)), 0);
  EXPECT_EQ(must(stmt.text(1)), "text");
}

}  // namespace
}  // namespace holven::catalog
