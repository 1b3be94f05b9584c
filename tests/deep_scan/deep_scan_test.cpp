#include "app/jobs/deep_scan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/storage/hidden_command.h"
#include "src/engines/photorec/photorec_job.h"
#include "tests/deep_scan/deep_scan_support.h"

namespace holven::jobs {
namespace {

using deep_scan_test::DeepScanHost;
using engines::CarvedFileMarker;

constexpr const char* kExitWarning1 = "PhotoRec stopped with exit code 1; partial results remain available";

std::vector<std::string> ids(const std::vector<RecoveryItem>& items) {
  std::vector<std::string> out;
  for (const RecoveryItem& item : items) out.push_back(item.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(DeepScanRun, ACompletedRunRecordsEveryFileAndBindsItsOutput) {
  DeepScanHost h;
  h.engine(
      "printf '%s\\n' \"$@\" > args\n"
      "mkdir recovered.1; printf abc > recovered.1/f0000100.jpg; printf t > recovered.1/t0000100.jpg\n"
      "mkdir recovered.2; printf hello > recovered.2/f0000200.txt\n"
      "printf '\\033[H\\033[2JPass 1 - Reading sector 1024/2048, 2 files found\\r\\n' > photorec.stdout.log\n"
      "exit 0");
  auto outcome = h.run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{});
  EXPECT_EQ(outcome->source_path, h.image_path());
  EXPECT_EQ(outcome->scanned_entries, 3u);  // the engine's count; the preview is not a result
  EXPECT_EQ(outcome->bytes_examined, 1u << 20);
  EXPECT_TRUE(outcome->items.empty());

  std::vector<RecoveryItem> items = h.results();
  EXPECT_EQ(ids(items), (Ids{"photorec:recovered.1/f0000100.jpg", "photorec:recovered.2/f0000200.txt"}));
  EXPECT_EQ(items[0].source_path, h.out("recovered.1/f0000100.jpg"));
  EXPECT_EQ(items[1].preview_kind, PreviewKind::Text);

  std::string args = testing::read_file(h.out("args"));
  EXPECT_NE(args.find("\n" + h.image_path() + "\n"), std::string::npos) << args;
  EXPECT_TRUE(args.ends_with(
      "\npartition_none,options,keep_corrupted_file,fileopt,everything,enable,ext,disable,fat,disable,wholespace,"
      "search\n"))
      << args;

  catalog::ScanJob job = h.job();
  EXPECT_EQ(job.working_output_path, h.out());
  EXPECT_TRUE(job.output_directory_identity.has_value());

  std::vector<json::Value> events = h.progress_events();
  ASSERT_FALSE(events.empty());
  const json::Value& last = events.back();
  EXPECT_EQ(last.find("phase")->as_string(), "Deep scan complete");
  EXPECT_EQ(last.find("fraction")->as_number().as_unsigned(), 50u);
  EXPECT_EQ(last.find("processedBytes")->as_number().as_unsigned(), 1u << 19);
  EXPECT_EQ(last.find("totalBytes")->as_number().as_unsigned(), 1u << 20);
}

TEST(DeepScanRun, AFreeSpaceScanAsksForTheFreeSpace) {
  DeepScanHost h;
  h.plan.deleted_space_view = true;
  h.engine("printf '%s\\n' \"$@\" > args; exit 0");
  ASSERT_TRUE(h.run().ok());
  EXPECT_TRUE(testing::read_file(h.out("args")).ends_with(",fat,disable,freespace,search\n"));
}

// The person's cancel: what is complete stays. Without the engine's carve
// report the file being written when it was stopped (the highest-numbered)
// is recorded as damaged; with it, whatever the report does not record
// finished is, here a lower-numbered file.
TEST(DeepScanRun, ACancelledRunKeepsItsFilesWithoutWarnings) {
  const std::string complete = "PhotoRec recovered a complete candidate by file signature";
  const std::string damaged = "PhotoRec marked this candidate as damaged or incomplete";
  struct Row {
    const char* name;
    std::string report;  // shell lines writing recovered.1/report.xml
    std::vector<std::string> evidence;
  };
  const Row rows[] = {
      {"no report", "", {complete, complete, damaged}},
      {"the engine's report",
       "printf '<dfxml>\\n<fileobject><filename>f0000100.jpg</filename></fileobject>\\n"
       "<fileobject><filename>%s/recovered.2/f0000400.png</filename></fileobject>\\n' \"$(pwd -P)\""
       " > recovered.1/report.xml\n",
       {complete, damaged, complete}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeepScanHost h;
    h.engine(
        "mkdir recovered.1; printf a > recovered.1/f0000100.jpg; mkdir recovered.2; printf bb > "
        "recovered.2/f0000300.jpg\n" +
        row.report + "printf half > recovered.2/f0000400.png; touch ready; wait_for never; exit 0");
    auto running = h.start();
    h.wait_for("ready");
    h.cancel->store(true);
    auto outcome = running.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(outcome->warnings, std::vector<std::string>{});
    std::vector<RecoveryItem> items = h.results();
    ASSERT_EQ(ids(items), (Ids{"photorec:recovered.1/f0000100.jpg", "photorec:recovered.2/f0000300.jpg",
                               "photorec:recovered.2/f0000400.png"}));
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].evidence, std::vector<std::string>{row.evidence[i]}) << items[i].id;
    }
  }
}

TEST(DeepScanRun, LowSpaceStopsTheEngineAndKeepsTheJobUsable) {
  DeepScanHost h;
  h.engine(
      "mkdir recovered.1; printf a > recovered.1/f0000100.jpg; mkdir recovered.2; printf b > recovered.2/f0000200.jpg\n"
      "echo 'writing on' >&2; touch ready; wait_for never; exit 0");
  auto running = h.start();
  h.wait_for("ready");
  // Whether the first folder was handed out before the stop is up to the
  // poll's timing; the verdict is not: only the last folder's last file can
  // have been cut short.
  h.env.free_bytes = 1000;
  h.env.skip_ahead();
  auto outcome = running.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome->cancelled);
  // Why it stopped comes first, then the file it stopped in the middle of;
  // the engine's own lines stay in its log.
  ASSERT_EQ(outcome->warnings.size(), 2u);
  EXPECT_TRUE(outcome->warnings[0].starts_with(
      "The deep scan stopped early: The recovery destination is low on space (1000 bytes available; 0 bytes plus a "
      "67108864 byte safety reserve required)"))
      << outcome->warnings[0];
  EXPECT_TRUE(outcome->warnings[0].ends_with(kPartialResultsRemain)) << outcome->warnings[0];
  EXPECT_EQ(outcome->warnings[1], kCutShortFile);
  std::vector<RecoveryItem> items = h.results();
  ASSERT_EQ(ids(items), (Ids{"photorec:recovered.1/f0000100.jpg", "photorec:recovered.2/f0000200.jpg"}));
  EXPECT_EQ(items[0].evidence, std::vector<std::string>{"PhotoRec recovered a complete candidate by file signature"});
  EXPECT_EQ(items[1].evidence, std::vector<std::string>{"PhotoRec marked this candidate as damaged or incomplete"});
}

// The engine out of space deletes the file it was writing and prompts for
// another destination for ever: the run stops it and says why.
TEST(DeepScanRun, TheOutOfSpacePromptStopsTheRun) {
  DeepScanHost h;
  h.engine(
      "mkdir recovered.1; printf a > recovered.1/f0000100.jpg; mkdir recovered.2; printf b > recovered.2/f0000200.jpg\n"
      "printf '\\033[H\\033[2JWarning: not enough free space available. Please select a destination to save the "
      "recovered files to.\\r\\n' > photorec.stdout.log\n"
      "while :; do :; done");
  auto outcome = h.run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome->cancelled);
  ASSERT_GE(outcome->warnings.size(), 1u);
  EXPECT_EQ(outcome->warnings[0], std::string(kStoppedEarlyPrefix) + std::string(kDestinationFullWhileCarving) +
                                      std::string(kPartialResultsRemain));
  for (const std::string& warning : outcome->warnings) EXPECT_EQ(warning.find('\x1b'), std::string::npos) << warning;
  std::vector<RecoveryItem> items = h.results();
  ASSERT_EQ(items.size(), 2u);
  // Nothing marked damaged: the engine itself removed the file it could not finish.
  EXPECT_EQ(items[1].evidence, std::vector<std::string>{"PhotoRec recovered a complete candidate by file signature"});
}

TEST(DeepScanRun, AFailingEngineLeavesPartialResults) {
  DeepScanHost h;
  h.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; echo 'read error' >&2; exit 3");
  auto outcome = h.run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(outcome->warnings, (std::vector<std::string>{
                                   "PhotoRec stopped with exit code 3; partial results remain available",
                                   std::string(kSourceReadErrors)}));
  EXPECT_EQ(outcome->bytes_examined, 0u);
  EXPECT_EQ(h.results().size(), 1u);
}

// Measured: an image cut to nothing mid-run still ended well, with a
// fraction of its files; the run must fail instead.
TEST(DeepScanRun, AnImageChangedMidRunFailsTheRun) {
  DeepScanHost h;
  h.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; touch ready; wait_for never; exit 0");
  auto running = h.start();
  h.wait_for("ready");
  ASSERT_EQ(::truncate(h.image_path().c_str(), 0), 0);
  h.env.skip_ahead();
  auto outcome = running.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, kImageChangedWhileCarving);

  // Changed just before the engine ends by itself: caught before finishing.
  DeepScanHost late;
  late.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; touch ready; wait_for go; exit 0");
  auto ending = late.start();
  late.wait_for("ready");
  late.machine.dir().write("disk.img", std::string(1 << 20, 'z'));
  late.touch("go");
  auto late_outcome = ending.get();
  ASSERT_FALSE(late_outcome.ok());
  EXPECT_EQ(late_outcome.error().message, kImageChangedWhileCarving);
}

TEST(DeepScanRun, ADestinationRemovedMidRunEndsTheRun) {
  DeepScanHost h;
  h.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; touch ready; wait_for never; exit 0");
  auto running = h.start();
  h.wait_for("ready");
  std::filesystem::rename(h.destination_path, h.destination_path + ".gone");
  auto outcome = running.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().message.empty());
  EXPECT_TRUE(h.results().empty());
}

// The scan shares the machine: nothing it starts (the engine, the engine's
// own children, the inventory runs of every destination check) runs below
// the application's priority.
TEST(DeepScanRun, EveryChildStartsAtTheApplicationsPriority) {
  DeepScanHost h;
  std::string inventory_nice = h.scripts.file("inventory-nice");
  *h.inventory_hook = [&]() -> Result<void, std::string> {
    HOLVEN_TRY(storage::run_hidden_command({"sh", {"-c", "nice >> '" + inventory_nice + "'"}}, "list Windows volumes"));
    return {};
  };
  h.engine("nice > engine-nice; mkdir recovered.1; printf a > recovered.1/f1.jpg; exit 0");
  auto outcome = h.run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_EQ(testing::read_file(h.out("engine-nice")), std::to_string(own) + "\n");
  std::istringstream lines(testing::read_file(inventory_nice));
  int runs = 0;
  for (std::string line; std::getline(lines, line); ++runs) EXPECT_EQ(line, std::to_string(own)) << "run " << runs;
  EXPECT_GE(runs, 3) << "checks before, during and after the carving";
  EXPECT_EQ(h.results().size(), 1u);
}

// After the carving, an inventory that runs out of time says nothing about
// the destination: the check is made again, and the carved files are listed
// (with a warning that names the time-out when no check ever answered). A
// destination that really changed is still refused.
TEST(DeepScanRun, AClosingCheckThatTimesOutKeepsTheCarvedFiles) {
  struct Case {
    const char* name;
    int timeouts;  // inventory reads that run out of time once the carving is done
    bool medium_changed;
  };
  for (const Case& c : {Case{"one time-out", 1, false}, Case{"every check times out", 1000, false},
                        Case{"another medium", 0, true}}) {
    SCOPED_TRACE(c.name);
    DeepScanHost h;
    auto left = std::make_shared<std::atomic<int>>(0);
    *h.inventory_hook = [left]() -> Result<void, std::string> {
      if (left->load() <= 0) return {};
      --*left;
      HOLVEN_TRY(storage::run_hidden_command({"sleep", {"30"}}, "list Windows volumes", std::chrono::seconds(1)));
      return {};
    };
    h.engine(
        "mkdir recovered.1; printf a > recovered.1/f1.jpg; printf b > recovered.1/f2.txt; touch ready; wait_for go;"
        " exit 0");
    auto running = h.start();
    h.wait_for("ready");
    *left = c.timeouts;
    if (c.medium_changed) {
      h.machine.inventory.volumes.front().volume_uuid = "\\\\?\\Volume{99999999-0000-4000-8000-000000000001}\\";
      h.machine.save();
    }
    h.touch("go");
    auto outcome = running.get();
    if (c.medium_changed) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, storage::kDestinationChanged);
      continue;
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(h.results().size(), 2u);
    EXPECT_TRUE(h.exists("recovered.1/f1.jpg"));
    if (c.timeouts == 1) {
      EXPECT_EQ(outcome->warnings, std::vector<std::string>{});
    } else {
      ASSERT_EQ(outcome->warnings.size(), 1u);
      const std::string& warning = outcome->warnings.front();
      EXPECT_TRUE(warning.starts_with(kDestinationCheckTimedOut)) << warning;
      EXPECT_NE(warning.find("within 1 seconds"), std::string::npos) << warning;
    }
  }
}

// Low space before the output is bound: the fresh, empty output directory
// goes again, so the next run can plan the same path.
TEST(DeepScanRun, AnUnboundOutputDirectoryIsRemovedAgain) {
  DeepScanHost h;
  h.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; exit 0");
  h.env.free_bytes = 1000;
  auto refused = h.run();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("The recovery destination is low on space")) << refused.error().message;
  EXPECT_FALSE(std::filesystem::exists(h.out()));
  EXPECT_FALSE(h.job().working_output_path.has_value());

  h.env.free_bytes = -1;
  auto second = h.run();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(h.results().size(), 1u);
}

TEST(DeepScanRun, AMissingEngineOrAnOccupiedOutputEndsBeforeCarving) {
  DeepScanHost h;
  h.plan.photorec_executable = h.scripts.file("absent.exe");
  auto missing = h.run();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("absent.exe"), std::string::npos) << missing.error().message;

  h.engine("exit 0");
  std::filesystem::create_directory(h.out());
  auto occupied = h.run();
  ASSERT_FALSE(occupied.ok());
  EXPECT_EQ(occupied.error().message, "The private output directory already exists");
}

storage::ListedVolume volume_source() {
  storage::ListedVolume volume;
  volume.volume_device_path = "\\\\.\\E:";
  volume.raw_device_path = "\\\\.\\PhysicalDrive1";
  volume.platform.device_path = "/dev/sdb1";
  volume.disk_device_path = "/dev/sdb";
  return volume;
}

TEST(DeepScanText, DevicePathsAreRedactedInEveryForm) {
  DeepScanPlan plan;
  EXPECT_EQ(redact_source_device_paths("read /dev/sdb1", plan), "read /dev/sdb1");  // no source
  plan.source = storage::ResolvedSource{volume_source()};
  struct Row {
    std::string in;
    std::string out;
  };
  std::vector<Row> rows = {
      {"read /dev/sdb1 and /dev/sdb", "read [physical device] and [physical device]"},
      {"\\dev\\sdb1 failed", "[physical device] failed"},
      {"open \\\\.\\PhysicalDrive1 then \\\\.\\E:", "open [physical device] then [physical device]"},
      {"open //./PhysicalDrive1", "open [physical device]"},
      {"/dev/sdc stays", "/dev/sdc stays"},
  };
  for (const Row& row : rows) EXPECT_EQ(redact_source_device_paths(row.in, plan), row.out) << row.in;

  storage::ListedDisk disk;
  disk.raw_device_path = "\\\\.\\PhysicalDrive1";
  disk.platform.device_path = "/dev/sdb";
  plan.source = storage::ResolvedSource{disk};
  EXPECT_EQ(redact_source_device_paths("/dev/sdb1: \\\\.\\PhysicalDrive12", plan), "[physical device]1: [physical device]2");

  engines::PhotoRecDrainError<std::string> sink_error(std::in_place_index<1>, "full /dev/sdb");
  EXPECT_EQ(photorec_stream_error_text(sink_error, plan), "recovered-file sink failed: full [physical device]");
  engines::PhotoRecDrainError<std::string> engine_error(engines::PhotoRecError::process("lost /dev/sdb"));
  EXPECT_EQ(photorec_stream_error_text(engine_error, plan), "PhotoRec streaming failed: lost [physical device]");
}

TEST(DeepScanText, ProgressFollowsThePlanAndTheSnapshot) {
  constexpr std::uint64_t C = 1'000'000;
  struct Row {
    const char* name;
    std::optional<std::uint64_t> capacity;
    std::uint64_t base;
    std::optional<std::uint64_t> total;
    std::optional<float> percent;
    std::optional<std::uint8_t> fraction;
    std::uint64_t processed_bytes;
    std::optional<std::uint64_t> total_bytes;
  };
  std::vector<Row> rows = {
      {"no capacity", std::nullopt, 0, std::nullopt, 40.0f, 40, 0, std::nullopt},
      {"capacity", C, 0, std::nullopt, 25.0f, 25, C / 4, C},
      {"no percent yet", C, 0, std::nullopt, std::nullopt, std::nullopt, 0, C},
      {"150 %", C, 0, std::nullopt, 150.0f, 100, C * 3 / 2, C},
      {"-5 %", C, 0, std::nullopt, -5.0f, 0, 0, C},
      {"after imaging, start", C, C, 2 * C, 0.0f, 50, C, 2 * C},
      {"after imaging, before a percent", C, C, 2 * C, std::nullopt, 50, C, 2 * C},
      {"after imaging, half", C, C, 2 * C, 50.0f, 75, C + C / 2, 2 * C},
      {"after imaging, end", C, C, 2 * C, 100.0f, 100, 2 * C, 2 * C},
      {"total only", std::nullopt, 0, 7u, 10.0f, 10, 0, 7u},
      {"huge", std::uint64_t{1} << 63, std::uint64_t{1} << 63, std::nullopt, 100.0f, 100, ~std::uint64_t{0},
       std::uint64_t{1} << 63},
  };
  for (const Row& row : rows) {
    DeepScanPlan plan;
    plan.acquisition_capacity = row.capacity;
    plan.progress_base = row.base;
    plan.progress_total = row.total;
    engines::PhotoRecProgress snapshot;
    snapshot.percent = row.percent;
    snapshot.recovered_files = 9;
    snapshot.phase = engines::PhotoRecPhase::Recovering;
    snapshot.estimated_remaining_ms = 99'000'000;  // the engine's own, never shown
    DeepScanProgress shown = deep_scan_progress(plan, snapshot, 1234);
    EXPECT_EQ(shown.progress.fraction, row.fraction) << row.name;
    EXPECT_EQ(shown.progress.processed_bytes, row.processed_bytes) << row.name;
    EXPECT_EQ(shown.progress.total_bytes, row.total_bytes) << row.name;
    EXPECT_EQ(shown.progress.phase, "Recovering by file signature") << row.name;
    EXPECT_EQ(shown.progress.scanned_entries, 9u) << row.name;
    EXPECT_EQ(shown.progress.discovered_items, 9u) << row.name;
    EXPECT_EQ(shown.progress.estimated_remaining_ms, 1234u) << row.name;
  }
}

TEST(DeepScanText, ThePassIsReadFromTheEnginesStatusLine) {
  struct Row {
    const char* line;
    std::optional<std::uint32_t> pass;
  };
  for (const Row& row : std::vector<Row>{
           {"Pass 0 - Reading sector      12345/2097152, 4/10 headers found", 0u},
           {"Pass 1 - Reading sector     743504/2097152, 7150 files found", 1u},
           {"pass  12 - reading", 12u},
           {"Reading sector 10/100", std::nullopt},
           {"Bypass 3 - Reading", std::nullopt},
           {"Pass 2x - Reading", std::nullopt},
           {"Pass - Reading sector 1/2", std::nullopt},
           {"Pass 99999999999 - Reading", std::nullopt},
       }) {
    EXPECT_EQ(carving_pass(row.line), row.pass) << row.line;
  }
}

// A scan whose passes each read the source in 100 s: the time left counts
// every pass still to come (the deep scan's engine makes three: the
// block-size search, the recovery and the last pass that saves what is
// left), runs down with the clock, and carries on across each pass change
// (the engine's own figure jumped 25-fold at the first, and a count of the
// running pass alone 170-fold at the last).
TEST(DeepScanText, TheTimeLeftCountsThePassesAndHoldsAcrossAPassChange) {
  struct Step {
    std::uint64_t at_ms;
    const char* line;
    std::optional<float> percent;
    std::optional<std::uint64_t> left_ms;
  };
  const std::vector<Step> steps = {
      {500, nullptr, std::nullopt, std::nullopt},
      {2'000, "Pass 0 - Reading sector 20/1000, 1/10 headers found", 2.0f, std::nullopt},  // too early to say
      {50'000, "Pass 0 - Reading sector 500/1000, 4/10 headers found", 50.0f, 250'000},
      {98'000, "Pass 0 - Reading sector 980/1000, 6/10 headers found", 98.0f, 202'000},
      {100'000, "Pass 1 - Reading sector 0/1000, 0 files found", 0.0f, 204'082},
      {150'000, "Pass 1 - Reading sector 500/1000, 40 files found", 50.0f, 152'027},
      {199'000, "Pass 1 - Reading sector 995/1000, 80 files found", 99.5f, 101'263},
      {200'000, "Pass 2 - Reading sector 100/1000, 81 files found", 10.0f, 86'746},
      {290'000, "Pass 2 - Reading sector 1000/1000, 81 files found", 100.0f, 0},
  };
  engines::PhotoRecJobRequest request;
  request.keep_corrupted = true;  // as every deep scan asks
  CarvingTimeLeft left(0, engines::photorec_pass_count(request));
  for (const Step& step : steps) {
    engines::PhotoRecProgress snapshot;
    snapshot.phase = engines::PhotoRecPhase::Recovering;
    if (step.line) snapshot.status_line = step.line;
    snapshot.percent = step.percent;
    snapshot.estimated_remaining_ms = 3'000'000;  // ignored
    std::optional<std::uint64_t> got = left.update(snapshot, step.at_ms);
    ASSERT_EQ(got.has_value(), step.left_ms.has_value()) << step.at_ms;
    if (got) {
      EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(*step.left_ms), 5) << step.at_ms;
    }
  }
  // Without keep_corrupted the engine ends after its recovery pass; an
  // engine that names no pass: a count that starts again is the next pass.
  request.keep_corrupted = false;
  CarvingTimeLeft unnamed(0, engines::photorec_pass_count(request));
  engines::PhotoRecProgress snapshot;
  snapshot.phase = engines::PhotoRecPhase::Recovering;
  snapshot.percent = 80.0f;
  EXPECT_EQ(unnamed.update(snapshot, 80'000), 120'000u);
  snapshot.percent = 20.0f;
  EXPECT_EQ(unnamed.update(snapshot, 100'000), 80'000u);
  // Ended runs have no time left.
  snapshot.phase = engines::PhotoRecPhase::Complete;
  EXPECT_EQ(unnamed.update(snapshot, 101'000), std::nullopt);
}

TEST(DeepScanText, TheOutcomeFollowsTheSummary) {
  engines::PhotoRecRunOutcome summary;
  summary.recovered_files = 4;
  summary.diagnostics = {"PhotoRec: line"};
  summary.exit_code = 1;
  summary.status = engines::PhotoRecRunStatus::Cancelled;
  ScanOutcome cancelled = photorec_exit_message("/img", 10, summary);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_TRUE(cancelled.warnings.empty());
  EXPECT_EQ(cancelled.scanned_entries, 4u);
  EXPECT_EQ(cancelled.bytes_examined, 10u);
  summary.status = engines::PhotoRecRunStatus::Failed;
  ScanOutcome failed = photorec_exit_message("/img", 10, summary);
  EXPECT_FALSE(failed.cancelled);
  EXPECT_EQ(failed.warnings, (std::vector<std::string>{kExitWarning1}));
  ScanOutcome stopped = photorec_exit_message("/img", 10, summary, std::string("The destination is full"));
  EXPECT_EQ(stopped.warnings, (std::vector<std::string>{
                                  "The deep scan stopped early: The destination is full; partial results remain available"}));
}

// A stopped run's warnings are what a person should know, never the
// engine's log: its settings, signature count and one line per carved file
// (as a run that filled its destination left them) say nothing; a file cut
// short, a source it could not read, files it could not write do.
TEST(DeepScanText, WarningsAreWhatAPersonShouldKnowNotTheEnginesLog) {
  const std::vector<std::string> log = {
      "PhotoRec: Expert mode : No", "PhotoRec: Low memory : No", "PhotoRec: Interface File Select",
      "PhotoRec: 743 first-level signatures enabled", "PhotoRec: recovered.1/f0000060.png\t 60-295",
      "PhotoRec: Pass 1 (blocksize=512) STATUS_EXT2_OFF", "stdout: Pass 1 - Reading sector 12345/2097152, 6 files found",
      "stderr: writing on"};
  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::uint64_t cut_short;
    engines::PhotoRecRunStatus status;
    std::vector<std::string> want;
  } cases[] = {
      {"the log alone", {}, 0, engines::PhotoRecRunStatus::Failed, {kExitWarning1}},
      {"a file cut short", {}, 1, engines::PhotoRecRunStatus::Failed, {kExitWarning1, std::string(kCutShortFile)}},
      {"three cut short", {}, 3, engines::PhotoRecRunStatus::Failed,
       {kExitWarning1, "3" + std::string(kCutShortFiles)}},
      {"read errors",
       {"PhotoRec: file_pread(4,900,buffer,7728(120/1/17)) read err: Partial read",
        "PhotoRec: file_pread(4,1,buffer,8192(128/0/1)) read err: Input/output error"},
       0, engines::PhotoRecRunStatus::Failed, {kExitWarning1, std::string(kSourceReadErrors)}},
      {"a file not written", {"PhotoRec: Can't create file recovered.1/f0000100.jpg: No space left on device"}, 0,
       engines::PhotoRecRunStatus::Failed, {kExitWarning1, std::string(kFilesNotWritten)}},
      // A run that read its whole source says what it could not read too.
      {"read errors of a whole run", {"PhotoRec: file_pread(4,1,buffer,8192(128/0/1)) read err: Input/output error"}, 0,
       engines::PhotoRecRunStatus::Completed, {std::string(kSourceReadErrors)}},
      {"a cancelled run", {"PhotoRec: file_pread(4,1,buffer,8192(128/0/1)) read err: Input/output error"}, 1,
       engines::PhotoRecRunStatus::Cancelled, {}},
  };
  for (const Case& c : cases) {
    engines::PhotoRecRunOutcome summary;
    summary.diagnostics = log;
    summary.diagnostics.insert(summary.diagnostics.end(), c.more.begin(), c.more.end());
    summary.cut_short_files = c.cut_short;
    summary.exit_code = 1;
    summary.status = c.status;
    EXPECT_EQ(photorec_exit_message("/img", 10, summary).warnings, c.want) << c.name;
  }
}

}  // namespace
}  // namespace holven::jobs
