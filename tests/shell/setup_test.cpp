// Set-up against real folders and catalog files: where the data folder is,
// what the first start creates, which failures stop it and what survives;
// entries in it that are not ours are set aside unopened, every folder above
// it is closed to writers, and the page's earlier store is copied in as new
// private files; as root, with another uid planting entries, links and
// levels, holding descriptors and locks on them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/shell/setup.h"
#include "app/shell/web_store.h"
#include "platform/fd.h"
#include "platform/private_folder.h"
#include "tests/support/foreign_fuse.h"
#include "tests/support/other_user.h"
#include "tests/support/root_guard.h"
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
    EXPECT_EQ(query_int(**conn, "PRAGMA user_version"), 8);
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
    ASSERT_TRUE(conn.execute_batch("PRAGMA user_version = 9").ok());
  }
  auto app = make_app(env_);
  auto done = setup_app(app);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Could not open the recovery catalog: unsupported catalog schema version 9");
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

// Everything `fd` reads from its start.
std::string everything_from(int fd) {
  std::string out;
  char chunk[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A data home (mode 0755) in a temporary folder, and the data folder's path.
struct DataHome {
  holven::testing::TempDir dir;
  std::string home = dir.mkdir("xdg");
  std::string folder = canonical(home) + "/" + std::string(kAppIdentifier);
  std::string catalog = folder + "/recovery-catalog.sqlite3";
  TestEnv env;
  DataHome() {
    ::chmod(home.c_str(), 0755);
    env.variables["XDG_DATA_HOME"] = home;
    env.variables["XDG_CACHE_HOME"] = dir.mkdir("cache");
  }
  // The data folder with a catalog holding one job, as an earlier run left it.
  void earlier_catalog(const std::string& job) const {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    auto conn = catalog::open_catalog(catalog);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(catalog::create_job(conn.value(), job, "/data/" + job, "folder").ok());
  }
};

std::int64_t jobs_named(const ApplicationHandle& app, const std::string& id) {
  auto conn = app.state("x")->catalog->lock();
  EXPECT_TRUE(conn.ok());
  return conn.ok() ? query_int(**conn, "SELECT count(*) FROM jobs WHERE id = '" + id + "'") : -1;
}

// A job written through the running state and copied from the log into
// the catalog file, where a descriptor on the file would read it.
void write_secret_job(const ApplicationHandle& app, const std::string& id) {
  auto conn = app.state("x")->catalog->lock();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(catalog::create_job(**conn, id, "/home/person/" + id, "folder").ok());
  ASSERT_TRUE((*conn)->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)").ok());
}

// Runs set-up on `app`, which must succeed; what it said on standard error.
std::string said_by_setup(const ApplicationHandle& app) {
  ::testing::internal::CaptureStderr();
  auto ready = setup_app(app);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ready.ok()) << ready.error();
  return said;
}

// Catalog files that are not private files of ours (a link, another kind of
// file, open to writers) are never opened: the catalog and its companions
// are renamed together, kept for the person, and a new catalog is started,
// with one line saying so.
TEST(DataFolderEntries, CatalogFilesNotOursAreSetAsideTogetherUnopened) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::string suffix;
    std::function<void(const std::string& path, const std::string& elsewhere)> plant;
    std::string why;
  };
  const Case cases[] = {
      {"the log is a link", "-wal",
       [](const std::string& path, const std::string& elsewhere) { ::symlink(elsewhere.c_str(), path.c_str()); },
       ": it is a link"},
      {"the shared-memory index is a folder", "-shm",
       [](const std::string& path, const std::string&) { ::mkdir(path.c_str(), 0700); },
       ": it is not a regular file"},
      {"the catalog others may write", "",
       [](const std::string& path, const std::string&) { ::chmod(path.c_str(), 0666); },
       ": others may write it (mode 0666)"},
      {"a rollback journal others may write", "-journal",
       [](const std::string& path, const std::string&) {
         ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         ::chmod(path.c_str(), 0666);
       },
       ": others may write it (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    home.earlier_catalog("earlier");
    const std::string elsewhere = home.dir.write("elsewhere", "not the catalog's");
    c.plant(home.catalog + c.suffix, elsewhere);
    const ino_t catalog_before = inode_of(home.catalog);
    const ino_t planted = inode_of(home.catalog + c.suffix);

    auto app = make_app(home.env);
    const std::string said = said_by_setup(app);
    ASSERT_TRUE(app.state("x").ok());

    const std::string aside = home.catalog + ".set-aside-1";
    EXPECT_EQ(said, "Holvenmarsh: " + home.catalog + c.suffix + " is not a private file of uid " + uid + c.why +
                        "; the recovery catalog was set aside unopened, as " + aside + ", and a new one is started\n");
    EXPECT_EQ(inode_of(aside), catalog_before) << "the person's catalog is kept, as it was";
    EXPECT_EQ(inode_of(aside + c.suffix), planted);
    EXPECT_EQ(jobs_named(app, "earlier"), 0) << "the catalog set aside was opened";
    EXPECT_EQ(mode_of(home.catalog), 0600u);
    EXPECT_EQ(holven::testing::read_file(elsewhere), "not the catalog's");
  }
}

// A catalog of ours that others may read (SQLite makes it 0644) is copied
// into a private file: a descriptor opened on it before reads nothing
// written after. While a connection has it open, it is left in place.
TEST(DataFolderEntries, ACatalogOthersMayReadIsCopiedIntoAPrivateFile) {
  DataHome home;
  home.earlier_catalog("earlier");
  ::chmod(home.catalog.c_str(), 0644);
  platform::Fd held(::open(home.catalog.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  {
    auto app = make_app(home.env);
    ASSERT_TRUE(setup_app(app).ok());
    EXPECT_EQ(mode_of(home.catalog), 0600u);
    EXPECT_EQ(jobs_named(app, "earlier"), 1);
    write_secret_job(app, "later-secret");
    EXPECT_NE(holven::testing::read_file(home.catalog).find("later-secret"), std::string::npos);
    EXPECT_EQ(everything_from(held.get()).find("later-secret"), std::string::npos)
        << "a descriptor from before reads what was written after";
  }

  // Open elsewhere (a running copy): its connection must not be cut off.
  ::chmod(home.catalog.c_str(), 0644);
  auto running = catalog::open_catalog(home.catalog);
  ASSERT_TRUE(running.ok());
  const ino_t before = inode_of(home.catalog);
  auto app = make_app(home.env);
  ASSERT_TRUE(setup_app(app).ok());
  EXPECT_EQ(inode_of(home.catalog), before);
  write_secret_job(app, "seen-by-both");
  EXPECT_EQ(query_int(running.value(), "SELECT count(*) FROM jobs WHERE id = 'seen-by-both'"), 1);
}

// The folder that holds the data folder (or, while missing, the nearest one
// above) must be closed to writers unless sticky: whoever may write there
// can rename a folder of the person's to our name.
TEST(DataFolder, TheFolderThatHoldsItIsClosedToWritersUnlessSticky) {
  struct Case {
    const char* name;
    mode_t mode;
    bool missing_level;  // the data home below it is still to be made
    bool used;
    bool level_of_ours = false;  // the data home below it is a folder of ours (0700)
  };
  const Case cases[] = {
      {"0755", 0755, false, true},           {"sticky 1777", 01777, false, true},
      {"0777", 0777, false, false},          {"group-writable 2775", 02775, false, false},
      {"0777 above a missing level", 0777, true, false},
      {"0777 above a private folder of ours", 0777, true, false, true},
      {"sticky 1777 above a private folder of ours", 01777, true, true, true},
  };
  const std::string uid = std::to_string(::geteuid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holven::testing::TempDir dir;
    const std::string above = dir.mkdir("shared");
    ::chmod(above.c_str(), c.mode);
    const std::string home = above + (c.missing_level ? "/missing" : "");
    if (c.level_of_ours) ::mkdir(home.c_str(), 0700);
    TestEnv env;
    env.variables["XDG_DATA_HOME"] = home;
    const std::string folder = canonical(above) + (c.missing_level ? "/missing/" : "/") + std::string(kAppIdentifier);
    auto app = make_app(env);
    auto ready = setup_app(app);
    if (c.used) {
      EXPECT_TRUE(ready.ok()) << ready.error();
      continue;
    }
    ASSERT_FALSE(ready.ok());
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(ready.error(), "Refusing the app data directory: " + folder + " is not a private folder of uid " + uid +
                                 (c.missing_level ? ": a folder above it, " : ": the folder that holds it, ") +
                                 canonical(above) + " (mode " + mode_text +
                                 "), may be written by others and is not sticky");
    EXPECT_FALSE(exists(folder));
  }
}

// The page's earlier store is copied in as new folders (0700) and files
// (0600), without what a link there points at, and then removed; a
// descriptor opened on the old file reads nothing written to the new one,
// and a copy a kill left halfway is not taken for the store.
// A link at the earlier store's own name is neither followed nor removed.
TEST(WebStore, TheEarlierStoreIsCopiedInAsNewPrivateFilesAndRemoved) {
  DataHome home;
  const std::string earlier = home.home + "/holvenmarsh";
  home.dir.write("xdg/holvenmarsh/localstorage/app.localstorage", "kept reports");
  home.dir.write("xdg/holvenmarsh/localstorage/nested/more", "more");
  const std::string outside = home.dir.write("outside", "not the page's");
  ::symlink(outside.c_str(), (earlier + "/localstorage/link").c_str());
  for (const std::string& level : {earlier, earlier + "/localstorage", earlier + "/localstorage/nested"}) {
    ::chmod(level.c_str(), 0755);
  }
  ::chmod((earlier + "/localstorage/app.localstorage").c_str(), 0644);
  platform::Fd held(::open((earlier + "/localstorage/app.localstorage").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());

  auto folder = prepare_app_data_dir(home.env);
  ASSERT_TRUE(folder.ok()) << folder.error();
  // A copy a kill cut short is made again, not taken as it is.
  std::filesystem::create_directories(folder.value() + "/web/data.copying/localstorage");
  { std::ofstream(folder.value() + "/web/data.copying/localstorage/half") << "cut"; }
  auto store = prepare_web_store(home.env, folder.value());
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store.value().notes, std::vector<std::string>{});
  EXPECT_FALSE(exists(earlier));
  const std::string data = store.value().store.data;
  EXPECT_FALSE(exists(data + ".copying"));
  EXPECT_FALSE(exists(data + "/localstorage/half"));
  EXPECT_EQ(holven::testing::read_file(data + "/localstorage/app.localstorage"), "kept reports");
  EXPECT_EQ(holven::testing::read_file(data + "/localstorage/nested/more"), "more");
  EXPECT_FALSE(exists(data + "/localstorage/link"));
  EXPECT_EQ(holven::testing::read_file(outside), "not the page's");
  EXPECT_EQ(mode_of(data), 0700u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  { std::ofstream(data + "/localstorage/app.localstorage", std::ios::app) << ", and later ones"; }
  EXPECT_EQ(everything_from(held.get()), "kept reports");

  DataHome linked;
  const std::string target = linked.dir.mkdir("target");
  linked.dir.write("target/app.localstorage", "elsewhere");
  ::symlink(target.c_str(), (linked.home + "/holvenmarsh").c_str());
  auto linked_folder = prepare_app_data_dir(linked.env);
  ASSERT_TRUE(linked_folder.ok()) << linked_folder.error();
  auto linked_store = prepare_web_store(linked.env, linked_folder.value());
  ASSERT_TRUE(linked_store.ok()) << linked_store.error();
  EXPECT_TRUE(exists(linked.home + "/holvenmarsh"));
  EXPECT_EQ(holven::testing::read_file(target + "/app.localstorage"), "elsewhere");
  EXPECT_FALSE(exists(linked_store.value().store.data + "/app.localstorage"));
}

// Only a folder that holds what WebKit keeps there is taken for the earlier
// store or cache: a folder of the person's of that name is left as it is.
TEST(WebStore, OnlyAFolderThatLooksLikeAPageStoreIsTakenOverOrRemoved) {
  struct Case {
    const char* name;
    std::string data_entry;   // in <data home>/holvenmarsh
    std::string cache_entry;  // in <cache home>/holvenmarsh
    bool taken;
  };
  const Case cases[] = {
      {"page stores", "localstorage/app.localstorage", "WebKitCache/blob", true},
      {"folders of the person's", "letters/draft", "thumbnails/one", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    home.dir.write("xdg/holvenmarsh/" + c.data_entry, "data");
    home.dir.write("cache/holvenmarsh/" + c.cache_entry, "cache");
    auto folder = prepare_app_data_dir(home.env);
    ASSERT_TRUE(folder.ok()) << folder.error();
    auto store = prepare_web_store(home.env, folder.value());
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store.value().notes, std::vector<std::string>{});
    EXPECT_EQ(exists(home.home + "/holvenmarsh"), !c.taken);
    EXPECT_EQ(exists(home.dir.file("cache/holvenmarsh")), !c.taken);
    EXPECT_EQ(exists(store.value().store.data + "/" + c.data_entry), c.taken);
  }
}

// Root rows: another uid plants entries where ours go and keeps descriptors
// on them, or renames folders of ours in a folder it may write.

// Gives a stranger's body the go-ahead once the application has run.
struct GoAhead {
  int fds[2] = {-1, -1};
  GoAhead() { (void)!::pipe2(fds, O_CLOEXEC); }
  ~GoAhead() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void wait() const {
    char c;
    (void)!::read(fds[0], &c, 1);
  }
  void give() const { (void)!::write(fds[1], "g", 1); }
};

// Catalog files another uid made (0666) while our data folder was open, held
// open by that uid: set aside unopened with their catalog, so that nothing
// written later reaches those descriptors; a catalog of ours beside another
// uid's log is not opened either, and is kept. Their job and page folders
// are set aside the same way.
TEST(RootDataFolderEntries, PlantedCatalogFilesAreSetAsideAndTheirDescriptorsReadNothingNew) {
  HOLVEN_REQUIRE_ROOT();
  using holven::testing::kOtherUid;
  struct Case {
    const char* name;
    bool ours_first;  // a catalog of ours with a job is there before
    std::vector<std::string> planted;
  };
  const Case cases[] = {
      {"their catalog, log and index", false,
       {"recovery-catalog.sqlite3", "recovery-catalog.sqlite3-wal", "recovery-catalog.sqlite3-shm"}},
      {"our catalog beside their log", true, {"recovery-catalog.sqlite3-wal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataHome home;
    ::chmod(home.dir.path().c_str(), 0755);
    if (c.ours_first) home.earlier_catalog("ours");
    std::filesystem::create_directories(home.folder);
    const ino_t ours = inode_of(home.catalog);
    ::chmod(home.folder.c_str(), 0777);  // as it once was
    GoAhead go;
    holven::testing::OtherUser stranger([&](int report) {
      std::vector<int> held;
      for (const auto& name : c.planted) {
        const std::string path = home.folder + "/" + name;
        held.push_back(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        ::fchmod(held.back(), 0666);
        if (held.back() < 0) (void)!::write(report, "f", 1);
      }
      const bool folders = ::mkdir((home.folder + "/recovery-jobs").c_str(), 0777) == 0 &&
                           ::mkdir((home.folder + "/web").c_str(), 0777) == 0;
      (void)!::write(report, folders ? "r" : "f", 1);
      go.wait();
      for (int fd : held) {
        if (everything_from(fd).find("later-secret") != std::string::npos) (void)!::write(report, "S", 1);
      }
      (void)!::write(report, "d", 1);
    });
    ASSERT_EQ(stranger.read(10s), "r");

    auto app = make_app(home.env);
    const std::string said = said_by_setup(app);
    ASSERT_TRUE(app.state("x").ok());
    EXPECT_EQ(mode_of(home.folder), 0700u);
    write_secret_job(app, "later-secret");
    go.give();
    EXPECT_EQ(stranger.read(10s, "d"), "d") << "their descriptors read what was written later";

    const std::string aside = home.catalog + ".set-aside-1";
    EXPECT_NE(said.find(home.folder + "/" + c.planted.front() + " is not a private file of uid " +
                        std::to_string(::geteuid()) + ": it belongs to uid " + std::to_string(kOtherUid) +
                        "; the recovery catalog was set aside unopened, as " + aside),
              std::string::npos)
        << said;
    for (const auto& name : c.planted) {
      struct stat st {};
      ASSERT_EQ(::lstat((home.folder + "/" + name).replace(0, home.catalog.size(), aside).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, kOtherUid) << name;
    }
    if (c.ours_first) {
      EXPECT_EQ(inode_of(aside), ours) << "our catalog is kept, unopened";
    }
    EXPECT_EQ(jobs_named(app, "ours"), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(home.catalog.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    for (const std::string name : {"recovery-jobs", "web"}) {
      ASSERT_EQ(::lstat((home.folder + "/" + name + ".set-aside-1").c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, kOtherUid) << name;
      EXPECT_NE(said.find(home.folder + "/" + name + " is not a private folder of uid " +
                          std::to_string(::geteuid()) + ": it belongs to uid " + std::to_string(kOtherUid) +
                          "; it was set aside unopened, as " + home.folder + "/" + name + ".set-aside-1\n"),
                std::string::npos)
          << said;
    }
    EXPECT_FALSE(exists(home.folder + "/recovery-jobs"));
  }
}

// A data home and a cache home that others may write, without the sticky
// bit: another uid renames a folder of ours (which it cannot delete) to the
// earlier store's name. The data folder is refused before anything is moved
// in; the cache there is left, saying why; both folders stay whole.
TEST(RootDataFolderEntries, ASharedHomeWithoutTheStickyBitGetsNothingRemovedOrMovedIn) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string shared_data = dir.mkdir("shared-data");
  const std::string shared_cache = dir.mkdir("shared-cache");
  for (const std::string& home : {shared_data, shared_cache}) {
    dir.write(home.substr(dir.path().size() + 1) + "/precious/keep", "the person's");
    ::chmod((home + "/precious").c_str(), 0700);
    ::chmod(home.c_str(), 0777);
  }
  holven::testing::OtherUser stranger([&](int report) {
    const bool renamed = ::rename((shared_data + "/precious").c_str(), (shared_data + "/holvenmarsh").c_str()) == 0 &&
                         ::rename((shared_cache + "/precious").c_str(), (shared_cache + "/holvenmarsh").c_str()) == 0;
    (void)!::write(report, renamed ? "r" : "f", 1);
  });
  ASSERT_EQ(stranger.read(10s), "r");

  TestEnv env;
  env.variables["XDG_DATA_HOME"] = shared_data;
  env.variables["XDG_CACHE_HOME"] = shared_cache;
  auto app = make_app(env);
  auto ready = setup_app(app);
  ASSERT_FALSE(ready.ok());
  EXPECT_NE(ready.error().find("the folder that holds it, " + canonical(shared_data) +
                               " (mode 0777), may be written by others and is not sticky"),
            std::string::npos)
      << ready.error();
  EXPECT_FALSE(prepare_app_data_dir(env).ok());

  // A private data home of ours beside the shared cache home.
  DataHome home;
  home.env.variables["XDG_CACHE_HOME"] = shared_cache;
  auto folder = prepare_app_data_dir(home.env);
  ASSERT_TRUE(folder.ok()) << folder.error();
  auto store = prepare_web_store(home.env, folder.value());
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store.value().notes,
            std::vector<std::string>{"the earlier page cache was left as it is: " + shared_cache +
                                     "/holvenmarsh is not a private folder of uid " + std::to_string(::geteuid()) +
                                     ": the folder that holds it, " + shared_cache +
                                     " (mode 0777), may be written by others and is not sticky"});
  EXPECT_EQ(holven::testing::read_file(shared_data + "/holvenmarsh/keep"), "the person's");
  EXPECT_EQ(holven::testing::read_file(shared_cache + "/holvenmarsh/keep"), "the person's");
}

// Another uid opened the earlier store's folder and a file in it while they
// were open to everybody, and keeps both descriptors: after the start they
// reach nothing written to the store, and list nothing made in it.
TEST(RootDataFolderEntries, AHeldDescriptorOnTheEarlierStoreReachesNothingAfterTheMove) {
  HOLVEN_REQUIRE_ROOT();
  DataHome home;
  ::chmod(home.dir.path().c_str(), 0755);
  const std::string earlier = home.home + "/holvenmarsh";
  home.dir.write("xdg/holvenmarsh/localstorage/app.localstorage", "kept reports");
  for (const std::string& level : {earlier, earlier + "/localstorage"}) ::chmod(level.c_str(), 0755);
  ::chmod((earlier + "/localstorage/app.localstorage").c_str(), 0644);
  GoAhead go;
  holven::testing::OtherUser stranger([&](int report) {
    int folder = ::open((earlier + "/localstorage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int file = ::open((earlier + "/localstorage/app.localstorage").c_str(), O_RDONLY | O_CLOEXEC);
    (void)!::write(report, folder >= 0 && file >= 0 ? "r" : "f", 1);
    go.wait();
    if (everything_from(file).find("later") != std::string::npos) (void)!::write(report, "S", 1);
    if (DIR* listing = ::fdopendir(::dup(folder))) {
      ::rewinddir(listing);
      while (dirent* entry = ::readdir(listing)) {
        if (std::string(entry->d_name) == "new.localstorage") (void)!::write(report, "L", 1);
      }
      ::closedir(listing);
    }
    int reopened = ::openat(folder, "app.localstorage", O_RDONLY | O_CLOEXEC);
    if (reopened >= 0 && everything_from(reopened).find("later") != std::string::npos) {
      (void)!::write(report, "O", 1);
    }
    (void)!::write(report, "d", 1);
  });
  ASSERT_EQ(stranger.read(10s), "r");

  auto folder = prepare_app_data_dir(home.env);
  ASSERT_TRUE(folder.ok()) << folder.error();
  auto store = prepare_web_store(home.env, folder.value());
  ASSERT_TRUE(store.ok()) << store.error();
  const std::string moved = store.value().store.data + "/localstorage";
  { std::ofstream(moved + "/app.localstorage", std::ios::app) << ", later reports"; }
  { std::ofstream(moved + "/new.localstorage") << "later"; }
  EXPECT_EQ(holven::testing::read_file(moved + "/app.localstorage"), "kept reports, later reports");
  go.give();
  EXPECT_EQ(stranger.read(10s, "d"), "d") << "S: read through the file, L: listed, O: opened through the folder";
}

// While the data folder was open, another uid planted a catalog, a job
// folder and a page folder, each with every numbered name it could be set
// aside as taken (the catalog's by a companion name, one in two): the
// folder is closed by then, so each is set aside, whole, into a new folder
// whose name is sure to be free, and the start goes on.
TEST(RootDataFolderEntries, EveryNumberedNameTakenStillSetsTheEntriesAside) {
  HOLVEN_REQUIRE_ROOT();
  using holven::testing::kOtherUid;
  DataHome home;
  ::chmod(home.dir.path().c_str(), 0755);
  std::filesystem::create_directories(home.folder);
  ::chmod(home.folder.c_str(), 0777);  // as it once was
  holven::testing::OtherUser stranger([&](int report) {
    bool planted = true;
    auto plant = [&](const std::string& name, bool folder) {
      const std::string path = home.folder + "/" + name;
      planted = planted && (folder ? ::mkdir(path.c_str(), 0777) == 0
                                   : ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0);
    };
    plant("recovery-catalog.sqlite3", false);
    plant("recovery-catalog.sqlite3-wal", false);
    plant("recovery-jobs", true);
    plant("web", true);
    for (int n = 1; n <= 1000; ++n) {
      const std::string aside = ".set-aside-" + std::to_string(n);
      plant("recovery-catalog.sqlite3" + aside + (n % 2 == 0 ? "" : "-shm"), false);
      plant("recovery-jobs" + aside, true);
      plant("web" + aside, false);
    }
    (void)!::write(report, planted ? "r" : "f", 1);
  });
  ASSERT_EQ(stranger.read(30s), "r");

  auto app = make_app(home.env);
  const std::string said = said_by_setup(app);
  ASSERT_TRUE(app.state("x").ok());
  EXPECT_EQ(mode_of(home.folder), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(home.catalog.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "a new catalog of ours is started";

  // Each entry now lies, under its own name, in a folder of ours beside it.
  const std::string me = std::to_string(::geteuid());
  struct Entry {
    std::string name;
    std::vector<std::string> set;
    std::string why;
  };
  const Entry entries[] = {
      {"recovery-catalog.sqlite3",
       {"recovery-catalog.sqlite3", "recovery-catalog.sqlite3-wal"},
       home.catalog + " is not a private file of uid " + me + ": it belongs to uid " + std::to_string(kOtherUid) +
           "; the recovery catalog was set aside unopened, as "},
      {"recovery-jobs", {"recovery-jobs"},
       home.folder + "/recovery-jobs is not a private folder of uid " + me + ": it belongs to uid " +
           std::to_string(kOtherUid) + "; it was set aside unopened, as "},
      {"web", {"web"},
       home.folder + "/web is not a private folder of uid " + me + ": it belongs to uid " +
           std::to_string(kOtherUid) + "; it was set aside unopened, as "},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    const auto at = said.find(entry.why);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string aside = said.substr(at + entry.why.size(), said.find_first_of(",\n", at + entry.why.size()) -
                                                                    (at + entry.why.size()));
    const std::string into = aside.substr(0, aside.rfind('/'));
    EXPECT_EQ(into.rfind(home.folder + "/" + entry.name + ".set-aside-", 0), 0u) << aside;
    EXPECT_EQ(aside, into + "/" + entry.name);
    ASSERT_EQ(::lstat(into.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    for (const auto& member : entry.set) {
      ASSERT_EQ(::lstat((into + "/" + member).c_str(), &st), 0) << member;
      EXPECT_EQ(st.st_uid, kOtherUid) << member;
    }
  }
  EXPECT_EQ(jobs_named(app, "anything"), 0);
}

// Another uid opened our catalog (left 0644 in a 0755 folder by an earlier
// version) and holds a record lock on it, as a running copy would: theirs is
// no copy of ours, so the catalog is still made private, and their
// descriptor reads nothing written after the start.
TEST(RootDataFolderEntries, AnotherUsersRecordLockIsNoRunningCopy) {
  HOLVEN_REQUIRE_ROOT();
  DataHome home;
  ::chmod(home.dir.path().c_str(), 0755);
  home.earlier_catalog("earlier");
  ::chmod(home.folder.c_str(), 0755);
  ::chmod(home.catalog.c_str(), 0644);
  const ino_t before = inode_of(home.catalog);
  GoAhead go;
  holven::testing::OtherUser stranger([&](int report) {
    int fd = ::open(home.catalog.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    (void)!::write(report, fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? "r" : "f", 1);
    go.wait();
    if (everything_from(fd).find("later-secret") != std::string::npos) (void)!::write(report, "S", 1);
    (void)!::write(report, "d", 1);
  });
  ASSERT_EQ(stranger.read(10s), "r");
  ASSERT_TRUE(platform::file_has_record_locks_of(home.catalog, holven::testing::kOtherUid));
  EXPECT_FALSE(platform::file_has_record_locks_of(home.catalog, ::geteuid()));

  auto app = make_app(home.env);
  ASSERT_TRUE(setup_app(app).ok());
  EXPECT_EQ(mode_of(home.catalog), 0600u);
  EXPECT_NE(inode_of(home.catalog), before) << "left in place for another user's lock";
  EXPECT_EQ(jobs_named(app, "earlier"), 1);
  write_secret_job(app, "later-secret");
  go.give();
  EXPECT_EQ(stranger.read(10s, "d"), "d") << "their descriptor reads what was written later";
}

// The data home and the cache home reached through links another uid
// made, to folders of the person's holding a page store of the program's
// name: in a folder of theirs, or their links in a shared sticky folder.
// The data folder is refused before anything is made there, the cache is
// left saying why, and nothing where the links lead is copied or removed.
TEST(RootDataFolderEntries, ALinkOfAnotherUserAtTheDataOrCacheHomeReachesNothing) {
  HOLVEN_REQUIRE_ROOT();
  using holven::testing::kOtherUid;
  holven::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string root = canonical(dir.path());
  const std::string person_data = dir.mkdir("person-data");
  const std::string person_cache = dir.mkdir("person-cache");
  dir.write("person-data/holvenmarsh/localstorage/app.localstorage", "the person's reports");
  dir.write("person-cache/holvenmarsh/WebKitCache/blob", "the person's cache");
  const std::string me = std::to_string(::geteuid());
  const std::string other = std::to_string(kOtherUid);
  struct Case {
    const char* name;
    std::string place;  // holds their links "data" and "cache"
    mode_t mode;
    bool theirs;  // the place is another uid's
    std::string why_data, why_cache;
  };
  const std::string theirs = root + "/theirs";
  const std::string shared = root + "/shared";
  const Case cases[] = {
      {"their folder", theirs, 0755, true, ": a folder above it, " + theirs + ", belongs to uid " + other,
       ": a folder above it, " + theirs + ", belongs to uid " + other},
      {"their links in a sticky folder", shared, 01777, false,
       ": it is reached through " + shared + "/data, a link of uid " + other,
       ": it is reached through " + shared + "/cache, a link of uid " + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mkdir(c.place.c_str(), 0755), 0);
    ::chmod(c.place.c_str(), c.mode);
    if (c.theirs) {
      ASSERT_EQ(::chown(c.place.c_str(), kOtherUid, kOtherUid), 0);
    }
    holven::testing::OtherUser stranger([&](int report) {
      const bool linked = ::symlink(person_data.c_str(), (c.place + "/data").c_str()) == 0 &&
                          ::symlink(person_cache.c_str(), (c.place + "/cache").c_str()) == 0;
      (void)!::write(report, linked ? "r" : "f", 1);
    });
    ASSERT_EQ(stranger.read(10s), "r");

    TestEnv env;
    env.variables["XDG_DATA_HOME"] = c.place + "/data";
    env.variables["XDG_CACHE_HOME"] = c.place + "/cache";
    auto app = make_app(env);
    auto ready = setup_app(app);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error(), "Refusing the app data directory: " + c.place + "/data/" + std::string(kAppIdentifier) +
                                 " is not a private folder of uid " + me + c.why_data);

    DataHome home;
    home.env.variables["XDG_CACHE_HOME"] = c.place + "/cache";
    auto folder = prepare_app_data_dir(home.env);
    ASSERT_TRUE(folder.ok()) << folder.error();
    auto store = prepare_web_store(home.env, folder.value());
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store.value().notes,
              std::vector<std::string>{"the earlier page cache was left as it is: " + c.place +
                                       "/cache/holvenmarsh is not a private folder of uid " + me + c.why_cache});

    EXPECT_FALSE(exists(person_data + "/" + std::string(kAppIdentifier)));
    EXPECT_EQ(holven::testing::read_file(person_data + "/holvenmarsh/localstorage/app.localstorage"),
              "the person's reports");
    EXPECT_EQ(holven::testing::read_file(person_cache + "/holvenmarsh/WebKitCache/blob"), "the person's cache");
    EXPECT_FALSE(exists(store.value().store.data + "/localstorage"));
  }
}

// A missing level in a shared sticky folder, made while another uid keeps
// making that name first, as a folder or as a link to a folder of the
// person's: in every round the start either made the level itself and uses
// it, or refuses what the other made; nothing is ever made where the link
// leads or in their folder.
TEST(RootDataFolder, AMissingLevelInAStickyFolderIsJudgedAsMade) {
  HOLVEN_REQUIRE_ROOT();
  using holven::testing::kOtherUid;
  holven::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string shared = canonical(dir.mkdir("shared"));
  ::chmod(shared.c_str(), 01777);
  const std::string person = dir.mkdir("person");
  const std::string level = shared + "/level";
  holven::testing::OtherUser stranger([&](int report) {
    (void)!::write(report, "r", 1);
    for (;;) {
      if (::symlink(person.c_str(), level.c_str()) == 0) ::unlink(level.c_str());
      if (::mkdir(level.c_str(), 0777) == 0) ::rmdir(level.c_str());
    }
  });
  ASSERT_EQ(stranger.read(10s), "r");

  TestEnv env;
  env.variables["XDG_DATA_HOME"] = level;
  const std::string folder = level + "/" + std::string(kAppIdentifier);
  const std::string me = std::to_string(::geteuid());
  const std::string theirs = folder + " is not a private folder of uid " + me;
  int used = 0;
  for (int round = 0; round < 1000; ++round) {
    auto made = prepare_app_data_dir(env);
    struct stat st {};
    const bool ours_now = ::lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (made.ok()) {
      ++used;
      ASSERT_EQ(made.value(), folder) << "round " << round;
      ASSERT_TRUE(ours_now) << "round " << round << ": used below a level of theirs";
      std::filesystem::remove_all(level);
    } else {
      const std::string& error = made.error();
      ASSERT_TRUE(error == "Refusing the app data directory: " + theirs +
                               ": the folder that holds it belongs to uid " + std::to_string(kOtherUid) ||
                  error == "Refusing the app data directory: " + theirs + ": it is reached through " + level +
                               ", a link of uid " + std::to_string(kOtherUid))
          << "round " << round << ": " << error;
      ASSERT_FALSE(ours_now) << "round " << round << ": a level of ours refused";
    }
    ASSERT_TRUE(std::filesystem::is_empty(person)) << "round " << round << ": made through their link";
  }
  RecordProperty("rounds_the_start_made_the_level", used);
}

// Every entry below `folder`, sorted.
std::vector<std::string> entries_below(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// On a FUSE mount the owner shown is whatever its daemon claims. Another
// user's mount claiming root's ownership (the person here is root), over a
// folder of theirs above the data home or at the data folder's own name in
// a shared sticky folder, is judged to be theirs: refused, and nothing is
// made in it. So is their mount that detaches itself (as `fusermount3 -u -z`)
// the moment root first looks at it, leaving /proc/self/mountinfo while the
// descriptors of the check keep being served: a FUSE mount that is not
// listed is nobody's we trust. Root's own mount claiming the same is used.
TEST(RootDataFolder, AFuseMountIsJudgedByWhoMountedIt) {
  HOLVEN_REQUIRE_ROOT();
  using holven::testing::kOtherUid;
  const std::string me = std::to_string(::geteuid());
  const std::string identifier(kAppIdentifier);
  struct Case {
    const char* name;
    uid_t mounter;
    bool at_the_data_folder;  // mounted at the data folder's name, else two levels above it
    bool detaches = false;    // the daemon detaches its mount when root first asks
  };
  const Case cases[] = {
      {"their mount above the data home", kOtherUid, false},
      {"their mount as the data folder", kOtherUid, true},
      {"their mount that detaches itself when root asks", kOtherUid, false, true},
      {"root's mount", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holven::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string shared = canonical(dir.mkdir("shared"));
    ::chmod(shared.c_str(), 01777);
    const std::string backing = dir.mkdir("backing");
    const std::string mount = shared + "/" + (c.at_the_data_folder ? identifier : std::string("theirs"));
    ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
    if (!c.at_the_data_folder) {
      ASSERT_EQ(::mkdir((backing + "/home").c_str(), 0755), 0);
    }
    for (const std::string& level : {backing, backing + "/home", mount}) {
      ::chmod(level.c_str(), c.at_the_data_folder ? 0700 : 0755);
      (void)::lchown(level.c_str(), c.mounter, c.mounter);
    }
    const auto before = entries_below(backing);
    using holven::testing::ForeignFuse;
    auto fuse = c.detaches ? std::make_unique<ForeignFuse>(c.mounter, backing, mount, ForeignFuse::DetachWhenAsked{})
                           : std::make_unique<ForeignFuse>(c.mounter, backing, mount);
    if (fuse->unavailable()) GTEST_SKIP() << *fuse->unavailable();
    ASSERT_TRUE(fuse->ok()) << fuse->error();
    if (c.detaches) {
      ASSERT_TRUE(fuse->detach_when_root_next_asks());
    }

    const std::string home = c.at_the_data_folder ? shared : mount + "/home";
    const std::string folder = home + "/" + identifier;
    TestEnv env;
    env.variables["XDG_DATA_HOME"] = home;
    auto made = prepare_app_data_dir(env);
    if (c.mounter == 0) {
      ASSERT_TRUE(made.ok()) << made.error();
      EXPECT_EQ(made.value(), folder);
      continue;
    }
    ASSERT_FALSE(made.ok());
    // Once detached, the mount names nobody.
    const std::string theirs = c.detaches
                                   ? std::string("no user that can be told (a FUSE mount that is not listed as mounted)")
                                   : "uid " + std::to_string(kOtherUid);
    EXPECT_EQ(made.error(), "Refusing the app data directory: " + folder + " is not a private folder of uid " + me +
                                (c.at_the_data_folder ? ": it belongs to " + theirs
                                                      : ": a folder above it, " + mount + ", belongs to " + theirs));
    EXPECT_EQ(entries_below(backing), before) << "made in their mount";
    if (c.detaches) {
      EXPECT_FALSE(std::filesystem::exists(backing + "/.detach-when-root-asks")) << "the mount was never detached";
    }
  }
}

}  // namespace
}  // namespace holven::shell
