// The deep scan over the packaged PhotoRec and images built at test time.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/jobs/deep_scan.h"
#include "platform/sha256.h"
#include "src/engines/location/engine_location.h"
#include "tests/deep_scan/deep_scan_support.h"
#include "tests/support/photorec_images.h"

namespace holven::jobs {
namespace {

using deep_scan_test::DeepScanHost;

std::string digest_of(const std::string& path) { return platform::sha256_hex(testing::read_file(path)); }

// The whole scan runs inside the constructor, so a test only reads the fields afterwards. A failed
// check there is recorded but does not stop the test, and outcome then stays empty. That is why
// the tests assert outcome.has_value() before they look at anything else.
struct RealScan {
  DeepScanHost host;
  testing::TempDir images;
  std::vector<RecoveryItem> items;
  std::optional<ScanOutcome> outcome;
  std::string image_digest;

  // Carves image `kind` as a disk-image job.
  explicit RealScan(const std::string& kind, bool free_space = false) {
    std::string image = testing::build_photorec_image(images, kind);
    image_digest = digest_of(image);
    auto engine = engines::locate_packaged_photorec(platform::Env::real(), std::nullopt);
    // EXPECT and not ASSERT: the ASSERT macros leave through a return statement that a constructor
    // cannot use.
    EXPECT_TRUE(engine.has_value()) << "no packaged PhotoRec in the build";
    host.plan.photorec_executable = engine;
    host.plan.scan_path = image;
    host.plan.source_path = image;
    host.plan.acquisition_capacity = std::filesystem::file_size(image);
    host.plan.deleted_space_view = free_space;
    auto run = host.run();
    EXPECT_TRUE(run.ok()) << run.error().message;
    if (run.ok()) outcome = *run;
    items = host.results();
  }
  // Hashes the carved files on disk, not the catalog rows. The multiset keeps duplicates, so a
  // picture carved twice gives two equal digests and no longer matches the originals.
  std::multiset<std::string> digests(std::string_view extension) const {
    std::multiset<std::string> out;
    for (const RecoveryItem& item : items) {
      if (item.extension == extension) out.insert(digest_of(item.source_path));
    }
    return out;
  }
  std::multiset<std::string> originals(std::initializer_list<const char*> names) const {
    std::multiset<std::string> out;
    for (const char* name : names) out.insert(digest_of(images.file(name)));
    return out;
  }
};

// Without "partition_none" the engine carves only the first partition.
TEST(DeepScanEngine, EveryPartitionOfAPartitionedImageIsCarved) {
  RealScan scan("part64x3");
  ASSERT_TRUE(scan.outcome.has_value());
  EXPECT_FALSE(scan.outcome->cancelled);
  EXPECT_EQ(scan.outcome->warnings, std::vector<std::string>{});
  // Equality in both directions: a missing picture, an extra one or one with a changed byte all
  // fail. The a and b names have to turn up together in one run.
  EXPECT_EQ(scan.digests("png"), scan.originals({"a1.png", "a2.png", "a3.png", "b1.png", "b2.png", "b3.png"}));
  EXPECT_EQ(scan.host.job().working_output_path, scan.host.out());
  // Hashed again after the run and compared with the digest taken before it, so a scan that wrote
  // to its own source image would fail here.
  EXPECT_EQ(digest_of(scan.host.plan.scan_path), scan.image_digest);
}

// With the file-system families on, "keep corrupted" keeps the FAT as one
// damaged file about as large as the volume.
TEST(DeepScanEngine, NoFileIsLargerThanTheLargestOriginal) {
  RealScan scan("fat32m");
  ASSERT_TRUE(scan.outcome.has_value());
  // The size of c3.png is the ceiling for every result, whatever its extension, so a carved piece
  // of file-system data above it fails too.
  std::uint64_t largest = std::filesystem::file_size(scan.images.file("c3.png"));
  for (const RecoveryItem& item : scan.items) EXPECT_LE(item.size, largest) << item.id;
  EXPECT_EQ(scan.digests("png"), scan.originals({"c1.png", "c2.png", "c3.png"}));
}

TEST(DeepScanEngine, ADamagedJpegComesBackAsOneDamagedResult) {
  RealScan scan("jpegcut");
  ASSERT_TRUE(scan.outcome.has_value());
  std::vector<RecoveryItem> damaged;
  for (const RecoveryItem& item : scan.items) {
    // The whole evidence list is compared, so an item that carries this sentence next to another
    // one does not count as damaged here.
    if (item.evidence == std::vector<std::string>{"PhotoRec marked this candidate as damaged or incomplete"}) {
      damaged.push_back(item);
    }
  }
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].extension, "jpg");
  EXPECT_EQ(damaged[0].confidence, Confidence::Medium);
}

TEST(DeepScanEngine, AFreeSpaceScanFindsOnlyTheDeletedFiles) {
  RealScan scan("ext4free", true);
  ASSERT_TRUE(scan.outcome.has_value());
  // A picture carved from space still in use would be an extra digest in the set and break the
  // equality.
  EXPECT_EQ(scan.digests("png"), scan.originals({"gone1.png", "gone2.png"}));
}

}  // namespace
}  // namespace holven::jobs
