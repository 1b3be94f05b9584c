// Imaging a volume found through a made-up machine's inventory: the source is
// a USB stick's volume (its device node a plain file), the workspace a folder
// on another USB disk's volume, both resolved the way the application
// resolves them; the image is taken at the volume's device length.
#include <gtest/gtest.h>

#include "app/acquisition/source_imaging.h"
#include "app/catalog/bindings.h"
#include "app/storage/source_volumes.h"
#include "tests/imaging/desktop_fixture.h"
#include "tests/imaging/engine_fixture.h"
#include "tests/support/source_fixture.h"

namespace holven::acquisition::testing {
namespace {

TEST(InventoryImaging, AListedVolumeIsImagedIntoAWorkspaceOnAnotherDisk) {
  constexpr std::uint64_t kDevice = 3 * 1'048'576;
  DesktopFixture f("");
  storage::fixture::Machine machine;
  machine.add_usb_disk(1, "Source Stick");
  storage::WindowsVolumeRecord& source = machine.add_usb_volume('E');
  source.capacity_bytes = kDevice - 65'536;  // the file system's total, smaller than the device
  source.platform.device_bytes = kDevice;
  const std::string content = random_bytes(kDevice, 50);
  machine.dir().write(source.platform.device_path.substr(machine.dir().path().size() + 1), content);
  const std::string source_node = source.platform.device_path;
  machine.add_usb_disk(2, "Workspace Disk");
  storage::WindowsVolumeRecord& work = machine.add_usb_volume('F');
  const std::string workspace_path = work.platform.mount_path;
  storage::StorageAccess storage_access = machine.access();
  storage::DestinationAccess access = storage::destination_access(storage_access);

  auto volumes = must(storage::collect_source_volumes(storage_access));
  auto listed = std::find_if(volumes.begin(), volumes.end(),
                             [&](const storage::ListedVolume& v) { return v.platform.device_path == source_node; });
  ASSERT_NE(listed, volumes.end());
  AcquisitionSourceFacts facts = source_facts_of(storage::ResolvedSource{*listed});
  ASSERT_EQ(facts.capacity_bytes, kDevice);
  ASSERT_TRUE(facts.media_identity && facts.volume_uuid);
  {
    auto locked = f.catalog->lock();
    must(catalog::bind_source_media_identity(**locked, kJobId, *facts.media_identity, *facts.media_capacity_bytes));
    must(catalog::bind_source_volume_identity(**locked, kJobId, *facts.volume_uuid, *listed->page.capacity_bytes));
  }
  RecoveryDestinationIdentity workspace = must(storage::capture_destination_identity(access, workspace_path));
  f.env.free_bytes = 1ull << 40;

  ImagingJobContext context{f.app, kJobId, workspace, f.stop, f.catalog, std::nullopt, access};
  DesktopImagingResult result =
      acquire_source_image(facts, must(f.env.open(source_node, platform::OpenOptions::read_only())), context);
  ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
  const std::string image = std::get<ImageReady>(result).image_path;
  EXPECT_EQ(image, must(f.env.canonical_path(workspace_path)) + "/.Holvenmarsh Acquisition " + kJobId + ".img");
  EXPECT_EQ(holven::testing::read_file(image), content);
  catalog::ScanJob job = f.job();
  EXPECT_EQ(job.acquisition_scope, "logical_volume");
  EXPECT_EQ(job.acquisition_source_capacity_bytes, kDevice);
  EXPECT_EQ(job.acquisition_source_volume_uuid, facts.volume_uuid);

  // The same machine refuses a workspace on the source stick itself.
  RecoveryDestinationIdentity on_source =
      must(storage::capture_destination_identity(access, listed->platform.mount_path));
  ImagingJobContext wrong{f.app, "scan-2", on_source, f.stop, f.catalog, std::nullopt, access};
  EXPECT_EQ(result_text(acquire_source_image(facts, must(f.env.open(source_node, platform::OpenOptions::read_only())), wrong)),
            "Choose a recovery destination on a different physical drive from the source");
}

}  // namespace
}  // namespace holven::acquisition::testing
