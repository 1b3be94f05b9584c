#include "platform/crash_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

using holven::testing::read_file;
using holven::testing::TempDir;

// The names in `dir` (a folder's as "name/"), sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Fd open_dir(Env& env, const std::string& path) {
  OpenOptions o;
  o.directory = true;
  return env.open(path, o).value();
}

// Writes and flushes a new file through `env`: its bytes are durable, its name is not.
void make_file(Env& env, const std::string& path, const std::string& bytes) {
  Fd fd = env.open(path, OpenOptions::new_private_file()).value();
  ASSERT_TRUE(env.write_all(fd, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(env.flush(fd).ok());
}

struct NameCase {
  const char* what;
  // Runs in `dir` (holding "old" with "before" and folder "sub"), through the model.
  std::function<void(CrashEnv&, const std::string& dir)> act;
  std::vector<std::string> after_crash;
  std::string old_bytes = "before";  // what "old" holds after the crash, when it is there
};

// A name given since its folder's flush is gone after a crash; the flush of
// that folder, or a syncfs of its file system, keeps it. Every case runs
// both with removals kept by a hard link and by a descriptor.
TEST(CrashEnvNames, ANameLastsOnlyOnceItsFolderIsFlushed) {
  const std::vector<NameCase> cases = {
      {"a created file, only the file flushed",
       [](CrashEnv& env, const std::string& dir) { make_file(env, dir + "/new", "x"); },
       {"old", "sub/"}},
      {"a created file, its folder flushed",
       [](CrashEnv& env, const std::string& dir) {
         make_file(env, dir + "/new", "x");
         ASSERT_TRUE(env.sync_directory(dir).ok());
       },
       {"new", "old", "sub/"}},
      {"a created file, its file system synced",
       [](CrashEnv& env, const std::string& dir) {
         make_file(env, dir + "/new", "x");
         ASSERT_TRUE(env.sync_filesystem(open_dir(env, dir)).ok());
       },
       {"new", "old", "sub/"}},
      {"a created file, another folder flushed",
       [](CrashEnv& env, const std::string& dir) {
         make_file(env, dir + "/new", "x");
         ASSERT_TRUE(env.sync_directory(dir + "/sub").ok());
       },
       {"old", "sub/"}},
      {"a created folder with a file in it flushed there",
       [](CrashEnv& env, const std::string& dir) {
         ASSERT_TRUE(env.create_directory(dir + "/made", 0700).ok());
         make_file(env, dir + "/made/inner", "x");
         ASSERT_TRUE(env.sync_directory(dir + "/made").ok());
       },
       {"old", "sub/"}},
      {"an unflushed rename",
       [](CrashEnv& env, const std::string& dir) {
         Fd d = open_dir(env, dir);
         ASSERT_TRUE(env.rename_no_replace_flag_at(d, "old", d, "renamed").ok());
       },
       {"old", "sub/"}},
      {"an unflushed hard link",
       [](CrashEnv& env, const std::string& dir) {
         Fd d = open_dir(env, dir);
         ASSERT_TRUE(env.link_at(d, "old", d, "linked").ok());
       },
       {"old", "sub/"}},
      {"a hard link, its folder flushed",
       [](CrashEnv& env, const std::string& dir) {
         Fd d = open_dir(env, dir);
         ASSERT_TRUE(env.link_at(d, "old", d, "linked").ok());
         ASSERT_TRUE(env.flush(d).ok());
       },
       {"linked", "old", "sub/"}},
      {"an unflushed plain rename over another file",
       [](CrashEnv& env, const std::string& dir) {
         make_file(env, dir + "/tmp", "after");
         ASSERT_TRUE(env.sync_directory(dir).ok());
         Fd d = open_dir(env, dir);
         ASSERT_TRUE(env.rename_at(d, "tmp", d, "old").ok());
       },
       {"old", "sub/", "tmp"}},
      {"an unflushed rename, its folder flushed through its descriptor",
       [](CrashEnv& env, const std::string& dir) {
         Fd d = open_dir(env, dir);
         ASSERT_TRUE(env.rename_no_replace_flag_at(d, "old", d, "renamed").ok());
         ASSERT_TRUE(env.flush(d).ok());
       },
       {"renamed", "sub/"}},
      {"a rename that flushes its folder",
       [](CrashEnv& env, const std::string& dir) { ASSERT_TRUE(env.rename_replace(dir + "/old", dir + "/renamed").ok()); },
       {"renamed", "sub/"}},
      {"a file renamed over another by a flushing rename",
       [](CrashEnv& env, const std::string& dir) {
         make_file(env, dir + "/tmp", "after");
         Fd d = open_dir(env, dir);
         ASSERT_TRUE(env.rename_replace_at(d, "tmp", d, "old").ok());
       },
       {"old", "sub/"},
       "after"},
      {"an unflushed removal",
       [](CrashEnv& env, const std::string& dir) { ASSERT_TRUE(env.remove_file(dir + "/old").ok()); },
       {"old", "sub/"}},
      {"a removal, its folder flushed",
       [](CrashEnv& env, const std::string& dir) {
         ASSERT_TRUE(env.remove_file(dir + "/old").ok());
         ASSERT_TRUE(env.sync_directory(dir).ok());
       },
       {"sub/"}},
      {"a removed folder",
       [](CrashEnv& env, const std::string& dir) { ASSERT_TRUE(env.remove_directory(dir + "/sub").ok()); },
       {"old", "sub/"}},
      {"a removal, then the name taken by a new file",
       [](CrashEnv& env, const std::string& dir) {
         ASSERT_TRUE(env.remove_file(dir + "/old").ok());
         make_file(env, dir + "/old", "other");
       },
       {"old", "sub/"}},
  };
  for (bool by_link : {true, false}) {
    for (const NameCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_link ? ", kept by a link" : ", kept by a descriptor"));
      TempDir dir;
      TempDir spare;
      dir.write("old", "before");
      dir.mkdir("sub");
      CrashEnv env(Env::real());
      if (by_link) env.keep_removals_until_flushed(spare.path());
      c.act(env, dir.path());
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(env.crash().ok());
      EXPECT_EQ(names_in(dir.path()), c.after_crash);
      if (std::filesystem::exists(dir.file("old"))) {
        EXPECT_EQ(read_file(dir.file("old")), c.old_bytes);
      }
      EXPECT_TRUE(names_in(spare.path()).empty());
    }
  }
}

// A replaced or removed file that comes back has its durable bytes, not the
// ones written after its last flush.
TEST(CrashEnvNames, AFileThatComesBackHasItsDurableBytes) {
  for (bool by_link : {true, false}) {
    SCOPED_TRACE(by_link ? "kept by a link" : "kept by a descriptor");
    TempDir dir;
    TempDir spare;
    CrashEnv env(Env::real());
    if (by_link) env.keep_removals_until_flushed(spare.path());
    make_file(env, dir.file("a"), "durable");
    ASSERT_TRUE(env.sync_directory(dir.path()).ok());
    {
      Fd fd = env.open(dir.file("a"), OpenOptions{Access::ReadWrite}).value();
      ASSERT_TRUE(env.write_all_at(fd, "lost!!!", 7, 0).ok());
    }
    ASSERT_TRUE(env.remove_file(dir.file("a")).ok());
    ASSERT_TRUE(env.crash().ok());
    EXPECT_EQ(read_file(dir.file("a")), "durable");
  }
}

// A stop can fall between a flushing rename and its flush: the rename is
// refused as the process died, and the name does not last; the file it
// replaced is back.
TEST(CrashEnvNames, AStopBetweenARenameAndItsFlushLosesTheName) {
  TempDir dir;
  dir.write("old", "before");
  dir.write("tmp", "after");
  CrashEnv env(Env::real());
  env.stop_after(2);
  EXPECT_FALSE(env.rename_replace(dir.file("tmp"), dir.file("old")).ok());
  EXPECT_TRUE(env.stopped());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"old"});
  ASSERT_TRUE(env.crash().ok());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"old", "tmp"}));
  EXPECT_EQ(read_file(dir.file("old")), "before");
  EXPECT_EQ(read_file(dir.file("tmp")), "after");
}

}  // namespace
}  // namespace holven::platform
