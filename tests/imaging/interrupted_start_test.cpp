// A desktop acquisition killed while it starts: after creating its image
// (nothing bound yet) or after binding it (no map saved yet). The next
// attempt must image the source whole, and deleting the job must leave no
// file behind; leftovers that are not exactly such a start keep the refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/startup_repair.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/desktop_fixture.h"
#include "tests/imaging/engine_fixture.h"

namespace holven::acquisition::testing {
namespace {

constexpr std::uint64_t kStartMiB = 1 << 20;

struct KillPoint {
  const char* name;
  const char* created_suffix;  // the file whose creation the kill follows
  bool bound;
};
const KillPoint kKillPoints[] = {
    {"after the image's create-new", ".img", false},
    {"after binding, at the first map save", ".pending", true},
};

// Kills the first acquisition at `kill`, then runs start-up as the next
// launch of the application would.
void kill_and_restart(DesktopFixture& f, const KillPoint& kill) {
  f.env.kill_after_create_suffix = kill.created_suffix;
  EXPECT_THROW(f.acquire(), ProcessKilled);
  EXPECT_EQ(f.job().acquisition_image_path.has_value(), kill.bound);
  EXPECT_EQ(must(f.env.stat_no_follow(f.image_path())).size, 0u);
  EXPECT_FALSE(f.env.stat_no_follow(f.map_path()).ok());
  auto locked = f.catalog->lock();
  must(catalog::reconcile_interrupted_jobs(**locked));
  must(sync_acquisition_accounting(**locked));
}

std::vector<platform::DirEntry> workspace_entries(DesktopFixture& f) { return must(f.env.list_directory(f.workspace_path)); }

TEST(InterruptedDesktopStart, TheNextAttemptImagesTheSourceWhole) {
  for (const KillPoint& kill : kKillPoints) {
    SCOPED_TRACE(kill.name);
    DesktopFixture f(random_bytes(2 * kStartMiB + 4096, 50));
    kill_and_restart(f, kill);
    std::optional<catalog::ScanJob> paused;
    if (kill.bound) {
      paused = f.job();
      EXPECT_EQ(paused->acquisition_status, AcquisitionStatus::Paused);
      EXPECT_EQ(paused->acquisition_pending_bytes, f.content.size());
    }
    DesktopImagingResult result = f.acquire(paused);
    ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
    EXPECT_TRUE(holven::testing::read_file(f.image_path()) == f.content);
    EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Completed);
    // The image and its map; nothing a killed save left.
    EXPECT_EQ(workspace_entries(f).size(), 2u);
  }
}

TEST(InterruptedDesktopStart, DeletingTheJobLeavesNoFileBehind) {
  for (const KillPoint& kill : kKillPoints) {
    SCOPED_TRACE(kill.name);
    DesktopFixture f(random_bytes(kStartMiB, 51));
    kill_and_restart(f, kill);
    auto removed = remove_acquisition_artifacts(f.access(), f.job(), f.workspace_path);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(workspace_entries(f).empty());
  }
}

// What lies at the artifact names of an unbound job decides whether a new
// attempt clears it: only an empty image with no map, with the first
// all-pending map of that very image, or with an empty journal.
TEST(InterruptedDesktopStart, OnlyAnEmptyImageAndItsFirstMapAreClearedForANewAttempt) {
  struct Case {
    const char* name;
    std::function<void(DesktopFixture&)> leave;
    bool cleared;
  };
  auto first_map_of = [](DesktopFixture& f, const std::string& artifact_id, std::uint64_t generation) {
    AcquisitionSourceIdentity source{kSourceMedia, f.content.size(), 512, "fp"};
    auto map = must(AcquisitionMap::create(source, {artifact_id, f.content.size()}, desktop_acquisition_options()));
    map.generation = generation;
    must(persist_acquisition_map(f.env, f.map_path(), map));
  };
  auto identity_of_image = [](DesktopFixture& f) {
    auto fd = must(f.env.open(f.image_path(), platform::OpenOptions::read_only()));
    return must(image_handle_identity(f.env, fd));
  };
  auto journal_beside = [](DesktopFixture& f) {
    std::string path = f.image_path();
    return path.substr(0, path.size() - 4) + ".map.bin";
  };
  const Case cases[] = {
      {"empty image", [](DesktopFixture& f) { f.dir.write("workspace/" + platform::file_name(f.image_path()), ""); }, true},
      {"empty image and its first map",
       [&](DesktopFixture& f) {
         f.dir.write("workspace/" + platform::file_name(f.image_path()), "");
         first_map_of(f, identity_of_image(f), 0);
       },
       true},
      // A broker start stopped between creating its journal and allocating it.
      {"empty image and an empty journal",
       [&](DesktopFixture& f) {
         f.dir.write("workspace/" + platform::file_name(f.image_path()), "");
         f.dir.write("workspace/" + platform::file_name(journal_beside(f)), "");
       },
       true},
      {"empty image and a journal holding bytes",
       [&](DesktopFixture& f) {
         f.dir.write("workspace/" + platform::file_name(f.image_path()), "");
         f.dir.write("workspace/" + platform::file_name(journal_beside(f)), "x");
       },
       false},
      {"an image holding data", [](DesktopFixture& f) { f.dir.write("workspace/" + platform::file_name(f.image_path()), "x"); },
       false},
      {"empty image and the map of another image",
       [&](DesktopFixture& f) {
         f.dir.write("workspace/" + platform::file_name(f.image_path()), "");
         first_map_of(f, "windows:1:2", 0);
       },
       false},
      {"empty image and a later map",
       [&](DesktopFixture& f) {
         f.dir.write("workspace/" + platform::file_name(f.image_path()), "");
         first_map_of(f, identity_of_image(f), 1);
       },
       false},
      {"a link to an empty file",
       [](DesktopFixture& f) {
         std::string target = f.dir.write("elsewhere.img", "");
         ASSERT_EQ(::symlink(target.c_str(), f.image_path().c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f(random_bytes(kStartMiB, 52));
    c.leave(f);
    const std::size_t left = workspace_entries(f).size();
    DesktopImagingResult result = f.acquire();
    if (c.cleared) {
      ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
      EXPECT_TRUE(holven::testing::read_file(f.image_path()) == f.content);
    } else {
      EXPECT_EQ(result_text(result), "The acquisition artifact path already exists");
      EXPECT_EQ(workspace_entries(f).size(), left);
      EXPECT_FALSE(f.job().acquisition_image_path.has_value());
    }
  }
}

// A bound job whose image already holds data keeps the refusal when its map
// is gone: its progress cannot be known.
TEST(InterruptedDesktopStart, AMissingMapBesideAnImageWithDataIsStillRefused) {
  DesktopFixture f(random_bytes(kStartMiB, 53));
  kill_and_restart(f, kKillPoints[1]);
  ASSERT_EQ(::truncate(f.image_path().c_str(), 4096), 0);
  EXPECT_EQ(result_text(f.acquire(f.job())), "The acquisition checkpoint is missing");
  EXPECT_FALSE(f.env.stat_no_follow(f.map_path()).ok());
}

}  // namespace
}  // namespace holven::acquisition::testing
