// Shared helpers of the catalog tests: a fresh catalog file per test, a raw
// connection for building old versions and writing rows the operations would
// refuse, and small builders of items and jobs.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/catalog/catalog_open.h"
#include "app/catalog/connection.h"
#include "app/catalog/jobs.h"
#include "app/catalog/results.h"
#include "src/items/recovery_item.h"
#include "tests/support/temp_dir.h"

namespace holven::catalog::testing {

// The value of a Result that must have succeeded; fails the test otherwise.
template <class R>
auto must(R&& result, const char* what = "operation") {
  if (!result.ok()) throw std::runtime_error(std::string(what) + " failed: " + result.error().text());
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(result).value();
}

// The error text of a Result that must have failed.
template <class R>
std::string error_text(const R& result) {
  if (result.ok()) return "<succeeded>";
  return result.error().text();
}

// A connection to `path` with no configuration and no migration.
inline Connection raw_connection(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    throw std::runtime_error("cannot open " + path);
  }
  return Connection(db, platform::Env::real());
}

inline void exec(Connection& conn, const std::string& sql) {
  auto done = conn.execute_batch(sql);
  if (!done.ok()) throw std::runtime_error("SQL failed: " + done.error().text() + "\n" + sql);
}

// The first column of the first row of `sql` as an integer.
inline std::int64_t query_int(Connection& conn, const std::string& sql) {
  auto stmt = must(conn.prepare(sql), "prepare");
  EXPECT_TRUE(must(stmt.step(), "step")) << sql;
  return must(stmt.integer(0), "column");
}

inline std::optional<std::string> query_text(Connection& conn, const std::string& sql) {
  auto stmt = must(conn.prepare(sql), "prepare");
  if (!must(stmt.step(), "step")) return std::nullopt;
  return must(stmt.optional_text(0), "column");
}

// A catalog file in a temporary directory, opened and current.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_.emplace(must(open_catalog(path()), "open_catalog")); }
  std::string path() const { return dir_.file("recovery-catalog.sqlite3"); }
  Connection& conn() { return *conn_; }

  ScanJob make_job(const std::string& id = "job-1") {
    return must(create_job(conn(), id, "/data/source", "folder"), "create_job");
  }

  holven::testing::TempDir dir_;
  std::optional<Connection> conn_;
};

inline RecoveryItem make_item(const std::string& id, std::uint64_t size = 100, bool recoverable = true) {
  RecoveryItem item;
  item.id = id;
  item.source_path = "/data/source/" + id + ".jpg";
  item.display_name = id + ".jpg";
  item.extension = "jpg";
  item.format_id = "jpeg";
  item.format_name = "JPEG image";
  item.kind = "still-image";
  item.size = size;
  item.modified_unix_ms = 1700000000000;
  item.confidence = Confidence::High;
  item.origin = ResultOrigin::Carved;
  item.preview_kind = PreviewKind::Image;
  item.recoverable = recoverable;
  item.evidence = {"signature matched"};
  return item;
}

inline std::vector<RecoveryItem> make_items(int count, const std::string& prefix = "item-") {
  std::vector<RecoveryItem> items;
  for (int i = 0; i < count; ++i) items.push_back(make_item(prefix + std::to_string(i)));
  return items;
}

}  // namespace holven::catalog::testing
