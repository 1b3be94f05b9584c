// start_scan through the host: the refusals (each before anything is
// written), the workspace size rule, and the starts that reach a worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <filesystem>
#include <regex>

#include "app/jobs/start_scan.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_identity.h"
#include "platform/fault_env.h"
#include "tests/support/scan_commands_support.h"

namespace holven::jobs {
namespace {

using scan_commands_test::ScanMachine;
using scan_commands_test::SpaceEnv;
using scan_commands_test::tree;

// 2^30 bytes. The 64-bit type carries through products such as `2000 * kGiB`, which would not fit
// in 32 bits.
constexpr std::uint64_t kGiB = 1'073'741'824;

// One `start_scan` request that must be turned down, with what sets it up. The functions take the
// machine as an argument because the table is built before any machine exists, and each case then
// gets a fresh one.
struct Refusal {
  const char* name;
  // Runs before `start()`, so the host comes up with the changed inventory. Null where the stock
  // inventory will do.
  std::function<void(ScanMachine&)> before_start;  // inventory changes
  // Runs after `start()`. It may also make folders or set the free space, so call it before taking
  // any snapshot that the refusal is compared with.
  std::function<std::string(ScanMachine&)> request;
  // The whole rejection text, compared for equality, so a change of wording in the application has
  // to be made here too.
  std::string text;
};

// The arguments of `M::request` are the source, the scan kind, the output folder, the image
// workspace and the consent. A case gives little more than its check needs, so the table also pins
// the order of the checks: consent with a folder is refused for the consent although that folder
// does not exist, and a quick scan of a disk image is refused for its kind although the path is a
// folder. The encryption cases change `devices[1]` and then ask for the SanDisk Ultra, so the
// index and the name must go on meaning the same device.
std::vector<Refusal> refusals() {
  using M = ScanMachine;
  return {
      {"capital scanKind", nullptr,
       [](M& m) { return M::request(m.logical_volume('E'), "Deep", m.folder('G', "out"), m.folder('G', "ws")); },
       "scanKind must be either quick or deep"},
      {"empty scanKind", nullptr, [](M& m) { return M::request(m.logical_volume('E'), ""); },
       "scanKind must be either quick or deep"},
      {"consent with a folder", nullptr,
       [](M& m) { return M::request(m.folder_source("/nonexistent/folder", 'E'), "deep", "", "", true); },
       "Unknown-encryption whole-media consent is valid only for an explicitly selected physical device"},
      {"a folder that is gone", nullptr,
       [](M& m) { return M::request(m.folder_source(m.mount('E') + "/gone", 'E'), "quick"); },
       "The selected folder is unavailable: No such file or directory (os error 2)"},
      {"a folder whose volume changed", nullptr,
       [](M& m) { return M::request(m.folder_source(m.folder('E', "photos"), 'F'), "quick"); },
       "The selected folder now maps to a different volume. Reselect it before scanning"},
      {"a quick scan of a physical device", nullptr,
       [](M& m) { return M::request(m.physical_device("SanDisk Ultra"), "quick"); },
       "Quick recovery is unavailable for a physical device. Analyze its filesystems or explicitly choose "
       "whole-media deep recovery"},
      {"a quick scan of a disk image", nullptr, [](M& m) { return M::request(M::disk_image(m.mount('G')), "quick"); },
       "Disk images require a deep recovery scan"},
      {"a disk image that is a folder", nullptr,
       [](M& m) { return M::request(M::disk_image(m.mount('G')), "deep", m.folder('G', "out")); },
       "The selected disk image is not a readable file"},
      {"a disk image that is a FIFO", nullptr,
       [](M& m) {
         // A FIFO exists and has a name like a file, but a plain open for reading waits until a
         // writer comes. A start that opened it before looking at its type would hang this test
         // instead of failing it.
         std::string fifo = m.machine.dir().file("pipe.img");
         ::mkfifo(fifo.c_str(), 0600);
         return M::request(M::disk_image(fifo), "deep", m.folder('G', "out"));
       },
       "The selected disk image is not a readable file"},
      {"a token of another run", nullptr,
       [](M& m) {
         // The source is JSON text, so the token is changed in place and the rest of the selection
         // stays valid.
         std::string source = m.logical_volume('E');
         // `selectionToken":"` is 17 characters long (14 for the name, 3 for the quotes and
         // colon), so `at` lands on the token's first character.
         std::size_t at = source.find("selectionToken\":\"") + 17;
         // Picks a letter that differs from the one there: an `a` becomes `b`, and anything else
         // becomes `a`. The token keeps its length, so it is refused for its value and not for its
         // shape.
         source[at] = source[at] == 'a' ? 'b' : 'a';
         return M::request(source, "deep", m.folder('G', "out"), m.folder('G', "ws"));
       },
       std::string(storage::kSelectionRefusal)},
      {"no destination", nullptr, [](M& m) { return M::request(m.logical_volume('E'), "deep"); },
       "Choose a recovery destination before starting a deep scan"},
      {"no workspace", nullptr,
       [](M& m) { return M::request(m.logical_volume('E'), "deep", m.folder('G', "out")); },
       "Choose a separate image workspace before starting an image-first deep scan"},
      {"a destination on another partition of the source disk", nullptr,
       [](M& m) { return M::request(m.logical_volume('E'), "deep", m.folder('F', "out"), m.folder('G', "ws")); },
       "Choose a destination on a different physical drive. Recovering onto any partition of the source can "
       "overwrite deleted data"},
      {"a workspace on the source disk", nullptr,
       [](M& m) { return M::request(m.logical_volume('E'), "deep", m.folder('G', "out"), m.folder('F', "ws")); },
       std::string(storage::kDestinationOnSourceDrive)},
      {"a workspace without room for the image", nullptr,
       [](M& m) {
         // The figure the refusal quotes as available. The required one is 2 x 16,009,572,352 =
         // 32,019,144,704, plus 134,217,856 for the journal, which gives 32,153,362,560; the
         // reserve is named apart from it.
         m.env->free_bytes = 1000;
         return M::request(m.logical_volume('E'), "deep", m.folder('G', "out"), m.folder('G', "ws"));
       },
       // The image of E: is its device length (16,009,572,352 bytes); the workspace shares G: with the
       // destination, so it needs twice that and 128 MiB more. The refusal names the workspace.
       "The image workspace is low on space (1000 bytes available; 32153362560 bytes plus a 67108864 byte "
       "safety reserve required)"},
      {"unknown encryption without consent",
       [](M& m) { m.machine.inventory.devices[1].lock_inventory_complete = false; },
       [](M& m) { return M::request(m.physical_device("SanDisk Ultra"), "deep", m.folder('G', "out"), m.folder('G', "ws")); },
       "Confirm that encryption status is unknown before acquiring and carving this entire physical device"},
      // With the consent the disk passes; the next check stops it.
      {"unknown encryption with consent",
       [](M& m) { m.machine.inventory.devices[1].lock_inventory_complete = false; },
       [](M& m) { return M::request(m.physical_device("SanDisk Ultra"), "deep", m.folder('G', "out"), "", true); },
       "Choose a separate image workspace before starting an image-first deep scan"},
      {"known encrypted blocks",
       [](M& m) { m.machine.inventory.devices[1].contains_encrypted_volume = true; },
       [](M& m) { return M::request(m.physical_device("SanDisk Ultra"), "deep", m.folder('G', "out"), m.folder('G', "ws")); },
       "Whole-media carving cannot recover file contents from known encrypted physical blocks. Unlock and acquire "
       "a logical volume instead"},
      {"the startup disk's system volume", nullptr,
       [](M& m) { return M::request(m.logical_volume('C'), "deep", m.folder('G', "out"), m.folder('G', "ws")); },
       "Image-first recovery of the running startup disk is not supported. Shut down this computer and attach the "
       "disk to another machine before acquiring it"},
  };
}

// Runs each case on a machine of its own, so that inventory changes, lowered free space and
// folders from one case cannot decide the next.
TEST(StartScan, RefusalsWriteNothing) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    ScanMachine m;
    // An empty `std::function` throws when called, so the null entries have to be skipped.
    if (r.before_start) r.before_start(m);
    m.start();
    // Built before the snapshot below, because the builders make the `out` and `ws` folders on G:.
    // The other way round, those folders would look like something the refused start had written.
    std::string request = r.request(m);
    std::vector<std::string> before = tree(m.mount('G'));
    EXPECT_EQ(m.host->rejection("start_scan", request), r.text);
    // Neither a row in the catalog nor an entry among the running operations may be left by a
    // refused start.
    EXPECT_EQ(m.jobs().size(), 0u);
    EXPECT_TRUE(m.registry_empty());
    EXPECT_EQ(tree(m.mount('G')), before);
  }
}

// A start stopped between making the image's files and binding them (a kill;
// here the binding is refused and the files cannot be taken back) leaves its
// workspace in the job's row, so deleting the job leaves nothing there, also
// where the workspace is the output folder itself.
TEST(StartScan, FilesOfAStartStoppedBeforeTheirBindingGoWithTheJob) {
  // With one folder the workspace and the output are the same path. With two, the row has to name
  // the workspace and not the output, or the deletion would look in the wrong place.
  for (bool same_folder : {true, false}) {
    SCOPED_TRACE(same_folder ? "workspace is the output folder" : "a separate workspace");
    ScanMachine m;
    // The host is put together by hand instead of through `start()`, so that the fault layer sits
    // between it and the free-space layer.
    m.env = std::make_unique<SpaceEnv>(m.machine.env);
    // 2^50 bytes, far above what the image of E: needs, so the room checks pass and the start gets
    // as far as the binding.
    m.env->free_bytes = std::int64_t{1} << 50;
    platform::FaultEnv faults(*m.env);
    m.host = std::make_unique<testing::JobsHost>(m.machine, &faults);
    const std::string ws = m.folder('G', "ws");
    const std::string out = same_folder ? ws : m.folder('G', "out");
    {
      // The trigger fires on an update that sets `acquisition_image_path`, so the insert of the
      // row still goes through and the later binding fails. SQLite keeps a TEMP trigger to the
      // connection that made it, so this works because the start uses this same catalog
      // connection. The surrounding braces give the lock back before the start needs it.
      auto conn = m.host->state().catalog->lock();
      ASSERT_TRUE((*conn)->execute_batch("CREATE TEMP TRIGGER hold_binding BEFORE UPDATE OF acquisition_image_path "
                                         "ON jobs BEGIN SELECT RAISE(ABORT, 'binding held back'); END;")
                      .ok());
    }
    const std::string request = ScanMachine::request(m.logical_volume('E'), "deep", out, ws);
    // The first removal is of the scratch file the workspace's read-only
    // mark is tried on, before the image's files are made.
    faults.fail_from(platform::FaultOp::Remove, 2, EACCES);
    // The text is searched for and not compared whole, since what matters is that the trigger was
    // the thing that stopped the start.
    EXPECT_NE(m.host->rejection("start_scan", request).find("binding held back"), std::string::npos);
    // Removals must work again from here on, or the deletion below would fail for the injected
    // fault.
    faults.clear();
    ASSERT_EQ(m.jobs().size(), 1u);
    const catalog::ScanJob job = m.jobs()[0];
    // With no image path in the row, the deletion cannot find the files through the binding. What
    // leads it to them is the workspace stored as the working output path, in both rounds.
    EXPECT_FALSE(job.acquisition_image_path.has_value());
    EXPECT_EQ(job.working_output_path, std::optional<std::string>(ws));
    // Proves that there is something to clean up; without it the empty listing after the deletion
    // would show nothing.
    ASSERT_EQ(tree(ws).size(), 2u) << "the image and its journal, as a kill leaves them";

    testing::Answer deleted = m.host->call("delete_scan_job", testing::job_args(job.id));
    ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
    EXPECT_TRUE(deleted.value.as_bool());
    EXPECT_EQ(tree(ws), std::vector<std::string>{});
    EXPECT_EQ(m.jobs().size(), 0u);
  }
}

// Holds back the binding of an image to its job: a start refused after its
// row was made, with its files made and taken back.
void hold_back_binding(ScanMachine& m) {
  // Needs a started host, as it uses the host's catalog. The lock is released on return, before
  // the caller starts a job. The ASSERT below leaves only this function when it fails, not the
  // test that called it.
  auto conn = m.host->state().catalog->lock();
  ASSERT_TRUE((*conn)->execute_batch("CREATE TEMP TRIGGER hold_binding BEFORE UPDATE OF acquisition_image_path "
                                     "ON jobs BEGIN SELECT RAISE(ABORT, 'binding held back'); END;")
                  .ok());
}

// A start refused after its row was made (no worker will ever end that
// row): the row is failed at once, in the refusal's own words, with nothing
// registered as running.
TEST(StartScan, AStartRefusedAfterItsRowEndsTheRowFailedInItsWords) {
  // One way for a start to fail between the making of its row and the handover to a worker.
  struct Case {
    const char* name;
    std::function<std::string(ScanMachine&)> start;  // the rejection's text
  };
  // Throws while the lock on the operations registry is held. Unwinding drops the lock in the
  // middle of an exception, which poisons it, and later attempts to register a worker are refused.
  // The exception is caught here because the poisoned lock is all that is wanted from it.
  auto poisoned = [](ScanMachine& m) {
    try {
      [[maybe_unused]] auto held = m.host->state().operations->lock();
      throw std::runtime_error("poison the registry");
    } catch (const std::runtime_error&) {
    }
  };
  const std::vector<Case> cases = {
      {"a deep scan whose image cannot be bound",
       [](ScanMachine& m) {
         // The trigger must be in place before the start. The output goes to D: and the workspace
         // to G:, so neither lies on the source's disk.
         hold_back_binding(m);
         const std::string request = ScanMachine::request(m.logical_volume('E'), "deep", m.folder('D', "out"), m.folder('G', "ws"));
         return m.host->rejection("start_scan", request);
       }},
      {"a quick scan whose worker cannot be registered",
       [&](ScanMachine& m) {
         // The request is built first and the registry poisoned last, so that the start itself is
         // what meets the poisoned lock.
         const std::string request = ScanMachine::request(m.folder_source(m.folder('E', "photos"), 'E'), "quick");
         poisoned(m);
         return m.host->rejection("start_scan", request);
       }},
      {"a deep scan of a disk image whose worker cannot be registered",
       [&](ScanMachine& m) {
         // A regular file of 4096 zero bytes is enough to pass the disk image check. The temporary
         // stream closes at the end of its statement, so the bytes are on disk before the start.
         // No workspace is given, because a source that is already an image needs no acquisition.
         const std::string image = m.machine.dir().file("card.img");
         std::ofstream(image) << std::string(4096, '\0');
         const std::string request = ScanMachine::request(ScanMachine::disk_image(image), "deep", m.folder('G', "out"));
         poisoned(m);
         return m.host->rejection("start_scan", request);
       }},
      {"a filesystem analysis whose image cannot be bound",
       [](ScanMachine& m) {
         // Another command with another request layout, but its image is bound to the job through
         // the same column, so the same trigger stops it.
         hold_back_binding(m);
         return m.host->rejection("start_filesystem_analysis",
                                  "{\"request\":{\"source\":" + m.logical_volume('E') + ",\"workspacePath\":" +
                                      scan_commands_test::quoted(m.folder('G', "ws")) + ",\"thorough\":false}}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanMachine m;
    m.start();
    const std::string refusal = c.start(m);
    // Guards the comparison below: an empty text here would mean that no refusal was given at all.
    ASSERT_NE(refusal, "");
    const std::vector<catalog::ScanJob> jobs = m.jobs();
    ASSERT_EQ(jobs.size(), 1u) << "the start was refused before its row: " << refusal;
    EXPECT_EQ(jobs[0].status, JobStatus::Failed);
    // The caller and the stored row must tell the user the same thing, word for word.
    EXPECT_EQ(jobs[0].error_message, std::optional<std::string>(refusal));
    // The registry can be asked only where it was not poisoned. The cases are told apart by the
    // word "registered" in their names, so a new case that poisons the registry needs that word in
    // its name too.
    if (std::string_view(c.name).find("registered") == std::string_view::npos) {
      EXPECT_TRUE(m.registry_empty());
    }
  }
}

// A destination whose path and medium size are fixed. Two of these differ in the medium's identity
// and the volume's capacity alone, so those are what the size rule has to tell volumes apart by.
RecoveryDestinationIdentity identity(const std::string& media, std::uint64_t volume_capacity) {
  RecoveryDestinationIdentity id;
  id.canonical_path = "/mnt/x";
  id.media_identity = media;
  id.media_capacity_bytes = 2000 * kGiB;
  id.volume_capacity_bytes = volume_capacity;
  return id;
}

// The image and its journal are asked for once, and the source's length a second time when the
// destination is the same volume. For 500 GiB (536,870,912,000 bytes) that is 537,005,129,856 on
// another medium or volume, and 1,073,876,041,856 on the destination's own.
TEST(StartScan, WorkspaceSizeByWhereTheWorkspaceLies) {
  const std::string disk_a(64, 'a');
  const std::string disk_b(64, 'b');
  const std::uint64_t source = 500 * kGiB;
  struct Case {
    const char* name;
    RecoveryDestinationIdentity workspace;
    RecoveryDestinationIdentity destination;
    // Length of the source in bytes. `UINT64_MAX / 2` doubled still fits, as `UINT64_MAX - 1`, and
    // the journal then overflows it. `UINT64_MAX - 4096` leaves no room for the journal even
    // without doubling.
    std::uint64_t capacity;
    std::string want;  // the number, or the refusal
  } cases[] = {
      // The image and its journal, as the workspace's own check asks.
      {"another medium", identity(disk_a, 900 * kGiB), identity(disk_b, 900 * kGiB), source,
       std::to_string(source + 134'217'856)},
      {"the destination's own volume", identity(disk_a, 900 * kGiB), identity(disk_a, 900 * kGiB), source,
       std::to_string(2 * source + 134'217'856)},
      {"another volume of the same medium", identity(disk_a, 900 * kGiB), identity(disk_a, 800 * kGiB), source,
       std::to_string(source + 134'217'856)},
      {"an overflow", identity(disk_a, 1), identity(disk_a, 1), UINT64_MAX / 2,
       "The deep-scan workspace size is too large to verify"},
      {"an image whose journal overflows", identity(disk_a, 1), identity(disk_b, 1), UINT64_MAX - 4096,
       "The deep-scan workspace size is too large to verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = required_workspace_bytes(c.capacity, c.workspace, c.destination);
    // Turns a size and a refusal into the same kind of text, so one column of the table can hold
    // either. A refusal where a number was due shows up in words.
    EXPECT_EQ(got.ok() ? std::to_string(got.value()) : got.error(), c.want);
  }
}

// One figure for an image workspace's room, asked before the job's row is
// made and again by the workspace's own check after it: a start refused
// makes no row, and one byte more gets past both checks (to the binding,
// held back here, which is after both). E: images to its device length, and
// its image needs its 128 MiB journal beside it; on the destination's own
// volume the carved files need that length once more.
TEST(StartScan, AWorkspaceIsAskedOneFigureBeforeAndAfterTheJobsRow) {
  constexpr std::uint64_t kImage = 16'009'572'352;
  // 128 MiB is 134,217,728; the journal takes 128 bytes more than that.
  constexpr std::uint64_t kJournal = 134'217'856;
  struct Case {
    const char* name;
    // What the refusal quotes as required. The safety reserve is not part of it and is added in
    // the loop.
    std::uint64_t required;
    std::function<std::string(ScanMachine&)> start;  // the rejection's text
  };
  const std::vector<Case> cases = {
      {"a deep scan, workspace on its own drive", kImage + kJournal,
       [](ScanMachine& m) {
         return m.host->rejection("start_scan", ScanMachine::request(m.logical_volume('E'), "deep", m.folder('D', "out"),
                                                                     m.folder('G', "ws")));
       }},
      {"a deep scan, workspace on the destination's volume", 2 * kImage + kJournal,
       [](ScanMachine& m) {
         return m.host->rejection("start_scan", ScanMachine::request(m.logical_volume('E'), "deep", m.folder('G', "out"),
                                                                     m.folder('G', "ws")));
       }},
      {"a live filesystem analysis", kImage + kJournal,
       [](ScanMachine& m) {
         return m.host->rejection("start_filesystem_analysis",
                                  "{\"request\":{\"source\":" + m.logical_volume('E') + ",\"workspacePath\":" +
                                      scan_commands_test::quoted(m.folder('G', "ws")) + ",\"thorough\":false}}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The least free space that passes. For the first case it is 16,009,572,352 + 134,217,856 =
    // 16,143,790,208 required, and with the 67,108,864 byte reserve 16,210,899,072.
    const std::uint64_t enough = c.required + storage::kDestinationSafetyReserve;
    {
      ScanMachine m;
      m.start();
      // Set after `start()`, which comes before the free space is read for this request. One byte
      // short must fail in the check that runs ahead of the row.
      m.env->free_bytes = static_cast<std::int64_t>(enough - 1);
      EXPECT_EQ(c.start(m), "The image workspace is low on space (" + std::to_string(enough - 1) +
                                " bytes available; " + std::to_string(c.required) +
                                " bytes plus a 67108864 byte safety reserve required)");
      EXPECT_EQ(m.jobs().size(), 0u) << "a row made for a start that could not have its room";
      EXPECT_TRUE(m.registry_empty());
    }
    // A new machine, so that the row count below speaks for this start alone.
    ScanMachine m;
    m.start();
    m.env->free_bytes = static_cast<std::int64_t>(enough);
    // Stops the start right after both checks, so no worker runs and the rejection itself shows
    // that they passed.
    hold_back_binding(m);
    const std::string refusal = c.start(m);
    EXPECT_NE(refusal.find("binding held back"), std::string::npos) << refusal;
    // The row was made this time, which tells this refusal from the one above.
    ASSERT_EQ(m.jobs().size(), 1u);
    EXPECT_EQ(tree(m.mount('G') + "/ws"), std::vector<std::string>{}) << "its files were taken back";
  }
}

// A destination, output or workspace path that is not whole would be taken
// from the application's own working folder: each is refused in words that
// name it, and as the request field it came in, before any row, and nothing
// is written there or anywhere else.
TEST(StartScan, FolderPathsThatAreNotWholeAreRefusedAndNothingIsWritten) {
  ScanMachine m;
  m.start();
  const std::string image = m.machine.dir().file("card.img");
  std::ofstream(image) << std::string(4096, '\0');
  // The working folder is nested one level down, so that `../video4` still falls inside the test's
  // own directory, where the listing at the end would show it.
  const std::string working = m.machine.dir().mkdir("working");
  const std::string inner = m.machine.dir().mkdir("working/app");
  // Folders of those names are there to be written into.
  for (const char* name : {"working/app/video5", "working/app/video7", "working/video4"}) m.machine.dir().mkdir(name);
  // The current directory belongs to the whole process, so it has to be put back for the tests
  // that follow. Until that is done, use EXPECT and not ASSERT, as an early return would leave the
  // process in `inner`.
  const std::filesystem::path was = std::filesystem::current_path();
  std::filesystem::current_path(inner);
  struct Case {
    const char* name;
    std::string command;
    std::string request;
    std::string text;
    // Names the request field at fault, so that the caller can point to it. Most cases here are
    // about the output; the filesystem analysis refusal carries no field.
    std::string field = "outputPath";  // the refusal's `field`; "" for none
  };
  const std::string destination = std::string(storage::kDestinationNotAbsolute);
  const std::string workspace = std::string(storage::kWorkspaceNotAbsolute);
  const std::vector<Case> cases = {
      {"a disk image's deep scan output", "start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", "video5"),
       destination},
      {"a dotted output", "start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", "./video2"), destination},
      {"an output above", "start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", "../video4"),
       destination},
      {"a live deep scan's output", "start_scan",
       ScanMachine::request(m.logical_volume('E'), "deep", "video5", m.folder('G', "ws")), destination},
      {"a live deep scan's image workspace", "start_scan",
       ScanMachine::request(m.logical_volume('E'), "deep", m.folder('G', "out"), "video7"), workspace,
       "imageWorkspacePath"},
      {"a live analysis's image workspace", "start_filesystem_analysis",
       "{\"request\":{\"source\":" + m.logical_volume('E') + ",\"workspacePath\":\"video7\",\"thorough\":false}}",
       "The filesystem-analysis workspace path must be absolute", ""},
  };
  // Taken after the table is built, because the table's `m.folder` calls make `ws` and `out` on
  // G:.
  const std::vector<std::string> before = tree(m.mount('G'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holven::testing::Answer refused = m.host->call(c.command, c.request);
    EXPECT_EQ(holven::testing::rejection_message(refused), c.text);
    // A refusal can be an object with a `field` or a value without one; both a plain value and an
    // absent field read as "" here.
    const json::Value* field = refused.value.is_object() ? refused.value.find("field") : nullptr;
    EXPECT_EQ(field ? field->as_string() : "", c.field) << refused.line;
  }
  std::filesystem::current_path(was);
  // Exactly the folders made above, still empty. `./video2` was not made beforehand, so a start
  // that created its output folder would add an entry.
  EXPECT_EQ(tree(working), (std::vector<std::string>{"app", "app/video5", "app/video7", "video4"}));
  EXPECT_EQ(tree(m.mount('G')), before);
  EXPECT_EQ(m.jobs().size(), 0u);
  EXPECT_TRUE(m.registry_empty());
}

// Ties the size rule to the free-space check that uses it, at the exact byte where the answer
// changes.
TEST(StartScan, TheSameVolumeWorkspaceNeedsTwiceTheSourceAndTheReserve) {
  ScanMachine m;
  m.start();
  const std::string ws = m.folder('G', "ws");
  // Passed as both workspace and destination, which makes them one volume and doubles the source's
  // share.
  RecoveryDestinationIdentity here = identity(std::string(64, 'a'), 900 * kGiB);
  std::uint64_t required = required_workspace_bytes(500 * kGiB, here, here).value();
  EXPECT_EQ(required, 1'073'876'041'856u);
  // The check adds the reserve itself, so it is given `required` without it. 1,073,876,041,856 +
  // 67,108,864 = 1,073,943,150,720 free bytes is just enough, and one byte less is refused.
  m.env->free_bytes = static_cast<std::int64_t>(required + storage::kDestinationSafetyReserve);
  EXPECT_TRUE(storage::ensure_destination_free_space(*m.env, ws, required).ok());
  m.env->free_bytes = static_cast<std::int64_t>(required + storage::kDestinationSafetyReserve - 1);
  EXPECT_FALSE(storage::ensure_destination_free_space(*m.env, ws, required).ok());
}

// Starts from a disk that passes and changes one property for each variant, so a refusal can be
// put down to that property.
TEST(StartScan, WholeMediaEligibilityRules) {
  storage::ListedDisk ready;
  ready.ready_ignoring_health = true;
  ready.capacity_bytes = kGiB;
  ready.media_identity = std::string(64, 'a');
  ready.encryption_inventory_complete = true;
  storage::ListedVolume volume;
  struct Case {
    const char* name;
    storage::ResolvedSource source;
    // True in the refusals other than the one for unknown encryption, which shows that consent
    // lifts that single doubt and none of the other rules.
    bool consent;
    std::string want;  // "" passes
  };
  storage::ListedDisk unready = ready;
  unready.ready_ignoring_health = false;
  storage::ListedDisk no_identity = ready;
  no_identity.media_identity.reset();
  storage::ListedDisk encrypted = ready;
  encrypted.contains_encrypted_volume = true;
  storage::ListedDisk unknown = ready;
  unknown.encryption_inventory_complete = false;
  Case cases[] = {
      {"a volume", {volume}, true, "Whole-media acquisition requires an explicitly selected physical device"},
      {"a disk that is not ready", {unready}, true,
       "The physical device cannot be safely identified and quiesced for acquisition"},
      {"no media identity", {no_identity}, true,
       "The physical device has no stable capacity or media identity. Refresh the source list before acquiring it"},
      {"known encrypted", {encrypted}, true,
       "Whole-media carving cannot recover file contents from known encrypted physical blocks. Unlock and acquire "
       "a logical volume instead"},
      {"known clear", {ready}, false, ""},
      {"unknown without consent", {unknown}, false,
       "Confirm that encryption status is unknown before acquiring and carving this entire physical device"},
      {"unknown with consent", {unknown}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_whole_media_eligibility(c.source, c.consent);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.want);
  }
}

// The broker refuses a link anywhere on a path it is given.
TEST(StartScan, TheBrokerIsGivenTheWorkspaceByItsCanonicalPath) {
  ScanMachine m;
  m.start();
  const std::string ws = m.folder('G', "ws");
  // The link lies outside G:, so its own path says nothing about the drive the workspace is really
  // on.
  const std::string link = m.machine.dir().file("workspace-link");
  std::filesystem::create_directory_symlink(ws, link);
  json::Value e = m.volume('E');
  records::StartScanRequest request;
  // Uses the id and token the host has just listed, as a client would; a made-up pair would be
  // refused before the workspace is looked at.
  request.source.value = records::RecoverySourceRef::LogicalVolume{e.find("id")->as_string(),
                                                                     e.find("selectionToken")->as_string()};
  request.scan_kind = "deep";
  request.output_path = m.folder('G', "out");
  request.image_workspace_path = link;
  // Calls the preparing step directly, which hands back the plan instead of carrying it out. That
  // is why the catalog and the workspace must still be empty at the end.
  auto prepared = prepare_scan_start(m.host->app(), m.host->state(), request);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_TRUE(prepared->plan && prepared->plan->broker_operation);
  const auto& op = std::get<protocol::AcquireImageOperation>(prepared->plan->broker_operation->value);
  // The root, the destination and the recorded identity must agree on the resolved path; one that
  // kept the link would name a path the broker refuses.
  EXPECT_EQ(op.job.workspace_root, ws);
  EXPECT_EQ(op.destination_root, ws);
  EXPECT_EQ(op.job.workspace_identity->canonical_path, ws);
  EXPECT_EQ(prepared->source_kind, "device");
  EXPECT_EQ(prepared->source_path, "Volume E");
  // The image of a volume covers its device, not its file system.
  EXPECT_EQ(op.source_capacity_bytes, 16'009'572'352u);
  EXPECT_EQ(prepared->plan->acquisition_capacity, 16'009'572'352u);
  EXPECT_TRUE(prepared->plan->image_first);
  EXPECT_EQ(m.jobs().size(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(ws));
}

// Deep scans of a small disk image through the real engine.
TEST(StartScan, TwoStartsGetTheirOwnCountersIdsAndOutputNames) {
  ScanMachine m;
  m.start();
  std::string image = m.machine.dir().write("small.img", std::string(1 << 20, '\0'));
  std::string out = m.folder('G', "out");
  std::string first = m.host->call("start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", out)).value.as_string();
  std::string second = m.host->call("start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", out)).value.as_string();
  std::smatch a, b;
  // The last group is a counter in hexadecimal, and the second start must get the next value. The
  // ids are kept in named strings because the match results point into them.
  const std::regex id(R"(scan-(\d{13})-([0-9a-f]{8})-([0-9a-f]{8}))");
  ASSERT_TRUE(std::regex_match(first, a, id)) << first;
  ASSERT_TRUE(std::regex_match(second, b, id)) << second;
  EXPECT_EQ(std::stoul(b[3].str(), nullptr, 16), std::stoul(a[3].str(), nullptr, 16) + 1);
  auto one = m.host->job(first);
  auto two = m.host->job(second);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->source_kind, "disk_image");
  EXPECT_EQ(one->source_path, image);
  // The output folder's name ends in the same counter, but in decimal: an id ending in `0000000b`
  // goes with a folder ending in `00000011`. That is why the two are parsed with different bases
  // below.
  const std::regex name(R"(.*/Holvenmarsh Scan \d+-(\d{8}))");
  std::smatch na, nb;
  ASSERT_TRUE(one->working_output_path && std::regex_match(*one->working_output_path, na, name));
  ASSERT_TRUE(two->working_output_path && std::regex_match(*two->working_output_path, nb, name));
  EXPECT_EQ(std::stoul(na[1].str()), std::stoul(a[3].str(), nullptr, 16));
  EXPECT_EQ(std::stoul(nb[1].str()), std::stoul(b[3].str(), nullptr, 16));
  // Read without waiting, so the test relies on the scan having ended by the time the call has
  // answered.
  EXPECT_EQ(one->status, JobStatus::Ready);
  EXPECT_EQ(m.completions().size(), 2u);
  EXPECT_TRUE(m.registry_empty());
}

// The path without an image: a folder source, a quick scan, and neither output nor workspace in
// the request.
TEST(StartScan, AQuickScanOfAFolderWalksItToReady) {
  ScanMachine m;
  m.start();
  std::string folder = m.folder('E', "photos");
  std::ofstream(folder + "/holiday.jpg") << "\xff\xd8\xff\xe0" << std::string(4000, 'x');
  std::string id = m.host->call("start_scan", ScanMachine::request(m.folder_source(folder, 'E'), "quick")).value.as_string();
  auto job = m.host->job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->source_kind, "folder");
  EXPECT_EQ(job->source_path, folder);
  EXPECT_EQ(job->status, JobStatus::Ready) << job->error_message.value_or("");
  // The folder's volume is recorded with the job, not just its path.
  EXPECT_TRUE(job->source_volume_uuid.has_value());
  auto done = m.completions();
  ASSERT_EQ(done.size(), 1u);
  // A completion carries its `error` key on success too, with null in it, so look at the value and
  // not at whether the key is there.
  EXPECT_TRUE(done[0].find("error")->is_null());
  EXPECT_EQ(done[0].find("summary")->find("id")->as_string(), id);
  EXPECT_TRUE(m.registry_empty());
}

}  // namespace
}  // namespace holven::jobs
