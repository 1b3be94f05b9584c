/*
 * Binds a recovery destination to facts that outlive its path (directory inode, physical medium,
 * volume UUID and sizes), then changes one fact at a time and expects the matching refusal text.
 * Real temporary directories supply the directory identity, while fakes, a filled cache or a
 * made-up machine supply the volume facts. A capture produces the bound record, and the verify
 * calls compare the present state with it, so each test captures first and disturbs afterwards.
 * Separate tests cover the free-space reserve and a write-and-read-back probe of the drive.
 */
#include "app/storage/destination_checks.h"
#include "app/storage/source_resolution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/forwarding_env.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

using holven::testing::TempDir;
using testing::BoundDestination;
using testing::DestinationEnv;
using testing::FakeVolumes;
using testing::kMediaA;

// Folds success and failure into one string so that a table row can expect either with a single
// EXPECT_EQ. It needs an error that converts to std::string; the StorageError results further down
// are therefore compared through their own fields.
std::string error_of(const auto& result) { return result.ok() ? std::string("<ok>") : std::string(result.error()); }

TEST(DirectoryIdentity, RealDirectoryGivesItsFoldedDeviceAndInode) {
  TempDir dir;
  std::string d = dir.mkdir("dest");
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  auto id = read_directory_identity(platform::Env::real(), d);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id.value().file_index, st.st_ino);
  // The expected serial goes through the same fold as the code under test, so this pins that the
  // raw st_dev is not stored unfolded; it does not pin what the fold yields.
  EXPECT_EQ(id.value().volume_serial, platform::fold_device_serial(st.st_dev));
}

TEST(DirectoryIdentity, LinksFilesAndMissingPathsAreRefused) {
  TempDir dir;
  std::string real = dir.mkdir("real");
  std::string file = dir.write("file", "x");
  std::filesystem::create_directory_symlink(real, dir.file("link"));
  // The link leads to a real directory and is still refused, so the path itself is examined and
  // not what it points to. The last path has a NUL inside, which is why its length is passed
  // explicitly: handed to a system call as a C string it would end at the NUL and name the valid
  // directory "real", so it has to be rejected before any call.
  struct Case {
    std::string path;
    std::string expected_prefix;
  } cases[] = {
      {dir.file("link"), std::string(kNotARealDirectory)},
      {file, std::string(kNotARealDirectory)},
      {dir.file("missing"), "The recovery destination directory could not be verified: No such file or directory (os error 2)"},
      {std::string(real) + std::string("\0x", 2), "The recovery destination directory path is invalid"},
  };
  for (const Case& c : cases) {
    // Despite the field's name the whole text is compared, not just its beginning.
    EXPECT_EQ(error_of(read_directory_identity(platform::Env::real(), c.path)), c.expected_prefix) << c.path;
  }
}

TEST(CaptureDestination, BindsCanonicalPathIdentityAndTheVolumeFacts) {
  TempDir dir;
  std::string d = dir.mkdir("dest");
  std::filesystem::create_directory_symlink(d, dir.file("via-link"));
  DestinationEnv env;
  FakeVolumes volumes;
  // Unlike read_directory_identity, capture accepts a path through a link: it resolves it first
  // and binds the target. The identity expected below is therefore read from d, since reading it
  // from the link would be refused.
  auto bound = capture_destination_identity(volumes.access(env), dir.file("via-link"));
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(bound.value().canonical_path, std::filesystem::canonical(d).string());
  EXPECT_EQ(bound.value().directory, read_directory_identity(env, d).value());
  EXPECT_EQ(bound.value().media_identity, kMediaA);
  EXPECT_EQ(bound.value().media_capacity_bytes, 500'000'000'000u);
  EXPECT_EQ(bound.value().volume_uuid, "0e3f5a2c-1111-4222-8333-444455556666");
  // The size of the file system under the temporary directory differs between machines, so the
  // expectation is asked from the same env instead of being written as a number.
  EXPECT_EQ(bound.value().volume_capacity_bytes, env.free_space(d).value().total_bytes);
}

TEST(CaptureDestination, MissingVolumeFactsAndLookupFailuresHaveTheirTexts) {
  TempDir dir;
  std::string d = dir.mkdir("dest");
  // Each row spoils one fact of an otherwise complete set, so the text it yields can only come
  // from that fact. A volume capacity of zero is refused with the same words as a missing one. The
  // lambdas capture nothing, which lets them convert to the plain function pointer stored here.
  struct Case {
    const char* what;
    void (*change)(FakeVolumes&);
    std::string expected;
  } cases[] = {
      {"no media identity", [](FakeVolumes& v) { v.facts.media_identity.reset(); },
       "The recovery destination's physical-media identity could not be verified"},
      {"no media capacity", [](FakeVolumes& v) { v.facts.media_capacity_bytes.reset(); },
       "The recovery destination's physical-media capacity could not be verified"},
      {"no volume uuid", [](FakeVolumes& v) { v.facts.volume_uuid.reset(); }, std::string(kDestinationWithoutUuid)},
      {"no volume capacity", [](FakeVolumes& v) { v.real_capacity = false; },
       "The recovery destination's logical-volume capacity could not be verified"},
      {"zero volume capacity", [](FakeVolumes& v) { v.facts.capacity_bytes = 0; },
       "The recovery destination's logical-volume capacity could not be verified"},
      {"on no listed volume",
       [](FakeVolumes& v) { v.failure = StorageError{"not on a listed volume", StorageErrorKind::UnsupportedVolume}; },
       "The recovery destination's local volume identity could not be verified: not on a listed volume"},
  };
  for (const Case& c : cases) {
    // Env and volumes are built anew for each row; a fact removed by one row would otherwise still
    // be missing in the next and hide its text.
    DestinationEnv env;
    FakeVolumes volumes;
    c.change(volumes);
    EXPECT_EQ(error_of(capture_destination_identity(volumes.access(env), d)), c.expected) << c.what;
  }
  DestinationEnv env;
  FakeVolumes zero_media;
  zero_media.facts.media_capacity_bytes = 0;  // an unknown disk size is still a disk
  EXPECT_TRUE(capture_destination_identity(zero_media.access(env), d).ok());
  // A folder that does not exist gets a text without the word "directory", unlike the one
  // read_directory_identity gives for a missing path, so the two failures can be told apart.
  EXPECT_EQ(error_of(capture_destination_identity(zero_media.access(env), dir.file("gone"))),
            "The recovery destination could not be verified: No such file or directory (os error 2)");
}

TEST(VerifyDestination, ReplacedDirectoryFailsEveryCheckWithItsText) {
  BoundDestination b;
  // Structured bindings go by position, so this order must follow the fixture's. The reference
  // matters as well: the names are the fixture's own members, not copies.
  auto& [dir, env, volumes, access, d, bound] = b;
  EXPECT_TRUE(verify_recovery_destination(access, bound, std::nullopt).ok());
  EXPECT_TRUE(verify_destination_volume(env, bound).ok());
  EXPECT_TRUE(verify_destination_directory(env, bound).ok());
  EXPECT_TRUE(std::filesystem::is_empty(d));  // checks only look

  // The old directory is renamed, not deleted, so it keeps its inode in use and the new one at the
  // same path must get another. After a deletion the file system could hand out the same inode
  // number again, and the replacement would look unchanged.
  std::filesystem::rename(d, dir.file("old"));
  std::filesystem::create_directory(d);
  EXPECT_EQ(error_of(verify_recovery_destination(access, bound, std::nullopt)), kDestinationChanged);
  EXPECT_EQ(error_of(verify_destination_volume(env, bound)), kDestinationNoLongerMatches);
  EXPECT_EQ(error_of(verify_destination_directory(env, bound)), kDestinationDirectoryChanged);

  // A link in its place is no directory at all.
  std::filesystem::remove(d);
  // The link leads to the very directory that was bound. A check that followed it would find the
  // matching inode and pass, so the refusal shows that the link itself is what gets looked at.
  std::filesystem::create_directory_symlink(dir.file("old"), d);
  EXPECT_EQ(error_of(verify_destination_directory(env, bound)), kNotARealDirectory);
  EXPECT_EQ(error_of(verify_destination_volume(env, bound)), kDestinationNoLongerMatches);
}

TEST(VerifyDestination, AnyChangedFactOfTheVolumeFails) {
  TempDir dir;
  std::string d = dir.mkdir("dest");
  // One change for each volume fact in the bound record. All of them end in the same text, so the
  // caller learns that the destination changed but not which fact did.
  void (*changes[])(HoldingVolumeFacts&) = {
      [](HoldingVolumeFacts& f) { f.media_identity = std::string(64, 'b'); },
      [](HoldingVolumeFacts& f) { f.media_capacity_bytes = 1; },
      [](HoldingVolumeFacts& f) { f.volume_uuid = "00000000-0000-4000-8000-000000000000"; },
      [](HoldingVolumeFacts& f) { f.capacity_bytes = 12345; },
  };
  for (auto change : changes) {
    DestinationEnv env;
    FakeVolumes volumes;
    // Capture has to come before the change: the record then holds the old facts while the
    // verification below sees the new ones through a fresh access.
    auto bound = capture_destination_identity(volumes.access(env), d).value();
    change(volumes.facts);
    EXPECT_EQ(error_of(verify_recovery_destination(volumes.access(env), bound, std::nullopt)), kDestinationChanged);
  }
}

TEST(VerifyDestination, SourceDiskRefusedOnlyWhenIdentityAndCapacityBothMatch) {
  BoundDestination b;
  auto& [dir, env, volumes, access, d, bound] = b;
  // The bound medium is kMediaA with 500'000'000'000 bytes. The same identity with one byte more
  // passes, and so does another identity of equal size; only the pair together means the source's
  // own disk. Without a source binding there is nothing to compare and the check is passed over.
  struct Case {
    std::optional<SourceMediaBinding> source;
    std::string expected;
  } cases[] = {
      {std::nullopt, "<ok>"},
      {SourceMediaBinding{kMediaA, 500'000'000'000}, std::string(kDestinationOnSourceDrive)},
      {SourceMediaBinding{kMediaA, 500'000'000'001}, "<ok>"},
      {SourceMediaBinding{std::string(64, 'c'), 500'000'000'000}, "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(verify_recovery_destination(access, bound, c.source)), c.expected);
}

TEST(VerifyDestination, VolumeOfAnotherSizeOrUnreadableSize) {
  TempDir dir;
  std::string d = dir.mkdir("dest");
  DestinationEnv env;
  FakeVolumes volumes;
  auto bound = capture_destination_identity(volumes.access(env), d).value();
  // The record is altered and not the disk, so the directory still matches and only the size
  // comparison can fail. That is why the text is kDestinationOtherVolume and not
  // kDestinationNoLongerMatches.
  bound.volume_capacity_bytes += 4096;
  EXPECT_EQ(error_of(verify_destination_volume(env, bound)), kDestinationOtherVolume);
  // The record still holds the wrong size here, yet the unreadable size is what gets reported:
  // without a current value no mismatch can be claimed.
  env.space_error = platform::IoError::from_errno(EIO, "statvfs");
  EXPECT_EQ(error_of(verify_destination_volume(env, bound)),
            "The recovery destination's logical-volume size could not be verified");
}

TEST(DestinationFreeSpace, ReserveBoundaryLimitAndTexts) {
  TempDir dir;
  DestinationEnv env;
  // Space suffices when free >= required + 67108864, the reserve of 64 MiB. For 1000 required
  // bytes the limit is 67109864: exactly that passes, and 67109863 is refused. With nothing
  // required the reserve alone must still be free.
  struct Case {
    std::uint64_t free;
    std::uint64_t required;
    std::string expected;
  } cases[] = {
      {67'108'864, 0, "<ok>"},
      {67'108'863, 0, "The recovery destination is low on space (67108863 bytes available; 0 bytes plus a 67108864 "
                      "byte safety reserve required)"},
      {67'108'864 + 1'000, 1'000, "<ok>"},
      {67'108'864 + 999, 1'000, "The recovery destination is low on space (67109863 bytes available; 1000 bytes plus "
                                "a 67108864 byte safety reserve required)"},
      {10'000, 5'000, "The recovery destination is low on space (10000 bytes available; 5000 bytes plus a 67108864 "
                      "byte safety reserve required)"},
      {UINT64_MAX, kMaxRequiredDestinationBytes, "<ok>"},
      {UINT64_MAX, kMaxRequiredDestinationBytes + 1, std::string(kRecoveryFileSizeInvalid)},
  };
  for (const Case& c : cases) {
    env.free_bytes = c.free;
    auto got = ensure_destination_free_space(env, dir.path(), c.required);
    EXPECT_EQ(error_of(got), c.expected) << c.free << " " << c.required;
    // On success the result is the free space as reported, with neither the reserve nor the
    // required bytes taken off.
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.free);
    }
  }
  // This is UINT64_MAX minus the reserve, the largest requirement whose sum with the reserve still
  // fits in 64 bits. One byte more would wrap the sum to 0 and any drive would seem large enough,
  // so such a size is refused as invalid instead of being compared.
  EXPECT_EQ(kMaxRequiredDestinationBytes, 18'446'744'073'642'442'751u);
  // free_bytes is still UINT64_MAX from the last row, so the refusal can come only from the failed
  // query.
  env.space_error = platform::IoError::from_errno(EIO, "statvfs");
  EXPECT_EQ(error_of(ensure_destination_free_space(env, dir.path(), 0)), kFreeSpaceUnverified);
}

TEST(DestinationOnSourceDevice, ComparesBackingDevicesAndTreatsUnlistedFoldersAsElsewhere) {
  TempDir dir;
  DestinationEnv env;
  FakeVolumes volumes;
  auto access = volumes.access(env);
  EXPECT_TRUE(destination_on_source_device(access, dir.path(), "windows:physicaldrive7").value());
  EXPECT_FALSE(destination_on_source_device(access, dir.path(), "windows:physicaldrive8").value());

  // UnsupportedVolume counts as an answer: a folder on no listed volume is not on the source's
  // device, hence false. A General failure answers nothing and is passed on as an error, because
  // turning it into false would let a destination on the source disk through.
  volumes.failure = StorageError{"on no volume", StorageErrorKind::UnsupportedVolume};
  EXPECT_FALSE(destination_on_source_device(access, dir.path(), "windows:physicaldrive7").value());
  volumes.failure = StorageError{"inventory failed", StorageErrorKind::General};
  auto failed = destination_on_source_device(access, dir.path(), "windows:physicaldrive7");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "inventory failed");

  // The lookup is still set to fail with "inventory failed", but the missing folder's text
  // appears, so the path is resolved before the volumes are asked.
  auto missing = destination_on_source_device(access, dir.file("missing"), "windows:physicaldrive7");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), StorageError::general(
                                 "The recovery destination is unavailable: No such file or directory (os error 2)"));
}

// A folder on no listed volume is refused in words that say what it is on,
// read from the mount that holds it.
TEST(ListedDestination, AFolderOnNoListedVolumeIsSaidWhatItIsOn) {
  fixture::Machine machine;
  machine.add_startup_disk();
  machine.add_startup_volume('C', true);
  const std::string prefix = "The recovery destination's local volume identity could not be verified: ";
  // In a mountinfo line the fourth field is the part of the file system that is mounted. It is "/"
  // for a whole mount, and the "/photos" of the second row is what marks a mount of a part only.
  struct Case {
    const char* what;
    std::string line;  // mountinfo's, with @ standing for the mount point
    std::string reason;
  } cases[] = {
      {"memory", "40 25 0:32 / @ rw,relatime shared:9 - tmpfs tmpfs rw",
       "the folder is on a tmpfs file system mounted at @, which is kept on no local disk"},
      {"part of a volume", "41 25 8:33 /photos @ rw,relatime - ext4 /dev/sdz1 rw",
       "the folder is on a part (/photos) of the ext4 volume /dev/sdz1 mounted on its own at @; choose a folder on a "
       "volume that is mounted whole"},
      {"a device the list does not show", "42 25 0:51 / @ rw,relatime - btrfs /dev/sdz2 rw,subvol=/",
       "the folder is on /dev/sdz2 (btrfs, mounted at @), which the storage list does not show as a volume of one "
       "local disk"},
      {"no mount table", "", std::string(kUnsupportedFolder)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = machine.dir().mkdir("elsewhere-" + std::to_string(++n));
    StorageAccess storage = machine.access();
    // Starts out naming a file that does not exist. The row with an empty line keeps it, so no
    // mount is found and the general kUnsupportedFolder text is given.
    storage.mountinfo_path = machine.dir().file("no-mountinfo");
    if (!c.line.empty()) {
      std::string line = c.line;
      line.replace(line.find('@'), 1, at);
      storage.mountinfo_path = machine.dir().write("mountinfo-" + std::to_string(n), line + "\n");
    }
    std::string reason = c.reason;
    // The last row's reason has no @, so the replacement must be conditional; replace with npos as
    // its position would throw.
    if (auto p = reason.find('@'); p != std::string::npos) reason.replace(p, 1, at);
    // The folder is passed with a trailing slash while the expected reason names it without one,
    // so the mount has to be found by the normalised path.
    EXPECT_EQ(error_of(capture_destination_identity(destination_access(storage), at + "/")), prefix + reason);
  }
}

}  // namespace
}  // namespace holven::storage

namespace holven::storage {
namespace {

// Builds an entry with every fact a destination needs, so that a test can take away just one. The
// UUID is the same each time; tests that must tell volumes apart overwrite it.
ListedVolume cached_volume(const std::string& mount_path, std::string id) {
  ListedVolume v;
  v.page.id = std::move(id);
  v.page.mount_point = "E:\\";
  v.page.capacity_bytes = 1'000'000;
  v.platform.mount_path = mount_path;
  v.volume_uuid = "0e3f5a2c-1111-4222-8333-444455556666";
  v.media_identity = std::string(64, 'd');
  v.media_capacity_bytes = 2'000'000;
  v.backing_device_id = "windows:physicaldrive9";
  return v;
}

TEST(PreselectedDestination, DeepestCachedVolumeByWholeComponentsOrNone) {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  std::string dest = dir.mkdir("usb/photos");
  PoisonableMutex<SourceCache> cache;
  auto& env = platform::Env::real();
  // An empty cache is no failure: the result is ok but holds no destination.
  auto none = verify_preselected_destination(env, cache, dest);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  {
    // The guard lives until the end of this block, which releases the cache before the
    // verification below has to read it.
    auto locked = cache.lock();
    ListedVolume outer = cached_volume(root, "windows:volume:1");
    // The folder is root/usb/photos. Both outer and inner contain it, and inner wins as the deeper
    // mount.
    ListedVolume inner = cached_volume(root + "/usb", "windows:volume:2");
    inner.volume_uuid = "11111111-2222-4333-8444-555566667777";
    ListedVolume prefix_only = cached_volume(root + "/us", "windows:volume:3");  // a byte prefix, not a parent
    prefix_only.volume_uuid = "99999999-2222-4333-8444-555566667777";
    // Its path is the deepest match of all and would win, but an entry without page.mount_point is
    // passed over.
    ListedVolume no_mount_point = cached_volume(root + "/usb/photos", "windows:volume:4");
    no_mount_point.page.mount_point.reset();
    locked.value()->replace_volumes({outer, inner, prefix_only, no_mount_point});
  }
  auto found = verify_preselected_destination(env, cache, dest);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found.value());
  EXPECT_EQ(found.value()->canonical_path, std::filesystem::canonical(dest).string());
  EXPECT_EQ(found.value()->volume_uuid, "11111111-2222-4333-8444-555566667777");
  // The directory identity is read from the disk at the time of the call, whereas the capacities
  // below are the cached numbers and not the real size of the temporary file system.
  EXPECT_EQ(found.value()->directory, read_directory_identity(env, dest).value());
  EXPECT_EQ(found.value()->media_capacity_bytes, 2'000'000u);
  EXPECT_EQ(found.value()->volume_capacity_bytes, 1'000'000u);
}

TEST(PreselectedDestination, MissingCachedFactsHaveTheirTexts) {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.path()).string();
  struct Case {
    void (*change)(ListedVolume&);
    std::string expected;
  } cases[] = {
      {[](ListedVolume& v) { v.media_identity.reset(); }, "The preselected recovery destination has no physical-media identity"},
      {[](ListedVolume& v) { v.media_capacity_bytes.reset(); }, "The preselected recovery destination has no physical-media capacity"},
      {[](ListedVolume& v) { v.volume_uuid.reset(); }, std::string(kDestinationWithoutUuid)},
      {[](ListedVolume& v) { v.page.capacity_bytes = 0; }, "The preselected recovery destination has no logical-volume capacity"},
  };
  for (const Case& c : cases) {
    PoisonableMutex<SourceCache> cache;
    ListedVolume v = cached_volume(root, "windows:volume:1");
    c.change(v);
    cache.lock().value()->replace_volumes({v});
    EXPECT_EQ(error_of(verify_preselected_destination(platform::Env::real(), cache, dir.path())), c.expected);
  }
  PoisonableMutex<SourceCache> cache;
  cache.lock().value()->replace_volumes({cached_volume(root, "windows:volume:1")});
  // The cached volume does hold this path, so the search succeeds and the refusal comes from the
  // directory check after it.
  std::string file = dir.write("file", "x");
  EXPECT_EQ(error_of(verify_preselected_destination(platform::Env::real(), cache, file)), kNotARealDirectory);
}

TEST(PreselectedDestination, PoisonedCacheFallsBackToNone) {
  TempDir dir;
  PoisonableMutex<SourceCache> cache;
  // The cache holds a volume that would match, so the empty result below can only be due to the
  // poisoning.
  cache.lock().value()->replace_volumes({cached_volume(std::filesystem::canonical(dir.path()).string(), "windows:volume:1")});
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the mutex as
    // poisoned. Throwing after its release would leave the cache usable.
    auto guard = cache.lock();
    throw std::runtime_error("refresh failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cache.is_poisoned());
  auto got = verify_preselected_destination(platform::Env::real(), cache, dir.path());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
}

}  // namespace
}  // namespace holven::storage

namespace holven::storage {
namespace {

// Destinations found through the source lists of a made-up machine: a
// startup disk with C: and D:, and a USB stick with E:.
// A FUSE drive that reads back, through the descriptor that wrote them,
// other bytes than were written (fusefat) loses every file the deep scan's
// engine carves there: it is refused before the scan. One whose writes fail
// cannot be asked and is left to fail where the scan writes; either way the
// scratch file goes. A drive of the kernel's own is not asked.
class ReadBackEnv final : public platform::ForwardingEnv {
 public:
  ReadBackEnv() : ForwardingEnv(platform::Env::real()) {}
  bool fuse = true;
  // The type is claimed whatever the temporary directory really lies on. With fuse off the real
  // type is reported, so the "not FUSE" row presumes a temporary directory that is not on a FUSE
  // drive.
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd& fd) override {
    if (fuse) return platform::kFuseFilesystemMagic;
    return base_.filesystem_type(fd);
  }
  bool garbles_reads = false;
  bool refuses_reads = false;
  bool refuses_writes = false;
  Result<std::size_t, platform::IoError> read_at(const platform::Fd& fd, void* buffer, std::size_t len,
                                                 std::uint64_t offset) override {
    if (refuses_reads) return Err(platform::IoError::from_errno(EPERM, "read"));
    auto n = base_.read_at(fd, buffer, len, offset);
    // Flips bits in the last byte read but leaves the count and the success as they were, so only
    // comparing the contents can reveal it. The check for n > 0 keeps the index from going below
    // the buffer on an empty read.
    if (n.ok() && n.value() > 0 && garbles_reads) static_cast<char*>(buffer)[n.value() - 1] ^= 0x5a;
    return n;
  }
  Result<void, platform::IoError> write_all_at(const platform::Fd& fd, const void* data, std::size_t len,
                                               std::uint64_t offset) override {
    if (refuses_writes) return Err(platform::IoError::from_errno(EROFS, "write"));
    return base_.write_all_at(fd, data, len, offset);
  }
};

TEST(EngineOutputDrive, ADriveThatReadsBackOtherBytesIsRefusedBeforeTheScan) {
  // The flags are given in the order garbles, refuses_reads, refuses_writes, fuse. The last row
  // garbles its reads and still passes, which shows that the type is checked before the probe.
  struct Case {
    const char* what;
    bool garbles;
    bool refuses_reads;
    bool refuses_writes;
    bool fuse;
    std::string expected;
  } cases[] = {
      {"reads back what it wrote", false, false, false, true, "<ok>"},
      {"reads back other bytes", true, false, false, true, std::string(kEngineOutputUnreliable)},
      {"refuses to read what it wrote", false, true, false, true, std::string(kEngineOutputUnreliable)},
      {"refuses writes", false, false, true, true, "<ok>"},
      {"not FUSE", true, false, false, false, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ReadBackEnv env;
    env.fuse = c.fuse;
    env.garbles_reads = c.garbles;
    env.refuses_reads = c.refuses_reads;
    env.refuses_writes = c.refuses_writes;
    EXPECT_EQ(error_of(check_engine_output_drive(env, dir.path())), c.expected);
    // Holds for every row, including those where the write or the read of the scratch file fails,
    // so no way out of the probe may skip the removal.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(ListedDestination, TheHoldingListedVolumeSuppliesTheFacts) {
  fixture::Machine machine;
  machine.add_startup_disk();
  machine.add_startup_volume('C', true);
  machine.add_startup_volume('D', false);
  machine.add_usb_disk(1);
  WindowsVolumeRecord& e = machine.add_usb_volume('E');
  std::string photos = e.platform.mount_path + "/photos";
  std::filesystem::create_directory(photos);
  StorageAccess storage = machine.access();
  DestinationAccess access = destination_access(storage);

  auto bound = capture_destination_identity(access, photos);
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(bound.value().volume_uuid, "1b2c3d4e-0000-4000-8000-000000000045");
  // The volume takes half of the stick, so its size and the medium's differ and a mix-up of the
  // two would fail here.
  EXPECT_EQ(bound.value().volume_capacity_bytes, fixture::kUsbSize / 2);
  EXPECT_EQ(bound.value().media_capacity_bytes, fixture::kUsbSize);
  EXPECT_EQ(bound.value().media_identity.size(), 64u);

  auto disks = collect_recovery_sources(storage).value();
  const ListedDisk* usb = nullptr;
  const ListedDisk* startup = nullptr;
  // Sorts the disks by their system_disk flag instead of relying on their order in the list. The
  // pointers lead into disks, which must outlive them.
  for (const ListedDisk& d : disks) (d.system_disk ? startup : usb) = &d;
  ASSERT_TRUE(usb && startup);
  EXPECT_TRUE(destination_on_device_source(access, photos, *usb).value());
  EXPECT_FALSE(destination_on_device_source(access, photos, *startup).value());
  EXPECT_TRUE(destination_on_volume_source(access, photos, usb->volumes.at(0)).value());

  // The source's identity comes from the disk list and the destination's from the capture. The
  // refusal depends on both ways giving the same identity and size for one stick.
  SourceMediaBinding usb_medium{*usb->media_identity, *usb->media_capacity_bytes};
  EXPECT_EQ(error_of(verify_recovery_destination(access, bound.value(), usb_medium)), kDestinationOnSourceDrive);

  // A folder on no listed volume: no identity, and not on the source's disk.
  std::string elsewhere = machine.dir().mkdir("elsewhere");
  auto unlisted = capture_destination_identity(access, elsewhere);
  ASSERT_FALSE(unlisted.ok());
  // Only the opening is compared, because the reason that follows depends on the mount that holds
  // the folder.
  EXPECT_TRUE(unlisted.error().starts_with("The recovery destination's local volume identity could not be verified: "))
      << unlisted.error();
  EXPECT_FALSE(destination_on_device_source(access, elsewhere, *usb).value());
}

}  // namespace
}  // namespace holven::storage
