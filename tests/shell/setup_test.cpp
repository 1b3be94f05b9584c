// Set-up against real folders and catalog files: where the data folder is,
// what the first start creates, which failures stop it and what survives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/shell/setup.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::shell {
namespace {

using namespace std::chrono;
using testing::make_app;
using testing::TestEnv;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string canonical(const std::string& path) {
  auto resolved = platform::Env::real().canonical_path(path);
  EXPECT_TRUE(resolved.ok()) << path;
  return resolved.ok() ? resolved.value() : path;
}

std::int64_t query_int(catalog::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok());
  if (!stmt.ok()) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && row.value()) << sql;
  auto value = stmt->integer(0);
  return value.ok() ? value.value() : -1;
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.variables["XDG_DATA_HOME"] = dir_.file("xdg");
    data_dir_ = canonical(dir_.path()) + "/xdg/" + std::string(kAppIdentifier);
  }
  std::string catalog_path() const { return data_dir_ + "/recovery-catalog.sqlite3"; }

  // A catalog file made beforehand, as an earlier run left it.
  catalog::Connection earlier_catalog() {
    auto conn = catalog::open_catalog(catalog_path());
    EXPECT_TRUE(conn.ok());
    return std::move(conn).value();
  }
  void finished_job(catalog::Connection& conn, const std::string& id, std::int64_t at_ms) {
    ASSERT_TRUE(catalog::create_job(conn, id, "/data/source", "folder").ok());
    ASSERT_TRUE(catalog::update_job_status(conn, id, JobStatus::Completed, std::nullopt).ok());
    ASSERT_TRUE(conn.execute_batch("UPDATE jobs SET finished_at_ms = " + std::to_string(at_ms) +
                                   ", updated_at_ms = " + std::to_string(at_ms) + " WHERE id = '" + id + "'")
                    .ok());
  }

  holven::testing::TempDir dir_;
  TestEnv env_;
  std::string data_dir_;
};

TEST_F(Setup, FirstStartCreatesTheFolderAndAnEmptyState) {
  auto app = make_app(env_);
  ASSERT_TRUE(setup_app(app).ok());

  EXPECT_TRUE(exists(catalog_path()));
  EXPECT_FALSE(exists(data_dir_ + "/recovery-jobs"));
  auto state = app.state("list_scan_jobs");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state->jobs_root, data_dir_ + "/recovery-jobs");
  {
    auto conn = state->catalog->lock();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(query_int(**conn, "PRAGMA user_version"), 7);
    EXPECT_EQ(query_int(**conn, "SELECT count(*) FROM jobs"), 0);
  }
  auto registry = state->operations->lock();
  ASSERT_TRUE(registry.ok());
  EXPECT_TRUE((*registry)->empty());
  EXPECT_FALSE(std::all_of(state->selection_key->begin(), state->selection_key->end(), [](auto b) { return b == 0; }));

  // Copies share one counter, which starts at 1.
  auto copy = app.state("start_scan");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(state->next_operation_number(), 1u);
  EXPECT_EQ(copy->next_operation_number(), 2u);
  EXPECT_EQ(copy->catalog.get(), state->catalog.get());
}

TEST_F(Setup, StateIsRegisteredOnce) {
  auto app = make_app(env_);
  EXPECT_EQ(app.state("get_scan_summary").error(),
            "command get_scan_summary needs the application state, but none is registered");
  ASSERT_TRUE(setup_app(app).ok());
  auto first = app.state("x");
  EXPECT_FALSE(setup_app(app).ok());
  EXPECT_EQ(app.state("x")->selection_key, first->selection_key);
}

TEST_F(Setup, UnknownSchemaVersionStopsSetUpWithNothingRegistered) {
  {
    auto conn = earlier_catalog();
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = 8").ok());
  }
  auto app = make_app(env_);
  auto done = setup_app(app);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Could not open the recovery catalog: unsupported catalog schema version 8");
  EXPECT_FALSE(app.state("list_scan_jobs").ok());
  // The connection was closed: SQLite removed its write-ahead files.
  EXPECT_FALSE(exists(catalog_path() + "-wal"));
  EXPECT_FALSE(exists(catalog_path() + "-shm"));
}

TEST_F(Setup, RetentionFollowsTheEnvsClock) {
  const auto now = sys_days{2026y / 6 / 1};
  const std::int64_t now_ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::int64_t day_ms = 86'400'000;
  {
    auto conn = earlier_catalog();
    finished_job(conn, "old", now_ms - 91 * day_ms);
    finished_job(conn, "recent", now_ms - 89 * day_ms);
  }
  env_.clock = now;
  auto app = make_app(env_);
  ASSERT_TRUE(setup_app(app).ok());
  auto conn = app.state("x")->catalog->lock();
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(catalog::get_job(**conn, "old")->has_value());
  EXPECT_TRUE(catalog::get_job(**conn, "recent")->has_value());
}

TEST_F(Setup, AClockWithinNinetyDaysOfTheEpochDeletesNothingForAge) {
  {
    auto conn = earlier_catalog();
    finished_job(conn, "ancient", 1);
  }
  env_.clock = system_clock::time_point{} + days(30);
  auto app = make_app(env_);
  ASSERT_TRUE(setup_app(app).ok());
  auto conn = app.state("x")->catalog->lock();
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(catalog::get_job(**conn, "ancient")->has_value());
}

TEST_F(Setup, AFailedRandomDrawStopsSetUp) {
  env_.random_failure = platform::IoError::of(platform::IoErrorKind::Other, "getrandom: no entropy");
  auto app = make_app(env_);
  auto done = setup_app(app);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Could not prepare the selection key: getrandom: no entropy");
  EXPECT_FALSE(app.state("x").ok());
}

TEST_F(Setup, EveryRunDrawsItsOwnKeyAndCountsFromOne) {
  auto first = make_app(env_);
  ASSERT_TRUE(setup_app(first).ok());
  auto second = make_app(env_);
  ASSERT_TRUE(setup_app(second).ok());
  EXPECT_NE(*first.state("x")->selection_key, *second.state("x")->selection_key);
  EXPECT_EQ(first.state("x")->next_operation_number(), 1u);
  EXPECT_EQ(second.state("x")->next_operation_number(), 1u);
}

TEST(DataFolder, ResolvedFromXdgOrHome) {
  holven::testing::TempDir dir;
  const std::string root = canonical(dir.path());
  dir.mkdir("real-home");
  ASSERT_EQ(::symlink((root + "/real-home").c_str(), (root + "/home-link").c_str()), 0);
  const std::string id(kAppIdentifier);
  const std::optional<std::string> unset;

  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // empty: refused
  };
  const Case cases[] = {
      {"absolute XDG", root + "/data", root + "/real-home", root + "/data/" + id},
      {"relative XDG falls back to HOME", std::string("data"), root + "/real-home",
       root + "/real-home/.local/share/" + id},
      {"empty XDG falls back to HOME", std::string(""), root + "/real-home", root + "/real-home/.local/share/" + id},
      {"unset XDG", unset, root + "/real-home", root + "/real-home/.local/share/" + id},
      {"HOME through a link is canonical", unset, root + "/home-link", root + "/real-home/.local/share/" + id},
      {"XDG with dot levels below what exists", root + "/missing/../data", unset, root + "/data/" + id},
      {"no HOME", unset, unset, ""},
      {"relative HOME", std::string("data"), std::string("home"), ""},
  };
  for (const auto& c : cases) {
    TestEnv env;
    env.variables["XDG_DATA_HOME"] = c.xdg;
    env.variables["HOME"] = c.home;
    auto resolved = resolve_app_data_dir(env);
    if (c.expected.empty()) {
      ASSERT_FALSE(resolved.ok()) << c.name;
      EXPECT_EQ(resolved.error(), "neither XDG_DATA_HOME nor HOME is an absolute path") << c.name;
      auto app = make_app(env);
      EXPECT_EQ(setup_app(app).error(),
                "Could not locate the app data directory: neither XDG_DATA_HOME nor HOME is an absolute path");
    } else {
      ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.error();
      EXPECT_EQ(resolved.value(), c.expected) << c.name;
    }
  }
}

// The data folder holds the catalog and the page's stored reports: it is
// used only as a real folder of ours closed to others. A folder of ours left
// open is closed; a link (whatever it points at) or a file is refused with
// one line, and nothing is written through the link.
TEST(DataFolder, OnlyARealFolderOfOursClosedToOthersIsUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
    std::string refusal;  // after the folder's path; empty: used
  };
  const std::string uid = std::to_string(::geteuid());
  const Case cases[] = {
      {"missing: made 0700", [](const std::string&, const std::string&) {}, ""},
      {"ours, open to others: closed",
       [](const std::string& folder, const std::string&) {
         ::mkdir(folder.c_str(), 0700);
         ::chmod(folder.c_str(), 0777);
       },
       ""},
      {"a link to a folder of ours",
       [](const std::string& folder, const std::string& elsewhere) { ::symlink(elsewhere.c_str(), folder.c_str()); },
       " is not a private folder of uid " + uid + ": it is a link"},
      {"a file", [](const std::string& folder, const std::string&) { ::close(::creat(folder.c_str(), 0600)); },
       " is not a private folder of uid " + uid + ": it is not a folder"},
  };
  for (const auto& c : cases) {
    holven::testing::TempDir dir;
    const std::string elsewhere = dir.mkdir("elsewhere");
    ::chmod(elsewhere.c_str(), 0700);
    dir.mkdir("xdg");
    TestEnv env;
    env.variables["XDG_DATA_HOME"] = dir.file("xdg");
    const std::string folder = canonical(dir.file("xdg")) + "/" + std::string(kAppIdentifier);
    c.plant(folder, elsewhere);
    auto app = make_app(env);
    auto ready = setup_app(app);
    if (c.refusal.empty()) {
      ASSERT_TRUE(ready.ok()) << c.name << ": " << ready.error();
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      EXPECT_TRUE(exists(folder + "/recovery-catalog.sqlite3")) << c.name;
      continue;
    }
    ASSERT_FALSE(ready.ok()) << c.name;
    EXPECT_EQ(ready.error(), "Refusing the app data directory: " + folder + c.refusal) << c.name;
    EXPECT_EQ(ready.error().find('\n'), std::string::npos) << c.name;
    EXPECT_FALSE(exists(elsewhere + "/recovery-catalog.sqlite3")) << c.name << ": written through the link";
    EXPECT_FALSE(app.state("x").ok()) << c.name;
  }
}

}  // namespace
}  // namespace holven::shell
