/*
 * Holds the SQL scripts that build the catalog database and hands them out by version number. Each
 * script ends by setting user_version to its own number, so the database itself records how far it
 * has come. The scripts depend on each other: the second alters the tables and replaces a trigger
 * of the first, and the seventh tests columns added by the fourth. They must therefore run in
 * order and once each, as adding a column or creating a table a second time fails. Nothing here
 * executes SQL; that is left to the caller.
 */
#include "app/catalog/schema.h"

namespace holven::catalog {
namespace {

// AUTOINCREMENT never hands out a used row_id again, which keeps page cursors and the search for
// freshly inserted rows valid after deletes. The indexes that lead with job_id end in row_id, so
// rows matching on the leading columns come out in cursor order without a sort. An
// external-content FTS5 table cannot look up what it once indexed, so the 'delete' commands must
// pass the old texts exactly as they were inserted, including the empty string for a null
// extension. Changing that coalesce in one trigger alone would leave stale entries in the index.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE jobs (
  id TEXT NOT NULL PRIMARY KEY,
  source_path TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'scanning', 'indexing', 'ready', 'recovering', 'completed', 'cancelled', 'failed')),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0),
  updated_at_ms INTEGER NOT NULL CHECK (updated_at_ms >= 0),
  finished_at_ms INTEGER CHECK (finished_at_ms >= 0),
  scanned_entries INTEGER NOT NULL DEFAULT 0 CHECK (scanned_entries >= 0),
  bytes_examined INTEGER NOT NULL DEFAULT 0 CHECK (bytes_examined >= 0),
  warning_count INTEGER NOT NULL DEFAULT 0 CHECK (warning_count >= 0),
  item_count INTEGER NOT NULL DEFAULT 0 CHECK (item_count >= 0),
  recoverable_count INTEGER NOT NULL DEFAULT 0 CHECK (recoverable_count >= 0),
  total_bytes INTEGER NOT NULL DEFAULT 0 CHECK (total_bytes >= 0),
  error_message TEXT
);
CREATE INDEX jobs_status_updated_idx ON jobs (status, updated_at_ms DESC, id);

CREATE TABLE results (
  row_id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  item_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  extension TEXT,
  format_id TEXT,
  format_name TEXT NOT NULL,
  category TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  modified_unix_ms INTEGER CHECK (modified_unix_ms >= 0),
  confidence TEXT NOT NULL CHECK (confidence IN ('high', 'medium', 'low')),
  origin TEXT NOT NULL CHECK (origin IN ('existing_file', 'office_checkpoint', 'carved', 'filesystem_undelete')),
  preview_kind TEXT NOT NULL CHECK (preview_kind IN ('image', 'video', 'text', 'document', 'unsupported')),
  recoverable INTEGER NOT NULL CHECK (recoverable IN (0, 1)),
  evidence_json TEXT NOT NULL,
  UNIQUE (job_id, item_id)
);
CREATE INDEX results_job_cursor_idx ON results (job_id, row_id);
CREATE INDEX results_job_category_cursor_idx ON results (job_id, category, row_id);
CREATE INDEX results_job_confidence_cursor_idx ON results (job_id, confidence, row_id);
CREATE INDEX results_job_recoverable_cursor_idx ON results (job_id, recoverable, row_id);
CREATE INDEX results_job_filter_cursor_idx ON results (job_id, recoverable, confidence, category, row_id);

-- Searchable names and paths; the text stays in results, this holds only the index.
CREATE VIRTUAL TABLE result_search USING fts5 (
  display_name, source_path, extension, format_name,
  content = 'results', content_rowid = 'row_id',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER results_search_insert AFTER INSERT ON results BEGIN
  INSERT INTO result_search (rowid, display_name, source_path, extension, format_name)
  VALUES (new.row_id, new.display_name, new.source_path, coalesce(new.extension, ''), new.format_name);
END;
CREATE TRIGGER results_search_delete AFTER DELETE ON results BEGIN
  INSERT INTO result_search (result_search, rowid, display_name, source_path, extension, format_name)
  VALUES ('delete', old.row_id, old.display_name, old.source_path, coalesce(old.extension, ''), old.format_name);
END;
CREATE TRIGGER results_search_update AFTER UPDATE ON results BEGIN
  INSERT INTO result_search (result_search, rowid, display_name, source_path, extension, format_name)
  VALUES ('delete', old.row_id, old.display_name, old.source_path, coalesce(old.extension, ''), old.format_name);
  INSERT INTO result_search (rowid, display_name, source_path, extension, format_name)
  VALUES (new.row_id, new.display_name, new.source_path, coalesce(new.extension, ''), new.format_name);
END;
PRAGMA user_version = 1;
)sql";

// A NOT NULL column can be added to a filled table only with a non-null default, so existing
// results become 'not_requested' with 0 attempts. New rows start the same way, because the insert
// in results.cpp does not name these columns. The update trigger is dropped and created again
// because SQLite cannot alter a trigger in place. UPDATE OF looks at the columns named in SET, not
// at their values: an update that sets only recovery_state leaves the search index alone, while
// one that names display_name rewrites the entry even if the name stays the same.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE jobs ADD COLUMN working_output_path TEXT;
ALTER TABLE jobs ADD COLUMN final_output_path TEXT;
ALTER TABLE results ADD COLUMN recovery_state TEXT NOT NULL DEFAULT 'not_requested'
  CHECK (recovery_state IN ('not_requested', 'pending', 'claimed', 'recovered', 'failed', 'skipped'));
ALTER TABLE results ADD COLUMN recovery_error TEXT;
ALTER TABLE results ADD COLUMN recovery_destination_path TEXT;
ALTER TABLE results ADD COLUMN recovery_claim_token TEXT;
ALTER TABLE results ADD COLUMN recovery_claimed_at_ms INTEGER CHECK (recovery_claimed_at_ms >= 0);
ALTER TABLE results ADD COLUMN recovery_attempts INTEGER NOT NULL DEFAULT 0 CHECK (recovery_attempts >= 0);
CREATE INDEX results_job_recovery_state_cursor_idx ON results (job_id, recovery_state, recoverable, row_id);
CREATE INDEX results_job_recovery_claim_idx ON results (job_id, recovery_claim_token, row_id);

-- Recovery bookkeeping updates results constantly; only a change of the
-- searchable texts should rebuild their full-text record.
DROP TRIGGER IF EXISTS results_search_update;
CREATE TRIGGER results_search_update AFTER UPDATE OF display_name, source_path, extension, format_name ON results BEGIN
  INSERT INTO result_search (result_search, rowid, display_name, source_path, extension, format_name)
  VALUES ('delete', old.row_id, old.display_name, old.source_path, coalesce(old.extension, ''), old.format_name);
  INSERT INTO result_search (rowid, display_name, source_path, extension, format_name)
  VALUES (new.row_id, new.display_name, new.source_path, coalesce(new.extension, ''), new.format_name);
END;
PRAGMA user_version = 2;
)sql";

// A partial index holds only the rows that meet its WHERE clause. If rows 1 to 5 of a job include
// just two of another origin, 2 and 4, the index has two entries, and a page after cursor 2 goes
// straight to row 4. SQLite uses such an index only for a query whose own conditions imply origin
// != 'existing_file', so changing that condition in the query or here can silently bring back the
// long scan.
constexpr std::string_view kStep3 = R"sql(
-- The default view hides files still present in the source; an intact
-- filesystem can contribute far more of those than recovery candidates, and
-- this index keeps that view's keyset pages bounded.
CREATE INDEX results_job_non_existing_cursor_idx ON results (job_id, row_id) WHERE origin != 'existing_file';
PRAGMA user_version = 3;
)sql";

// Both columns are nullable and have no default, so jobs stored before this step read as null,
// meaning not recorded. The CHECK lets null through, because a comparison with null is neither
// true nor false and only a false result is refused. A capacity of 0 is refused, so an unknown
// size has to be stored as null. The triggers of step 7 require both columns to be set on a job
// that has an acquisition binding.
constexpr std::string_view kStep4 = R"sql(
-- The source medium's identity lets later copies refuse a destination on the
-- source's own physical medium without handing a raw device locator to the page.
ALTER TABLE jobs ADD COLUMN source_media_identity TEXT;
ALTER TABLE jobs ADD COLUMN source_media_capacity_bytes INTEGER CHECK (source_media_capacity_bytes > 0);
PRAGMA user_version = 4;
)sql";

// As in step 4, older jobs keep null in both columns, which says that nothing was recorded and not
// that the volume differs. The capacity must be positive when present. These columns describe the
// source volume and stand apart from the medium columns of step 4: two partitions of one disk
// share the medium but have volume identities of their own. No trigger in these scripts ties them
// to the other source columns.
constexpr std::string_view kStep5 = R"sql(
-- The source volume's identity tells two partitions apart when their mount
-- paths swap between the scan and a later visit.
ALTER TABLE jobs ADD COLUMN source_volume_uuid TEXT;
ALTER TABLE jobs ADD COLUMN source_volume_capacity_bytes INTEGER CHECK (source_volume_capacity_bytes > 0);
PRAGMA user_version = 5;
)sql";

// The volume UUID must have 36 characters, hyphens at 9, 14, 19 and 24, and 32 lowercase hex
// digits once hyphens are removed, so uppercase is refused. All five identity columns must be set
// in one UPDATE, with the working path present by then; filling them one by one aborts at the
// first. The write-once trigger tests only the directory identity, which suffices because the five
// are set together. IS NOT treats null as a value, so clearing a bound column aborts too, whereas
// != would let it pass. Writing equal values is allowed, and final_output_path stays free.
constexpr std::string_view kStep6 = R"sql(
-- The output identities let a resumed job refuse a directory or destination
-- medium that was replaced since the job bound it.
ALTER TABLE jobs ADD COLUMN output_directory_identity TEXT
  CHECK (length(output_directory_identity) BETWEEN 1 AND 128);
ALTER TABLE jobs ADD COLUMN output_media_identity TEXT
  CHECK (length(output_media_identity) = 64 AND output_media_identity NOT GLOB '*[^0-9a-f]*');
ALTER TABLE jobs ADD COLUMN output_media_capacity_bytes INTEGER CHECK (output_media_capacity_bytes > 0);
ALTER TABLE jobs ADD COLUMN output_volume_uuid TEXT
  CHECK (length(output_volume_uuid) = 36
         AND substr(output_volume_uuid, 9, 1) = '-' AND substr(output_volume_uuid, 14, 1) = '-'
         AND substr(output_volume_uuid, 19, 1) = '-' AND substr(output_volume_uuid, 24, 1) = '-'
         AND length(replace(output_volume_uuid, '-', '')) = 32
         AND replace(output_volume_uuid, '-', '') NOT GLOB '*[^0-9a-f]*');
ALTER TABLE jobs ADD COLUMN output_volume_capacity_bytes INTEGER CHECK (output_volume_capacity_bytes > 0);

-- ALTER TABLE cannot add a CHECK over several columns; these triggers keep the
-- all-or-none binding for every writer of the file, direct ones included.
CREATE TRIGGER jobs_output_binding_valid_insert BEFORE INSERT ON jobs
WHEN NOT (
  (new.output_directory_identity IS NULL AND new.output_media_identity IS NULL
   AND new.output_media_capacity_bytes IS NULL AND new.output_volume_uuid IS NULL
   AND new.output_volume_capacity_bytes IS NULL)
  OR (new.working_output_path IS NOT NULL AND new.output_directory_identity IS NOT NULL
      AND new.output_media_identity IS NOT NULL AND new.output_media_capacity_bytes IS NOT NULL
      AND new.output_volume_uuid IS NOT NULL AND new.output_volume_capacity_bytes IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'output identity must be entirely null or entirely set with a working path');
END;
CREATE TRIGGER jobs_output_binding_valid_update
BEFORE UPDATE OF working_output_path, output_directory_identity, output_media_identity,
  output_media_capacity_bytes, output_volume_uuid, output_volume_capacity_bytes ON jobs
WHEN NOT (
  (new.output_directory_identity IS NULL AND new.output_media_identity IS NULL
   AND new.output_media_capacity_bytes IS NULL AND new.output_volume_uuid IS NULL
   AND new.output_volume_capacity_bytes IS NULL)
  OR (new.working_output_path IS NOT NULL AND new.output_directory_identity IS NOT NULL
      AND new.output_media_identity IS NOT NULL AND new.output_media_capacity_bytes IS NOT NULL
      AND new.output_volume_uuid IS NOT NULL AND new.output_volume_capacity_bytes IS NOT NULL))
BEGIN
  SELECT RAISE(ABORT, 'output identity must be entirely null or entirely set with a working path');
END;
CREATE TRIGGER jobs_output_binding_write_once
BEFORE UPDATE OF working_output_path, output_directory_identity, output_media_identity,
  output_media_capacity_bytes, output_volume_uuid, output_volume_capacity_bytes ON jobs
WHEN old.output_directory_identity IS NOT NULL AND (
  new.working_output_path IS NOT old.working_output_path
  OR new.output_directory_identity IS NOT old.output_directory_identity
  OR new.output_media_identity IS NOT old.output_media_identity
  OR new.output_media_capacity_bytes IS NOT old.output_media_capacity_bytes
  OR new.output_volume_uuid IS NOT old.output_volume_uuid
  OR new.output_volume_capacity_bytes IS NOT old.output_volume_capacity_bytes)
BEGIN
  SELECT RAISE(ABORT, 'output path and identity binding is write-once');
END;
PRAGMA user_version = 6;
)sql";

// The acquisition rule, shared by the insert and the update trigger.
#define HOLVEN_ACQUISITION_BINDING_HOLDS                                                                    \
  "((new.acquisition_scope IS NULL AND new.acquisition_image_path IS NULL\n"                              \
  "   AND new.acquisition_map_path IS NULL AND new.acquisition_artifact_identity IS NULL\n"               \
  "   AND new.acquisition_source_fingerprint IS NULL AND new.acquisition_source_capacity_bytes IS NULL\n" \
  "   AND new.acquisition_source_volume_uuid IS NULL AND new.acquisition_status IS NULL\n"                \
  "   AND new.acquisition_recovered_bytes IS NULL AND new.acquisition_unreadable_bytes IS NULL\n"         \
  "   AND new.acquisition_pending_bytes IS NULL AND new.acquisition_pass IS NULL)\n"                      \
  "  OR (new.source_media_identity IS NOT NULL AND new.source_media_capacity_bytes IS NOT NULL\n"         \
  "   AND new.acquisition_scope IS NOT NULL AND new.acquisition_image_path IS NOT NULL\n"                 \
  "   AND new.acquisition_map_path IS NOT NULL AND new.acquisition_artifact_identity IS NOT NULL\n"       \
  "   AND new.acquisition_source_fingerprint IS NOT NULL\n"                                               \
  "   AND new.acquisition_source_capacity_bytes IS NOT NULL AND new.acquisition_status IS NOT NULL\n"     \
  "   AND new.acquisition_recovered_bytes IS NOT NULL AND new.acquisition_unreadable_bytes IS NOT NULL\n" \
  "   AND new.acquisition_pending_bytes IS NOT NULL AND new.acquisition_pass IS NOT NULL\n"               \
  "   AND ((new.acquisition_scope = 'logical_volume' AND new.acquisition_source_volume_uuid IS NOT NULL)\n" \
  "        OR (new.acquisition_scope = 'physical_device' AND new.acquisition_source_volume_uuid IS NULL))))"

// Built from ordinary literals, not a raw string, so that the shared rule can be spliced into both
// triggers. Each line needs its newline: without it an SQL comment would swallow the statement
// after it. The scope decides on the volume UUID: 'logical_volume' requires one, 'physical_device'
// forbids it. The update trigger also watches the two source_media columns, so clearing them on a
// bound job aborts. Write-once covers the scope, paths, identities and source capacity; status,
// byte counts and pass may change as the work moves on, but cannot return to null.
constexpr std::string_view kStep7 =
    "\n-- An image-first scan is bound to the one image and checkpoint pair that the\n"
    "-- application made from one source; only bounded progress is exposed, and\n"
    "-- raw device locators are never stored here.\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_scope TEXT\n"
    "  CHECK (acquisition_scope IN ('logical_volume', 'physical_device'));\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_image_path TEXT\n"
    "  CHECK (length(acquisition_image_path) BETWEEN 1 AND 4096);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_map_path TEXT\n"
    "  CHECK (length(acquisition_map_path) BETWEEN 1 AND 4096);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_artifact_identity TEXT\n"
    "  CHECK (length(acquisition_artifact_identity) BETWEEN 1 AND 256);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_source_fingerprint TEXT\n"
    "  CHECK (length(acquisition_source_fingerprint) = 64\n"
    "         AND acquisition_source_fingerprint NOT GLOB '*[^0-9a-f]*');\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_source_capacity_bytes INTEGER\n"
    "  CHECK (acquisition_source_capacity_bytes > 0);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_source_volume_uuid TEXT\n"
    "  CHECK (length(acquisition_source_volume_uuid) = 36\n"
    "         AND substr(acquisition_source_volume_uuid, 9, 1) = '-'\n"
    "         AND substr(acquisition_source_volume_uuid, 14, 1) = '-'\n"
    "         AND substr(acquisition_source_volume_uuid, 19, 1) = '-'\n"
    "         AND substr(acquisition_source_volume_uuid, 24, 1) = '-'\n"
    "         AND length(replace(acquisition_source_volume_uuid, '-', '')) = 32\n"
    "         AND replace(acquisition_source_volume_uuid, '-', '') NOT GLOB '*[^0-9a-f]*');\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_status TEXT\n"
    "  CHECK (acquisition_status IN ('queued', 'acquiring', 'paused', 'completed',\n"
    "                                'completed_with_unreadable_regions', 'failed'));\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_recovered_bytes INTEGER CHECK (acquisition_recovered_bytes >= 0);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_unreadable_bytes INTEGER CHECK (acquisition_unreadable_bytes >= 0);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_pending_bytes INTEGER CHECK (acquisition_pending_bytes >= 0);\n"
    "ALTER TABLE jobs ADD COLUMN acquisition_pass INTEGER CHECK (acquisition_pass BETWEEN 0 AND 16);\n"
    "\n"
    "CREATE TRIGGER jobs_acquisition_binding_valid_insert BEFORE INSERT ON jobs\n"
    "WHEN NOT " HOLVEN_ACQUISITION_BINDING_HOLDS "\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'acquisition binding must be entirely null or entirely set');\n"
    "END;\n"
    "CREATE TRIGGER jobs_acquisition_binding_valid_update\n"
    "BEFORE UPDATE OF source_media_identity, source_media_capacity_bytes, acquisition_scope,\n"
    "  acquisition_image_path, acquisition_map_path, acquisition_artifact_identity,\n"
    "  acquisition_source_fingerprint, acquisition_source_capacity_bytes, acquisition_source_volume_uuid,\n"
    "  acquisition_status, acquisition_recovered_bytes, acquisition_unreadable_bytes,\n"
    "  acquisition_pending_bytes, acquisition_pass ON jobs\n"
    "WHEN NOT " HOLVEN_ACQUISITION_BINDING_HOLDS "\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'acquisition binding must be entirely null or entirely set');\n"
    "END;\n"
    "CREATE TRIGGER jobs_acquisition_binding_write_once\n"
    "BEFORE UPDATE OF acquisition_scope, acquisition_image_path, acquisition_map_path,\n"
    "  acquisition_artifact_identity, acquisition_source_fingerprint, acquisition_source_capacity_bytes,\n"
    "  acquisition_source_volume_uuid ON jobs\n"
    "WHEN old.acquisition_image_path IS NOT NULL AND (\n"
    "  new.acquisition_scope IS NOT old.acquisition_scope\n"
    "  OR new.acquisition_image_path IS NOT old.acquisition_image_path\n"
    "  OR new.acquisition_map_path IS NOT old.acquisition_map_path\n"
    "  OR new.acquisition_artifact_identity IS NOT old.acquisition_artifact_identity\n"
    "  OR new.acquisition_source_fingerprint IS NOT old.acquisition_source_fingerprint\n"
    "  OR new.acquisition_source_capacity_bytes IS NOT old.acquisition_source_capacity_bytes\n"
    "  OR new.acquisition_source_volume_uuid IS NOT old.acquisition_source_volume_uuid)\n"
    "BEGIN\n"
    "  SELECT RAISE(ABORT, 'acquisition artifact and source binding is write-once');\n"
    "END;\n"
    "PRAGMA user_version = 7;\n";

#undef HOLVEN_ACQUISITION_BINDING_HOLDS

// The column is nullable without a default, so results planned before this step have null here and
// no recorded copy to compare with. The database does not check the form of the text, so the code
// that writes it and the code that compares it must agree on the format. Because the column is not
// among those watched by results_search_update, storing a plan does not touch the full-text index.
constexpr std::string_view kStep8 = R"sql(
-- The copy a recovery run planned at recovery_destination_path, as it was
-- written (device, inode, modification time, size): a later run records the
-- result recovered only when the file at that path is still that copy.
ALTER TABLE results ADD COLUMN recovery_planned_copy TEXT;
PRAGMA user_version = 8;
)sql";

constexpr std::array<std::string_view, 8> kSteps = {kStep1, kStep2, kStep3, kStep4,
                                                    kStep5, kStep6, kStep7, kStep8};

}  // namespace

// The version is the one the database will have after the step, not the one it has now: a database
// at user_version 2 needs migration_step(3), which reads index 2 and returns kStep3. The caller
// must keep the version between 1 and 8, because 0 would turn into a huge index after the cast and
// 9 lies past the end. The view points at a string literal, so it stays valid for the life of the
// program.
std::string_view migration_step(std::int64_t version) { return kSteps[static_cast<std::size_t>(version - 1)]; }

}  // namespace holven::catalog
