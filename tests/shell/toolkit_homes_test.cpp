// The homes the window's libraries are given: a runtime folder or cache home
// that fails our checks is replaced (or unset) before they start, with what
// named paths in a refused runtime folder; one that passes is left as set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/shell/toolkit_homes.h"
#include "platform/env.h"
#include "platform/single_instance.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::shell::toolkit_testing {
namespace {

using testing::TestEnv;

// The changes as text: "NAME=value" or "NAME unset", joined by "; ".
std::string described(const ToolkitHomes& homes) {
  // Changes are written in the order they were made, so an expected text fixes their order as well
  // as their content. No changes give an empty text.
  std::string out;
  for (const auto& change : homes.changes) {
    if (!out.empty()) out += "; ";
    out += change.variable + (change.value ? "=" + *change.value : std::string(" unset"));
  }
  return out;
}

// The mode is set by a separate chmod because mkdir's mode is cut by the umask: under 022, a
// requested 0777 would come out as 0755 and the folder would no longer be open to others. The path
// is handed back so a case can create a folder and name it in one expression.
std::string folder_at(const std::string& path, mode_t mode) {
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ToolkitHomes, OnlyHomesThatPassOurChecksReachTheLibraries) {
  // The notes quote the effective uid, so the expected texts are built from it and hold under
  // whichever account runs the tests.
  const std::string me = std::to_string(::geteuid());
  struct Places {
    std::string root, data, instance;
  };
  // One row of the table: plant sets up folders and variables, the rest is what must come out. The
  // changes and the note are compared whole, so an empty text asserts that nothing was changed or
  // noted.
  struct Case {
    const char* name;
    std::function<void(const Places&, TestEnv&)> plant;
    bool instance = true;  // single instance uses the folder under the data folder
    std::string changes;   // with {root} and {data} for the places
    std::string note;      // the one note expected; empty: none
  };
  const Case cases[] = {
      {"our private runtime folder and cache home",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = folder_at(p.root + "/run", 0700);
         // A cache home may be readable by others, so 0755 passes here; the same mode on the
         // runtime folder in the next case gets it refused.
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0755);
         env.variables["WAYLAND_DISPLAY"] = p.root + "/run/wayland-0";
       },
       true, "", ""},
      {"a runtime folder others may enter, with a compositor and a bus there",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = folder_at(p.root + "/run", 0755);
         env.variables["WAYLAND_DISPLAY"] = p.root + "/run/wayland-1";
         // The path in a bus address ends at the comma, so the guid after it must not hide that
         // the bus lies in the refused folder.
         env.variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + p.root + "/run/bus,guid=1";
         // With no cache home named, the default under HOME is judged instead; that home is
         // private, so no cache change is expected.
         env.variables["XDG_CACHE_HOME"] = std::nullopt;
         env.variables["HOME"] = folder_at(p.root + "/home", 0700);
       },
       true,
       "XDG_RUNTIME_DIR={data}/instance; WAYLAND_DISPLAY unset; DBUS_SESSION_BUS_ADDRESS unset", ""},
      {"a refused runtime folder named with other spellings",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = folder_at(p.root + "/run", 0755);
         env.variables["WAYLAND_DISPLAY"] = p.root + "//run/wayland-0";
         ::symlink((p.root + "/run").c_str(), (p.root + "/link").c_str());
         // Neither value starts with the runtime folder's own text: one has a doubled slash, the
         // other goes through a link and a dot. Both are caught only if the places are compared,
         // not the strings.
         env.variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + p.root + "/link/./bus";
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
       },
       true,
       "XDG_RUNTIME_DIR={data}/instance; WAYLAND_DISPLAY unset; DBUS_SESSION_BUS_ADDRESS unset", ""},
      {"a refused runtime folder spelt with a doubled slash",
       [](const Places& p, TestEnv& env) {
         folder_at(p.root + "/run", 0755);
         // Here the runtime folder itself has the odd spelling, with a trailing slash too, while
         // the display is spelt plainly.
         env.variables["XDG_RUNTIME_DIR"] = p.root + "//run/";
         env.variables["WAYLAND_DISPLAY"] = p.root + "/run/wayland-0";
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
       },
       true, "XDG_RUNTIME_DIR={data}/instance; WAYLAND_DISPLAY unset", ""},
      {"a refused runtime folder reached from a sibling by \"..\"",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = folder_at(p.root + "/run", 0755);
         // The sibling has to exist for the \"..\" to be resolved on disk; from there the path
         // leads back into the refused folder.
         env.variables["WAYLAND_DISPLAY"] = folder_at(p.root + "/run-other", 0700) + "/../run/wayland-0";
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
       },
       true, "XDG_RUNTIME_DIR={data}/instance; WAYLAND_DISPLAY unset", ""},
      {"a refused runtime folder leaves names and addresses elsewhere",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = folder_at(p.root + "/run", 0755);
         env.variables["WAYLAND_DISPLAY"] = "wayland-0";
         // This path begins with the same letters as the runtime folder but lies beside it, so a
         // match must end at a whole path component. The bare display name holds no path into the
         // folder and is kept as well.
         env.variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + p.root + "/run-elsewhere/bus";
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
       },
       true, "XDG_RUNTIME_DIR={data}/instance", ""},
      {"a relative runtime folder",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = "run";
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
       },
       true, "XDG_RUNTIME_DIR={data}/instance", ""},
      {"a refused runtime folder without an instance folder",
       [](const Places& p, TestEnv& env) {
         // The private folder is only a step on the way: the path ends in the sibling with mode
         // 0777, and that is the one judged. With no instance folder to offer, the variable is
         // unset rather than replaced.
         env.variables["XDG_RUNTIME_DIR"] = folder_at(p.root + "/run", 0700) + "/../open";
         folder_at(p.root + "/open", 0777);
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
       },
       false, "XDG_RUNTIME_DIR unset", ""},
      {"a missing cache home is made private",
       [](const Places& p, TestEnv& env) {
         // A runtime folder that was never set is not a refused one, so no replacement is put in
         // its place.
         env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
         env.variables["XDG_CACHE_HOME"] = p.root + "/not-yet/cache";
       },
       true, "", ""},
      {"a cache home others may write",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0777);
       },
       true, "XDG_CACHE_HOME={data}/cache",
       "the cache home is not used: {root}/cache is not a private folder of uid " + me +
           ": others may write it (mode 0777); the window's caches go to {data}/cache"},
      {"~/.cache in a home others may write",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
         env.variables["XDG_CACHE_HOME"] = std::nullopt;
         env.variables["HOME"] = folder_at(p.root + "/home", 0777);
         // The cache folder's own mode is fine. It is refused for its parent: whoever can write a
         // folder without the sticky bit can rename or replace what it holds.
         folder_at(p.root + "/home/.cache", 0700);
       },
       true, "XDG_CACHE_HOME={data}/cache",
       "the cache home is not used: {root}/home/.cache is not a private folder of uid " + me +
           ": the folder that holds it, {root}/home (mode 0777), may be written by others and is not sticky; the "
           "window's caches go to {data}/cache"},
      {"a config home others may write",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
         env.variables["XDG_CONFIG_HOME"] = folder_at(p.root + "/config", 0777);
         ::mkdir((p.root + "/config/gtk-3.0").c_str(), 0777);
         // A settings file that names a module to load gives the refused folder content, so the
         // emptiness check further down can tell that none of it was carried over.
         std::ofstream(p.root + "/config/gtk-3.0/settings.ini") << "[Settings]\ngtk-modules=planted\n";
       },
       true, "XDG_CONFIG_HOME={data}/config",
       "the config home is not used: {root}/config is not a private folder of uid " + me +
           ": others may write it (mode 0777); the window's settings come from {data}/config"},
      {"~/.config in a home others may write",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
         env.variables["XDG_CACHE_HOME"] = folder_at(p.root + "/cache", 0700);
         env.variables["XDG_CONFIG_HOME"] = std::nullopt;
         // The .config folder is not created here, yet it is refused, because the home that would
         // hold it is open to others.
         env.variables["HOME"] = folder_at(p.root + "/home", 0777);
       },
       true, "XDG_CONFIG_HOME={data}/config",
       "the config home is not used: {root}/home/.config is not a private folder of uid " + me +
           ": the folder that holds it, {root}/home (mode 0777), may be written by others and is not sticky; the "
           "window's settings come from {data}/config"},
      {"a link as the cache home",
       [](const Places& p, TestEnv& env) {
         env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
         ::symlink(folder_at(p.root + "/elsewhere", 0700).c_str(), (p.root + "/cache").c_str());
         // The link points to a folder with mode 0700, so the link alone is the reason for the
         // refusal.
         env.variables["XDG_CACHE_HOME"] = p.root + "/cache";
       },
       true, "XDG_CACHE_HOME={data}/cache",
       "the cache home is not used: {root}/cache is not a private folder of uid " + me +
           ": it is a link; the window's caches go to {data}/cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, since many of them use the same names with different modes.
    holven::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The notes quote resolved paths, so the expected texts must start from the resolved root; the
    // system's temporary folder may itself be reached through a link.
    auto resolved = platform::Env::real().canonical_path(dir.path());
    ASSERT_TRUE(resolved.ok());
    Places places{resolved.value(), folder_at(resolved.value() + "/data", 0700), ""};
    places.instance = folder_at(places.data + "/instance", 0700);
    TestEnv env;
    // Gives every case a config home that passes, so that only the cases about it expect a config
    // change. It has to come before plant, which may override or clear it.
    env.variables["XDG_CONFIG_HOME"] = folder_at(places.root + "/config", 0700);
    c.plant(places, env);
    // The runtime folder's verdict is single instance's, as at start-up.
    auto paths = platform::instance_paths("com.holvenmarsh.test", env.environment_variable("XDG_RUNTIME_DIR"),
                                          places.data, ::geteuid());
    ASSERT_TRUE(paths.ok()) << paths.error();
    auto homes = toolkit_homes(env, paths.value().in_runtime_dir,
                               c.instance ? std::optional<std::string>(places.instance) : std::nullopt, places.data);
    ASSERT_TRUE(homes.ok()) << homes.error();
    // Fills in the places, so with a root of /tmp/x the text {data}/cache becomes
    // /tmp/x/data/cache. Each search starts again from the front until the name no longer occurs.
    auto placed = [&](std::string text) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{root}", places.root},
                                        std::pair<std::string, std::string>{"{data}", places.data}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
      }
      return text;
    };
    EXPECT_EQ(described(homes.value()), placed(c.changes));
    EXPECT_EQ(homes.value().notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{placed(c.note)});
    for (const auto& change : homes.value().changes) {
      struct stat st {};
      // The other variables may be unset, with no value to dereference, and a replaced runtime
      // folder was made by the test itself. The cache and config replacements are left for the
      // code under test to create, so their state on disk is checked.
      if (change.variable != "XDG_CACHE_HOME" && change.variable != "XDG_CONFIG_HOME") continue;
      // lstat does not follow links, so a link put in place of the folder would fail the directory
      // check.
      ASSERT_EQ(::lstat(change.value->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      if (change.variable == "XDG_CONFIG_HOME") {
        EXPECT_TRUE(std::filesystem::is_empty(*change.value)) << "the replacement holds settings";
      }
    }
    // This case expects no changes, so the loop above has nothing to look at and the created
    // folder needs its own check. It is picked by its name, which must stay in step with the
    // table; the std::string makes this a comparison of text rather than of pointers.
    if (std::string(c.name) == "a missing cache home is made private") {
      struct stat st {};
      ASSERT_EQ(::lstat((places.root + "/not-yet/cache").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Without a data folder of ours no private cache home can be made: the
// start is refused, saying why, rather than giving the libraries the refused one.
TEST(ToolkitHomes, ARefusedCacheHomeWithoutADataFolderRefusesTheStart) {
  holven::testing::TempDir dir;
  const std::string cache = dir.mkdir("cache");
  ::chmod(cache.c_str(), 0777);
  TestEnv env;
  env.variables["XDG_CACHE_HOME"] = cache;
  env.variables["XDG_RUNTIME_DIR"] = std::nullopt;
  // Passes neither an instance folder nor a data folder, so a refused cache home has no possible
  // replacement.
  auto homes = toolkit_homes(env, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(homes.ok());
  auto resolved = platform::Env::real().canonical_path(cache);
  ASSERT_TRUE(resolved.ok());
  // The reason is worded as in the notes above, but the ending differs: no replacement is named,
  // and the text arrives as the error instead of a note.
  EXPECT_EQ(homes.error(), "the cache home is not used: " + resolved.value() + " is not a private folder of uid " +
                               std::to_string(::geteuid()) +
                               ": others may write it (mode 0777); there is no private folder to put in its place");
}

}  // namespace
}  // namespace holven::shell::toolkit_testing
