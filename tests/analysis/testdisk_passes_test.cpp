/*
 * Drives the two-pass TestDisk analysis end to end, on prepared disk images with the real engine
 * and on a small sealed image with shell scripts run in its place. The fixture binds a destination
 * folder, and a pass run inside it leaves its files in a subfolder of its own, partition-list or
 * analysis, which the tests then look for. Progress events go through a sink whose hook lets a
 * test set the cancel flag or move the clock while a pass is still running. Later tests need no
 * engine: they check how two results are merged, how mounts of a vanished source are forgotten,
 * how device paths are redacted, and how disconnect probes are counted.
 */
#include "app/analysis/testdisk_passes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/analysis/disconnect_counter.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/json/document.h"
#include "tests/analysis/analysis_test_support.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/fake_engine.h"
#include "tests/support/root_guard.h"
#include "tests/support/source_fixture.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis {
namespace {

using engines::TestDiskFilesystem;
using engines::TestDiskPartitionCandidate;
using engines::TestDiskPartitionTable;
using engines::TestDiskPlan;
using engines::TestDiskRunResult;
using engines::TestDiskRunStatus;
using holven::testing::TempDir;

// Keeps every event and lets a test act on one as it is sent.
class WatchingSink final : public shell::EventSink {
 public:
  // The hook runs while mutex_ is held, so it must not call events() or emit() on the same sink,
  // or the thread deadlocks. The stored line is the name, a space and the payload, while the hook
  // gets the payload alone.
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::string(name) + " " + std::string(payload));
    if (on_event) on_event(payload);
  }
  // Returns a copy, so a test can walk the list without holding the lock.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Set it before the run starts: the assignment itself takes no lock. An empty function is
  // skipped.
  std::function<void(std::string_view)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// An analysis folder in a bound destination, and an application whose
// events a test watches.
class TestDiskPasses : public ::testing::Test {
 protected:
  // The order matters: the private folder is created first, because its binding goes into target,
  // which each run checks the folder against. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    analysis_dir = destination.child("filesystem-job");
    auto binding =
        storage::create_private_output_directory(destination.access, destination.bound, analysis_dir, std::nullopt);
    ASSERT_TRUE(binding.ok()) << binding.error();
    target = AnalysisDestination{destination.access, destination.bound, *binding, std::nullopt};
    core = std::make_shared<shell::ApplicationCore>(destination.env, nullptr, sink, shell::ApplicationOptions{});
  }

  // Covers the usual case, with the bound folder and an empty live source. Tests that need another
  // folder or a watched disk call run_testdisk_analysis themselves.
  Result<TestDiskRunResult, std::string> run(const std::string& source, const std::string& executable,
                                             TestDiskPlan second = TestDiskPlan::analyze()) {
    return run_testdisk_analysis(shell::ApplicationHandle(core), "filesystem-job", source, executable, analysis_dir,
                                 target, second, false, {}, AnalysisLiveSource{}, cancel);
  }
  // A small sealed image for the fake engines.
  std::string small_image() { return test::sealed_image(scratch, "small.img", 4096); }
  bool exists(const std::string& relative) const { return std::filesystem::exists(analysis_dir + "/" + relative); }

  // Declared before core, so it is destroyed after it: the application is built on
  // destination.env.
  storage::testing::BoundDestination destination;
  TempDir scratch;
  std::string analysis_dir;
  AnalysisDestination target;
  std::shared_ptr<WatchingSink> sink = std::make_shared<WatchingSink>();
  std::shared_ptr<shell::ApplicationCore> core;
  // Shared with the run, so a store(true) from the event hook reaches a pass that is already under
  // way.
  jobs::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// An empty index stands for a candidate without a partition number, and an empty label for one
// whose file system name is not known.
struct Expected {
  const char* id;
  std::optional<std::uint32_t> index;
  TestDiskFilesystem filesystem;
  std::optional<std::string> label;
};

// The order of candidates counts too. Sizes are compared first because the loop indexes both lists
// with the same i; a fatal failure leaves only this function, not the test that called it.
void expect_candidates(const TestDiskRunResult& result, const std::vector<Expected>& expected) {
  ASSERT_EQ(result.candidates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TestDiskPartitionCandidate& c = result.candidates[i];
    EXPECT_EQ(c.id, expected[i].id);
    EXPECT_EQ(c.index, expected[i].index) << c.id;
    EXPECT_EQ(c.filesystem, expected[i].filesystem) << c.id;
    EXPECT_EQ(c.label, expected[i].label) << c.id;
  }
}

TEST_F(TestDiskPasses, RealTestDiskOnAnMbrImage) {
  const std::string image = testing::testdisk_images() + "/mbr.img";
  auto result = run(image, testing::testdisk_executable(), TestDiskPlan::search());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
  EXPECT_EQ(result->detected_partition_table, TestDiskPartitionTable::Mbr);
  // An id is built from the start sector and the sector count. The first volume ends at 2048 +
  // 131072 = 133120, just where the second starts. At 512 bytes a sector they hold 67,108,864 and
  // 66,060,288 bytes, the 67.1 MB and 66.1 MB expected in the messages below.
  expect_candidates(*result, {{"testdisk:2048:131072", 1, TestDiskFilesystem::Fat32, "FATPART"},
                              {"testdisk:133120:129024", 2, TestDiskFilesystem::Ntfs, "NTFSPART"}});
  EXPECT_EQ(result->plan, TestDiskPlan::search());
  for (const char* pass : {"partition-list", "analysis"}) {
    EXPECT_TRUE(exists(std::string(pass) + "/testdisk.stdout.log")) << pass;
  }
  // Each pass ends with its own "complete" event. Every event's message is
  // the status line in the application's words, never a row of the engine's
  // screen; each pass's last says what it found.
  std::vector<std::string> completed;
  for (const std::string& e : sink->events()) {
    ASSERT_TRUE(e.starts_with("filesystem-progress {\"jobId\":\"filesystem-job\"")) << e;
    // The sink put the event's name before the payload, so parsing starts at the first brace.
    auto event = json::parse_document(std::string_view(e).substr(e.find('{')));
    ASSERT_TRUE(event.ok()) << e;
    const json::Value* message = event->find("message");
    ASSERT_NE(message, nullptr) << e;
    // An event may carry a null message; it has no words to check and does not count as a pass's
    // closing line.
    if (message->is_null()) continue;
    EXPECT_TRUE(testing::is_analysis_status_line(message->as_string())) << e;
    if (event->find("phase")->as_string() == "complete") completed.push_back(message->as_string());
  }
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0], "Found: FAT32, 67.1 MB; NTFS, 66.1 MB");
  // Only the end is compared, as the second pass puts other words before what it found.
  EXPECT_TRUE(completed[1].ends_with("; found FAT32, 67.1 MB; NTFS, 66.1 MB")) << completed[1];
}

TEST_F(TestDiskPasses, RealTestDiskOnAGptImage) {
  auto result = run(testing::testdisk_images() + "/gpt.img", testing::testdisk_executable());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
  EXPECT_EQ(result->detected_partition_table, TestDiskPartitionTable::Gpt);
  // Fatal, because the lines after it read the first candidate.
  ASSERT_FALSE(result->candidates.empty());
  EXPECT_EQ(result->candidates[0].index, 1u);
  EXPECT_EQ(result->candidates[0].filesystem, TestDiskFilesystem::Fat16);
  EXPECT_EQ(result->candidates[0].label, "GPTFAT");
}

// The partition-list pass names no table type; only the merged run knows the
// table is GPT, and then the lone bracket group of a partition holding no
// known file system is its name, never a label.
TEST_F(TestDiskPasses, RealTestDiskOnANamedGptPartitionWithoutAFileSystem) {
  auto result = run(testing::testdisk_images() + "/named-gpt.img", testing::testdisk_executable());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->detected_partition_table, TestDiskPartitionTable::Gpt);
  expect_candidates(*result, {{"testdisk:2048:20480", 1, TestDiskFilesystem::Unknown, std::nullopt}});
  // The merged run keeps the first pass's candidate, so found_by still names the partition list
  // although the analysis pass ran after it. The bracketed name survives in the description alone.
  EXPECT_EQ(result->candidates[0].found_by, engines::TestDiskPass::PartitionList);
  EXPECT_EQ(result->candidates[0].description, "Linux filesys. data [Holiday Pics]");
}

// A disk whose partition table was lost: only the deep search finds its
// volume, and prints it in cylinders, heads and sectors. TestDisk cuts the
// disk line that carries the geometry at about 127 characters; the find is
// the same at an image path of over 200 characters as at a short one.
TEST_F(TestDiskPasses, RealTestDiskFindsALostPartitionWhateverTheImagePathsLength) {
  const std::string original = testing::testdisk_images() + "/lost-table.img";
  // Each round adds 42 characters until the path has at least 200: a scratch path of 20 would grow
  // in five rounds to 230. The length is spread over nested folders because a single name is
  // limited to 255 bytes on common Linux file systems.
  std::string long_folder = scratch.path();
  while (long_folder.size() < 200) long_folder += "/a-rather-long-folder-name-for-card-images";
  std::filesystem::create_directories(long_folder);
  std::error_code linked;
  // A hard link avoids copying the image but cannot cross file systems. The error_code overload
  // reports that instead of throwing, and the copy is then made.
  std::filesystem::create_hard_link(original, long_folder + "/lost-table.img", linked);
  if (linked) std::filesystem::copy_file(original, long_folder + "/lost-table.img");
  const std::string long_image = long_folder + "/lost-table.img";
  ASSERT_GT(long_image.size(), 200u);

  for (const std::string& image : {original, long_image}) {
    SCOPED_TRACE(image.size());
    // Both turns share one analysis folder, so what the first turn left is removed before the
    // second starts its passes.
    std::filesystem::remove_all(analysis_dir + "/partition-list");
    std::filesystem::remove_all(analysis_dir + "/analysis");
    auto result = run(image, testing::testdisk_executable(), TestDiskPlan::search());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
    // The volume is in no table, so it has no partition number, only its place on the disk and its
    // label.
    expect_candidates(*result, {{"testdisk:2048:129024", std::nullopt, TestDiskFilesystem::Fat32, "LOSTPART"}});
    EXPECT_EQ(result->candidates[0].found_by, engines::TestDiskPass::Search);
    bool named = false;
    for (const std::string& line : result->diagnostics) {
      EXPECT_FALSE(line.starts_with(engines::kUnplacedPartitionLine)) << line;
      EXPECT_EQ(line.find("/proc/self/fd/"), std::string::npos) << "the image is shown by its path: " << line;
      // Since the disk line is cut, only the first 100 characters of the path are looked for. For
      // a shorter path substr gives the whole of it.
      named = named || line.find(image.substr(0, 100)) != std::string::npos;
    }
    EXPECT_TRUE(named) << "the diagnostics name the image";
  }
}

// Building the bare NTFS image needs root and ntfs-3g.
class RootTestDiskPasses : public TestDiskPasses {};

TEST_F(RootTestDiskPasses, ABareNtfsImageIsUnpartitioned) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!testing::build_testdisk_images_with_ntfs(images.path())) GTEST_SKIP() << "ntfs-3g could not build the image";
  auto result = run(images.path() + "/bare-ntfs.img", testing::testdisk_executable(), TestDiskPlan::search());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->detected_partition_table, TestDiskPartitionTable::None);
  ASSERT_FALSE(result->candidates.empty());
  // The volume begins at sector 0 with no table before it, so the id starts at 0 and there is no
  // partition number.
  EXPECT_EQ(result->candidates[0].id, "testdisk:0:65536");
  EXPECT_FALSE(result->candidates[0].index.has_value());
  EXPECT_EQ(result->candidates[0].filesystem, TestDiskFilesystem::Ntfs);
}

TEST_F(TestDiskPasses, AFailedFirstPassMakesNoSecondFolder) {
  std::string engine = testing::write_script(scratch, "testdisk_win.exe", "exit 3");
  auto result = run(small_image(), engine);
  // An engine that exits with an error still gives a result: its status says Failed and the exit
  // code is passed on. The plan stays that of the first pass, as the second never began.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, TestDiskRunStatus::Failed);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->plan, TestDiskPlan::partition_list());
  EXPECT_TRUE(exists("partition-list"));
  EXPECT_FALSE(exists("analysis"));
}

TEST_F(TestDiskPasses, ACancelBetweenThePassesEndsWithTheFirstResultCancelled) {
  std::string engine = testing::write_script(scratch, "testdisk_win.exe", "exit 0");
  // The flag is set by the first pass's own complete event, after its engine has ended and before
  // the second pass starts.
  sink->on_event = [this](std::string_view payload) {
    if (payload.find("\"phase\":\"complete\"") != std::string_view::npos) cancel->store(true);
  };
  auto result = run(small_image(), engine);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, TestDiskRunStatus::Cancelled);
  // The script exited with 0, yet no exit code is reported: a cancel between passes clears it,
  // whereas a cancel during a pass, in the next test, leaves 1.
  EXPECT_FALSE(result->exit_code.has_value());
  EXPECT_EQ(result->plan, TestDiskPlan::partition_list());
  EXPECT_FALSE(exists("analysis"));
}

TEST_F(TestDiskPasses, ASlowEngineIsCancelled) {
  // The exec keeps the shell's process id, so the number written is that of the sleeping process.
  // The engine works inside its pass folder, which puts ../engine.pid in the analysis folder.
  std::string engine = testing::write_script(scratch, "testdisk_win.exe", "echo $$ > ../engine.pid\nexec sleep 60");
  sink->on_event = [this](std::string_view) { cancel->store(true); };
  auto result = run(small_image(), engine);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, TestDiskRunStatus::Cancelled);
  EXPECT_EQ(result->exit_code, 1);
  pid_t pid = 0;
  std::ifstream(analysis_dir + "/engine.pid") >> pid;
  ASSERT_GT(pid, 0);
  // Checked once without waiting: the engine must already be gone when the run returns.
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST_F(TestDiskPasses, ARenamedPassFolderStopsTestDisk) {
  // The engine moves its own pass folder away, then starts a child and waits.
  std::string engine = testing::write_script(
      scratch, "testdisk_win.exe",
      "sleep 60 &\necho $! > ../child.pid\nmv \"$PWD\" \"$PWD.moved\"\nwait");
  auto result = run(small_image(), engine);
  // Unlike a failing or cancelled engine, a folder that moved ends the run with an error and no
  // result.
  ASSERT_FALSE(result.ok());
  // The watch loop's own check, with its text.
  EXPECT_EQ(result.error(), "The output directory could not be resolved: No such file or directory (os error 2)");
  pid_t child = 0;
  // The file is opened anew at each try, and child stays 0 until a number can be read. The folder
  // was renamed within the same parent, so ../child.pid is still in the analysis folder.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream(analysis_dir + "/child.pid") >> child;
    return child > 0;
  }));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(child); })) << "the whole group is stopped";
}

TEST_F(TestDiskPasses, TheAnalysisFolderMustBeTheBoundOne) {
  std::string engine = testing::write_script(scratch, "testdisk_win.exe", "exit 0");
  // The path handed in is "other" while target is bound to "filesystem-job". The mismatch is found
  // before any pass folder is made.
  auto result = run_testdisk_analysis(shell::ApplicationHandle(core), "filesystem-job", small_image(), engine,
                                      destination.child("other"), target, TestDiskPlan::analyze(), false, {},
                                      AnalysisLiveSource{}, cancel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The filesystem analysis directory changed location");
  EXPECT_FALSE(exists("partition-list"));
}

TEST_F(TestDiskPasses, AWatchedSourceThatIsGoneThreeTimesEndsThePass) {
  storage::fixture::Machine machine;
  machine.add_usb_disk(1);
  machine.set_size("sdb", storage::fixture::kUsbSize);
  storage::StorageAccess storage = machine.access();
  // The disk is listed while it still has its size; only afterwards is the length set to 0, so the
  // run holds a source that was present and then went.
  auto disks = storage::collect_recovery_sources(storage);
  ASSERT_TRUE(disks.ok());
  storage::SourceMountCleanup mounts;
  // One root to restore, so that an empty list at the end proves it was forgotten.
  mounts.dismounted_roots.push_back(storage::SourceRoot{});
  AnalysisLiveSource live{&storage, storage::ResolvedSource{disks->front()}, &mounts};
  ASSERT_TRUE(is_watched_source(*live.source)) << "a removable disk is watched";
  machine.set_size("sdb", 0);  // detached: the node stays, its length reads 0

  // Every turn of the watch loop sends an event; once the engine runs, each
  // moves the clock on by one probe interval, so the probes fall due turn
  // after turn.
  sink->on_event = [this](std::string_view) {
    if (std::filesystem::exists(analysis_dir + "/engine.pid")) destination.env.clock_ms += kPassCheckIntervalMs;
  };
  std::string engine = testing::write_script(scratch, "testdisk_win.exe", "echo $$ > ../engine.pid\nexec sleep 60");
  // The engine reads the small image while the probes look at the USB disk, so the disk's loss
  // does not disturb the engine itself. What ends the pass is the count of probes.
  auto result = run_testdisk_analysis(shell::ApplicationHandle(core), "filesystem-job", small_image(), engine,
                                      analysis_dir, target, TestDiskPlan::analyze(), false, {}, live, cancel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kSourceDisconnected);
  EXPECT_TRUE(mounts.dismounted_roots.empty()) << "no stale device is remounted";
  pid_t pid = 0;
  std::ifstream(analysis_dir + "/engine.pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }));
  // The third probe in a row ends the pass before its poll: at least two
  // turns were reported first.
  EXPECT_GE(sink->events().size(), 2u);
}

TEST(ForgetMountsToRestore, OnlyAWatchedSourceThatIsGoneForgetsItsMounts) {
  storage::fixture::Machine machine;
  machine.add_startup_disk();
  machine.add_usb_disk(1);
  machine.set_size("sdb", storage::fixture::kUsbSize);
  machine.set_size("nvme0n1", storage::fixture::kStartupSize);
  storage::StorageAccess storage = machine.access();
  auto disks = storage::collect_recovery_sources(storage);
  ASSERT_TRUE(disks.ok());
  // The slash before the name makes it match a whole last path component. ADD_FAILURE is used
  // because a fatal assertion cannot leave a lambda that returns a value.
  auto disk_on = [&](const std::string& name) {
    for (const auto& d : *disks) {
      if (d.platform.device_path.ends_with("/" + name)) return storage::ResolvedSource{d};
    }
    ADD_FAILURE() << name;
    return storage::ResolvedSource{};
  };
  struct Row {
    const char* name;
    std::string device;
    bool gone;
    bool forgotten;
  };
  const Row rows[] = {
      {"removable, present", "sdb", false, false},
      {"removable, gone", "sdb", true, true},
      {"internal, gone: not watched", "nvme0n1", true, false},
  };
  for (const Row& row : rows) {
    // Sets the size on each turn, present or gone, so a row does not depend on what an earlier one
    // did to the same disk.
    machine.set_size(row.device, row.gone ? 0 : (row.device == "sdb" ? storage::fixture::kUsbSize
                                                                       : storage::fixture::kStartupSize));
    storage::SourceMountCleanup mounts;
    mounts.dismounted_roots.push_back(storage::SourceRoot{});
    forget_mounts_to_restore(storage, disk_on(row.device), &mounts);
    EXPECT_EQ(mounts.dismounted_roots.empty(), row.forgotten) << row.name;
    // Empties the list before mounts goes out of scope, whatever the row left in it.
    mounts.dismounted_roots.clear();
  }
  forget_mounts_to_restore(storage, std::nullopt, nullptr);  // nothing to forget
}

// The count is fixed at 1, so the start sector alone decides the id: two candidates with the same
// start share it even when their numbers differ.
TestDiskPartitionCandidate numbered(std::uint64_t start, std::optional<std::uint32_t> index) {
  return test::candidate(start, 1, index);
}

TEST(MergeTestDiskResults, KeepsTheFirstPassAndCapsTheList) {
  TestDiskRunResult first;
  first.exit_code = 0;
  first.detected_partition_table = TestDiskPartitionTable::Mbr;
  first.sector_size = 512;
  first.diagnostics = {"first"};
  first.capture_truncated = true;
  TestDiskRunResult second;
  second.plan = TestDiskPlan::search();
  second.exit_code = 5;
  second.status = TestDiskRunStatus::Failed;
  second.diagnostics = {"second"};
  first.candidates = {numbered(10, 1), numbered(20, 2)};
  auto shared = numbered(20, 7);
  shared.description = "second pass";
  // Sector 20 is in both lists, as number 2 and as number 7. The merge gives 10, 20 and 30: the
  // first pass's two, then the one new find.
  second.candidates = {shared, numbered(30, 3)};

  TestDiskRunResult merged = merge_testdisk_results(first, second);
  ASSERT_EQ(merged.candidates.size(), 3u);
  EXPECT_EQ(merged.candidates[1].index, 2u) << "a shared id keeps the first pass's candidate";
  EXPECT_EQ(merged.candidates[1].description, "NTFS partition");
  EXPECT_FALSE(merged.candidates[2].index.has_value()) << "found only by the second pass: no number";
  // Status, exit code and plan come from the second pass. The table type and sector size fall back
  // to the first where the second has none, diagnostics are joined in pass order, and a truncated
  // capture in the first pass still marks the merged result.
  EXPECT_EQ(merged.status, TestDiskRunStatus::Failed);
  EXPECT_EQ(merged.exit_code, 5);
  EXPECT_EQ(merged.plan, TestDiskPlan::search());
  EXPECT_EQ(merged.detected_partition_table, TestDiskPartitionTable::Mbr);
  EXPECT_EQ(merged.sector_size, 512u);
  EXPECT_EQ(merged.diagnostics, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(merged.capture_truncated);

  second.detected_partition_table = TestDiskPartitionTable::Gpt;
  // Once the second pass names a table type of its own, that one wins over the first's.
  EXPECT_EQ(merge_testdisk_results(first, second).detected_partition_table, TestDiskPartitionTable::Gpt);

  TestDiskRunResult many_first;
  TestDiskRunResult many_second;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    many_first.candidates.push_back(numbered(i, std::nullopt));
    many_second.candidates.push_back(numbered(10'000 + i, std::nullopt));
  }
  TestDiskRunResult capped = merge_testdisk_results(many_first, many_second);
  // The two lists share no start sector, so 6000 candidates meet a cap of 4096. All 3000 of the
  // first pass stay and 1096 of the second follow, so the last, at index 4095, is the second's
  // number 1095, with start 11095.
  ASSERT_EQ(capped.candidates.size(), 4096u);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(capped.candidates[i].start_sector, i);
  EXPECT_EQ(capped.candidates[4095].start_sector, 10'000u + 1095);
}

// The partition list gives an unpartitioned card the whole image, the
// search the volume's own size: one file system, listed once, from the
// table's pass. Another start, kind or label is another file system.
TEST(MergeTestDiskResults, OneFileSystemSeenByBothPassesIsListedOnce) {
  // The count is part of the id, so cards of different length have different ids. A merge to one
  // entry therefore has to come from comparing start, kind and label.
  auto card = [](std::uint64_t count, TestDiskFilesystem filesystem, std::optional<std::string> label) {
    TestDiskPartitionCandidate c = test::candidate(0, count);
    c.filesystem = filesystem;
    c.label = std::move(label);
    return c;
  };
  struct Case {
    const char* name;
    TestDiskPartitionCandidate found;
    std::size_t merged;
  } cases[] = {
      {"same volume, shorter", card(131072, TestDiskFilesystem::Fat32, "CAMERA"), 1},
      {"same volume, longer", card(131080, TestDiskFilesystem::Fat32, "CAMERA"), 1},
      {"another label", card(131072, TestDiskFilesystem::Fat32, "OTHER"), 2},
      {"no label", card(131072, TestDiskFilesystem::Fat32, std::nullopt), 2},
      {"another kind", card(131072, TestDiskFilesystem::Fat16, "CAMERA"), 2},
      {"unknown kind", card(131072, TestDiskFilesystem::Unknown, "CAMERA"), 2},
      {"another start", test::candidate(6, 131072), 2},
  };
  for (Case& c : cases) {
    TestDiskRunResult first;
    first.candidates = {card(131075, TestDiskFilesystem::Fat32, "CAMERA")};
    // Gives both sides the Unknown kind along with the same start and label. They still stay two
    // entries: two unknown kinds are not taken as the same file system.
    if (c.found.filesystem == TestDiskFilesystem::Unknown) first.candidates[0].filesystem = TestDiskFilesystem::Unknown;
    TestDiskRunResult second;
    c.found.found_by = engines::TestDiskPass::Search;
    second.candidates = {c.found};
    TestDiskRunResult merged = merge_testdisk_results(first, second);
    ASSERT_EQ(merged.candidates.size(), c.merged) << c.name;
    // Holds for both outcomes: the first pass's entry stays in front with its own sector count,
    // even when the second pass saw a longer volume.
    EXPECT_EQ(merged.candidates[0].id, "testdisk:0:131075") << c.name;
  }
}

TEST(RedactDevicePath, Table) {
  const std::optional<std::string> device = "\\\\.\\PhysicalDrive3";
  struct Row {
    std::string text;
    std::optional<std::string> device;
    std::string expected;
  };
  // The path is replaced as plain text wherever it occurs, in its backslash and its forward-slash
  // spelling, with case respected. A partition's path keeps its number after the replaced part, as
  // /dev/sdb1 shows.
  const Row rows[] = {
      {"failed to open \\\\.\\PhysicalDrive3: denied", device, "failed to open [physical device]: denied"},
      {"read //./PhysicalDrive3 twice //./PhysicalDrive3", device, "read [physical device] twice [physical device]"},
      {"other case \\\\.\\physicaldrive3 stays", device, "other case \\\\.\\physicaldrive3 stays"},
      {"no device \\\\.\\PhysicalDrive3", std::nullopt, "no device \\\\.\\PhysicalDrive3"},
      {"linux /dev/sdb1 and /dev/sdb", std::string("/dev/sdb"), "linux [physical device]1 and [physical device]"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_device_path(row.text, row.device), row.expected) << row.text;

  TestDiskRunResult result;
  result.diagnostics = {"a \\\\.\\PhysicalDrive3 b", "clean"};
  result.candidates = {numbered(1, 1)};
  // The description holds the same path, to show that candidates come back unchanged while the
  // diagnostics do not.
  result.candidates[0].description = "on \\\\.\\PhysicalDrive3";
  TestDiskRunResult redacted = redact_run_diagnostics(result, device);
  EXPECT_EQ(redacted.diagnostics, (std::vector<std::string>{"a [physical device] b", "clean"}));
  EXPECT_EQ(redacted.candidates, result.candidates) << "only diagnostics are redacted";
}

TEST(DisconnectCounterTest, InconclusiveProbesNeitherCountNorReset) {
  using P = storage::SourcePresence;
  struct Row {
    std::vector<P> probes;
    bool disconnected;
  };
  // Three losses without an Unchanged between them end the pass. In the second row the count goes
  // 1, 1, 2, 2, 3; in the third, Unchanged sets it back, so it goes 1, 2, 0, 1, 2 and stays short.
  const Row rows[] = {
      {{P::ChangedOrGone, P::ChangedOrGone, P::ChangedOrGone}, true},
      {{P::ChangedOrGone, P::Unknown, P::ChangedOrGone, P::Unknown, P::ChangedOrGone}, true},
      {{P::ChangedOrGone, P::ChangedOrGone, P::Unchanged, P::ChangedOrGone, P::ChangedOrGone}, false},
      {{P::Unknown, P::Unknown, P::Unknown, P::Unknown}, false},
      {{P::ChangedOrGone, P::ChangedOrGone}, false},
  };
  for (const Row& row : rows) {
    DisconnectCounter counter;
    bool ended = false;
    // Only the answer to the last probe is kept, so each row is judged by where its sequence ends.
    for (P p : row.probes) ended = counter.record(p);
    EXPECT_EQ(ended, row.disconnected);
  }
  DisconnectCounter saturating;
  for (int i = 0; i < 300; ++i) saturating.record(P::ChangedOrGone);
  // The count stops at 255 however many losses follow. An eight-bit count that wrapped would read
  // 300 - 256 = 44 here and could pass through 0 while the disk is still gone.
  EXPECT_EQ(saturating.count(), 255);
}

}  // namespace
}  // namespace holven::analysis
