// The re-checks before a finished scan's data is read again: identity
// comparisons, the quick job's live folder, the deep job's output binding and
// one carved file inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "app/jobs/source_rechecks.h"
#include "app/storage/source_resolution.h"
#include "tests/support/source_fixture.h"

namespace holven::jobs {
namespace {

using storage::fixture::Machine;

// The expected texts are spelled out in full, so a change of wording in the checks fails these
// tests. kSourceFailingMedia and kOutputNoLongerMatches are used by name instead and would follow
// such a change.
constexpr const char* kIdentityUnverified =
    "The scanned source is unavailable because its physical-media identity could not be verified. Refresh the source "
    "list and try again";
constexpr const char* kCapacityUnverified =
    "The scanned source is unavailable because its physical-media capacity could not be verified. Refresh the source "
    "list and try again";
constexpr const char* kReplacedMedia =
    "The source changed identity or contains replacement media since this scan. Reconnect the original source or "
    "start a new scan";
constexpr const char* kVolumeUnverified =
    "The scanned source is unavailable because its logical-volume identity could not be verified. Refresh the source "
    "list and try again";
constexpr const char* kVolumeCapacityUnverified =
    "The scanned source is unavailable because its logical-volume capacity could not be verified. Refresh the source "
    "list and try again";
constexpr const char* kReplacedVolume =
    "The source changed identity or the selected logical volume was replaced since this scan. Reconnect the original "
    "volume or start a new scan";

// An empty string stands for success, which lets one table column hold both outcomes. An error
// whose own text is empty would therefore pass as success.
template <class T>
std::string error_of(const Result<T, std::string>& r) {
  return r.ok() ? "" : r.error();
}

// Both functions get the bound pair (id, 100) and the pair found now. A missing value has a
// message of its own, while a different identity and a different capacity share one: 101 against
// 100 counts as replaced just as 'A' against 'a' does.
TEST(IdentityComparisons, OrderOfTheChecks) {
  const std::string id(64, 'a');
  struct Case {
    std::optional<std::string> identity;
    std::optional<std::uint64_t> capacity;
    std::string media, volume;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kIdentityUnverified, kVolumeUnverified},  // identity first
      {id, std::nullopt, kCapacityUnverified, kVolumeCapacityUnverified},
      {id, 100, "", ""},
      {std::string(64, 'A'), 100, kReplacedMedia, kReplacedVolume},  // bytes, not case-folded
      {id, 101, kReplacedMedia, kReplacedVolume},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(check_media_identity_match(id, 100, c.identity, c.capacity)), c.media);
    EXPECT_EQ(error_of(check_volume_identity_match(id, 100, c.identity, c.capacity)), c.volume);
  }
}

// The job goes through three stages: nothing bound, identity without capacity, then both. The
// first two give different messages, and the media pair and the volume pair are each judged on
// their own fields.
TEST(BoundIdentities, MissingAndIncompleteBindings) {
  catalog::ScanJob job;
  EXPECT_EQ(error_of(bound_source_media_identity(job)),
            "The scanned source is unavailable because this scan has no durable source identity. Start a new scan "
            "before copying files");
  EXPECT_EQ(error_of(bound_source_volume_identity(job)),
            "The scanned source is unavailable because this scan has no durable logical-volume identity. Start a new "
            "scan before reading files");
  job.source_media_identity = std::string(64, 'c');
  job.source_volume_uuid = "1b2c3d4e-0000-4000-8000-000000000045";
  EXPECT_EQ(error_of(bound_source_media_identity(job)),
            "The scanned source is unavailable because this scan has an incomplete source identity. Start a new scan "
            "before copying files");
  EXPECT_EQ(error_of(bound_source_volume_identity(job)),
            "The scanned source is unavailable because this scan has an incomplete logical-volume identity. Start a "
            "new scan before reading files");
  // Two different capacities, so that a function reading the other pair's field would show.
  job.source_media_capacity_bytes = 7;
  job.source_volume_capacity_bytes = 8;
  EXPECT_EQ(bound_source_media_identity(job).value(), std::pair(std::string(64, 'c'), std::uint64_t{7}));
  EXPECT_EQ(bound_source_volume_identity(job).value().second, 8u);
}

// A fixture USB volume E: with a folder on it, and the check bound to it.
struct BoundFolder {
  Machine m;
  std::string folder;
  // Taken from the machine before a case changes it, so it plays the part of what the scan stored.
  ScannedSourceCheck check;

  // Throws when the set-up fails, because gtest's fatal assertions cannot be used in a
  // constructor.
  BoundFolder() {
    m.add_usb_disk(1);
    m.add_usb_volume('E');
    folder = m.dir().mkdir("mnt/e/photos");
    auto resolved = storage::resolve_folder_volume(m.access(), folder);
    if (!resolved.ok()) throw std::runtime_error(resolved.error().text());
    const storage::ListedVolume& v = resolved.value().volume;
    // Filled by position, so the order has to follow the struct's: folder, media identity, volume
    // UUID, media capacity, volume capacity. The last four are dereferenced and must be present,
    // so the fixture volume has to report them all.
    check = ScannedSourceCheck{folder, *v.media_identity, *v.volume_uuid, *v.media_capacity_bytes,
                               *v.page.capacity_bytes};
  }
};

// Rows alter the machine after the binding was made. A changed volume UUID is reported as a
// replaced volume, a changed disk size as replaced media, and a missing folder carries the
// system's own error text.
TEST(CheckScannedSource, TheFolderMustStayOnTheBoundHealthyVolume) {
  struct Case {
    const char* name;
    std::function<void(BoundFolder&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"unchanged", [](BoundFolder&) {}, ""},
      {"another volume mounted in its place",
       [](BoundFolder& f) { f.m.inventory.volumes.back().volume_uuid = "\\\\?\\Volume{99999999-0000-4000-8000-000000000045}\\"; },
       kReplacedVolume},
      {"replacement media of another size",
       [](BoundFolder& f) {
         // The device and the volume both record the disk's size, so both are doubled. The
         // inventory then agrees with itself and differs from the bound capacity.
         f.m.inventory.devices.back().size_bytes = storage::fixture::kUsbSize * 2;
         f.m.inventory.volumes.back().disk_size_bytes = storage::fixture::kUsbSize * 2;
       },
       kReplacedMedia},
      {"failing health", [](BoundFolder& f) { f.m.inventory.devices.back().health_status = "Warning"; },
       std::string(kSourceFailingMedia)},
      {"folder gone", [](BoundFolder& f) { ::rmdir(f.folder.c_str()); },
       "The scanned source is unavailable: The selected source is unavailable or unreadable: No such file or "
       "directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // A fresh machine for each row, so that a change such as the removed folder cannot reach the
    // next one.
    BoundFolder f;
    c.change(f);
    EXPECT_EQ(error_of(check_scanned_source(f.m.access(), f.check)), c.message) << c.name;
  }
}

// A deep job whose working output directory lies on the fixture volume E:.
struct BoundOutput {
  Machine m;
  std::string output;
  catalog::ScanJob job;

  // Captures the identity of the real directory and spreads it over the job's fields, the
  // directory part in its text form. A row that passes unchanged shows that this stored form can
  // be read back and matched.
  BoundOutput() {
    m.add_usb_disk(1);
    m.add_usb_volume('E');
    output = m.dir().mkdir("mnt/e/Holvenmarsh Scan 1-00000001");
    auto captured = storage::capture_destination_identity(storage::destination_access(m.access()), output);
    if (!captured.ok()) throw std::runtime_error(captured.error());
    const RecoveryDestinationIdentity& id = captured.value();
    job.id = "scan-deep";
    job.source_kind = "disk_image";
    // The canonical path is stored, not the one the fixture returned, because the test compares
    // this field with the canonical path found by the check.
    job.working_output_path = id.canonical_path;
    job.output_directory_identity = text_form(id.directory);
    job.output_media_identity = id.media_identity;
    job.output_media_capacity_bytes = id.media_capacity_bytes;
    job.output_volume_uuid = id.volume_uuid;
    job.output_volume_capacity_bytes = id.volume_capacity_bytes;
  }
  // Reads the machine and the job as they are at the call, so a case may alter either one first.
  Result<RecoveryDestinationIdentity, std::string> verify() {
    return verify_deep_scan_output(storage::destination_access(m.access()), job);
  }
};

// A job without an output path counts as not bound at all; one with a path but another part
// missing counts as incomplete. With a complete binding, a new volume serial alone is tolerated,
// but a different directory, volume capacity or volume UUID is not.
TEST(VerifyDeepScanOutput, TheStoredBindingMustMatchTheDirectoryFoundAgain) {
  struct Case {
    const char* name;
    std::function<void(BoundOutput&)> change;
    std::string message;
  };
  const std::string incomplete =
      "This deep scan has an incomplete output binding. Start a new scan before reading recovered files";
  const Case cases[] = {
      {"as bound", [](BoundOutput&) {}, ""},
      {"identities stored in upper case",
       [](BoundOutput& f) {
         // Only letters change; digits and hyphens stay. Letter case is thus ignored here, unlike
         // in check_media_identity_match, where 'A' for 'a' means replaced media.
         for (char& ch : *f.job.output_media_identity) ch = static_cast<char>(std::toupper(ch));
         for (char& ch : *f.job.output_volume_uuid) ch = static_cast<char>(std::toupper(ch));
       },
       ""},
      {"no working output path", [](BoundOutput& f) { f.job.working_output_path.reset(); },
       "This deep scan has no durable output binding. Start a new scan before reading recovered files"},
      {"no directory identity", [](BoundOutput& f) { f.job.output_directory_identity.reset(); }, incomplete},
      {"no volume capacity", [](BoundOutput& f) { f.job.output_volume_capacity_bytes.reset(); }, incomplete},
      {"directory replaced at the same path",
       [](BoundOutput& f) {
         // The old directory is moved aside, not removed. While it exists, its index cannot be
         // given to the new directory, so the two identities are sure to differ although the path
         // is the same.
         std::string aside = f.output + ".old";
         ASSERT_EQ(::rename(f.output.c_str(), aside.c_str()), 0);
         ASSERT_EQ(::mkdir(f.output.c_str(), 0700), 0);
       },
       std::string(kOutputNoLongerMatches)},
      {"volume of another size", [](BoundOutput& f) { *f.job.output_volume_capacity_bytes += 1; },
       std::string(kOutputNoLongerMatches)},
      // The same volume mounted again: its device number, and so the serial
      // of the folder's identity, is new; the folder is the same.
      {"the same folder under another device number",
       [](BoundOutput& f) {
         DirectoryIdentity bound = parse_text_form(*f.job.output_directory_identity).value();
         // XOR flips one bit, so the serial differs from the real one whatever that is: 0x2a would
         // become 0x12a. The rest of the identity is left alone.
         bound.volume_serial ^= 0x100;
         f.job.output_directory_identity = text_form(bound);
       },
       ""},
      {"another volume's folder of the same index at its place",
       [](BoundOutput& f) {
         DirectoryIdentity bound = parse_text_form(*f.job.output_directory_identity).value();
         bound.volume_serial ^= 0x100;
         f.job.output_directory_identity = text_form(bound);
         // The serial is changed as in the row before; only this UUID turns the result into a
         // refusal. A new serial is accepted just as long as the volume's UUID still matches.
         f.job.output_volume_uuid = "5b1d0c9e-2222-4333-8444-555566667777";
       },
       std::string(kOutputNoLongerMatches)},
  };
  for (const Case& c : cases) {
    BoundOutput f;
    c.change(f);
    auto verified = f.verify();
    EXPECT_EQ(error_of(verified), c.message) << c.name;
    if (verified.ok()) {
      EXPECT_EQ(verified.value().canonical_path, *f.job.working_output_path);
    }
  }
}

TEST(ResolveCarvedFile, OnlyRegularFilesStrictlyInsideTheVerifiedOutput) {
  BoundOutput f;
  auto binding = f.verify();
  // Fatal, because the rows below use the binding's value.
  ASSERT_TRUE(binding.ok()) << binding.error();
  const std::string out = f.output;
  std::string jpg = f.m.dir().write("mnt/e/Holvenmarsh Scan 1-00000001/recup_dir.1/f0001.jpg", "jpeg");
  // This directory's name is the output's name with a "2" added, so a plain text prefix test would
  // wrongly take the file as inside.
  std::string outside = f.m.dir().write("mnt/e/Holvenmarsh Scan 1-000000012/f0002.jpg", "jpeg");
  // The link lies inside the output but leads to a regular file outside it. The expected message
  // is "not regular", so the link itself is judged, not its target.
  ASSERT_EQ(::symlink(outside.c_str(), (out + "/link.jpg").c_str()), 0);
  // Opening a FIFO for plain reading blocks until a writer comes, so a check that did this before
  // looking at the file type would hang here.
  ASSERT_EQ(::mkfifo((out + "/fifo").c_str(), 0600), 0);
  platform::Env& env = platform::Env::real();
  struct Case {
    std::string path;
    std::string message;  // empty: resolved to the canonical path
  };
  const Case cases[] = {
      {jpg, ""},
      {out + "/recup_dir.1//f0001.jpg", ""},
      {out, std::string(kCarvedFileNotRegular)},  // a directory
      {out + "/recup_dir.1", std::string(kCarvedFileNotRegular)},
      {out + "/link.jpg", std::string(kCarvedFileNotRegular)},
      {out + "/fifo", std::string(kCarvedFileNotRegular)},
      {out + "/missing.jpg", "The recovered file is unavailable: No such file or directory (os error 2)"},
      {out + "/../Holvenmarsh Scan 1-000000012/f0002.jpg", std::string(kCarvedFileOutside)},
      {outside, std::string(kCarvedFileOutside)},  // shares the output's name as a text prefix
  };
  for (const Case& c : cases) {
    auto resolved = resolve_carved_file(env, binding.value(), c.path);
    EXPECT_EQ(error_of(resolved), c.message) << c.path;
    if (resolved.ok()) {
      // Both accepted rows name the same file, one with a doubled slash, and have to give the same
      // canonical path.
      EXPECT_EQ(resolved.value(), env.canonical_path(jpg).value());
    }
  }

  // The binding was made before this swap and now describes the directory moved aside.
  std::string aside = out + ".old";
  ASSERT_EQ(::rename(out.c_str(), aside.c_str()), 0);
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  // No file "x" exists in the new directory, yet the answer is the changed directory: the output
  // is checked again before the file is looked for.
  EXPECT_EQ(error_of(resolve_carved_file(env, binding.value(), out + "/x")),
            storage::kDestinationDirectoryChanged);
}

TEST(PathInside, WholeComponentsByteForByte) {
  EXPECT_TRUE(path_strictly_inside("/out", "/out/a"));
  // A trailing slash on the directory makes no difference, and the root, which is nothing but a
  // slash, works as well.
  EXPECT_TRUE(path_strictly_inside("/out/", "/out/a"));
  EXPECT_TRUE(path_strictly_inside("/", "/a"));
  EXPECT_FALSE(path_strictly_inside("/out", "/out"));
  // The directory is not inside itself, even when written with a trailing slash.
  EXPECT_FALSE(path_strictly_inside("/out", "/out/"));
  // "/out" is a text prefix of "/outer/a", but the component "outer" is another name.
  EXPECT_FALSE(path_strictly_inside("/out", "/outer/a"));
  EXPECT_FALSE(path_strictly_inside("/Out", "/out/a"));
}

}  // namespace
}  // namespace holven::jobs
