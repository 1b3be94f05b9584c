// Start-up recomputes the accounting of paused acquisitions from their maps
// before any command runs: an earlier run left a catalog whose counts lag
// behind the map it checkpointed last.
#include <gtest/gtest.h>

#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/shell/setup.h"
#include "src/acquisition/map_files.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::shell {
namespace {

// Plants a catalog and a map that disagree, runs start-up once, then reads the job back: figures
// matching the map can't have come from the catalog.
TEST(SetupAccounting, PausedAcquisitionsAreRecountedFromTheirMapsAtStartUp) {
  holven::testing::TempDir dir;
  testing::TestEnv env;
  env.variables["XDG_DATA_HOME"] = dir.file("xdg");
  auto folder = resolve_app_data_dir(env);
  ASSERT_TRUE(folder.ok());
  const std::string media(64, 'a'), fingerprint(64, 'f'), artifact = "windows:803:1f2e";
  const std::string map_path = dir.file("job.map.json");
  {
    // The connection lives in its own block, so it is gone before start-up opens the same catalog.
    auto conn = catalog::open_catalog(folder.value() + "/" + std::string(kCatalogFileName), env);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(catalog::create_job(conn.value(), "job-1", "/dev/sdz", "volume").ok());
    ASSERT_TRUE(catalog::bind_source_media_identity(conn.value(), "job-1", media, 8'000'000'000).ok());
    catalog::AcquisitionBinding binding{"physical_device", dir.file("job.img"), map_path, artifact, fingerprint, 3'584,
                                        std::nullopt};
    ASSERT_TRUE(catalog::bind_acquisition(conn.value(), "job-1", binding).ok());
    // The counts saved here are stale on purpose: zeros beside the full 3,584 bytes, though the
    // map below records progress.
    ASSERT_TRUE(catalog::update_acquisition_progress(conn.value(), "job-1", {AcquisitionStatus::Paused, 0, 0, 3'584, 0}).ok());
  }
  auto map = acquisition::AcquisitionMap::create({media, 3'584, 512, fingerprint}, {artifact, 3'584}, {});
  ASSERT_TRUE(map.ok());
  // The extents lie end to end and cover the whole source: 1,024 + 512 + 2,048 = 3,584. Each state
  // has a different length, so a mix-up between two counts would show.
  map.value().extents = {{0, 1'024, acquisition::AcquisitionExtentState::recovered()},
                         {1'024, 512, acquisition::AcquisitionExtentState::unreadable(1)},
                         {1'536, 2'048, acquisition::AcquisitionExtentState::pending()}};
  map.value().completed_retry_passes = 2;
  // Written to the path the job was bound to above, which ties this map to job-1.
  ASSERT_TRUE(acquisition::persist_acquisition_map(env, map_path, map.value()).ok());

  ApplicationHandle app = testing::make_app(env);
  auto done = setup_app(app);
  ASSERT_TRUE(done.ok()) << done.error();
  auto state = app.state("test");
  ASSERT_TRUE(state.ok());
  auto locked = state.value().catalog->lock();
  ASSERT_TRUE(locked.ok());
  auto job = catalog::get_job(**locked, "job-1");
  ASSERT_TRUE(job.ok() && job.value().has_value());
  // The recount corrects the figures only; the job stays paused.
  EXPECT_EQ(job.value()->acquisition_status, AcquisitionStatus::Paused);
  EXPECT_EQ(job.value()->acquisition_recovered_bytes, 1'024u);
  EXPECT_EQ(job.value()->acquisition_unreadable_bytes, 512u);
  EXPECT_EQ(job.value()->acquisition_pending_bytes, 2'048u);
  // Comes from the two completed retry passes in the map, where the catalog had 0.
  EXPECT_EQ(job.value()->acquisition_pass, 2u);
}

}  // namespace
}  // namespace holven::shell
