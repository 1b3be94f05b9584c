// The image workspace and the identities of an acquisition: capacity, space
// and overflow boundaries, names that are taken, a journal that cannot be
// made, fingerprints and binding digests against an independent Python
// computation, and handle identities of replaced files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <sstream>

#include "app/acquisition/workspace.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/desktop_fixture.h"
#include "tests/imaging/engine_fixture.h"
#include "tests/support/faulty_device.h"

namespace holven::acquisition::testing {
namespace {

// Checks the sample layout and digests as plain computations, and the functions that touch files
// against a real temporary folder. Creation makes an image and a journal and returns a binding for
// the catalog; the sweep tests then treat such a pair as left over from a start that never bound
// it. Refusals are checked twice, by their message and by listing the workspace folder, because a
// refused start must leave nothing behind that would block the next one. The fixture's environment
// stands in for a full disk or a create that fails.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// An independent computation of both digests, from the layout alone.
constexpr const char* kReference = R"PY(
import hashlib, struct, sys
def u64(v): return struct.pack('<Q', v)
def samples(c):
    s = min(c, 65536)
    mid = (c // 2 - s // 2) if c // 2 >= s // 2 else 0
    last = c - s if c >= s else 0
    offs = {0} if c <= 65536 else {0, mid - mid % 512, last - last % 512}
    return [(o, min(c - o, s)) for o in sorted(offs)]
def fingerprint(path, scope, media, capacity, bad_offset, code):
    data = open(path, 'rb').read()
    h = hashlib.sha256(b'Holvenmarsh acquisition source v1' + b'\0')
    h.update(u64(len(scope)) + scope.encode() + u64(len(media)) + media.encode() + u64(capacity))
    for o, n in samples(capacity):
        h.update(u64(o) + u64(n))
        if o == bad_offset: h.update(bytes([0, code]))
        else: h.update(b'\x01' + data[o:o + n])
    return h.hexdigest()
def binding(scope, media, capacity, uuid):
    h = hashlib.sha256(b'Holvenmarsh privileged acquisition binding v1' + b'\0')
    h.update(u64(len(scope)) + scope.encode() + u64(len(media)) + media.encode())
    h.update(u64(len(uuid)) + uuid.encode() + u64(capacity))
    return h.hexdigest()
args = sys.argv[1:]
if args[0] == 'fp': print(fingerprint(args[1], args[2], args[3], int(args[4]), int(args[5]), int(args[6])))
else: print(binding(args[1], args[2], int(args[3]), args[4]))
)PY";

// Writes the script into the test's own folder and runs it with the python3 found on the path. The
// arguments go to the shell as they are, so callers quote paths and pass '' for an empty UUID. A
// failed run is recorded as a test failure but still returns its output, so the digest comparison
// fails after it. Trailing line ends are stripped because print adds one.
std::string reference(const holven::testing::TempDir& dir, const std::string& arguments) {
  std::string script = dir.write("reference.py", kReference);
  auto [status, output] = holven::testing::run_command("python3 '" + script + "' " + arguments);
  EXPECT_EQ(status, 0) << output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

TEST(AcquisitionWorkspace, FingerprintSamplesFollowTheCapacity) {
  struct Case {
    std::uint64_t capacity;
    std::vector<FingerprintSample> samples;
  };
  // A sample is at most 65,536 bytes, and offsets that coincide are kept once. At 66,048 the
  // middle is 33,024 - 32,768 = 256, which rounds down to 0 and merges with the first sample,
  // leaving two that overlap. At 1,048,576 the middle is 524,288 - 32,768 = 491,520 and the last
  // is 1,048,576 - 65,536 = 983,040.
  const Case cases[] = {
      {512, {{0, 512}}},
      {65'536, {{0, 65'536}}},
      {66'048, {{0, 65'536}, {512, 65'536}}},
      {1'048'576, {{0, 65'536}, {491'520, 65'536}, {983'040, 65'536}}},
      // Offsets round down to a sector: the middle of 200,000 is 67,232 -> 67,072.
      {200'192, {{0, 65'536}, {67'072, 65'536}, {134'656, 65'536}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprint_samples(c.capacity), c.samples) << c.capacity;
}

TEST(AcquisitionWorkspace, FingerprintsMatchAnIndependentComputation) {
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> bad_offset;  // a sample that cannot be read
    int error;
    // The byte that enters the digest for a sample that failed with this error. The reference
    // hashes a 0 and this byte where a readable sample gives a 1 and its data, so the kind of
    // failure changes the fingerprint.
    int code;
  };
  // The first three sizes give one, two and three samples. The faults then hit the middle or the
  // last sample of the largest size, and two different errors at the same offset must lead to
  // different digests.
  const Case cases[] = {
      {65'536, std::nullopt, 0, 0},
      {66'048, std::nullopt, 0, 0},
      {1'048'576, std::nullopt, 0, 0},
      {1'048'576, 491'520, ETIMEDOUT, 5},
      {1'048'576, 491'520, EIO, 0xFF},
      {1'048'576, 983'040, ENOTCONN, 3},
  };
  for (const Case& c : cases) {
    holven::testing::TempDir dir;
    std::string path = dir.write("source.bin", random_bytes(c.size, static_cast<unsigned>(c.size)));
    platform::FaultEnv faults(platform::Env::real());
    auto fd = must(faults.open(path, platform::OpenOptions::read_only()));
    // The failure starts 4,096 bytes into the sample, so its beginning can still be read. The
    // reference takes none of that data, which means a partly read sample must count as wholly
    // unreadable.
    if (c.bad_offset) faults.fail_reads(fd, *c.bad_offset + 4'096, 512, c.error, 0);
    std::string ours = compute_source_fingerprint(faults, fd, "physical_device", kSourceMedia, c.size);
    // Without a bad sample the largest 64-bit value is passed as the bad offset. No sample starts
    // there, so the script hashes the data of each one.
    std::string theirs = reference(dir, "fp '" + path + "' physical_device " + kSourceMedia + " " +
                                            std::to_string(c.size) + " " +
                                            std::to_string(c.bad_offset ? *c.bad_offset : kMaxU64) + " " +
                                            std::to_string(c.code));
    EXPECT_EQ(ours, theirs) << c.size << " bad " << (c.bad_offset ? *c.bad_offset : 0);
  }
}

TEST(AcquisitionWorkspace, BindingDigestsMatchAnIndependentComputation) {
  holven::testing::TempDir dir;
  // A device and a volume without UUID both carry an 8-byte zero length.
  EXPECT_EQ(compute_privileged_binding_digest("physical_device", kSourceMedia, 8'000'000'000, std::nullopt),
            reference(dir, "bind physical_device " + kSourceMedia + " 8000000000 ''"));
  EXPECT_EQ(compute_privileged_binding_digest("logical_volume", kSourceMedia, 67'108'864, std::nullopt),
            reference(dir, "bind logical_volume " + kSourceMedia + " 67108864 ''"));
  EXPECT_EQ(compute_privileged_binding_digest("logical_volume", kSourceMedia, 67'108'864, std::string(kSourceUuid)),
            reference(dir, "bind logical_volume " + kSourceMedia + " 67108864 " + kSourceUuid));
}

TEST(AcquisitionWorkspace, HandleIdentityChangesWhenTheFileIsReplaced) {
  holven::testing::TempDir dir;
  platform::Env& env = platform::Env::real();
  std::string path = dir.write("image.img", "one");
  auto first = must(env.open(path, platform::OpenOptions::read_only()));
  std::string before = must(image_handle_identity(env, first));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The identity is built from the folded device number and the inode, not from the name or the
  // contents.
  EXPECT_EQ(before, text_form(DirectoryIdentity{platform::fold_device_serial(st.st_dev), st.st_ino}));

  // Written while the first file still exists, so the two cannot share an inode number. With equal
  // contents and, after the rename, an equal path, the inode is all that is left to tell them
  // apart.
  std::string copy = dir.write("copy.img", "one");
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  auto second = must(env.open(path, platform::OpenOptions::read_only()));
  EXPECT_NE(must(image_handle_identity(env, second)), before);

  // A directory can be opened and has a device and inode as well, so the identity function has to
  // refuse it by type.
  platform::OpenOptions directory;
  directory.directory = true;
  auto folder = must(env.open(dir.path(), directory));
  EXPECT_EQ(error_of(image_handle_identity(env, folder)), "The acquisition image handle is not a regular non-reparse file");
}

TEST(AcquisitionWorkspace, CreatesAnEmptyImageAndAnInitialisedJournal) {
  // The source has no content, because creating a workspace goes by the capacity in the facts. The
  // tests below can therefore claim sizes that no test file could have.
  DesktopFixture f("");
  auto binding = must(create_acquisition_workspace(f.access(), kJobId, f.facts(1'048'576), f.workspace()));
  std::string image = f.workspace_path + "/.Holvenmarsh Acquisition " + kJobId + ".img";
  std::string journal = f.workspace_path + "/.Holvenmarsh Acquisition " + kJobId + ".map.bin";
  EXPECT_EQ(binding.scope, "physical_device");
  EXPECT_EQ(binding.image_path, image);
  EXPECT_EQ(binding.map_path, journal);
  EXPECT_EQ(binding.source_capacity_bytes, 1'048'576u);
  EXPECT_EQ(binding.source_volume_uuid, std::nullopt);
  // At this stage the field holds the digest of scope, medium, capacity and UUID, not the one over
  // sampled data that compute_source_fingerprint gives.
  EXPECT_EQ(binding.source_fingerprint,
            compute_privileged_binding_digest("physical_device", kSourceMedia, 1'048'576, std::nullopt));
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // The image starts at length zero and is not stretched to the capacity, while the journal has
  // its full length from the start.
  EXPECT_EQ(st.st_size, 0);
  // Read and write for the owner alone, since the image will hold raw contents of the source.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(binding.artifact_identity, text_form(DirectoryIdentity{platform::fold_device_serial(st.st_dev), st.st_ino}));
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kJournalLength);
  // An empty journal: no map yet.
  auto loaded = must(load_acquisition_map(f.env, journal));
  // A fresh journal loads without an error and yields no map, so a caller can tell it apart from
  // one that fails to load.
  EXPECT_FALSE(loaded.has_value());
  // The catalog takes the binding as it is.
  auto locked = f.catalog->lock();
  EXPECT_TRUE(catalog::bind_acquisition(**locked, kJobId, binding).ok());
}

TEST(AcquisitionWorkspace, RefusesCapacitiesSpaceAndOverflowAtTheirBoundaries) {
  constexpr const char* kAligned = "The source has no sector-aligned acquisition capacity";
  constexpr std::uint64_t kReserve = 67'108'864;
  // The smallest aligned capacity that overflows when the journal is added. kMaxU64 -
  // kJournalLength + 1 is the first value whose sum wraps, and the rest rounds it up to a multiple
  // of 512: a remainder of 1 adds 511, a remainder of 0 adds (512 - 0) % 512 = 0. Taking 512 off
  // gives the largest aligned capacity that still fits.
  const std::uint64_t first_overflowing = kMaxU64 - kJournalLength + 1 + (512 - (kMaxU64 - kJournalLength + 1) % 512) % 512;
  struct Case {
    std::optional<std::uint64_t> capacity;
    std::optional<std::uint64_t> free_bytes;
    std::string message;  // empty: created
  };
  // A missing capacity, zero, 1,000 and 1,537 are refused with one and the same message. The space
  // limit is inclusive: free space equal to image, journal and reserve together is enough, and one
  // byte less is not. The message names the needed bytes without the reserve and gives the reserve
  // separately.
  const Case cases[] = {
      {std::nullopt, std::nullopt, kAligned},
      {0, std::nullopt, kAligned},
      {1'000, std::nullopt, kAligned},
      {512 * 3 + 1, std::nullopt, kAligned},
      {1'048'576, 1'048'576 + kJournalLength + kReserve, ""},
      {1'048'576, 1'048'576 + kJournalLength + kReserve - 1,
       "The image workspace is low on space (" + std::to_string(1'048'576 + kJournalLength + kReserve - 1) +
           " bytes available; " + std::to_string(1'048'576 + kJournalLength) +
           " bytes plus a 67108864 byte safety reserve required)"},
      {first_overflowing, std::nullopt, "The source is too large to calculate a safe acquisition workspace"},
      // Just below passes the overflow test; the space check then refuses it.
      {first_overflowing - 512, std::nullopt, "The next recovery file size is invalid"},
  };
  for (const Case& c : cases) {
    DesktopFixture f("");
    f.env.free_bytes = c.free_bytes;
    auto made = create_acquisition_workspace(f.access(), kJobId, f.facts(c.capacity), f.workspace());
    // Success is turned into an empty string so that one comparison serves the accepted row and
    // the refused ones.
    EXPECT_EQ(made.ok() ? "" : made.error(), c.message) << (c.capacity ? *c.capacity : 0);
    if (!c.message.empty()) {
      // A refusal must leave the folder empty. An image or journal left behind would make the next
      // attempt fail on a name already taken.
      EXPECT_TRUE(must(f.env.list_directory(f.workspace_path)).empty());
    }
  }
}

TEST(AcquisitionWorkspace, RefusesTakenNamesMissingIdentityAndTheSourceDisk) {
  struct Case {
    const char* name;
    std::function<void(DesktopFixture&)> arrange;
    std::string message;
  };
  const std::string image = std::string(".Holvenmarsh Acquisition ") + kJobId + ".img";
  const std::string journal = std::string(".Holvenmarsh Acquisition ") + kJobId + ".map.bin";
  // Whatever occupies a name blocks it, not only a regular file. The dangling link matters because
  // a check that follows links would find nothing there and call the name free. In the journal row
  // the image name is still free, yet no image may be created.
  const Case cases[] = {
      {"file", [&](DesktopFixture& f) { f.dir.write("workspace/" + image, "x"); }, "The acquisition artifact path already exists"},
      {"directory", [&](DesktopFixture& f) { f.dir.mkdir("workspace/" + image); }, "The acquisition artifact path already exists"},
      {"dangling link",
       [&](DesktopFixture& f) { ASSERT_EQ(::symlink("/nonexistent/target", (f.workspace_path + "/" + image).c_str()), 0); },
       "The acquisition artifact path already exists"},
      {"journal name", [&](DesktopFixture& f) { f.dir.write("workspace/" + journal, ""); }, "The acquisition artifact path already exists"},
      {"source disk", [](DesktopFixture& f) { f.workspace_on_source_disk = true; },
       "Choose a recovery destination on a different physical drive from the source"},
  };
  for (const Case& c : cases) {
    DesktopFixture f("");
    c.arrange(f);
    RecoveryDestinationIdentity workspace = f.workspace();
    // Counted after the obstacle is in place, so the obstacle is part of both counts and only
    // something newly created makes them differ.
    auto before = must(f.env.list_directory(f.workspace_path)).size();
    auto made = create_acquisition_workspace(f.access(), kJobId, f.facts(4'096), workspace);
    EXPECT_EQ(error_of(made), c.message) << c.name;
    EXPECT_EQ(must(f.env.list_directory(f.workspace_path)).size(), before) << c.name << ": nothing is created";
  }
  DesktopFixture f("");
  AcquisitionSourceFacts facts = f.facts(4'096);
  // The capacity stays valid, so the missing medium identity is the one reason left for refusal.
  // Without it a later resume could not tell this disk from another of the same model.
  facts.media_identity.reset();
  EXPECT_EQ(error_of(create_acquisition_workspace(f.access(), kJobId, facts, f.workspace())),
            "The source has no stable physical-media identity for acquisition");
}

TEST(AcquisitionWorkspace, AJournalThatCannotBeCreatedLeavesNoImage) {
  DesktopFixture f("");
  // Lets the image be created and fails only the journal. An image left alone would keep its name
  // taken and block the next start of the same job.
  f.env.fail_create_suffix = ".map.bin";
  auto made = create_acquisition_workspace(f.access(), kJobId, f.facts(4'096), f.workspace());
  ASSERT_FALSE(made.ok());
  // The message speaks of the image although the journal failed. Only its fixed beginning is
  // compared, because the cause that follows comes from the environment.
  EXPECT_TRUE(made.error().starts_with("Could not create the private acquisition image: ")) << made.error();
  EXPECT_TRUE(must(f.env.list_directory(f.workspace_path)).empty());
}

// A start that made the image and journal but never bound them (it failed
// before, or was killed): the files are swept as made, and only then.
TEST(AcquisitionWorkspace, AnUnboundImageAndItsFreshJournalAreSweptOnlyAsMade) {
  DesktopFixture f("");
  must(create_acquisition_workspace(f.access(), kJobId, f.facts(1'048'576), f.workspace()));
  const std::string journal = f.workspace_path + "/.Holvenmarsh Acquisition " + kJobId + ".map.bin";
  // The catalog was never given this binding, so both files are leftovers of an interrupted start:
  // an image of length zero and a journal without a map.
  must(remove_unbound_leftovers(f.env, f.workspace_path, kJobId, kWorkspaceUuid));
  EXPECT_TRUE(must(f.env.list_directory(f.workspace_path)).empty());

  // A journal holding another image's map, or an image with data, stays.
  auto binding = must(create_acquisition_workspace(f.access(), kJobId, f.facts(1'048'576), f.workspace()));
  {
    // The block closes the journal handle before the sweep runs, so the sweep meets the file as a
    // later start would find it.
    platform::OpenOptions rw;
    rw.access = platform::Access::ReadWrite;
    auto checkpoint = must(AcquisitionCheckpoint::open_existing(f.env, must(f.env.open(journal, rw))));
    AcquisitionOptions options;
    // The map names a made-up image identity that differs from that of the image just created, and
    // it records no volume. The journal therefore gives no proof that the image at this name
    // belongs to it.
    auto map = must(AcquisitionMap::create({kSourceMedia, 1'048'576, kAcquisitionSectorSize, std::string(64, '1')},
                                           {"windows:00000001:0000000000000001", 1'048'576}, options));
    ASSERT_TRUE(checkpoint.store(map).ok());
  }
  must(remove_unbound_leftovers(f.env, f.workspace_path, kJobId, kWorkspaceUuid));
  // Two entries means that the image and the journal both stay. The journal is kept as well, since
  // its map may be the only record of another image.
  EXPECT_EQ(must(f.env.list_directory(f.workspace_path)).size(), 2u);
  EXPECT_TRUE(f.env.stat_no_follow(binding.image_path).ok());
}

// The journal names the image by the identity it had when the start made it
// and the workspace volume it was on: that volume back under another device
// number (a boot, a replug) holds the same file, still this start's own; a
// map that records another volume does not prove the file at the name is
// the one it made, which stays. A first map of an earlier build records no
// volume: its image, still empty, goes (nothing is lost either way).
TEST(AcquisitionWorkspace, AnUnboundImageIsSweptOnlyOnTheVolumeItsMapRecords) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded_volume;
    // Whether the image and its journal are both gone after the sweep.
    bool swept;
  };
  // The image identity in the map matches in no row, because the device part is changed below. The
  // outcome then depends on the recorded volume: the workspace's own is swept, a different one is
  // kept, and with none recorded the image goes because it is still empty.
  const Case cases[] = {
      {"its own volume", std::string(kWorkspaceUuid), true},
      {"another volume", std::string("5b1d0c9e-2222-4333-8444-555566667777"), false},
      {"no volume recorded, the image still empty", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f("");
    auto binding = must(create_acquisition_workspace(f.access(), kJobId, f.facts(1'048'576), f.workspace()));
    const std::string& id = binding.artifact_identity;
    // Swaps the device part and keeps everything from the last colon on, which is the inode. An
    // identity such as windows:00000001:0000000000000001 becomes windows:badf00d:0000000000000001,
    // as if the same volume had come back under another device number.
    const std::string renumbered = "windows:badf00d" + id.substr(id.rfind(':'));
    // If the real device had this number, the identities would match outright and the rows would
    // no longer test the volume rule.
    ASSERT_NE(renumbered, id);
    {
      platform::OpenOptions rw;
      rw.access = platform::Access::ReadWrite;
      auto checkpoint = must(AcquisitionCheckpoint::open_existing(f.env, must(f.env.open(binding.map_path, rw))));
      AcquisitionOptions options;
      auto map = must(AcquisitionMap::create({kSourceMedia, 1'048'576, kAcquisitionSectorSize, std::string(64, '1')},
                                             {renumbered, 1'048'576, c.recorded_volume}, options));
      ASSERT_TRUE(checkpoint.store(map).ok());
    }
    // The sweep is told the same current volume in each row, so the rows differ only in what the
    // map recorded.
    must(remove_unbound_leftovers(f.env, f.workspace_path, kJobId, kWorkspaceUuid));
    EXPECT_EQ(must(f.env.list_directory(f.workspace_path)).empty(), c.swept);
  }
}

TEST(AcquisitionWorkspace, BoundArtifactChecksRefuseLinksDirectoriesAndOtherFolders) {
  DesktopFixture f("");
  RecoveryDestinationIdentity workspace = f.workspace();
  std::string good = f.dir.write("workspace/a.img", "x");
  // Has the same file name and contents as the good image, so only its folder can be the reason
  // for refusal.
  std::string elsewhere = f.dir.write("other/a.img", "x");
  std::string folder = f.dir.mkdir("workspace/d.img");
  std::string link = f.workspace_path + "/l.img";
  // The link leads to the good image in the same folder. A check that followed it would see a
  // regular file in the right place and accept it, so the link itself has to be examined.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  EXPECT_TRUE(check_bound_artifact_path(f.access(), workspace, good, "acquisition image").ok());
  EXPECT_EQ(error_of(check_bound_artifact_path(f.access(), workspace, elsewhere, "acquisition image")),
            "The acquisition image is outside its verified destination");
  EXPECT_EQ(error_of(check_bound_artifact_path(f.access(), workspace, folder, "acquisition checkpoint")),
            "The acquisition checkpoint is not a safe regular file");
  EXPECT_EQ(error_of(check_bound_artifact_path(f.access(), workspace, link, "acquisition image")),
            "The acquisition image is not a safe regular file");
  // A missing file is an error here and not a plain no, because a bound artifact is expected to
  // exist. The end of the message depends on the system, so only the start is compared.
  EXPECT_TRUE(error_of(check_bound_artifact_path(f.access(), workspace, f.workspace_path + "/gone.img", "acquisition image"))
                  .starts_with("Could not inspect the acquisition image: "));
  // This function asks only whether a name is taken. A link counts as present, and a missing name
  // gives false instead of an error.
  EXPECT_EQ(must(artifact_exists(f.env, link, "x")), true);
  EXPECT_EQ(must(artifact_exists(f.env, f.workspace_path + "/gone", "x")), false);
}

TEST(AcquisitionWorkspace, PrivilegedSourceIdentityCarriesTheMediumNotTheVolume) {
  storage::ListedVolume volume;
  volume.page.physical_device_id = "windows:device:00112233445566778899aabbccddeeff";
  // The file system total, the device length and the medium's capacity are three different
  // numbers, so that using one in place of another shows up in the checks below.
  volume.page.capacity_bytes = 57'381'888;  // the file system's statvfs total
  volume.platform.device_bytes = 67'108'864;
  volume.platform.device_path = "/dev/loop7";
  volume.media_identity = kSourceMedia;
  volume.media_capacity_bytes = 1'000'000'000;
  volume.volume_uuid = kSourceUuid;
  AcquisitionSourceFacts facts = source_facts_of(storage::ResolvedSource{volume});
  EXPECT_EQ(facts.scope(), "logical_volume");
  // Imaging only the file system total would leave out 67,108,864 - 57,381,888 = 9,726,976 bytes
  // at the end of the volume.
  EXPECT_EQ(facts.capacity_bytes, 67'108'864u) << "a volume is imaged at its device length";
  EXPECT_EQ(facts.device_path, "/dev/loop7");
  auto identity = must(build_privileged_source_identity(facts));
  // The identity carries the capacity of the whole medium, 1,000,000,000, although only a volume
  // on it is imaged. The volume is told apart by its UUID.
  EXPECT_EQ(identity, (protocol::PrivilegedSourceIdentity{volume.page.physical_device_id, 1'000'000'000, kSourceMedia,
                                                          std::string(kSourceUuid)}));

  struct Case {
    std::optional<std::uint64_t> media_capacity;
    std::optional<std::string> media;
    std::string message;
  };
  // Each row spoils one value and leaves the other usable, so its message can have only one cause.
  // A missing capacity and a zero one get different messages. The capacity of 5 is not a multiple
  // of 512, yet that row is refused for the missing identity: alignment is not tested at this
  // point.
  const Case cases[] = {
      {std::nullopt, kSourceMedia,
       "The selected source did not report a stable capacity. Refresh the device list and reselect it before "
       "requesting administrator access"},
      {0, kSourceMedia, "The selected source reported an invalid zero-byte capacity. Refresh the device list and reselect it"},
      {5, std::nullopt,
       "The selected source did not report a stable media identity. Holvenmarsh cannot safely request administrator "
       "access for this device"},
  };
  for (const Case& c : cases) {
    // Starts again from the valid facts, so that nothing changed for one row carries over into the
    // next.
    AcquisitionSourceFacts changed = facts;
    changed.media_capacity_bytes = c.media_capacity;
    changed.media_identity = c.media;
    EXPECT_EQ(error_of(build_privileged_source_identity(changed)), c.message);
  }
}

}  // namespace
}  // namespace holven::acquisition::testing
