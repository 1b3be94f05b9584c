/*
 * Checks how output directories are created and re-verified below a bound recovery destination,
 * and how a timed check watches that destination while an image file is open. Each test gets its
 * own BoundDestination and bends it by hand: directories are renamed or replaced, the volume
 * lookup is made to fail, the clock and the free space are set. Creation returns a bound
 * directory, and the verify functions later compare that binding with what is on disk. Refusals
 * are compared as exact text, so the wording and the order of the checks are both pinned.
 */
#include "app/storage/output_directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/storage/destination_cadence.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

namespace fs = std::filesystem;
using holven::testing::TempDir;
using testing::BoundDestination;

// A success becomes the text <ok>, so an unexpected success shows up in the failed comparison and
// error() is not read from a result without one.
std::string output_error_of(const auto& result) { return result.ok() ? std::string("<ok>") : std::string(result.error()); }

// The value that creation returns is itself what the verify calls take, so the test covers the
// whole hand-over: create, check the directory alone, then check it together with its destination.
TEST(PrivateOutputDirectory, CreatedNewBoundAndVerified) {
  BoundDestination d;
  auto made = create_private_output_directory(d.access, d.bound, d.child("scan-1"), std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value().canonical_path, d.child("scan-1"));
  EXPECT_TRUE(fs::is_directory(d.child("scan-1")));
  EXPECT_TRUE(verify_output_directory(d.env, made.value()).ok());
  EXPECT_TRUE(verify_destination_and_output(d.access, d.bound, made.value(), std::nullopt).ok());
  // Never reused: the same name again is refused.
  EXPECT_EQ(output_error_of(create_private_output_directory(d.access, d.bound, d.child("scan-1"), std::nullopt)),
            "The private output directory already exists");
}

// Both creation functions must refuse the same paths with the same text, and the existence check
// runs after both have been tried. The cases are a grandchild, a sibling, a path through a link, a
// path with dots and the destination itself.
TEST(PrivateOutputDirectory, ChildOutsideTheVerifiedParentIsRefusedBeforeCreating) {
  BoundDestination d;
  fs::create_directory(d.child("inner"));
  // The link leads back to the destination, so a child named through it would land in the right
  // folder. It is refused all the same, because of the way the path is written.
  fs::create_directory_symlink(d.path, d.dir.file("link-to-dest"));
  const std::string outside = "The private output directory is outside its verified parent";
  const std::string nested_outside = "The nested output directory is outside its verified parent";
  struct Case {
    std::string child;
    // Where the directory would turn up if it were made: for link-to-dest/through-link that is
    // through-link inside the destination, and for ../dest/dotted it is dotted.
    std::string created;  // must not appear
  } cases[] = {
      {d.child("inner/grandchild"), d.child("inner/grandchild")},
      {d.dir.file("sibling"), d.dir.file("sibling")},
      {d.dir.file("link-to-dest") + "/through-link", d.child("through-link")},
      {d.child("../dest/dotted"), d.child("dotted")},
      {d.path, d.child("never")},
  };
  auto parent = resolve_output_directory(d.env, d.child("inner")).value();
  for (const Case& c : cases) {
    EXPECT_EQ(output_error_of(create_private_output_directory(d.access, d.bound, c.child, std::nullopt)), outside) << c.child;
    EXPECT_EQ(output_error_of(create_private_subdirectory(d.env, d.bound, c.child)), outside) << c.child;
    EXPECT_FALSE(fs::exists(c.created)) << c.child;
  }
  // Here the parent is `inner`. The name `beside` lies directly in the destination, which is fine
  // for the plain call, but it is outside the nested parent.
  EXPECT_EQ(output_error_of(create_nested_output_directory(d.access, d.bound, parent, d.child("beside"), std::nullopt)),
            nested_outside);
  EXPECT_FALSE(fs::exists(d.child("beside")));
  // The one entry is `inner`, made by the test. The link sits next to the destination, not in it.
  EXPECT_EQ(d.entries(), 1u);
}

TEST(PrivateOutputDirectory, AnythingAlreadyAtTheNameIsRefused) {
  BoundDestination d;
  fs::create_directory(d.child("dir"));
  std::ofstream(d.child("file")) << "x";
  // The link's target does not exist, so a test that follows links would take this name for free.
  // The name itself is occupied and has to be refused like the others.
  fs::create_symlink(d.child("nowhere"), d.child("dangling"));
  for (std::string name : {"dir", "file", "dangling"}) {
    EXPECT_EQ(output_error_of(create_private_output_directory(d.access, d.bound, d.child(name), std::nullopt)),
              "The private output directory already exists")
        << name;
    EXPECT_EQ(output_error_of(create_private_subdirectory(d.env, d.bound, d.child(name))),
              "The private output directory already exists")
        << name;
  }
  // Had either call gone through the dangling link, its target would now exist.
  EXPECT_FALSE(fs::exists(d.child("nowhere")));
}

TEST(PrivateOutputDirectory, DestinationSwappedDuringCreationFailsAfterwardsAndTheNewDirectoryStays) {
  BoundDestination d;
  // The hook moves the destination away with the new directory in it and puts an empty folder at
  // the old path. Checks made before the creation cannot see this, so the refusal shows that the
  // destination is checked again afterwards.
  d.env.after_create_directory = [&] {
    fs::rename(d.path, d.dir.file("moved-away"));
    fs::create_directory(d.path);
  };
  EXPECT_EQ(output_error_of(create_private_output_directory(d.access, d.bound, d.child("scan"), std::nullopt)),
            kDestinationChanged);
  // The new directory is still in the moved folder: the call reports the failure and does not
  // clean up after itself.
  EXPECT_TRUE(fs::is_directory(d.dir.file("moved-away/scan")));
}

TEST(PrivateOutputDirectory, SubdirectoryNeverAsksTheInventoryButTheFullVariantDoes) {
  BoundDestination d;
  // The failure is set after the destination was bound, so it affects just the calls that ask for
  // the volume from here on.
  d.volumes.failure = StorageError{"inventory gone", StorageErrorKind::General};
  int before = d.volumes.lookups;
  auto light = create_private_subdirectory(d.env, d.bound, d.child("control"));
  ASSERT_TRUE(light.ok()) << light.error();
  EXPECT_EQ(d.volumes.lookups, before);
  EXPECT_EQ(output_error_of(create_private_output_directory(d.access, d.bound, d.child("scan"), std::nullopt)),
            "The recovery destination's local volume identity could not be verified: inventory gone");
  // The volume is asked before anything is made, so a failed lookup leaves no directory behind.
  EXPECT_FALSE(fs::exists(d.child("scan")));
  // The inventory is still failing here, so this check has to get by without an answer from it.
  EXPECT_TRUE(verify_destination_directory_then_output(d.env, d.bound, light.value()).ok());
}

TEST(PrivateOutputDirectory, SourceDiskRefusesTheCreation) {
  BoundDestination d;
  // The source takes the identity and capacity of the destination's own disk, which is the case
  // where output would be written to the disk being recovered.
  SourceMediaBinding source{d.bound.media_identity, d.bound.media_capacity_bytes};
  EXPECT_EQ(output_error_of(create_private_output_directory(d.access, d.bound, d.child("scan"), source)),
            kDestinationOnSourceDrive);
  EXPECT_FALSE(fs::exists(d.child("scan")));
}

TEST(OutputDirectory, NonCanonicalFormsAndRecreatedDirectoriesAreRefused) {
  BoundDestination d;
  fs::create_directory(d.child("out"));
  fs::create_directory_symlink(d.child("out"), d.child("alias"));
  EXPECT_EQ(output_error_of(resolve_output_directory(d.env, d.child("alias"))), "The output directory changed identity");
  EXPECT_EQ(output_error_of(resolve_output_directory(d.env, d.child("missing"))),
            "The output directory could not be resolved: No such file or directory (os error 2)");
  // A doubled slash and a trailing dot lead to the same directory without passing a link, so these
  // forms are accepted while the alias above is not.
  EXPECT_TRUE(resolve_output_directory(d.env, d.path + "//out/.").ok());

  auto bound = resolve_output_directory(d.env, d.child("out")).value();
  // Renamed away rather than deleted, so the new one cannot reuse the inode.
  fs::rename(d.child("out"), d.child("out-old"));
  fs::create_directory(d.child("out"));
  // The path is the same and a directory is there again, so the refusal has to come from the
  // identity stored in the binding.
  EXPECT_EQ(output_error_of(verify_output_directory(d.env, bound)),
            "The output directory no longer matches the originally created directory");
}

TEST(NestedOutputDirectory, CreatedInsideItsParentAndCheckedInOrder) {
  BoundDestination d;
  auto job = create_private_output_directory(d.access, d.bound, d.child("job"), std::nullopt).value();
  auto pass = create_nested_output_directory(d.access, d.bound, job, job.canonical_path + "/pass-1", std::nullopt);
  ASSERT_TRUE(pass.ok()) << pass.error();
  // The nested call has its own wording for a taken name, different from the one for a directory
  // made straight in the destination.
  EXPECT_EQ(output_error_of(create_nested_output_directory(d.access, d.bound, job, job.canonical_path + "/pass-1",
                                                    std::nullopt)),
            "The nested output directory already exists");
  EXPECT_TRUE(verify_destination_and_outputs(d.access, d.bound, job, pass.value(), std::nullopt).ok());
  EXPECT_TRUE(verify_destination_volume_and_outputs(d.env, d.bound, job, pass.value()).ok());

  // The inner directory replaced: every combined check that covers it says so.
  fs::rename(pass.value().canonical_path, job.canonical_path + "/pass-1-old");
  fs::create_directory(pass.value().canonical_path);
  const std::string changed = "The output directory no longer matches the originally created directory";
  EXPECT_EQ(output_error_of(verify_destination_and_outputs(d.access, d.bound, job, pass.value(), std::nullopt)), changed);
  EXPECT_EQ(output_error_of(verify_destination_volume_and_outputs(d.env, d.bound, job, pass.value())), changed);
  // This check is given just the outer directory, so the replaced inner one does not concern it.
  EXPECT_TRUE(verify_destination_volume_and_output(d.env, d.bound, job).ok());

  // The outer one replaced: refused before anything is created inside it.
  fs::rename(job.canonical_path, d.child("job-old"));
  fs::create_directory(job.canonical_path);
  EXPECT_EQ(output_error_of(create_nested_output_directory(d.access, d.bound, job, job.canonical_path + "/pass-2",
                                                    std::nullopt)),
            changed);
  EXPECT_FALSE(fs::exists(job.canonical_path + "/pass-2"));
}

// After the swap both the destination and `out` are wrong, since the new folder is empty. Each
// function must report the destination first, and each does so in its own words, so the constants
// are not interchangeable.
TEST(CombinedChecks, TheFirstFailingCheckSpeaks) {
  BoundDestination d;
  auto out = create_private_output_directory(d.access, d.bound, d.child("out"), std::nullopt).value();
  fs::rename(d.path, d.dir.file("old"));
  fs::create_directory(d.path);
  EXPECT_EQ(output_error_of(verify_destination_and_output(d.access, d.bound, out, std::nullopt)), kDestinationChanged);
  EXPECT_EQ(output_error_of(verify_destination_directory_and_output(d.env, d.bound, out)), kDestinationDirectoryChanged);
  EXPECT_EQ(output_error_of(verify_destination_volume_and_output(d.env, d.bound, out)), kDestinationNoLongerMatches);
  EXPECT_EQ(output_error_of(verify_destination_directory_then_output(d.env, d.bound, out)), kDestinationDirectoryChanged);
}

// Opens through the real environment and not the fixture's, so the clock and free space set by a
// test play no part in it. The descriptor goes straight to the cadence.
platform::Fd open_image(const std::string& path) {
  return platform::Env::real().open(path, platform::OpenOptions::new_private_file()).value();
}

TEST(DestinationCadence, ChecksOnlyOnceDueAndAFailureKeepsTheDeadline) {
  BoundDestination d;
  // The clock is set before the cadence is built because the first deadline counts from
  // construction: 10,000 plus an interval of 2,000 gives 12,000.
  d.env.clock_ms = 10'000;
  DestinationCadence cadence(open_image(d.child("image")), d.bound, std::nullopt, d.access);
  // Read after construction, so that lookups made up to that point are not counted against the
  // calls below.
  int lookups = d.volumes.lookups;

  // Just after construction and up to the deadline: nothing is checked, even
  // a request larger than the volume.
  d.env.free_bytes = 0;
  d.env.clock_ms = 11'999;
  EXPECT_TRUE(cadence.check_due(UINT64_MAX).ok());
  EXPECT_EQ(d.volumes.lookups, lookups);

  // Exactly at the deadline the checks run: low space fails as Other.
  d.env.clock_ms = 12'000;
  // With 0 bytes free, the request of 4,096 cannot be met, and the reserve of 67,108,864 (64 MiB)
  // is asked for on top of it.
  auto low = cadence.check_due(4'096);
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().kind, platform::IoErrorKind::Other);
  EXPECT_EQ(low.error().message,
            "The recovery destination is low on space (0 bytes available; 4096 bytes plus a 67108864 byte safety "
            "reserve required)");
  EXPECT_GT(d.volumes.lookups, lookups);

  // The deadline stayed: the next call checks again at once and now passes.
  d.env.free_bytes = 1ull << 40;
  // The clock still stands at 12,000. Had the failure moved the deadline, this call would skip its
  // checks and the lack of space would go unnoticed for another interval.
  EXPECT_TRUE(cadence.check_due(4'096).ok());

  // A passing check moves the deadline one interval past it; a destination
  // removed in between goes unseen until then.
  fs::rename(d.path, d.dir.file("gone"));
  // The check passed at 12,000, so the next is due at 14,000; one millisecond earlier the missing
  // destination still yields ok.
  d.env.clock_ms = 13'999;
  EXPECT_TRUE(cadence.check_due(0).ok());
  d.env.clock_ms = 14'000;
  auto gone = cadence.check_due(0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message,
            "The recovery destination could not be verified: No such file or directory (os error 2)");
}

TEST(DestinationCadence, SourceDiskRefusedWhenDueAndTheFileIsOwned) {
  BoundDestination d;
  SourceMediaBinding source{d.bound.media_identity, d.bound.media_capacity_bytes};
  // Building the cadence reports nothing about the conflicting source; the refusal comes with the
  // first check that is due.
  DestinationCadence cadence(open_image(d.child("image")), d.bound, source, d.access);
  EXPECT_TRUE(cadence.file().valid());
  // Moves the clock exactly onto the deadline, which already counts as due.
  d.env.clock_ms += kDestinationCadenceIntervalMs;
  auto refused = cadence.check_due(0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kDestinationOnSourceDrive);
}

}  // namespace
}  // namespace holven::storage
