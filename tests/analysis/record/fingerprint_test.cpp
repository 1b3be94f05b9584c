/*
 * Checks how an analysis source is reduced to a fingerprint and how a saved fingerprint is later
 * compared with the source. The image cases run on real files in a temporary directory, with a
 * wrapper around the real environment where the file must seem to change halfway. The live cases
 * list a fixture disk first and then hand the listed source to fingerprint_physical_device, so the
 * listing has to come before the fingerprint. Error texts are compared in full, so rewording a
 * message means changing the expectation here too.
 */
#include "app/analysis/record/fingerprint.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fault_env.h"
#include "platform/forwarding_env.h"
#include "tests/analysis/analysis_test_support.h"
#include "tests/support/source_fixture.h"

namespace holven::analysis {
namespace {

using holven::testing::TempDir;
using test::sealed_image;

// The inventory loader fails on purpose: an image record can verify through this access only if
// its check does not depend on listing the devices.
storage::StorageAccess fingerprint_image_access(platform::Env& env) {
  storage::StorageAccess access;
  access.env = &env;
  access.load_inventory = []() -> Result<storage::StorageInventory, std::string> { return Err(std::string("none")); };
  return access;
}

TEST(FingerprintDiskImage, SampleDigestsMatchAnIndependentComputation) {
  // hashlib.sha256(label + b"\0" + pack("<Q", n) + head [+ pack("<Q", n - 65536) + tail])
  struct Row {
    std::uint64_t size;
    const char* digest;
  };
  // The sizes sit around the 65,536-byte sample. At 65,537 the tail starts at offset 1 and
  // overlaps the head almost entirely; at 1,048,576 it starts at 983,040, well clear of it. The
  // digests also depend on the bytes sealed_image writes, so a change to that content invalidates
  // the rows.
  const Row rows[] = {
      {1, "3020671c96055e4ef6fb2e229362e3625371e91d023e3389c867d2cbfb91fe57"},
      {65'536, "92699662868986a54c937d637248fc8a7ba152c0cf11080ee9f969e7f23cbc4c"},
      {65'537, "08cb825226a0a469ebec0add35e71b451319c7c94a8fae8f94aecd7b6226317b"},
      {1'048'576, "922b62327aee8f1c37e538aa94be709bb8213572467f39839c2b4d32f6c60d9b"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    std::string path = sealed_image(dir, "image-" + std::to_string(row.size) + ".img", row.size);
    auto fingerprint = fingerprint_disk_image(platform::Env::real(), path);
    ASSERT_TRUE(fingerprint.ok()) << row.size << ": " << fingerprint.error();
    EXPECT_EQ(fingerprint->sample_sha256, row.digest) << row.size;
    EXPECT_EQ(fingerprint->size, row.size);
    EXPECT_EQ(fingerprint->canonical_path, path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns become 2,000,000,005.
    // Comparing the whole value catches a fingerprint that keeps only full seconds.
    EXPECT_EQ(fingerprint->modified_unix_nanos,
              static_cast<UnixNanos>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<UnixNanos>(st.st_mtim.tv_nsec));
    // An image leaves all four live-source fields unset; FingerprintMatch.Rules relies on this
    // difference to keep images and live sources apart.
    EXPECT_FALSE(fingerprint->source_kind || fingerprint->volume_id || fingerprint->backing_device_id ||
                 fingerprint->media_identity);
  }
}

TEST(FingerprintDiskImage, Refusals) {
  TempDir dir;
  std::string writable = dir.write("writable.img", "data");
  // Made read-only below, so that the writable-image rule cannot be what refuses it and the row
  // really tests the length.
  std::string empty = dir.write("empty.img", "");
  ::chmod(empty.c_str(), 0444);
  // The folder loses its write bits for the same reason: its refusal must come from the file type
  // alone.
  std::string folder = dir.mkdir("folder");
  ::chmod(folder.c_str(), 0555);
  struct Row {
    std::string path;
    std::string message;
  };
  // One row for each refusal text, except that an empty path is treated like a relative one. The
  // missing file fails while its path is being resolved, which is why that message carries the
  // system error.
  const Row rows[] = {
      {"relative/image.img", "The disk image path must be absolute"},
      {"", "The disk image path must be absolute"},
      {dir.file("missing.img"), "Could not resolve the disk image: No such file or directory (os error 2)"},
      {folder, "The filesystem source must be a regular disk-image file"},
      {writable, "Make the disk image read-only before filesystem analysis or recovery"},
      {empty, "The disk image is empty"},
  };
  for (const Row& row : rows) {
    auto fingerprint = fingerprint_disk_image(platform::Env::real(), row.path);
    ASSERT_FALSE(fingerprint.ok()) << row.path;
    EXPECT_EQ(fingerprint.error(), row.message) << row.path;
  }
}

TEST(FingerprintDiskImage, ALinkIsFingerprintedAsItsTarget) {
  TempDir dir;
  std::string target = sealed_image(dir, "target.img", 4096);
  std::string link = dir.file("link.img");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto through_link = fingerprint_disk_image(platform::Env::real(), link);
  auto direct = fingerprint_disk_image(platform::Env::real(), target);
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  ASSERT_TRUE(direct.ok());
  // A record made through the link must be interchangeable with one made from the target, so the
  // resolved name is stored and link.img leaves no trace.
  EXPECT_EQ(*through_link, *direct);
  EXPECT_EQ(through_link->canonical_path, target);
}

// Reports a different size or time on the second look at the open image.
class ChangingEnv final : public platform::ForwardingEnv {
 public:
  ChangingEnv(bool change_size) : ForwardingEnv(platform::Env::real()), change_size_(change_size) {}
  // Only successful calls are counted. The first returns the true values and each later one is off
  // by a single unit: for the 100,000-byte image the looks give 100,000 and then 100,001. The
  // offset does not grow, because it is added to a fresh result from the real environment.
  Result<platform::FileInfo, platform::IoError> stat(const platform::Fd& fd) override {
    auto info = base_.stat(fd);
    if (info.ok() && ++calls_ >= 2) {
      if (change_size_) info->size += 1;
      else info->modified_ns += 1;
    }
    return info;
  }

 private:
  bool change_size_;
  int calls_ = 0;
};

TEST(FingerprintDiskImage, AnImageThatChangesBetweenTheTwoLooksIsRefused) {
  TempDir dir;
  std::string path = sealed_image(dir, "image.img", 100'000);
  for (bool size : {true, false}) {
    // Each case needs its own environment because the call counter is never reset. A reused one
    // would alter the first look as well, both looks would then agree, and nothing would be
    // refused.
    ChangingEnv env(size);
    auto fingerprint = fingerprint_disk_image(env, path);
    ASSERT_FALSE(fingerprint.ok());
    EXPECT_EQ(fingerprint.error(), "The disk image changed while its identity was being checked");
  }
}

TEST(FingerprintMatch, ACopyElsewhereOrAChangedImageNoLongerMatches) {
  TempDir dir;
  std::string original = sealed_image(dir, "original.img", 200'000);
  std::string copy = dir.file("copy.img");
  std::filesystem::copy_file(original, copy);
  auto recorded = fingerprint_disk_image(platform::Env::real(), original);
  ASSERT_TRUE(recorded.ok());
  storage::StorageAccess access = fingerprint_image_access(platform::Env::real());
  EXPECT_TRUE(verify_analysis_source_unchanged(access, *recorded).ok());

  AnalysisSourceFingerprint moved = *recorded;
  moved.canonical_path = copy;
  // UTIME_OMIT leaves the access time alone; the second entry is the modification time and is
  // filled in below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  auto original_time = recorded->modified_unix_nanos;
  // The recorded nanoseconds are split back into the two timespec parts: 1,700,000,000,123,456,789
  // gives 1,700,000,000 s and 123,456,789 ns. With the time carried over to the copy, a mismatch
  // can no longer be blamed on it.
  times[1].tv_sec = static_cast<time_t>(original_time / 1'000'000'000u);
  times[1].tv_nsec = static_cast<long>(original_time % 1'000'000'000u);
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  ::chmod(copy.c_str(), 0444);
  auto fresh_copy = fingerprint_disk_image(platform::Env::real(), copy);
  ASSERT_TRUE(fresh_copy.ok());
  EXPECT_EQ(fresh_copy->sample_sha256, recorded->sample_sha256) << "same content, same digest";
  // Size, digest and time are meant to be equal by now, which leaves the path as the deciding
  // field.
  EXPECT_FALSE(analysis_fingerprints_match(*recorded, *fresh_copy)) << "the path differs";

  // Same path, content rewritten (the tail sample changes).
  ::chmod(original.c_str(), 0644);
  {
    std::string bytes = test::pattern(200'000);
    // The last byte lies in the tail sample, which starts at 200,000 - 65,536 = 134,464, and
    // outside the head. Flipping one bit keeps the length, so the size cannot give the change
    // away.
    bytes[199'999] ^= 1;
    dir.write("original.img", bytes);
  }
  ::chmod(original.c_str(), 0444);
  // The image is read-only again at this point, so the refusal comes from the comparison and not
  // from the rule against writable images.
  auto changed = verify_analysis_source_unchanged(access, *recorded);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            "The source no longer matches the completed filesystem analysis; reconnect or reselect it and run "
            "analysis again");
}

TEST(FingerprintMatch, Rules) {
  // The initialisers are positional: path, size, time, digest, then kind, volume id, backing
  // device id and media identity. Reordering the struct's fields would break these records.
  AnalysisSourceFingerprint image{"/images/a.img", 4096, 17, std::string(64, 'a'), {}, {}, {}, {}};
  AnalysisSourceFingerprint live{"/dev/sdb", 4096, 0, std::string(64, 'a'), AnalysisSourceKind::PhysicalDevice,
                                 "windows:device:0123", "windows:physicaldrive1", std::string(64, 'b')};
  struct Row {
    const char* name;
    AnalysisSourceFingerprint recorded;
    AnalysisSourceFingerprint fresh;
    bool match;
  };
  // Takes the fingerprint by value, so each row changes its own copy and the shared image and live
  // records stay intact for the rows after it.
  auto with = [](AnalysisSourceFingerprint f, auto change) {
    change(f);
    return f;
  };
  // An image is held to its path, size and time, though the path may be spelled differently. A
  // live source is held to its digest, kind and media identity instead. A volume id present on
  // only one side is a mismatch in both directions.
  const Row rows[] = {
      {"image, same", image, image, true},
      {"image, path written differently", image, with(image, [](auto& f) { f.canonical_path = "/images//./a.img"; }), true},
      {"image, other time", image, with(image, [](auto& f) { f.modified_unix_nanos = 18; }), false},
      {"image, other size", image, with(image, [](auto& f) { f.size = 4097; }), false},
      {"image, fresh one is live", image, with(image, [](auto& f) { f.volume_id = "windows:device:0123"; }), false},
      {"live, same", live, live, true},
      {"live, attached as another node", live, with(live, [](auto& f) {
         // The node and both ids may change when a disk is attached again, so none of them may
         // break the match while the medium stays the same.
         f.canonical_path = "/dev/sdc";
         f.volume_id = "windows:device:9999";
         f.backing_device_id = "windows:physicaldrive2";
       }), true},
      {"live, other digest", live, with(live, [](auto& f) { f.sample_sha256 = std::string(64, 'c'); }), false},
      {"live, other kind", live, with(live, [](auto& f) { f.source_kind = AnalysisSourceKind::LogicalVolume; }), false},
      {"live, media gone", live, with(live, [](auto& f) { f.media_identity.reset(); }), false},
      {"live, fresh one is an image", live, with(live, [](auto& f) { f.volume_id.reset(); }), false},
  };
  for (const Row& row : rows) EXPECT_EQ(analysis_fingerprints_match(row.recorded, row.fresh), row.match) << row.name;
}

TEST(FingerprintMatch, ARecordedLiveSourceWithoutKindOrMediaFailsBeforeAnyLookup) {
  int lookups = 0;
  storage::StorageAccess access;
  access.env = &platform::Env::real();
  access.load_inventory = [&]() -> Result<storage::StorageInventory, std::string> {
    // Counting the calls proves that the refusal is made from the saved record alone, before the
    // machine is asked for its devices.
    ++lookups;
    return Err(std::string("no inventory"));
  };
  AnalysisSourceFingerprint live{"/dev/sdb", 4096, 0, std::string(64, 'a'), AnalysisSourceKind::PhysicalDevice,
                                 "windows:device:0123", "windows:physicaldrive1", std::string(64, 'b')};
  // Each copy loses exactly one field, which ties each message to the field that is missing.
  AnalysisSourceFingerprint no_kind = live;
  no_kind.source_kind.reset();
  AnalysisSourceFingerprint no_media = live;
  no_media.media_identity.reset();
  EXPECT_EQ(verify_analysis_source_unchanged(access, no_kind).error(), "The saved physical-device source kind is incomplete");
  EXPECT_EQ(verify_analysis_source_unchanged(access, no_media).error(), "The saved physical-media identity is incomplete");
  EXPECT_EQ(lookups, 0);
}

// A live USB disk whose raw node is a sparse temporary file.
class FingerprintLive : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kCapacity = 8 * 1024 * 1024;

  void SetUp() override {
    storage::WindowsDeviceRecord& disk = machine.add_usb_disk(1);
    disk.size_bytes = kCapacity;
    // Must be set before set_node_length runs, since that truncates through this path. It has to
    // name the same file that is written as dev/sdb.
    node = disk.platform.device_path;
    machine.set_size("sdb", kCapacity);
    set_node_length(kCapacity);
  }

  // Writes one sample of pattern bytes and then stretches the file, so everything after the head
  // reads as zeros and takes little disk space. A length below kSampleBytes would cut into the
  // head.
  void set_node_length(std::uint64_t length) {
    std::string head = test::pattern(kSampleBytes);
    machine.dir().write("dev/sdb", head);
    ASSERT_EQ(::truncate(node.c_str(), static_cast<off_t>(length)), 0);
  }

  storage::ResolvedSource listed_disk(storage::StorageAccess& access) {
    auto disks = storage::collect_recovery_sources(access);
    EXPECT_TRUE(disks.ok());
    for (storage::ListedDisk& d : disks.value()) {
      if (d.platform.device_path == node) return storage::ResolvedSource{d};
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty source goes back to the caller.
    ADD_FAILURE() << "the USB disk is not listed";
    return {};
  }

  storage::fixture::Machine machine;
  std::string node;
};

TEST_F(FingerprintLive, ADiskIsFingerprintedByItsCapacityAndFoundAgainByItsMedium) {
  storage::StorageAccess access = machine.access();
  storage::ResolvedSource source = listed_disk(access);
  const storage::ListedDisk& disk = *source.disk();
  ASSERT_TRUE(disk.media_identity.has_value());
  auto fingerprint = fingerprint_physical_device(access, source);
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
  EXPECT_EQ(fingerprint->canonical_path, node);
  EXPECT_EQ(fingerprint->size, kCapacity);
  // A live source has no modification time to compare, so the field is fixed at zero.
  EXPECT_EQ(fingerprint->modified_unix_nanos, 0u);
  EXPECT_EQ(fingerprint->source_kind, AnalysisSourceKind::PhysicalDevice);
  EXPECT_EQ(fingerprint->volume_id, disk.id);
  EXPECT_EQ(fingerprint->backing_device_id, disk.backing_device_id);
  EXPECT_EQ(fingerprint->media_identity, disk.media_identity);

  EXPECT_TRUE(verify_analysis_source_unchanged(access, *fingerprint).ok());
}

TEST_F(FingerprintLive, ADeviceShorterThanItsCapacityFailsInTheSampleReads) {
  storage::StorageAccess access = machine.access();
  storage::ResolvedSource source = listed_disk(access);
  // The listed capacity stays at 8 MiB while the node loses one byte. The head still reads in
  // full, but the tail from offset 8,323,072 finds 65,535 bytes instead of 65,536.
  set_node_length(kCapacity - 1);
  auto short_tail = fingerprint_physical_device(access, source);
  ASSERT_FALSE(short_tail.ok());
  EXPECT_EQ(short_tail.error(), "Could not read the end of the disk image: unexpected end of file");

  // Four bytes cannot fill even the head sample, so the error names the beginning and the tail is
  // not reached.
  machine.dir().write("dev/sdb", "tiny");
  auto short_head = fingerprint_physical_device(access, source);
  ASSERT_FALSE(short_head.ok());
  EXPECT_EQ(short_head.error(), "Could not read the beginning of the disk image: unexpected end of file");
}

TEST_F(FingerprintLive, APermissionRefusalAsksForElevation) {
  platform::FaultEnv faults(machine.env);
  storage::StorageAccess access = machine.access();
  storage::ResolvedSource source = listed_disk(access);
  // Swapped in only after the disk has been listed, so the opens made by that listing do not count
  // towards the one that fails.
  access.env = &faults;
  // The first open is the inventory's raw-access check; the second is the sample's.
  faults.fail_nth(platform::FaultOp::Open, 2, EACCES);
  auto denied = fingerprint_physical_device(access, source);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(),
            "Windows denied read-only access to the physical disk. Retry recovery and approve the UAC prompt "
            "(Permission denied (os error 13))");
  faults.clear();
  // The same open fails with another errno: only the permission error turns into advice about
  // elevation, while EIO is reported as a plain open error.
  faults.fail_nth(platform::FaultOp::Open, 2, EIO);
  EXPECT_EQ(fingerprint_physical_device(access, source).error(),
            "Could not open the physical disk read-only: Input/output error (os error 5)");
}

TEST_F(FingerprintLive, NoCapacityOrZeroCapacityIsRefusedBeforeReading) {
  storage::StorageAccess access = machine.access();
  storage::ResolvedSource source = listed_disk(access);
  storage::ResolvedSource no_capacity = source;
  // An unknown capacity and a capacity of zero are separate states with separate texts. The node
  // itself still has its full length, so neither refusal can come from a short read.
  std::get<storage::ListedDisk>(no_capacity.value).capacity_bytes.reset();
  storage::ResolvedSource zero = source;
  std::get<storage::ListedDisk>(zero.value).capacity_bytes = 0;
  EXPECT_EQ(fingerprint_physical_device(access, no_capacity).error(),
            "The physical disk size is unavailable, so its identity cannot be checked safely");
  EXPECT_EQ(fingerprint_physical_device(access, zero).error(), "The physical disk reported an invalid zero-byte size");
}

}  // namespace
}  // namespace holven::analysis
