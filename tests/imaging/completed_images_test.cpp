// Acquisitions that no longer run: a completed image verified before its
// first scan, artifacts removed only when proven the job's own, the start-up
// accounting of paused acquisitions from their maps, and the files of the
// elevated route (workspace, engine on the journal, stop) without a broker.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/workspace.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/desktop_fixture.h"
#include "tests/imaging/engine_fixture.h"

namespace holven::acquisition::testing {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// access with F_OK follows symlinks and opens nothing, so it can also be asked about a FIFO or a
// folder at the name without waiting for a writer.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Puts a different file with the same bytes at the path. The copy is made while the original still
// exists, so the two have different file indexes; mode 0444 keeps the read-only check satisfied.
// What is left to tell them apart is the file's identity, which is what the callers want tested.
void replace_with_copy(DesktopFixture& f, const std::string& path) {
  std::string copy = f.dir.write("workspace/copy", holven::testing::read_file(path));
  ASSERT_EQ(::chmod(copy.c_str(), 0444), 0);
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
}

// Each case makes a real image from scratch, then upsets one thing: a file on disk or a field of
// the job. The exact error text is compared, so a case that is refused for some other reason than
// the intended one fails.
TEST(CompletedImages, ACompletedImageIsVerifiedAgainstItsMapAndTheCatalog) {
  struct Case {
    const char* name;
    // The job is passed by reference, but it is the test's local copy: fields changed here reach
    // the call under test and are not written to the catalog.
    std::function<void(DesktopFixture&, catalog::ScanJob&)> change;
    std::string message;  // empty: accepted
  };
  constexpr const char* kMismatch = "The completed acquisition image, checkpoint, and catalog accounting do not match";
  constexpr const char* kNotAwaiting = "This job does not have a completed source image awaiting its first recovery scan";
  const Case cases[] = {
      {"as made", [](DesktopFixture&, catalog::ScanJob&) {}, ""},
      {"scan already started", [](DesktopFixture&, catalog::ScanJob& j) { j.working_output_path = "/out"; }, kNotAwaiting},
      {"paused", [](DesktopFixture&, catalog::ScanJob& j) { j.acquisition_status = AcquisitionStatus::Paused; }, kNotAwaiting},
      {"read-only cleared", [](DesktopFixture& f, catalog::ScanJob&) { ::chmod(f.image_path().c_str(), 0644); },
       "The completed acquisition image is no longer read-only"},
      {"catalog pending", [](DesktopFixture&, catalog::ScanJob& j) { j.acquisition_pending_bytes = 512; }, kMismatch},
      {"map with a pending extent",
       [](DesktopFixture& f, catalog::ScanJob&) {
         // The map stays well formed: 512 pending bytes plus the remaining 1,048,064 recovered
         // ones still cover the 1 MiB. What no longer fits is the sum, 512 pending in the map
         // against none in the catalog. This is the mirror of the "catalog pending" case, where
         // the job is changed and the map is not.
         AcquisitionMap map = *must(load_acquisition_map(f.env, f.map_path()));
         map.extents = {{0, 512, AcquisitionExtentState::pending()}, {512, map.source.capacity_bytes - 512, AcquisitionExtentState::recovered()}};
         must(persist_acquisition_map(f.env, f.map_path(), map));
       },
       kMismatch},
      {"image replaced", [](DesktopFixture& f, catalog::ScanJob&) { replace_with_copy(f, f.image_path()); },
       "The completed acquisition image was replaced"},
      {"image truncated",
       [](DesktopFixture& f, catalog::ScanJob&) {
         ::chmod(f.image_path().c_str(), 0644);
         // Truncating by path needs write permission, hence the chmod before it. The mode goes
         // back to 0444 afterwards, otherwise the read-only check could answer instead of the
         // length check.
         ASSERT_EQ(::truncate(f.image_path().c_str(), 512), 0);
         ::chmod(f.image_path().c_str(), 0444);
       },
       "The completed acquisition image length changed"},
      {"no map path", [](DesktopFixture&, catalog::ScanJob& j) { j.acquisition_map_path.reset(); },
       "The completed acquisition checkpoint path is missing"},
  };
  for (const Case& c : cases) {
    DesktopFixture f(random_bytes(kMiB, 20));
    ASSERT_TRUE(std::holds_alternative<ImageReady>(f.acquire())) << c.name;
    catalog::ScanJob job = f.job();
    c.change(f, job);
    auto loaded = load_completed_acquisition(f.access(), job);
    // Success is turned into the empty string, so one comparison covers both outcomes: an
    // unexpected acceptance shows up as "" against the expected text.
    EXPECT_EQ(loaded.ok() ? "" : loaded.error(), c.message) << c.name;
    if (loaded.ok()) {
      EXPECT_EQ(loaded.value().image_path, f.image_path());
      EXPECT_EQ(loaded.value().unreadable_bytes, 0u);
      EXPECT_EQ(loaded.value().workspace.canonical_path, f.workspace_path);
    }
  }
}

// Every case starts from a finished image and its map. A case with an empty message must leave
// neither file behind; any other must be refused with the exact text and leave both names as they
// were, which catches a removal that deletes one file before it checks the other.
TEST(CompletedImages, RemovalDeletesOnlyProvenArtifactsAndRefusesBeforeDeletingAnything) {
  struct Case {
    const char* name;
    std::function<void(DesktopFixture&)> change;
    std::string message;  // empty: removed
    // Turns the job into one whose source kind is "filesystem-image". The same restore record that
    // blocks an ordinary job must then be removed with the rest instead of being waited for.
    bool live_analysis = false;  // the job of a live filesystem analysis, never resumed
    // Runs after the job is read from the catalog, for cases where the job's own record has to
    // change along with the map.
    std::function<void(catalog::ScanJob&)> change_job = nullptr;
  };
  // The record is recognised by the job id in its name. The content here is just an empty JSON
  // object, so the cases depend on its presence and not on what it says.
  auto leave_restore_record = [](DesktopFixture& f) {
    f.dir.write(std::string("workspace/.Holvenmarsh Restore ") + kJobId + ".json", "{}");
  };
  // A broker run that ended after its session left its control folder.
  auto leave_control_folder = [](DesktopFixture& f) {
    // The file inside matters: a plain rmdir fails on a folder that is not empty, so the removal
    // has to clear the content as well.
    f.dir.write("workspace/.holvenmarsh-broker-0123456789abcdef01234567/request.json", "{}");
    ASSERT_EQ(::chmod((f.workspace_path + "/.holvenmarsh-broker-0123456789abcdef01234567").c_str(), 0700), 0);
  };
  auto fifo_at = [](const std::string& path) {
    // mkfifo fails with EEXIST on a name that is taken, so the real file has to go first.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // The identity as read after a boot that numbered the workspace's disk
  // anew: the same file index on another volume serial.
  auto renumbered = [](const std::string& identity) { return "windows:badf00d" + identity.substr(identity.rfind(':')); };
  const Case cases[] = {
      {"sealed image and map", [](DesktopFixture&) {}, ""},
      {"both removed by hand",
       [](DesktopFixture& f) {
         ::unlink(f.image_path().c_str());
         ::unlink(f.map_path().c_str());
       },
       ""},
      {"restore record present", leave_restore_record,
       "This job still has a protected source-mount restoration record. Reconnect the exact source and resume once so "
       "Holvenmarsh can restore it before removing the job"},
      // Root's store says what to mount; nothing would ever resume the job.
      {"restore record of a live analysis", leave_restore_record, "", true},
      {"restore record of a live analysis whose files are gone",
       [&](DesktopFixture& f) {
         // With image and map already gone the removal has nothing left to prove, yet it must
         // still find the record by its name and take it away.
         leave_restore_record(f);
         ::unlink(f.image_path().c_str());
         ::unlink(f.map_path().c_str());
       },
       "", true},
      {"image replaced", [](DesktopFixture& f) { replace_with_copy(f, f.image_path()); },
       "The acquisition image was replaced and will not be removed"},
      {"map of another image",
       [](DesktopFixture& f) {
         // The image and the catalog still agree with each other here; the map alone names another
         // file. One disagreeing record is enough to refuse, and the image, although proven, must
         // stay too.
         AcquisitionMap map = *must(load_acquisition_map(f.env, f.map_path()));
         map.destination.artifact_id = "windows:1:2";
         must(persist_acquisition_map(f.env, f.map_path(), map));
       },
       "The acquisition checkpoint no longer matches its catalog binding and will not be removed"},
      {"a broker's control folder beside the files", leave_control_folder, ""},
      {"a broker's control folder left after both files went",
       [&](DesktopFixture& f) {
         // As with the restore record, the folder has to be found without the help of the image or
         // the map, both of which are unlinked next.
         leave_control_folder(f);
         ::unlink(f.image_path().c_str());
         ::unlink(f.map_path().c_str());
       },
       ""},
      // Opened as a file, a FIFO would wait for a writer.
      {"a FIFO at the image's name", [&](DesktopFixture& f) { fifo_at(f.image_path()); },
       "The acquisition image is not a safe regular file"},
      {"a FIFO at the map's name", [&](DesktopFixture& f) { fifo_at(f.map_path()); },
       "The acquisition checkpoint is not a safe regular file"},
      {"a folder at a live analysis's restore-record name",
       [](DesktopFixture& f) { f.dir.mkdir(std::string("workspace/.Holvenmarsh Restore ") + kJobId + ".json"); },
       std::string(kRestoreRecordNotOurs), true},
      {"another volume in the workspace's place",
       [](DesktopFixture& f) { f.workspace_volume.volume_uuid = "5b1d0c9e-2222-4333-8444-555566667777"; },
       "The acquisition image was replaced and will not be removed"},
      {"the workspace's disk numbered anew since the binding",
       [&](DesktopFixture& f) {
         // The map and, through change_job, the job receive the same renumbered identity. The two
         // records therefore agree with each other and differ from the file found now in the
         // volume serial alone, with the file index and the volume's UUID unchanged. That must
         // still count as the job's own image.
         AcquisitionMap map = *must(load_acquisition_map(f.env, f.map_path()));
         map.destination.artifact_id = renumbered(map.destination.artifact_id);
         must(persist_acquisition_map(f.env, f.map_path(), map));
       },
       "", false, [&](catalog::ScanJob& j) { j.acquisition_artifact_identity = renumbered(*j.acquisition_artifact_identity); }},
  };
  for (const Case& c : cases) {
    DesktopFixture f(random_bytes(kMiB, 21));
    ASSERT_TRUE(std::holds_alternative<ImageReady>(f.acquire())) << c.name;
    c.change(f);
    // Taken after the change, so a refusal is measured against what the case left at the two
    // names. In the FIFO cases the name is occupied before the call and has to be occupied after
    // it.
    bool image_before = exists(f.image_path()), map_before = exists(f.map_path());
    // Read from the catalog after the acquisition, so it carries the binding and the identity that
    // were recorded while imaging.
    catalog::ScanJob job = f.job();
    if (c.live_analysis) job.source_kind = "filesystem-image";
    if (c.change_job) c.change_job(job);
    auto removed = remove_acquisition_artifacts(f.access(), job);
    EXPECT_EQ(removed.ok() ? "" : removed.error(), c.message) << c.name;
    if (c.message.empty()) {
      EXPECT_FALSE(exists(f.image_path())) << c.name;
      EXPECT_FALSE(exists(f.map_path())) << c.name;
      // Checked for every accepted case. It proves something in the cases that put a record or a
      // control folder there; in the others it holds from the start.
      EXPECT_FALSE(exists(f.workspace_path + "/.Holvenmarsh Restore " + kJobId + ".json")) << c.name;
      EXPECT_FALSE(exists(f.workspace_path + "/.holvenmarsh-broker-0123456789abcdef01234567")) << c.name;
    } else {
      EXPECT_EQ(exists(f.image_path()), image_before) << c.name << ": nothing deleted";
      EXPECT_EQ(exists(f.map_path()), map_before) << c.name << ": nothing deleted";
    }
  }
}

// The identity the catalog and the map recorded at the binding, and the
// workspace volume the map recorded, set apart from what is found now as a
// replug might (the same volume under another device number), or another
// volume mounted in the workspace's place (a file there with the image's
// index, even its whole identity), or a replacement would: the broker's
// check, the completed image's check, the delete and the resume of a paused
// desktop acquisition take the same image for the job's own, or refuse it
// and remove nothing.
TEST(BoundImageIdentity, TheImageIsTheSameFileOnTheVolumeItsMapRecords) {
  // Cuts at the last colon and drops the file index: "windows:803:1f2e" gives "windows:803". The
  // case of another index appends ":fffffffff" to that, which keeps the serial and changes the
  // file.
  auto serial_of = [](const std::string& id) { return id.substr(0, id.rfind(':')); };
  // The opposite cut: the index stays, colon included, and the serial changes, so
  // "windows:803:1f2e" gives "windows:badf00d:1f2e".
  auto anew = [](const std::string& id) { return "windows:badf00d" + id.substr(id.rfind(':')); };
  auto same = [](const std::string& id) { return id; };
  auto keep = [](AcquisitionMap&) {};
  // Without a recorded UUID nothing shows that a renumbered volume is the same one. Such a map is
  // therefore accepted on an equal identity and refused on a merely equal index, even when the
  // image is empty and there would be no data in it to lose.
  auto earlier_build = [](AcquisitionMap& map) { map.destination.volume_uuid.reset(); };
  // Leaves the file and both records alone and changes the volume that the fixture reports for the
  // workspace now. An equal identity must not outweigh a different volume.
  auto other_volume = [](DesktopFixture& f) { f.workspace_volume.volume_uuid = "5b1d0c9e-2222-4333-8444-555566667777"; };
  auto nothing = [](DesktopFixture&) {};
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> recorded;  // from the image's identity
    std::function<void(AcquisitionMap&)> map;                 // what its map records besides
    std::function<void(DesktopFixture&)> change;
    // One answer for four callers: the broker's check, the completed image's check, the delete and
    // the resume. Were they to disagree, one could write into or delete a file that another had
    // refused.
    bool accepted;
  };
  // Giving a file to user 65534, and truncating an image that is already read-only, need root's
  // privileges, so these cases assert that the change itself worked before the checks are judged.
  const Case cases[] = {
      {"identity equal", same, keep, nothing, true},
      {"the workspace's volume back under another device number", anew, keep, nothing, true},
      {"another file index", [&](const std::string& id) { return serial_of(id) + ":fffffffff"; }, keep, nothing,
       false},
      {"another volume in the workspace's place, the identity equal", same, keep, other_volume, false},
      {"another volume in the workspace's place, the image's index", anew, keep, other_volume, false},
      {"the volume numbered anew, another user's file", anew, keep,
       [](DesktopFixture& f) { ASSERT_EQ(::chown(f.image_path().c_str(), 65534, 65534), 0); }, false},
      {"the volume numbered anew, a folder at the image's name", anew, keep,
       [](DesktopFixture& f) {
         // The name must be freed before a folder can take it. The folder has a new index of its
         // own and is not a regular file.
         ASSERT_EQ(::unlink(f.image_path().c_str()), 0);
         ASSERT_EQ(::mkdir(f.image_path().c_str(), 0700), 0);
       },
       false},
      {"the volume numbered anew, the file's length not its map's", anew, keep,
       [](DesktopFixture& f) { ASSERT_EQ(::truncate(f.image_path().c_str(), 4'096), 0); }, false},
      {"a map of an earlier build, the identity equal", same, earlier_build, nothing, true},
      {"a map of an earlier build, the volume numbered anew", anew, earlier_build, nothing, false},
      {"a map of an earlier build, the volume numbered anew, the image emptied", anew, earlier_build,
       [](DesktopFixture& f) { ASSERT_EQ(::truncate(f.image_path().c_str(), 0), 0); }, false},
  };
  // Writes one identity into both the map on disk and the local job, so the two records always
  // agree. What the cases vary is how that shared record relates to the file and the volume found
  // afterwards.
  auto record = [](DesktopFixture& f, catalog::ScanJob& job, const Case& c) {
    AcquisitionMap map = *must(load_acquisition_map(f.env, f.map_path()));
    // Asserted before the case may clear the field. It shows that an ordinary acquisition stores
    // the UUID itself, which the renumbered cases rely on.
    EXPECT_EQ(map.destination.volume_uuid, std::optional<std::string>(kWorkspaceUuid)) << "recorded when first saved";
    const std::string identity = c.recorded(*job.acquisition_artifact_identity);
    map.destination.artifact_id = identity;
    c.map(map);
    must(persist_acquisition_map(f.env, f.map_path(), map));
    job.acquisition_artifact_identity = identity;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      DesktopFixture f(random_bytes(kMiB, 30));
      ASSERT_TRUE(std::holds_alternative<ImageReady>(f.acquire()));
      catalog::ScanJob job = f.job();
      // The records are written first and the file or volume changed second. The map on disk then
      // describes the state at the binding and the change is what a later run finds.
      record(f, job, c);
      c.change(f);
      {
        // The broker asks the same, with the requester (the owner of its
        // control folder, here this user) as the owner.
        auto image = f.env.open(f.image_path(), platform::OpenOptions::inspect());
        AcquisitionMap map = *must(load_acquisition_map(f.env, f.map_path()));
        // An image that cannot be opened for inspection counts as not ours, and the check is then
        // skipped; image.value() must not be reached in that case.
        const bool ours = image.ok() && [&] {
          // The expected owner is the last argument. The case in which the file is given to user
          // 65534 fails on it, since the caller's effective user id no longer matches the file's.
          auto bound = is_bound_image(f.env, image.value(), *job.acquisition_artifact_identity, &map,
                                      *f.workspace_volume.volume_uuid, ::geteuid());
          return bound.ok() && bound.value();
        }();
        EXPECT_EQ(ours, c.accepted) << "the broker's check";
      }
      // Asked before the delete, because an accepted delete takes away the files that this check
      // needs.
      auto loaded = load_completed_acquisition(f.access(), job);
      EXPECT_EQ(loaded.ok(), c.accepted) << "the completed image: " << (loaded.ok() ? "" : loaded.error());
      auto removed = remove_acquisition_artifacts(f.access(), job);
      EXPECT_EQ(removed.ok(), c.accepted) << "the delete: " << (removed.ok() ? "" : removed.error());
      // The name is what is tested, so a folder or a shortened file put there by the case must
      // also survive a refusal.
      EXPECT_EQ(exists(f.image_path()), !c.accepted) << "the delete";
      EXPECT_EQ(exists(f.map_path()), !c.accepted) << "the delete";
    }
    {
      // The second half repeats the case on an acquisition stopped part-way. The source is twice
      // as large, so that pending bytes remain for the resume to write.
      DesktopFixture f(random_bytes(2 * kMiB, 31));
      f.env.stop_after_reads = 4;
      ASSERT_TRUE(std::holds_alternative<ImagePaused>(f.acquire()));
      // The stop flag is cleared before the resume; if it were still set, the second run would be
      // asked to stop as well and could not end in ImageReady.
      f.stop->store(false);
      catalog::ScanJob job = f.job();
      record(f, job, c);
      c.change(f);
      // Decided after the change. For a folder there are no bytes to compare, and such a case
      // checks just that the resume did not succeed, not which text it gave.
      const bool a_file = std::filesystem::is_regular_file(f.image_path());
      // Read after the change too, so for the truncated image the baseline is its 4,096 bytes and
      // not the original content.
      const std::string before = a_file ? holven::testing::read_file(f.image_path()) : "";
      DesktopImagingResult resumed = f.acquire(job);
      EXPECT_EQ(std::holds_alternative<ImageReady>(resumed), c.accepted) << "the resume: " << result_text(resumed);
      if (c.accepted) {
        // An accepted resume has to end with the whole source in the image, the part copied before
        // the pause included.
        EXPECT_EQ(holven::testing::read_file(f.image_path()), f.content);
      } else if (a_file) {
        EXPECT_EQ(result_text(resumed), std::string(kPausedImageReplaced));
        EXPECT_EQ(holven::testing::read_file(f.image_path()), before) << "nothing written into it";
      }
    }
  }
}

// One paused job in the catalog bound to a map at `map_path` (written by the
// test, or not at all), with the given stored accounting.
struct PausedJob {
  std::string map_path;
  catalog::AcquisitionProgress stored;
};

// Seven sectors of 512 bytes, small enough for the sums in the cases below to be followed by hand.
constexpr std::uint64_t kCapacity = 3'584;
const std::string kArtifact = "windows:803:1f2e";
const std::string kFingerprint(64, 'f');

// Binds first and then lays the stored accounting over the binding. The image path is just a name,
// no file is created there, so the cases turn on the map alone. The catalog lock lasts until the
// function returns and is gone before the callers go on.
void bind_paused(DesktopFixture& f, const PausedJob& paused) {
  auto locked = f.catalog->lock();
  catalog::AcquisitionBinding binding{"physical_device", f.workspace_path + "/x.img", paused.map_path, kArtifact,
                                      kFingerprint, kCapacity, std::nullopt};
  must(catalog::bind_acquisition(**locked, kJobId, binding));
  must(catalog::update_acquisition_progress(**locked, kJobId, paused.stored));
}

// A map with one extent of each kind that tiles the capacity without a gap: 1,024 + 512 + 2,048 =
// 3,584. Called with another artifact, it gives the same counts under an identity that does not
// match the binding.
AcquisitionMap example_map(const std::string& artifact = kArtifact) {
  AcquisitionMap map = must(AcquisitionMap::create(AcquisitionSourceIdentity{kSourceMedia, kCapacity, 512, kFingerprint},
                                                   AcquisitionDestinationIdentity{artifact, kCapacity},
                                                   desktop_acquisition_options()));
  map.extents = {{0, 1'024, AcquisitionExtentState::recovered()},
                 {1'024, 512, AcquisitionExtentState::unreadable(1)},
                 {1'536, 2'048, AcquisitionExtentState::pending()}};
  // This is the number that comes back as the job's pass in the expected accounting.
  map.completed_retry_passes = 2;
  return map;
}

// Each case sets up a map and a stored accounting that may disagree, runs the start-up sync once
// and compares the job field by field. A map that is missing sets the job back to zero but keeps
// it paused; one that is corrupt or belongs to another image fails it.
TEST(StartupAccounting, PausedAcquisitionsTakeTheirCountsFromTheirMaps) {
  using S = AcquisitionStatus;
  struct Case {
    const char* name;
    std::function<void(DesktopFixture&, const std::string&)> arrange;  // given the map path
    catalog::AcquisitionProgress stored;
    catalog::AcquisitionProgress expected;
    // Whether the sync may touch the job at all. Where the map agrees with the stored counts, or
    // cannot be read now, no update is allowed.
    bool written;
  };
  // Nothing claimed: the whole capacity is pending again. A job whose map is gone falls back to
  // this even if it had 512 bytes recorded as recovered.
  const catalog::AcquisitionProgress zero{S::Paused, 0, 0, kCapacity, 0};
  const catalog::AcquisitionProgress failed{S::Failed, 0, 0, kCapacity, 0};
  // The sums of example_map: 1,024 recovered, 512 unreadable, 2,048 pending, two retry passes
  // completed.
  const catalog::AcquisitionProgress example{S::Paused, 1'024, 512, 2'048, 2};
  const Case cases[] = {
      {"start-up example", [](DesktopFixture& f, const std::string& p) { must(persist_acquisition_map(f.env, p, example_map())); },
       zero, example, true},
      {"already equal", [](DesktopFixture& f, const std::string& p) { must(persist_acquisition_map(f.env, p, example_map())); },
       example, example, false},
      {"map of another image",
       [](DesktopFixture& f, const std::string& p) { must(persist_acquisition_map(f.env, p, example_map("windows:1:2"))); },
       example, failed, true},
      {"map unreadable JSON", [](DesktopFixture& f, const std::string& p) { f.dir.write(p.substr(f.dir.path().size() + 1), "{not json"); },
       example, failed, true},
      {"map missing", [](DesktopFixture&, const std::string&) {}, {S::Paused, 512, 0, kCapacity - 512, 1}, zero, true},
      // A map that cannot be read now (its disk not ready) leaves the job as it is.
      {"map read fails",
       [](DesktopFixture& f, const std::string& p) {
         // The map is saved while the name is still readable and the read failure is switched on
         // afterwards, so a valid map does exist and is simply out of reach.
         must(persist_acquisition_map(f.env, p, example_map()));
         f.env.unreadable_suffix = ".map.json";
       },
       {S::Paused, 512, 0, kCapacity - 512, 1}, {S::Paused, 512, 0, kCapacity - 512, 1}, false},
  };
  for (const Case& c : cases) {
    DesktopFixture f("");
    std::string map_path = f.workspace_path + "/m.map.json";
    c.arrange(f, map_path);
    bind_paused(f, PausedJob{map_path, c.stored});
    // Binding the job writes to it too. The counter is cleared after that, so what it shows later
    // comes from the sync.
    f.reset_job_updates();
    {
      // The guard has its own scope so that the catalog is unlocked again before the job is read
      // back.
      auto locked = f.catalog->lock();
      ASSERT_TRUE(sync_acquisition_accounting(**locked).ok()) << c.name;
    }
    catalog::ScanJob job = f.job();
    EXPECT_EQ(job.acquisition_status, c.expected.status) << c.name;
    EXPECT_EQ(job.acquisition_recovered_bytes, c.expected.recovered_bytes) << c.name;
    EXPECT_EQ(job.acquisition_unreadable_bytes, c.expected.unreadable_bytes) << c.name;
    EXPECT_EQ(job.acquisition_pending_bytes, c.expected.pending_bytes) << c.name;
    EXPECT_EQ(job.acquisition_pass, c.expected.pass) << c.name;
    EXPECT_EQ(f.job_updates() > 0, c.written) << c.name;
  }
}

// The window closed while the broker imaged: at the next start the job says
// that a broker still images it, and is accounted once the broker is gone.
TEST(StartupAccounting, AJobWhoseBrokerStillRunsSaysSo) {
  // The source content is empty; the size comes from the facts passed below. This test needs a
  // bound workspace with a real map file and copies nothing.
  DesktopFixture f("");
  catalog::AcquisitionBinding binding =
      must(create_acquisition_workspace(f.access(), kJobId, f.facts(kMiB), f.workspace()), "workspace");
  {
    auto locked = f.catalog->lock();
    must(catalog::bind_acquisition(**locked, kJobId, binding));
    must(catalog::update_acquisition_progress(**locked, kJobId, {AcquisitionStatus::Paused, 0, 0, kMiB, 0}));
  }
  // A held exclusive lock on the map file is what marks a broker as running. Both sides live in
  // this process here, so the lock has to conflict between two separate opens of one file, which
  // classic per-process POSIX record locks would not do.
  auto broker = must(f.env.open(binding.map_path, platform::OpenOptions::read_only()));
  ASSERT_TRUE(must(f.env.try_lock_exclusive(broker)));
  EXPECT_TRUE(acquisition_broker_alive(f.env, binding.map_path));
  {
    auto locked = f.catalog->lock();
    ASSERT_TRUE(sync_acquisition_accounting(**locked).ok());
  }
  // The notice travels in the job's error text while the status stays Paused: the job has not
  // failed, it is just busy elsewhere.
  EXPECT_EQ(f.job().error_message, std::optional<std::string>(std::string(kBrokerStillImaging)));
  EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Paused);

  // Closing the handle releases the lock, as the end of the broker's process would. The next sync
  // must then also take the notice back.
  broker.reset();
  EXPECT_FALSE(acquisition_broker_alive(f.env, binding.map_path));
  {
    auto locked = f.catalog->lock();
    ASSERT_TRUE(sync_acquisition_accounting(**locked).ok());
  }
  EXPECT_EQ(f.job().error_message, std::nullopt);
}

// Followed after start-up (the page polls the job): the counts follow the
// broker's checkpoints, a map read mid-write never fails the job, and the
// text goes once the broker ended.
TEST(StartupAccounting, AnEarlierSessionsBrokerIsFollowedToItsEnd) {
  DesktopFixture f("");
  const std::string map_path = f.workspace_path + "/m.map.json";
  must(persist_acquisition_map(f.env, map_path, example_map()));
  bind_paused(f, PausedJob{map_path, {AcquisitionStatus::Paused, 0, 0, kCapacity, 0}});
  // Reads the job first and takes the catalog lock second, then passes that snapshot on. The
  // result says whether there was an earlier broker to follow.
  auto follow = [&] {
    const catalog::ScanJob job = f.job();
    auto locked = f.catalog->lock();
    return must(follow_earlier_broker(**locked, job));
  };
  EXPECT_FALSE(follow()) << "a job start-up did not find imaged is left alone";

  // Saving a map may put a new file at its name: the broker's lock is taken
  // again on whatever the name holds.
  platform::Fd broker;
  // The old handle is closed before the name is opened again. If the same file were still there,
  // the test's own earlier lock would make the new attempt fail.
  auto hold = [&] {
    broker.reset();
    broker = must(f.env.open(map_path, platform::OpenOptions::read_only()));
    ASSERT_TRUE(must(f.env.try_lock_exclusive(broker)));
  };
  hold();
  {
    auto locked = f.catalog->lock();
    ASSERT_TRUE(sync_acquisition_accounting(**locked).ok());
  }
  EXPECT_EQ(f.job().error_message, std::optional<std::string>(std::string(kBrokerStillImaging)));
  EXPECT_EQ(f.job().acquisition_recovered_bytes, 1'024u);

  // Progress since example_map: recovered grows from 1,024 to 3,072 and pending shrinks from 2,048
  // to 512, with the formerly unreadable sector now recovered.
  AcquisitionMap further = example_map();
  further.extents = {{0, 3'072, AcquisitionExtentState::recovered()}, {3'072, 512, AcquisitionExtentState::pending()}};
  must(persist_acquisition_map(f.env, map_path, further));
  hold();
  EXPECT_TRUE(follow());
  EXPECT_EQ(f.job().acquisition_recovered_bytes, 3'072u);
  EXPECT_EQ(f.job().acquisition_pending_bytes, 512u);

  // dir.write takes a path relative to the fixture's folder, so the folder's path and the slash
  // are cut off the front.
  f.dir.write(map_path.substr(f.dir.path().size() + 1), "{half written");
  hold();
  // The same kind of broken text fails a job at start-up when no broker holds the map. While the
  // lock is held it is passed over, and the counts from the last good map, 3,072 recovered, stay.
  EXPECT_TRUE(follow());
  EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Paused);
  EXPECT_EQ(f.job().acquisition_recovered_bytes, 3'072u);
  EXPECT_EQ(f.job().error_message, std::optional<std::string>(std::string(kBrokerStillImaging)));

  // A whole map is put back before the lock goes, so the accounting after the broker's end has
  // something valid to read.
  must(persist_acquisition_map(f.env, map_path, further));
  broker.reset();
  // The first call after the end still answers true, since it has work to do: it clears the
  // notice. The next one finds no notice and answers false, which tells the poller it can stop.
  EXPECT_TRUE(follow());
  EXPECT_EQ(f.job().error_message, std::nullopt);
  EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Paused);
  EXPECT_FALSE(follow());
}

// Walks the elevated route in order within one process: create the workspace, bind it, run the
// engine with the map kept as a journal, stop, account, remove. It shows that the journal written
// by the run is readable by the same accounting and removal code that serves the desktop route.
TEST(ElevatedRouteFiles, AStoppedJournalRunIsAccountedAndRemovedAsTheJobsOwn) {
  DesktopFixture f(random_bytes(4 * kMiB, 30));
  const std::uint64_t capacity = f.content.size();
  catalog::AcquisitionBinding binding =
      must(create_acquisition_workspace(f.access(), kJobId, f.facts(), f.workspace()), "workspace");
  {
    auto locked = f.catalog->lock();
    must(catalog::bind_acquisition(**locked, kJobId, binding));
  }
  {
    platform::OpenOptions rw;
    rw.access = platform::Access::ReadWrite;
    platform::Fd image = must(f.env.open(binding.image_path, rw));
    AcquisitionCheckpoint journal = must(AcquisitionCheckpoint::open_existing(f.env, must(f.env.open(binding.map_path, rw))));
    // The fingerprint is the one stored in the binding, so the engine sees the same source
    // identity that the workspace was created for.
    AcquisitionSource source = must(AcquisitionSource::create(
        f.open_source(), AcquisitionSourceIdentity{kSourceMedia, capacity, 512, binding.source_fingerprint}));
    FileImageSink sink(f.env, image);
    JournalStore store(journal);
    // The callback answers true at the third question. Two blocks are then copied and the 4 MiB
    // source is left unfinished.
    int asked = 0;  // stop before the third block
    auto outcome = run_acquisition(f.env, source, sink, AcquisitionDestinationIdentity{binding.artifact_identity, capacity},
                                   store, desktop_acquisition_options(), [&] { return ++asked > 2; },
                                   [](const AcquisitionSnapshot&) {});
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    EXPECT_EQ(outcome.value().status, AcquisitionRunStatus::Stopped);
  }
  // What start-up repair leaves of an interrupted broker run: paused at zero.
  {
    auto locked = f.catalog->lock();
    must(catalog::update_acquisition_progress(**locked, kJobId, {AcquisitionStatus::Paused, 0, 0, capacity, 0}));
    ASSERT_TRUE(sync_acquisition_accounting(**locked).ok());
  }
  // Sums the map from disk independently of the catalog, so the comparison below shows that the
  // sync replaced the zero counts with what the run had really saved.
  AcquisitionSnapshot sums = summarize_acquisition_map(*must(load_acquisition_map(f.env, binding.map_path)));
  // Guards the comparison: if nothing had been copied, a sync that did nothing would match as
  // well.
  ASSERT_GT(sums.recovered_bytes, 0u);
  catalog::ScanJob job = f.job();
  EXPECT_EQ(job.acquisition_recovered_bytes, sums.recovered_bytes);
  EXPECT_EQ(job.acquisition_pending_bytes, sums.pending_bytes);
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Paused);

  // The stopped run's files are proven the job's own, so the record is the one thing that can
  // block this removal. Once it is unlinked the same call succeeds.
  std::string record = f.dir.write(std::string("workspace/.Holvenmarsh Restore ") + kJobId + ".json", "{}");
  EXPECT_TRUE(error_of(remove_acquisition_artifacts(f.access(), job)).starts_with("This job still has a protected"));
  EXPECT_TRUE(exists(binding.image_path) && exists(binding.map_path));
  ::unlink(record.c_str());
  EXPECT_TRUE(remove_acquisition_artifacts(f.access(), job).ok());
  EXPECT_FALSE(exists(binding.image_path));
  EXPECT_FALSE(exists(binding.map_path));
}

}  // namespace
}  // namespace holven::acquisition::testing
