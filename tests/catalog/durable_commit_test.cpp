// A commit that names files on disk is made durable on its own: after a
// power cut that loses every unsynced write of the catalog's disk, it (and
// what came before it) is there, while a later ordinary commit is gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/schema.h"
#include "tests/catalog/catalog_fixture.h"
#include "tests/support/crash_vfs.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

TEST(DurableCommit, SurvivesACutThatLosesTheOrdinaryCommitsAfterIt) {
  holven::testing::CrashVfs disk;
  holven::testing::TempDir dir;
  const std::string path = dir.file("recovery-catalog.sqlite3");
  {
    Connection conn = must(open_catalog(path));
    must(create_job(conn, "before", "/source", "folder"));
    must(durably(conn, [&] { return create_job(conn, "durable", "/source", "folder"); }));
    EXPECT_EQ(query_int(conn, "PRAGMA synchronous"), 1) << "back to NORMAL";
    must(create_job(conn, "after", "/source", "folder"));
    disk.cut();
  }
  disk.restore(true);
  Connection conn = must(open_catalog(path));
  EXPECT_TRUE(must(get_job(conn, "before")).has_value());
  EXPECT_TRUE(must(get_job(conn, "durable")).has_value());
  EXPECT_FALSE(must(get_job(conn, "after")).has_value());
}

// A catalog made on a first start is on disk whole before anything is
// written into it: a power cut right after keeps its schema, never a file of
// version 0 under a log that lost every step.
TEST(DurableCommit, ANewCatalogKeepsItsSchemaThroughACut) {
  holven::testing::CrashVfs disk;
  holven::testing::TempDir dir;
  const std::string path = dir.file("recovery-catalog.sqlite3");
  {
    Connection conn = must(open_catalog(path));
    disk.cut();
  }
  disk.restore(true);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), kCatalogSchemaVersion);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace holven::catalog
