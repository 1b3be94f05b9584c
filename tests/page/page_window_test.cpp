// The page in the real window: the application as shipped, its catalog in a
// temporary XDG_DATA_HOME, the packaged engines, and a fixture inventory
// placing the test folders on USB volumes of two disks. A driver module works
// the page's controls and reports by beacons; screenshots go to
// <build>/tests/artifacts/page/. Plain build only: the window's own tests
// cover the bridge under the sanitizers.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/acquisition/source_imaging.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/results.h"
#include "app/main/command_table.h"
#include "app/shell/command_host.h"
#include "app/shell/setup.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_facts.h"
#include "platform/sha256.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "src/scan/candidate_classification.h"
#include "tests/page/page_session.h"
#include "tests/support/faulty_device.h"
#include "tests/support/loop_mount.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/photorec_images.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"
#include "tests/support/testdisk_images.h"
#include "tests/support/work_folder_record.h"

namespace holven::page_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOLVEN_PLAIN_BUILD_ONLY() GTEST_SKIP() << "the page runs in the plain build only"
#else
#define HOLVEN_PLAIN_BUILD_ONLY() (void)0
#endif

// Rows whose commands have not joined the command table yet are left out.
#define HOLVEN_REQUIRE_COMMANDS(...)                                              \
  for (std::string_view name : {__VA_ARGS__}) {                                  \
    if (commands::find_command(name) == nullptr) GTEST_SKIP() << "command " << name << " is not in the table yet"; \
  }

std::string digest_of(const std::string& path) { return platform::sha256_hex(testing::read_file(path)); }

// Every regular file below `folder` with the content of `original`.
std::vector<std::string> copies_of(const std::string& original, const std::string& folder) {
  const std::string want = digest_of(original);
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && digest_of(entry.path().string()) == want) out.push_back(entry.path().string());
  }
  return out;
}

// A blank sparse image of `bytes` named `name` in `dir`; its path.
std::string blank_image(testing::TempDir& dir, const std::string& name, std::uintmax_t bytes) {
  const std::string image = dir.file(name);
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  return image;
}

// A blank, sparse 1 TiB image and a folder on F: for its carving: the
// engine reads the image far longer than a walk's presses take and finds
// nothing, so its scan runs until its Cancel ends it.
struct EndlessScan {
  testing::TempDir images;
  std::string image = blank_image(images, "blank.img", std::uintmax_t{1} << 40);
  std::string destination;
  explicit EndlessScan(const PageMachine& m) : destination((fs::path(m.volume_f) / "carved").string()) {
    fs::create_directories(destination);
  }
};

// Enough small files in `folder` that a recovery of them all is still
// copying when a held Cancel comes; their paths.
std::vector<std::string> held_recovery_files(const std::string& folder) {
  std::vector<std::string> many;
  for (int i = 0; i < 30000; ++i) {
    many.push_back(folder + "/part-" + std::to_string(i) + ".txt");
    std::ofstream(many.back()) << "part " << i << "\n";
  }
  return many;
}

// A folder as a person leaves it after losing a document: a photo, notes, and
// the temporary save of a word processor holding the whole document package.
struct LostFolder {
  std::string path, png, text, checkpoint;
  explicit LostFolder(const std::string& volume) {
    path = (fs::path(volume) / "lost").string();
    fs::create_directories(path);
    png = path + "/cat.png";
    text = path + "/notes.txt";
    checkpoint = path + "/~WRL0001.tmp";
    auto made = testing::run_program({"convert", "-size", "48x32", "gradient:#2a6-#fd4", "png:" + png});
    EXPECT_EQ(made.first, 0) << made.second;
    std::ofstream(text) << "Meeting notes\nThe figures for March are in the blue folder.\n";
    auto zipped = testing::run_program({"python3", "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('[Content_Types].xml', '<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>')\n"
        "    z.writestr('_rels/.rels', '<Relationships/>')\n"
        "    z.writestr('word/document.xml', '<w:document/>')\n",
        checkpoint});
    EXPECT_EQ(zipped.first, 0) << zipped.second;
  }
};

#define START_SESSION(session, machine, config)                                \
  std::string start_error;                                                     \
  auto session = PageSession::start(machine, config, start_error);             \
  ASSERT_NE(session, nullptr) << start_error

// A guard as long as ctest lets a test run: for waits on work whose length
// is the machine's, which the limit bounds.
constexpr std::chrono::seconds kWholeTestLimit{600};

std::string list(const testing::Beacon* b, const char* key) { return b ? b->get(key) : "<no beacon>"; }

// Everything the driver reported and the application printed, for a failure.
std::string trace(const ScenarioResult& r) {
  std::string out;
  for (const auto& b : r.beacons) out += testing::decode_query_component(b.query) + "\n";
  return out + "application output:\n" + r.app_output;
}

// What browseAndRecover reports of the lost folder's scan: existing files
// hidden by default, both previews, and two copies identical to their sources.
void expect_browsed_and_recovered(const ScenarioResult& r, const LostFolder& lost, const std::string& destination) {
  EXPECT_EQ(list(r.step("results-default"), "rows"), "[\"~WRL0001.tmp\"]");
  EXPECT_EQ(list(r.step("results-default"), "hidden"), "2");
  std::string all = list(r.step("results-existing"), "rows");
  for (const char* name : {"cat.png", "notes.txt", "~WRL0001.tmp"}) EXPECT_NE(all.find(name), std::string::npos) << all;

  EXPECT_EQ(list(r.step("preview-image"), "naturalWidth"), "48");
  EXPECT_EQ(list(r.step("preview-image"), "alt"), "Preview of cat.png");
  EXPECT_EQ(list(r.step("preview-text"), "text"), testing::read_file(lost.text));

  EXPECT_EQ(list(r.step("recovered"), "heading"), "Recovery finished") << list(r.step("recovered"), "alert");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (!entry.is_regular_file()) continue;
    names.insert(entry.path().filename().string());
    const std::string& source = entry.path().filename() == "cat.png" ? lost.png : lost.text;
    EXPECT_EQ(digest_of(entry.path().string()), digest_of(source)) << entry.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"cat.png", "notes.txt"}));
}

TEST(PageWalk, QuickScanOfAFolderPreviewsAndRecoversTwoFiles) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan", "recover_selected", "preview_recovery_file");
  PageMachine m;
  LostFolder lost(m.volume_e);
  std::string destination = (fs::path(m.volume_f) / "rescued").string();
  fs::create_directories(destination);
  START_SESSION(s, m, config_json({{"scenario", "quick"}, {"folder", lost.path}, {"png", "cat.png"},
                                   {"text", "notes.txt"}, {"destination", destination}}));
  ScenarioResult r = s->run(180s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  EXPECT_EQ(list(r.step("sources"), "disks"), "2");
  EXPECT_NE(list(r.step("progress"), "status").find("Finished"), std::string::npos);
  // Existing files are hidden by default; the word processor's save is not.
  expect_browsed_and_recovered(r, lost, destination);
}

// A finished scan of the lost folder, written into the catalog before the
// application starts, as an earlier run would have left it.
void catalogue_scan(const std::string& data_folder, const LostFolder& lost, const std::vector<std::string>& more = {}) {
  auto conn = catalog::open_catalog((fs::path(data_folder) / std::string(shell::kCatalogFileName)).string());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  const std::string job = "scan-1765500000000-1-1";
  ASSERT_TRUE(catalog::create_job(conn.value(), job, lost.path, "catalogued").ok());
  std::vector<RecoveryItem> items;
  std::vector<std::string> files = {lost.png, lost.text, lost.checkpoint};
  files.insert(files.end(), more.begin(), more.end());
  for (const std::string& file : files) {
    auto classified = scan::classify_candidate_file(platform::Env::real(), file, lost.path);
    ASSERT_TRUE(classified.ok() && classified.value().has_value()) << file;
    items.push_back(classified.value()->recovery_item);
  }
  ASSERT_TRUE(catalog::insert_results(conn.value(), job, items).ok());
  ASSERT_TRUE(catalog::update_job_status(conn.value(), job, JobStatus::Ready, std::nullopt).ok());
}

TEST(PageWalk, ACataloguedScanIsOpenedFromJobsBrowsedPreviewedAndRecovered) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  LostFolder lost(m.volume_e);
  std::string destination = (fs::path(m.volume_f) / "rescued").string();
  fs::create_directories(destination);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "catalogued"}, {"png", "cat.png"}, {"text", "notes.txt"},
                                              {"destination", destination}}),
                              start_error, [&](const std::string& data) { catalogue_scan(data, lost); });
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(180s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  expect_browsed_and_recovered(r, lost, destination);
}

// A ticked file gone from its folder since the scan fails its copy: the
// run's end card on the Recover screen and its card on Progress say why,
// in words a person can act on, below "Failed".
TEST(PageWalk, ARecoveryThatFailsAFileSaysWhyOnItsEndCards) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  LostFolder lost(m.volume_e);
  const std::string draft = lost.path + "/draft.txt";
  std::ofstream(draft) << "A draft that was moved away after the scan.\n";
  const std::string destination = (fs::path(m.volume_f) / "rescued").string();
  fs::create_directories(destination);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "failedFiles"}, {"names", "cat.png|draft.txt"},
                                              {"destination", destination}}),
                              start_error, [&](const std::string& data) {
                                catalogue_scan(data, lost, {draft});
                                fs::remove(draft);
                              });
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(180s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  const std::string recovered = list(r.step("recovered"), "facts");
  EXPECT_EQ(list(r.step("recovered"), "heading"), "Recovery finished");
  EXPECT_NE(recovered.find("\"Failed\":\"1\""), std::string::npos) << recovered;
  const std::string why = "\"Why they failed\":\"";
  const std::size_t at = recovered.find(why);
  ASSERT_NE(at, std::string::npos) << recovered;
  const std::string reason = recovered.substr(at + why.size(), recovered.find('"', at + why.size()) - at - why.size());
  EXPECT_EQ(reason, "The file is no longer on the source (it was removed or renamed after the scan)") << recovered;
  const std::string card = list(r.step("card"), "facts");
  EXPECT_NE(card.find(why + reason + "\""), std::string::npos) << card;
  EXPECT_EQ(list(r.step("card"), "phase"), "Recovery finished");
}

// Files whose names an exFAT stick cannot store are recovered onto it under
// those names with what it cannot store replaced: the run's end card on the
// Recover screen and its card on Progress name them, below "Recovered".
TEST(RootPageWalk, ARecoveryOntoExfatSaysWhichFilesItSavedUnderANameTheDriveCanStore) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  PageMachine m;
  LostFolder lost(m.volume_e);
  const std::vector<std::string> odd = {lost.path + "/a:b.png", lost.path + "/what?.png"};
  for (const std::string& path : odd) fs::copy_file(lost.png, path);
  testing::TempDir work;
  testing::MountedDrive stick(testing::DriveKind::ExfatFuse, work.path());
  ASSERT_TRUE(stick.ok()) << stick.error();
  m.machine.inventory.volumes[1].platform.mount_path = stick.mount_point();
  m.machine.measure(m.machine.inventory.volumes[1]);
  m.machine.save();
  const std::string destination = stick.mount_point() + "/rescued";
  fs::create_directories(destination);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "failedFiles"}, {"names", "a:b.png|what?.png|cat.png"},
                                              {"destination", destination}, {"awaitTerm", "Renamed for this drive"}}),
                              start_error, [&](const std::string& data) { catalogue_scan(data, lost, odd); });
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(180s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  // The row names both files, each with the name it was saved under.
  const std::string recovered = list(r.step("recovered"), "facts");
  EXPECT_EQ(list(r.step("recovered"), "heading"), "Recovery finished");
  EXPECT_NE(recovered.find("\"Recovered\":\"3\""), std::string::npos) << recovered;
  for (const std::string& facts : {recovered, list(r.step("card"), "facts")}) {
    const std::size_t row = facts.find("\"Renamed for this drive\":");
    ASSERT_NE(row, std::string::npos) << facts;
    const std::string said = facts.substr(row, facts.find("\",\"", row + 26) - row);
    for (const char* part : {"a:b.png", "saved as", "a_b.png", "what?.png", "what_.png"}) {
      EXPECT_NE(said.find(part), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("cat.png"), std::string::npos) << said;
  }
  for (const char* name : {"a_b.png", "what_.png", "cat.png"}) {
    EXPECT_EQ(platform::sha256_hex(testing::read_file(destination + "/" + name)),
              platform::sha256_hex(testing::read_file(lost.png)))
        << name;
  }
}

TEST(PageWalk, AFileWhereAFolderIsExpectedIsRefusedInTheCommandsWords) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  LostFolder lost(m.volume_e);
  START_SESSION(s, m, config_json({{"scenario", "folderRefusal"}, {"file", lost.text}}));
  ScenarioResult r = s->run(120s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* refused = r.step("folder-refused");
  ASSERT_NE(refused, nullptr);
  // The command's own sentence, whole, under a plain heading; never JSON.
  EXPECT_EQ(refused->get("heading"), "That did not work");
  EXPECT_EQ(refused->get("message"), "Select a mounted folder to resolve its recovery volume");
  EXPECT_EQ(refused->get("raw").find('{'), std::string::npos) << refused->get("raw");
}

TEST(PageWalk, ARecoveryDestinationThatIsAFileIsRefusedWithHeadingAndMessage) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  LostFolder lost(m.volume_e);
  std::string not_a_destination = (fs::path(m.volume_f) / "report.txt").string();
  std::ofstream(not_a_destination) << "a file, not a folder\n";
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "destinationRefusal"}, {"destinationFile", not_a_destination},
                                              {"otherFolder", (fs::path(m.volume_f) / "rescued").string()}}),
                              start_error, [&](const std::string& data) { catalogue_scan(data, lost); });
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(180s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* refused = r.step("destination-refused");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->get("raw").find('{'), std::string::npos) << refused->get("raw");
  // A CommandError: the heading of its code, the command's sentence whole.
  EXPECT_EQ(refused->get("heading"), "The destination could not be verified");
  EXPECT_EQ(refused->get("message"), "The recovery destination directory could not be verified as a real directory");
  // Refused by the command's checks before any file: not started, on both screens.
  EXPECT_EQ(refused->get("outcome"), "The recovery was not started.");
  // The application found no folder at the path, so the refusal is not kept
  // as the path's own line: a folder made there is taken.
  EXPECT_EQ(refused->get("keptLine"), "");
  EXPECT_EQ(refused->get("startPressable"), "true");
  // Under the button, moving neither it nor the field; another folder ends it.
  EXPECT_EQ(refused->get("below"), "true");
  EXPECT_EQ(refused->get("form"), refused->get("formBefore"));
  EXPECT_EQ(list(r.step("destination-refused-gone"), "alert"), "");
  EXPECT_EQ(list(r.step("destination-refused-card"), "phase"), "Recovery not started");
  EXPECT_EQ(testing::read_file(not_a_destination), "a file, not a folder\n");
}

TEST(PageWalk, DeepScanOfAFatImageCarvesAndKeepsEverything) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan", "keep_everything");
  PageMachine m;
  testing::TempDir images;
  std::string image = testing::build_photorec_image(images, "fat8");
  std::string destination = (fs::path(m.volume_f) / "carved").string();
  fs::create_directories(destination);
  START_SESSION(s, m, config_json({{"scenario", "deep"}, {"image", image}, {"destination", destination}}));
  ScenarioResult r = s->run(300s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  ASSERT_EQ(r.step("refused"), nullptr) << list(r.step("refused"), "raw");

  EXPECT_EQ(list(r.step("newscan"), "deepChecked"), "true");
  EXPECT_EQ(list(r.step("newscan"), "quickDisabled"), "true");
  const testing::Beacon* carved = r.step("carved");
  ASSERT_NE(carved, nullptr);
  EXPECT_GE(std::stoi(carved->get("rows")), 2) << carved->get("origins");
  EXPECT_NE(carved->get("origins").find("Carved"), std::string::npos);
  const testing::Beacon* kept = r.step("kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->get("alert"), "");
  EXPECT_NE(kept->get("facts").find(destination), std::string::npos) << kept->get("facts");
  EXPECT_EQ(list(r.step("second-newscan"), "destination"), "") << "the filled folder is offered again";
}

TEST(PageWalk, EveryScreenFitsTheSmallestWindowWithReadableText) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  LostFolder lost(m.volume_e);
  // A name made to deceive: markup, and a right-to-left override that would
  // show "notes<...>txt.pdf".
  const std::string hostile = lost.path + "/notes<img src=x onerror=alert(1)>\u202Efdp.txt";
  ASSERT_TRUE(fs::copy_file(lost.text, hostile));
  // A Latin-1 name, not UTF-8: titled by its path's last component.
  const std::string latin1 = lost.path + "/caf\xE9.txt";
  ASSERT_TRUE(fs::copy_file(lost.text, latin1));
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "layout"}}), start_error,
                              [&](const std::string& data) {
                                catalogue_scan(data, lost, {hostile, latin1});
                                // The longest status words, for the Jobs table.
                                auto conn = catalog::open_catalog((fs::path(data) / std::string(shell::kCatalogFileName)).string());
                                ASSERT_TRUE(conn.ok());
                                for (auto [id, status] : {std::pair{"scan-1765500000001-1-2", JobStatus::Completed},
                                                          std::pair{"scan-1765500000002-1-3", JobStatus::Cancelled}}) {
                                  ASSERT_TRUE(catalog::create_job(conn.value(), id, lost.path, "folder").ok());
                                  ASSERT_TRUE(catalog::update_job_status(conn.value(), id, status, std::nullopt).ok());
                                }
                              });
  ASSERT_NE(s, nullptr) << start_error;
  // The smallest size the window allows.
  auto [status, out] = s->display().tool({"xdotool", "windowsize", "--sync", s->window(), "980", "660"});
  ASSERT_EQ(status, 0) << out;
  ScenarioResult r = s->run(120s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* names = r.step("names");
  ASSERT_NE(names, nullptr);
  EXPECT_NE(names->get("rows").find("notes<img src=x onerror=alert(1)>[U+202E]fdp.txt"), std::string::npos)
      << names->get("rows");
  EXPECT_EQ(names->get("elements"), "[\"bdi\",\"span\"]") << "only the name's own bdi and the direction mark";
  EXPECT_NE(names->get("rows").find("\"caf\uFFFD.txt\""), std::string::npos) << names->get("rows");
  auto screens = r.steps("layout");
  ASSERT_EQ(screens.size(), 7u);
  bool any_scrolled = false;
  for (const auto* b : screens) {
    // Screenshots small-<screen>.png show each screen scrolled to its end.
    any_scrolled = any_scrolled || std::stoi(b->get("scrolled")) > 0;
    EXPECT_EQ(b->get("sideTop"), "0") << b->get("name") << ": the sidebar stays in place";
    EXPECT_EQ(b->get("sideBottom"), b->get("innerHeight")) << b->get("name") << ": its background reaches the bottom";
    EXPECT_LE(std::stoi(b->get("scrollWidth")), std::stoi(b->get("clientWidth"))) << b->get("name");
    EXPECT_LE(std::stoi(b->get("innerWidth")), 980) << b->get("name");
    EXPECT_EQ(b->get("contrast"), "[]") << b->get("name");
    EXPECT_EQ(b->get("broken"), "[]") << b->get("name") << ": words broken inside";
  }
  EXPECT_TRUE(any_scrolled) << "no screen was long enough to scroll";
}

// What the test does when the walk asks by a beacon of that step, before it
// answers with F8 (the walk waits for the key).
using Asks = std::map<std::string, std::function<void(const testing::Beacon&)>>;

// Presses the real pointer, held 150 ms, wherever the scenario asks
// ("press" beacons) until it is done; the names of the presses, in order. A
// press that names a step to hold until ("holdUntil") stays down until the
// page reports it. A step of `asks` runs its action, then F8 tells the walk.
// `guard`: the longest wait for the walk's next ask; a walk whose asks wait
// on work as long as the machine makes it passes ctest's own limit.
std::vector<std::string> press_each_asked(PageSession& s, const Asks& asks = {},
                                          std::chrono::milliseconds guard = 240s) {
  std::vector<std::string> pressed;
  for (;;) {
    auto asked = s.until([&asks](const testing::Beacon& b) {
      const std::string step = b.get("step");
      return step == "press" || step == "done" || step == "error" || asks.contains(step);
    }, guard);
    if (!asked || asked->get("step") == "done" || asked->get("step") == "error") return pressed;
    if (auto action = asks.find(asked->get("step")); action != asks.end()) {
      action->second(*asked);
      s.keys({"F8"});
      continue;
    }
    pressed.push_back(asked->get("name"));
    const int x = std::stoi(asked->get("x")), y = std::stoi(asked->get("y"));
    if (asked->get("holdUntil").empty()) {
      s.held_click(x, y, 150ms);
    } else {
      s.held_click_until(x, y, 150ms, asked->get("holdUntil"));
    }
  }
}

// A screen no larger than the smallest window, and a scaled laptop's below
// it (1280 x 720 at 150 %), with no window manager to fit the window to
// them: the window opens within the screen, the real pointer reaches the
// disk-image card's second button, and on every screen each control,
// scrolled to as a person scrolls, lies within the window where nothing clips
// or covers it (Analysis with an image's partition table, the preview, the
// undelete's confirmation). Screenshots: reach-<width>x<height>-<screen>.png.
class PageWalkOnASmallScreen : public ::testing::TestWithParam<testing::XvfbOptions> {};

TEST_P(PageWalkOnASmallScreen, EveryControlIsReached) {
  HOLVEN_PLAIN_BUILD_ONLY();
  const testing::XvfbOptions screen = GetParam();
  PageMachine m;
  LostFolder lost(m.volume_e);
  // A name longer than its column is wide, with no space to break at.
  const std::string long_name = "Quarterly_Report_2024_Final_Revised_Version_3.txt";
  ASSERT_TRUE(fs::copy_file(lost.text, lost.path + "/" + long_name));
  // Two partitions, NTFS and FAT32: a report with an Undelete… and a reason.
  const std::string image = testing::testdisk_images() + "/mbr.img";
  std::string start_error;
  const std::string destination = (fs::path(m.volume_f) / "carved").string();
  fs::create_directories(destination);
  fs::path deep = m.volume_f;
  for (int i = 0; i < 40; ++i) deep /= "folder-" + std::to_string(i) + std::string(40, 'x');
  fs::create_directories(deep);
  auto s = PageSession::start(m,
                              config_json({{"scenario", "smallScreen"}, {"image", image},
                                           {"destination", destination}, {"deepDestination", deep.string()},
                                           {"lost", lost.path}, {"longName", long_name},
                                           {"tag", std::to_string(screen.width) + "x" + std::to_string(screen.height)}}),
                              start_error,
                              [&](const std::string& data) { catalogue_scan(data, lost, {lost.path + "/" + long_name}); },
                              {},
                              screen);
  ASSERT_NE(s, nullptr) << start_error;
  const std::string info = s->display().tool({"xwininfo", "-id", s->window()}).second;
  const auto number = [&info](const std::string& label) {
    const auto at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
  };
  EXPECT_GE(number("Absolute upper-left X:"), 0) << info;
  EXPECT_GE(number("Absolute upper-left Y:"), 0) << info;
  EXPECT_LE(number("Absolute upper-left X:") + number("Width:"), screen.width) << info;
  EXPECT_LE(number("Absolute upper-left Y:") + number("Height:"), screen.height) << info;

  const std::vector<std::string> pressed = press_each_asked(*s, {}, kWholeTestLimit);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* viewport = r.step("viewport");
  ASSERT_NE(viewport, nullptr);
  EXPECT_LE(std::stoi(viewport->get("innerWidth")), screen.width);
  EXPECT_LE(std::stoi(viewport->get("innerHeight")), screen.height);
  ASSERT_EQ(list(r.step("image-pressed"), "reached"), "true") << "the pointer missed the disk image's second button";
  EXPECT_EQ(list(r.step("image-pressed"), "screen"), "analysis");
  EXPECT_EQ(list(r.step("scan-started"), "screen"), "progress") << list(r.step("scan-started"), "alert");
  auto screens = r.steps("reach");
  ASSERT_EQ(screens.size(), 9u) << trace(r);
  for (const auto* b : screens) {
    if (b->get("name") != "preview" && b->get("name") != "confirm") {
      EXPECT_EQ(b->get("opened"), "true") << b->get("name") << ": its navigation button";
    }
    EXPECT_EQ(b->get("cut"), "[]") << b->get("name");
    EXPECT_EQ(b->get("nav"), "[]") << b->get("name");
  }
  EXPECT_EQ(pressed.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Screens, PageWalkOnASmallScreen,
                         ::testing::Values(testing::XvfbOptions{980, 660, false}, testing::XvfbOptions{853, 480, false}),
                         [](const ::testing::TestParamInfo<testing::XvfbOptions>& screen) {
                           return std::to_string(screen.param.width) + "x" + std::to_string(screen.param.height);
                         });

// A picture whose every open and read waits while the walk holds it: a FUSE
// daemon serves it and is paused on the walk's
// "hold-source" and let go on its "release-source". A recovery that reaches
// it stays running, its progress events still coming, until the walk has
// made its presses: a run held from outside, not one hoped to be slow.
struct HeldPicture {
  testing::TempDir dir;
  std::string original;
  std::unique_ptr<testing::FaultyFuse> fuse;
  explicit HeldPicture(std::uint64_t bytes) : original(dir.file("held.png")) {
    testing::write_test_png(original, bytes, 7);
    fuse = std::make_unique<testing::FaultyFuse>(original, dir.mkdir("mnt"), std::vector<testing::BadRange>{}, 0,
                                                 "held.png");
  }
  std::string path() const { return fuse->file(); }
  Asks asks() {
    return {{"hold-source", [this](const testing::Beacon&) { ASSERT_TRUE(fuse->pause()) << "the daemon did not stop"; }},
            {"release-source", [this](const testing::Beacon&) { fuse->resume(); }}};
  }
};

// A deep scan of a nearly blank image on a file system the test holds:
// across the engine's changes from pass 0 to 1 and from 1 to 2 the time
// left carries on (it jumped 25-fold at the first when it was the engine's
// own, which counts one pass from the run's start, and 30-fold at the
// second while the last pass was not counted), and data read and the bar
// start again with each pass.
TEST(RootPageWalk, ADeepScanKeepsItsTimeLeftAcrossAPassChange) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("start_scan");
  PageMachine m;
  testing::TempDir dir;
  const std::string backing = blank_image(dir, "blank.img", std::uintmax_t{1} << 29);
  {
    // A few picture headers: an image where the engine finds nothing at
    // all ends after pass 0.
    std::fstream f(backing, std::ios::binary | std::ios::in | std::ios::out);
    const char jpeg[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
    for (int i = 1; i <= 3; ++i) {
      f.seekp(static_cast<std::streamoff>(i) << 27);
      f.write(jpeg, sizeof jpeg - 1);
    }
  }
  // Every read comes to the daemon, none from the page cache, and takes
  // 2 ms or more: each of the three passes over the image takes 8 s or more
  // however fast the machine, long beside the figure's one-second steps.
  testing::FaultyFuse fuse(backing, dir.mkdir("mnt"), {}, 2, "blank.img", true);
  ASSERT_TRUE(fuse.ok()) << fuse.error();
  const std::string destination = (fs::path(m.volume_f) / "carved").string();
  fs::create_directories(destination);
  fs::path deep = m.volume_f;
  for (int i = 0; i < 40; ++i) deep /= "folder-" + std::to_string(i) + std::string(40, 'x');
  fs::create_directories(deep);
  // The hold comes late in pass 0.
  Asks asks = {{"hold-source", [&](const testing::Beacon&) { ASSERT_TRUE(fuse.pause()) << "the daemon did not stop"; }},
               {"release-source", [&](const testing::Beacon&) { fuse.resume(); }}};
  std::string start_error;
  auto s = PageSession::start(
      m, config_json({{"scenario", "deepPasses"}, {"image", fuse.file()}, {"destination", destination}}), start_error);
  ASSERT_NE(s, nullptr) << start_error;
  // The passes take as long as the machine makes them (a loaded one many
  // times longer): the walk waits on them, bounded by ctest's limit.
  press_each_asked(*s, asks, kWholeTestLimit);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* b = r.step("pass-change");
  ASSERT_NE(b, nullptr) << trace(r);
  for (const std::string to : {"1", "2"}) {
    const std::string said = b->get("before" + to) + " then " + b->get("after" + to) + " (phases " + b->get("phases") + ")";
    ASSERT_FALSE(b->get("leftBefore" + to).empty()) << said;
    ASSERT_FALSE(b->get("leftAfter" + to).empty()) << said;
    const int before = std::stoi(b->get("leftBefore" + to)), after = std::stoi(b->get("leftAfter" + to));
    // Each pass counts the passes that follow it, so at a change the figure
    // carries on falling, give or take its rounding to whole seconds; it
    // jumped to a whole pass when the passes to come were not counted.
    EXPECT_LE(after, before + 2) << said;
    // The bar (and data read with it) is the running pass's own.
    EXPECT_LT(std::stoi(b->get("barAfter" + to)), std::stoi(b->get("barBefore" + to))) << said;
  }
}

// Cancel pressed as a person presses it, a real pointer held 150 ms, while
// progress events come every 50 ms: on the progress screen, on the Jobs
// screen, and on the progress screen that a reload during a scan opens on.
// Each press reaches its button and each scan ends cancelled.
TEST(PageWalk, EveryCancelTakesAHeldClickWhileProgressFlows) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan", "cancel_scan");
  PageMachine m;
  EndlessScan scan(m);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "heldCancels"}, {"image", scan.image}, {"destination", scan.destination}}),
                              start_error, {}, {"HOLVEN_TEST_PROGRESS_EVERY_MS=50"});
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"progress", "jobs", "reloaded"}));
  // Ten seconds span several of the scan's re-checks of its destination.
  EXPECT_EQ(list(r.step("ran-ten-seconds"), "running"), "true") << list(r.step("ran-ten-seconds"), "phase");
  for (const char* step : {"progress-cancel", "jobs-cancel", "reloaded-cancel"}) {
    const testing::Beacon* b = r.step(step);
    ASSERT_NE(b, nullptr) << step;
    EXPECT_EQ(b->get("real"), "true") << step << ": a press of the pointer, not a script's click";
    // The pointer is held 150 ms and more; the page's own measure of the
    // hold shrinks when its events queue, so it only has to be a hold.
    EXPECT_GE(std::stoi(b->get("heldMs")), 0) << step;
    EXPECT_GE(std::stoi(b->get("eventsWhileHeld")), 2) << step << ": events came while the button was held";
    EXPECT_NE(b->get("status").find("Cancelled"), std::string::npos) << step << ": " << b->get("status");
  }
  EXPECT_EQ(list(r.step("jobs-cancel"), "actions").find("\"Cancel\""), std::string::npos)
      << list(r.step("jobs-cancel"), "actions");
  EXPECT_EQ(list(r.step("reloaded"), "screen"), "progress") << "a reload during a scan opens on its progress";
}

// Cancel recovery pressed by a real pointer held 150 ms while progress
// events come every 50 ms: on the Recover screen and on the recovery's card
// of the progress screen; each run ends cancelled with a file still to copy,
// as the run waits on a held file until the press is done. After a reload,
// which ends the page's selection, Recover again offers that file.
TEST(RootPageWalk, CancelRecoveryTakesAHeldClickWhileProgressFlows) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("recover_selected", "cancel_recovery");
  PageMachine m;
  LostFolder lost(m.volume_e);
  HeldPicture held(3 << 20);
  ASSERT_TRUE(held.fuse->ok()) << held.fuse->error();
  const std::string destination = (fs::path(m.volume_f) / "rescued").string();
  for (const char* where : {"recover", "progress"}) fs::create_directories(fs::path(destination) / where);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "heldRecoveryCancels"}, {"destination", destination}}),
                              start_error, [&](const std::string& data) { catalogue_scan(data, lost, {held.path()}); },
                              {"HOLVEN_TEST_PROGRESS_EVERY_MS=50"});
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s, held.asks());
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"recover-recovery", "progress-recovery", "recover-again"}));
  for (const char* step : {"recover-recovery-cancel", "progress-recovery-cancel"}) {
    const testing::Beacon* b = r.step(step);
    ASSERT_NE(b, nullptr) << step;
    EXPECT_EQ(b->get("real"), "true") << step;
    EXPECT_GE(std::stoi(b->get("heldMs")), 0) << step;
    EXPECT_GE(std::stoi(b->get("eventsWhileHeld")), 2) << step;
    EXPECT_EQ(b->get("status"), "Recovery cancelled") << step;
    // The stopped run says what it did.
    EXPECT_NE(b->get("facts").find("\"Recovered\":"), std::string::npos) << step << ": " << b->get("facts");
  }
  // The stopped run's Progress card offers to finish it.
  EXPECT_EQ(list(r.step("progress-recovery-cancel"), "buttons"), "[\"Recover again\"]");
  // The held picture was never copied whole: each run stopped at it.
  EXPECT_TRUE(copies_of(held.original, destination).empty());
  // After a reload, Recover again chooses what the runs left (the held
  // picture), into the last run's folder.
  const testing::Beacon* again = r.step("again-after-reload");
  ASSERT_NE(again, nullptr) << trace(r);
  EXPECT_EQ(again->get("screen"), "recover");
  EXPECT_NE(again->get("intro").find("1 selected file, 3.15 MB."), std::string::npos) << again->get("intro");
  EXPECT_EQ(again->get("field"), destination + "/progress");
}

// A deep scan whose destination runs short while the engine carves: 1,250
// pictures in 1 GiB of filler, into a 65 MiB F: that has room for the 64 MiB
// reserve and about a fifth of them. The job keeps what was carved (its
// results open), and its card says it stopped early and why (sizes said as
// sizes) before its figures; its warnings are what a person should know,
// never the engine's log (its banner, key help, settings, signatures, a line
// per carved file). Jobs says "Stopped early" too. Its delete from Jobs
// names the folder that keeps what it found, as a notice; a second deep
// scan, whose folder the person empties first, is deleted naming no folder.
TEST(RootPageWalk, ADeepScanWhoseDestinationFillsSaysItStoppedEarlyAndWhy) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("start_scan");
  PageMachine m;
  testing::TempDir images;
  ::setenv("HOLVEN_FILLER_PNGS", "1250", 1);
  std::string image = testing::build_photorec_image(images, "filler");
  ::unsetenv("HOLVEN_FILLER_PNGS");
  const std::string small = testing::build_photorec_image(images, "fat8");
  // Every read comes to the daemon, none from the page cache, and takes 2 ms
  // or more: the carving lasts many of the scan's 3-second space checks
  // however fast the machine, so one finds the reserve crossed.
  testing::FaultyFuse fuse(image, images.mkdir("mnt"), {}, 2, "filler.img", true);
  ASSERT_TRUE(fuse.ok()) << fuse.error();
  auto drive = testing::Mount::tmpfs(m.volume_f, 65);
  ASSERT_TRUE(drive->mounted());
  m.machine.measure(m.machine.inventory.volumes[1]);
  m.machine.save();
  const std::string destination = (fs::path(m.volume_f) / "carved").string();
  fs::create_directories(destination);
  fs::path deep = m.volume_f;
  for (int i = 0; i < 40; ++i) deep /= "folder-" + std::to_string(i) + std::string(40, 'x');
  fs::create_directories(deep);
  const std::string other = (fs::path(m.volume_e) / "carved").string();
  fs::create_directories(other);
  START_SESSION(s, m,
                config_json({{"scenario", "deepStoppedEarly"}, {"image", fuse.file()}, {"destination", destination},
                             {"small", small}, {"other", other}}));
  std::string emptied;
  Asks asks = {{"empty-folder", [&emptied](const testing::Beacon& b) {
                  // The person clears the scan's folder by hand, and leaves it.
                  emptied = b.get("folder");
                  ASSERT_TRUE(fs::is_directory(emptied)) << emptied;
                  for (const auto& entry : fs::directory_iterator(emptied)) fs::remove_all(entry.path());
                }}};
  std::vector<std::string> pressed = press_each_asked(*s, asks, 600s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* b = r.step("ended");
  ASSERT_NE(b, nullptr) << trace(r);
  EXPECT_EQ(b->get("phase"), "Stopped early") << b->get("order");
  const std::string reason = b->get("reason");
  EXPECT_NE(reason.find("The recovery destination is low on space ("), std::string::npos) << reason;
  EXPECT_NE(reason.find(" free; 67.1 MB must stay free)"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("bytes"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Partial results"), std::string::npos) << reason;
  // The reason stands before the figures.
  const std::string order = b->get("order");
  ASSERT_NE(order.find("Files found"), std::string::npos) << order;
  EXPECT_LT(order.find("The recovery destination"), order.find("Files found")) << order;
  EXPECT_EQ(b->get("results"), "true");
  auto warnings = json::parse_document(b->get("warningLines"));
  ASSERT_TRUE(warnings.ok()) << b->get("warningLines");
  for (const json::Value& line : warnings->as_array()) {
    const std::string& w = line.as_string();
    for (const char* log : {"PhotoRec: ", "stdout: ", "stderr: ", "Data Recovery Utility", "cgsecurity", "Keys:", "drwx",
                            "Expert mode", "Low memory", "Interface File Select", "signatures enabled", "recovered."}) {
      EXPECT_EQ(w.find(log), std::string::npos) << w;
    }
  }
  const testing::Beacon* row = r.step("jobs-row");
  ASSERT_NE(row, nullptr) << trace(r);
  EXPECT_TRUE(row->get("status").starts_with("Stopped early")) << row->get("status");
  EXPECT_NE(row->get("status").find("67.1 MB must stay free"), std::string::npos) << row->get("status");
  EXPECT_EQ(row->get("source").find("low on space"), std::string::npos) << "said once, under the status";
  // Deleted from Jobs by held presses, the job names the folder that keeps
  // the pictures it found; the engine's own files have left it.
  EXPECT_EQ(pressed, (std::vector<std::string>{"jobs", "delete", "confirm", "jobs-again", "delete", "confirm"}));
  const testing::Beacon* deleted = r.step("deleted");
  ASSERT_NE(deleted, nullptr) << trace(r);
  const std::string notice = deleted->get("notice");
  EXPECT_NE(deleted->get("tone").find("info"), std::string::npos) << "a notice, not an error";
  const std::string said = "The job was deleted. The files it found stay in its folder: ";
  ASSERT_NE(notice.find(said), std::string::npos) << notice;
  const fs::path kept = notice.substr(notice.find(said) + said.size());
  EXPECT_EQ(kept.parent_path(), fs::path(destination)) << notice;
  ASSERT_TRUE(fs::is_directory(kept)) << notice;
  std::size_t pictures = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kept)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "report.xml") << entry.path();
    EXPECT_NE(name, "photorec.ses") << entry.path();
    if (entry.is_regular_file() && entry.path().extension() == ".png") ++pictures;
  }
  EXPECT_GT(pictures, 0u) << "no found picture stayed in " << kept;
  // The second scan finished ("Ready"); its folder, emptied by hand, went
  // with its delete, and no notice names it.
  EXPECT_EQ(list(r.step("emptied-row"), "status"), "Ready");
  const testing::Beacon* gone = r.step("deleted-emptied");
  ASSERT_NE(gone, nullptr) << trace(r);
  EXPECT_EQ(gone->get("alert"), "") << gone->get("alert");
  EXPECT_EQ(gone->get("rows"), "0");
  ASSERT_FALSE(emptied.empty());
  EXPECT_FALSE(fs::exists(emptied)) << emptied;
}

// F: as a 120 MiB tmpfs of its own, listed at that size, with an empty
// folder "rescued" on it; mounted while the handle lives.
std::unique_ptr<testing::Mount> small_drive_f(PageMachine& m) {
  auto drive = testing::Mount::tmpfs(m.volume_f, 120);
  if (drive->mounted()) {
    m.machine.measure(m.machine.inventory.volumes[1]);
    m.machine.save();
    fs::create_directories(fs::path(m.volume_f) / "rescued");
  }
  return drive;
}

// Busy loops on every core, as a loaded machine runs beside the window;
// each ended by its pid.
class BusyLoops {
 public:
  void start(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  ~BusyLoops() { stop(); }

 private:
  std::vector<pid_t> pids_;
};

// A recovery beside 24 busy loops, its last file held: while the run waits
// on it, the Recover screen shows the figures of the files before it (the
// worker sends one after every file here), not "starting" until the run's
// end; every record the page was sent is shown, in order.
TEST(RootPageWalk, ARecoverysFiguresMoveAsFilesFinishBesideBusyLoops) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("recover_selected");
  PageMachine m;
  LostFolder lost(m.volume_e);
  std::vector<std::string> pictures;
  for (int i = 0; i < 5; ++i) {
    pictures.push_back(lost.path + "/picture-" + std::to_string(i) + ".png");
    testing::write_test_png(pictures.back(), 30 << 20, i + 1);
  }
  HeldPicture held(30 << 20);
  ASSERT_TRUE(held.fuse->ok()) << held.fuse->error();
  const std::string destination = (fs::path(m.volume_f) / "rescued").string();
  fs::create_directories(destination);
  BusyLoops loops;
  Asks asks = held.asks();
  asks["load-on"] = [&](const testing::Beacon&) { loops.start(24); };
  asks["load-off"] = [&](const testing::Beacon&) { loops.stop(); };
  std::string start_error;
  // Nine files: the three of the lost folder, five pictures, the held one.
  auto s = PageSession::start_on(
      m.machine, m.machine.sysfs(), m.volume_e,
      config_json({{"scenario", "recoveryUnderLoad"}, {"destination", destination}, {"before", "1"}}), start_error,
      [&](const std::string& data) {
        std::vector<std::string> more = pictures;
        more.push_back(held.path());
        catalogue_scan(data, lost, more);
      },
      {"HOLVEN_TEST_LOG_COMMANDS=1"});
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s, asks, kWholeTestLimit);
  loops.stop();
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"recover", "progress", "back"}));
  const testing::Beacon* held_at = r.step("while-held");
  ASSERT_NE(held_at, nullptr) << trace(r);
  EXPECT_TRUE(held_at->get("files").ends_with(" of 9")) << held_at->get("files");
  EXPECT_EQ(held_at->get("heading"), "Recovering…");
  const testing::Beacon* back = r.step("back-while-held");
  ASSERT_NE(back, nullptr) << trace(r);
  EXPECT_EQ(back->get("heading"), "Recovering…");
  EXPECT_TRUE(back->get("files").ends_with(" of 9")) << back->get("files");
  // Every record the page was sent was shown, in the order sent.
  const testing::Beacon* b = r.step("under-load");
  ASSERT_NE(b, nullptr) << trace(r);
  EXPECT_EQ(b->get("ended"), "Recovery finished");
  auto sent = json::parse_document(b->get("sent"));
  auto shown = json::parse_document(b->get("shown"));
  ASSERT_TRUE(sent.ok() && shown.ok()) << b->get("sent") << b->get("shown");
  std::vector<std::string> said;
  for (const json::Value& v : shown->as_array()) said.push_back(v.find("files")->as_string());
  auto at = said.begin();
  for (const json::Value& v : sent->as_array()) {
    const std::string want = std::to_string(v.find("completed")->as_number().as_unsigned()) + " of 9";
    at = std::find(at, said.end(), want);
    ASSERT_NE(at, said.end()) << want << " was sent and never shown: " << b->get("shown");
  }
  // While the run ran, the page asked the window's thread for no reading of
  // the drives, which every record of the run would have waited behind.
  const std::string out = r.app_output;
  const std::size_t started = out.find("holven-test-command recover_selected");
  const std::size_t marker = out.find("holven-test-command get_macos_helper_status", started);
  ASSERT_NE(started, std::string::npos) << out;
  ASSERT_NE(marker, std::string::npos) << out;
  const std::string during = out.substr(started, marker - started);
  for (const char* reading : {"resolve_source_volume", "list_recovery_sources", "list_source_volumes"}) {
    EXPECT_EQ(during.find(reading), std::string::npos) << reading << " during the run:\n" << during;
  }
}

// A recovery into a small drive, stopped by a held Cancel once two large
// pictures are copied and the run waits on the held third; then Recover
// again from Jobs, into the same folder. The drive has room for what is left
// and its reserve, not for the whole selection again: the pre-check counts
// what is left, says so, and lets the run finish what the first one started.
TEST(RootPageWalk, RecoverAgainFinishesAStoppedRecoveryOnADriveWithRoomForWhatIsLeft) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("recover_selected", "cancel_recovery");
  PageMachine m;
  LostFolder lost(m.volume_e);
  std::vector<std::string> pictures = {lost.path + "/a.png", lost.path + "/b.png"};
  for (int i = 0; i < 2; ++i) testing::write_test_png(pictures[i], 12 << 20, i + 1);
  HeldPicture held(24 << 20);
  ASSERT_TRUE(held.fuse->ok()) << held.fuse->error();
  // F: 120 MiB. Empty, it takes the selection (about 48 MiB) and the 64 MiB
  // reserve; after the first 24 MiB, only what is left and the reserve.
  auto drive = small_drive_f(m);
  ASSERT_TRUE(drive->mounted());
  const std::string destination = (fs::path(m.volume_f) / "rescued").string();
  Asks asks = held.asks();
  // The walk presses Cancel once both pictures are on the drive.
  asks["await-copied"] = [&](const testing::Beacon&) {
    const auto until = std::chrono::steady_clock::now() + testing::patient(120s);
    auto used = [&] {
      auto space = platform::Env::real().free_space(m.volume_f);
      return space.ok() ? space.value().total_bytes - space.value().free_bytes : 0;
    };
    while (used() < (24u << 20) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_GE(used(), 24u << 20) << "the two pictures were not copied";
  };
  std::string start_error;
  auto s = PageSession::start_on(
      m.machine, m.machine.sysfs(), m.volume_e, config_json({{"scenario", "recoverAgain"}, {"destination", destination}}),
      start_error, [&](const std::string& data) {
        std::vector<std::string> more = pictures;
        more.push_back(held.path());
        catalogue_scan(data, lost, more);
      },
      {"HOLVEN_TEST_PROGRESS_EVERY_MS=50"});
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s, asks);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"recover", "cancel", "recover-again", "recover-rest"}));

  // While the held picture waits, the files before it are copied (the
  // worker reports at most every 100 ms, so the page may name one file
  // fewer): the bar follows the bytes (at most half), not the count (four
  // or five of six).
  const testing::Beacon* running = r.step("running");
  ASSERT_NE(running, nullptr) << trace(r);
  EXPECT_NE(running->get("Written").find(" of 50.3 MB"), std::string::npos) << running->get("Written");
  EXPECT_LE(std::stoi(running->get("bar")), 55) << running->get("Files") << " · " << running->get("Written");
  const testing::Beacon* stopped = r.step("stopped");
  ASSERT_NE(stopped, nullptr) << trace(r);
  EXPECT_EQ(stopped->get("heading"), "Recovery cancelled");
  const testing::Beacon* again = r.step("again-advice");
  ASSERT_NE(again, nullptr) << trace(r);
  EXPECT_EQ(again->get("field"), destination) << "Recover again brings the last folder";
  EXPECT_EQ(again->get("startEnabled"), "true") << again->get("lines");
  EXPECT_NE(again->get("lines").find("25.2 MB left to copy of 50.3 MB"), std::string::npos) << again->get("lines");
  EXPECT_EQ(again->get("lines").find("Not enough free space"), std::string::npos) << again->get("lines");
  const testing::Beacon* finished = r.step("finished");
  ASSERT_NE(finished, nullptr) << trace(r);
  EXPECT_EQ(finished->get("heading"), "Recovery finished") << finished->get("alert");
  EXPECT_NE(finished->get("facts").find("\"Recovered\":\"1\""), std::string::npos) << finished->get("facts");
  EXPECT_NE(finished->get("facts").find("\"Already recovered earlier\":\"5\""), std::string::npos)
      << finished->get("facts");
  // The line below the button is read again after the run.
  const testing::Beacon* advice = r.step("advice-after-again");
  ASSERT_NE(advice, nullptr) << trace(r);
  EXPECT_EQ(advice->get("fresh"), "true") << advice->get("lines");
  EXPECT_EQ(advice->get("lines").find("left to copy of"), std::string::npos) << advice->get("lines");
  // The run that finished ended the cancelled one: Results says so.
  const std::string header = list(r.step("results-after-again"), "header");
  EXPECT_NE(header, "");
  EXPECT_EQ(header.find("Recovery cancelled"), std::string::npos) << header;
  // Every file once, the held picture byte for byte.
  EXPECT_EQ(copies_of(held.original, destination).size(), 1u);
  for (const std::string& picture : pictures) EXPECT_EQ(copies_of(picture, destination).size(), 1u) << picture;
}

// A recovery found running after a reload ends without its command's reply:
// its end is read from the job's row. The Recover screen of its scan then
// reads the job and the destination again, as after a run it started: the
// Results header stops saying "Recovering", and the free-space line is what
// a check of the folder says now, with the held file written.
TEST(RootPageWalk, ARecoveryFoundRunningAfterAReloadEndsWithTheJobAndFolderReadAgain) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("recover_selected");
  PageMachine m;
  LostFolder lost(m.volume_e);
  HeldPicture held(8 << 20);
  ASSERT_TRUE(held.fuse->ok()) << held.fuse->error();
  // F: a small tmpfs of its own, whose free space only this run changes.
  auto drive = small_drive_f(m);
  ASSERT_TRUE(drive->mounted());
  const std::string destination = (fs::path(m.volume_f) / "rescued").string();
  std::string start_error;
  auto s = PageSession::start_on(
      m.machine, m.machine.sysfs(), m.volume_e,
      config_json({{"scenario", "reloadMidRecovery"}, {"destination", destination}, {"jobId", "scan-1765500000000-1-1"}}),
      start_error, [&](const std::string& data) { catalogue_scan(data, lost, {held.path()}); });
  ASSERT_NE(s, nullptr) << start_error;
  press_each_asked(*s, held.asks());
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  const testing::Beacon* during = r.step("during");
  const testing::Beacon* after = r.step("after");
  ASSERT_NE(during, nullptr) << trace(r);
  ASSERT_NE(after, nullptr) << trace(r);
  EXPECT_NE(during->get("header").find("Recovering"), std::string::npos) << during->get("header");
  EXPECT_EQ(after->get("heading"), "Recovery finished");
  EXPECT_NE(after->get("lines"), during->get("lines")) << "the line of the folder before the run's end stayed";
  EXPECT_EQ(after->get("lines"), list(r.step("fresh"), "lines"));
  const std::string header = list(r.step("results-after"), "header");
  EXPECT_EQ(header.find("Recovering"), std::string::npos) << header;
  EXPECT_NE(header.find("Completed"), std::string::npos) << header;
  // Both views of the run's end give its last figures: every file handled,
  // every byte of the run written.
  const std::regex run_figures(R"(\["(\d+) of \1","(.+) of \2"\])");
  EXPECT_TRUE(std::regex_match(after->get("figures"), run_figures)) << after->get("figures");
  const testing::Beacon* card = r.step("progress-after");
  ASSERT_NE(card, nullptr) << trace(r);
  EXPECT_EQ(card->get("phase"), "Recovery finished");
  EXPECT_EQ(card->get("figures"), after->get("figures"));
  EXPECT_EQ(copies_of(held.original, destination).size(), 1u);
}

// The first quick scan of a session and what comes next, with held clicks:
// its card counts the entries it did not list; Results from the sidebar
// opens it; a search of nothing gives nothing to select or recover; a
// destination on the scanned drive is said refused in the line below
// Recover files, which a held press cannot start until another folder is
// chosen; the analysis form's banner comes under its button and goes when
// the field changes.
TEST(PageWalk, AfterAFirstScanResultsOpensItAndBannersKeepTheirPlace) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan", "recover_selected");
  PageMachine m;
  LostFolder lost(m.volume_e);
  // A file of no known kind: walked, not listed.
  std::ofstream(lost.path + "/blob.dat") << std::string(3000, '\x01');
  const std::string same_drive = (fs::path(m.volume_e) / "rescued").string();
  const std::string other_drive = (fs::path(m.volume_f) / "rescued").string();
  fs::create_directories(same_drive);
  fs::create_directories(other_drive);
  START_SESSION(s, m, config_json({{"scenario", "firstScan"}, {"folder", lost.path}, {"text", "notes.txt"},
                                   {"nothing", "no-such-name-anywhere"}, {"sameDrive", same_drive},
                                   {"otherDrive", other_drive}}));
  // The refused folder's last letter typed with a real key: the field keeps
  // the focus and the edit, so the press of Recover files first ends the
  // edit and the folder is checked again under the pointer.
  ASSERT_EQ(same_drive.back(), 'd');
  std::vector<std::string> pressed =
      press_each_asked(*s, {{"edit-destination", [&s](const testing::Beacon&) { s->keys({"d"}); }}});
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"results", "select-all-of-none", "recover-same-drive", "analysis-empty"}));

  // The folder itself and the file of no known kind.
  EXPECT_NE(list(r.step("scanned"), "facts").find("\"Not listed\":\"2: folders, links and files of no known kind\""),
            std::string::npos) << list(r.step("scanned"), "facts");
  const testing::Beacon* results = r.step("results");
  ASSERT_NE(results, nullptr) << trace(r);
  EXPECT_EQ(results->get("alert"), "") << "the finished scan opens";
  EXPECT_NE(results->get("header").find(lost.path), std::string::npos) << results->get("header");

  const testing::Beacon* none = r.step("none-matching");
  ASSERT_NE(none, nullptr) << trace(r);
  EXPECT_EQ(none->get("selectAll"), "true") << none->get("count");
  EXPECT_EQ(none->get("recover"), "true") << none->get("count");
  EXPECT_EQ(none->get("count"), "0 selected");
  EXPECT_EQ(list(r.step("recover-of-none"), "start"), "true") << list(r.step("recover-of-none"), "intro");

  // The line says why; Recover files waits for another folder, and a held
  // press of it starts nothing.
  const testing::Beacon* refused = r.step("same-drive");
  ASSERT_NE(refused, nullptr) << trace(r);
  EXPECT_NE(refused->get("line").find("will be refused"), std::string::npos) << refused->get("line");
  EXPECT_EQ(refused->get("disabled"), "true");
  EXPECT_EQ(refused->get("edits"), "1") << "the letter typed";
  EXPECT_EQ(refused->get("freed"), "false") << "the press ended the edit: the button came free under the pointer";
  EXPECT_EQ(refused->get("alert"), "");
  EXPECT_EQ(refused->get("run"), "");
  EXPECT_EQ(list(r.step("same-drive-gone"), "alert"), "");
  EXPECT_EQ(list(r.step("same-drive-gone"), "disabled"), "false") << "another drive lets it go";
  EXPECT_TRUE(fs::is_empty(same_drive));

  const testing::Beacon* analysis = r.step("analysis-banner");
  ASSERT_NE(analysis, nullptr) << trace(r);
  EXPECT_EQ(analysis->get("below"), "true") << "the banner comes under the button";
  EXPECT_EQ("{\"field\":" + analysis->get("field") + ",\"start\":" + analysis->get("start") + "}",
            analysis->get("formBefore"));
  EXPECT_EQ(list(r.step("analysis-banner-gone"), "alert"), "");
  EXPECT_EQ(list(r.step("deleted"), "cards"), "0") << list(r.step("deleted"), "text");
}

// A thorough analysis of a blank image runs far longer than the walk: its
// Cancel keeps its place while the engine's lines come (never its redraws
// run together as text), a held press of Start analysis starts no second engine, and
// Cancel takes a held press.
TEST(PageWalk, CancelAnalysisKeepsItsPlaceAndASecondStartIsNotTaken) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis", "cancel_filesystem_operation");
  PageMachine m;
  testing::TempDir images;
  const std::string image = blank_image(images, "blank.img", std::uintmax_t{1} << 40);
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "analysisInPlace"}, {"image", image}}), start_error);
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"start-again", "cancel-analysis"}));
  const testing::Beacon* b = r.step("in-place");
  ASSERT_NE(b, nullptr) << trace(r);
  EXPECT_EQ(b->get("tops").find(','), std::string::npos) << "Cancel analysis moved: " << b->get("tops");
  EXPECT_LE(std::stoi(b->get("lineHeight")), 30) << b->get("lines");
  // The engine's redraws run together are not shown as text.
  EXPECT_EQ(b->get("lines").find("Stop 2"), std::string::npos) << b->get("lines");
  EXPECT_EQ(b->get("startDisabled"), "true");
  EXPECT_EQ(b->get("jobs"), "1") << "a second Start analysis started another run";
  EXPECT_EQ(b->get("cards"), "1");
  EXPECT_EQ(list(r.step("cancelled"), "startDisabled"), "false");
}

// A sparse disk image of `bytes` holding one NTFS partition of 127 MiB
// ("NTFSVOL") at sector 2048; its path.
std::string ntfs_disk_image(testing::TempDir& dir, const std::string& name, std::uintmax_t bytes) {
  const std::string image = blank_image(dir, name, bytes);
  const std::string part = dir.file("ntfs-part.tmp");
  auto made = testing::run_program({"sh", "-c",
      "PATH=$PATH:/usr/sbin:/sbin; printf 'label: dos\\nstart=2048, size=260096, type=7\\n' | sfdisk -q \"$1\" && "
      "truncate -s $((260096 * 512)) \"$2\" && mkntfs -F -Q -q -p 2048 -H 255 -S 63 -L NTFSVOL \"$2\" 2>/dev/null && "
      "dd if=\"$2\" of=\"$1\" bs=1M seek=1 conv=notrunc,sparse status=none && rm \"$2\"",
      "sh", image, part});
  EXPECT_EQ(made.first, 0) << made.second;
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  return image;
}

// A thorough analysis of a 64 GiB disk with one NTFS partition, started and
// cancelled by held presses: its status line, read once a second, and every
// status the analysis sent, are in the application's words (the search and
// its figure, what it found), never a piece of the engine's screen: no lone
// redrawn digits, no partition in cylinders, no "Disk /proc/self/fd/N" line,
// no "Stop" key.
TEST(PageWalk, AThoroughAnalysisSaysWhatItIsDoingInWords) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis", "cancel_filesystem_operation");
  PageMachine m;
  testing::TempDir images;
  const std::string image = ntfs_disk_image(images, "disk.img", std::uintmax_t{64} << 30);
  START_SESSION(s, m, config_json({{"scenario", "analysisStatusLine"}, {"image", image}}));
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  const testing::Beacon* b = r.step("sampled");
  ASSERT_NE(b, nullptr) << trace(r);
  EXPECT_EQ(pressed.front(), "start");
  auto samples = json::parse_document(b->get("samples"));
  auto messages = json::parse_document(b->get("messages"));
  ASSERT_TRUE(samples.ok() && messages.ok()) << b->get("samples") << b->get("messages");
  ASSERT_GE(samples->as_array().size(), 3u) << b->get("samples");
  bool found = false;
  for (const json::Value* list : {&samples.value(), &messages.value()}) {
    for (const json::Value& line : list->as_array()) {
      EXPECT_TRUE(testing::is_analysis_status_line(line.as_string())) << line.as_string();
      found = found || line.as_string().ends_with("found NTFS, 133 MB");
    }
  }
  EXPECT_TRUE(found) << b->get("samples");
  EXPECT_EQ(b->get("phase"), "Analysing partitions…");
}

// A report kept from the application's last run is not shown as this run's:
// after a restart the analysis screen starts with an empty form and no report
// or banner over it, and lists the kept report to open.
TEST(PageWalk, AfterARestartTheAnalysisScreenStartsCleanAndListsItsKeptReport) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis");
  PageMachine m;
  testing::TempDir images;
  const std::string image = testing::build_photorec_image(images, "fat8");
  std::string start_error;
  {
    auto first = PageSession::start(m, config_json({{"scenario", "analysisRestart"}, {"image", image}}), start_error);
    ASSERT_NE(first, nullptr) << start_error;
    ScenarioResult r = first->run(300s);
    ASSERT_NE(r.step("first-report"), nullptr) << trace(r);
  }
  auto again = PageSession::start(m, config_json({{"scenario", "analysisRestart"}, {"phase", "restarted"}}), start_error);
  ASSERT_NE(again, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*again);
  ScenarioResult r = again->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, std::vector<std::string>{"analysis"});
  const testing::Beacon* restarted = r.step("restarted");
  ASSERT_NE(restarted, nullptr) << trace(r);
  EXPECT_EQ(restarted->get("report"), "");
  EXPECT_EQ(restarted->get("alert"), "");
  EXPECT_EQ(restarted->get("field"), "");
  EXPECT_NE(restarted->get("earlier").find(image), std::string::npos) << restarted->get("earlier");
}

// An analysis whose undeletes were cut off, shown after a restart: under
// its report, opened from Earlier reports, the files that came back
// incomplete (kept from the start that named them) and the run whose files
// this start could not reach, where, and what brings them out.
TEST(PageWalk, AnAnalysisSaysWhatItsCutOffUndeletesLeftAfterARestart) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis");
  PageMachine m;
  testing::TempDir images;
  const std::string image = testing::build_photorec_image(images, "fat8");
  std::string start_error;
  {
    auto first = PageSession::start(m, config_json({{"scenario", "analysisCutUndeletes"}, {"image", image}}),
                                    start_error);
    ASSERT_NE(first, nullptr) << start_error;
    ScenarioResult r = first->run(300s);
    const testing::Beacon* b = r.step("first-report");
    ASSERT_NE(b, nullptr) << trace(r);
    EXPECT_EQ(b->get("cut"), "") << "nothing was cut off yet";
  }
  const std::string incomplete =
      "Incomplete (the undelete was cut off while this file was written: 4096 of 200000 bytes): Videos/clip.mp4, "
      "now named clip (incomplete).mp4, in /media/stick/Holvenmarsh Recovery filesystem-recovery-1";
  const std::string away = images.path() + "/unplugged/Holvenmarsh Recovery filesystem-recovery-2";
  // The first start's note, and a second cut run whose drive is away.
  auto plant = [&](const std::string& data_folder) {
    const fs::path jobs = fs::path(data_folder) / std::string(shell::kJobsDirectoryName);
    for (const auto& entry : fs::directory_iterator(jobs)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("filesystem-") || name.starts_with("filesystem-recovery-")) continue;
      std::ofstream(entry.path() / "cut-undelete-notes.json")
          << "{\"incomplete\":[" << json::to_text(json::Value(incomplete)) << "],\"staying\":[]}";
      const fs::path capture = entry.path() / "filesystem-recovery-2" / "capture";
      fs::create_directories(capture);
      std::ofstream(capture / "work-folder.json") << testing::work_folder_record(away);
    }
  };
  auto again = PageSession::start(m, config_json({{"scenario", "analysisCutUndeletes"}, {"phase", "restarted"}}),
                                  start_error, plant);
  ASSERT_NE(again, nullptr) << start_error;
  ScenarioResult r = again->run(60s);
  const testing::Beacon* b = r.step("cut-undeletes");
  ASSERT_NE(b, nullptr) << trace(r);
  EXPECT_EQ(b->get("heading"), "Undeletes that were cut off");
  EXPECT_EQ(b->get("below"), "true") << "the card comes under the report";
  const std::string lines = b->get("lines");
  EXPECT_NE(lines.find(json::to_text(json::Value(incomplete))), std::string::npos) << lines;
  EXPECT_NE(lines.find("The undelete filesystem-recovery-2 was cut off, and its files stay behind in the hidden work "
                       "folder"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(away), std::string::npos) << lines;
  EXPECT_NE(lines.find("The next start with that drive connected brings them out into their folder."),
            std::string::npos)
      << lines;
}

// A deleted analysis job's kept report goes with it, asked in the delete's
// confirmation: Earlier reports stops listing it, a report shown of it goes,
// and no Undelete… is offered of a job that is gone (it could only fail).
// After a restart, a report kept of a job the catalog no longer holds goes
// too.
TEST(PageWalk, ADeletedAnalysisTakesItsReportWithIt) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis", "delete_scan_job");
  PageMachine m;
  testing::TempDir images;
  const std::string image = testing::build_photorec_image(images, "fat8");
  const std::string second = images.file("second.img");
  fs::copy_file(image, second);
  std::string start_error;
  {
    auto first = PageSession::start(
        m, config_json({{"scenario", "deletedReports"}, {"image", image}, {"second", second}}), start_error);
    ASSERT_NE(first, nullptr) << start_error;
    std::vector<std::string> pressed = press_each_asked(*first);
    ScenarioResult r = first->run(1s);
    ASSERT_NE(r.step("planted"), nullptr) << trace(r);
    EXPECT_EQ(pressed, (std::vector<std::string>{"delete-0", "confirm-0", "analysis-0", "delete-1", "confirm-1",
                                                 "analysis-1"}));
    EXPECT_NE(list(r.step("two-reports"), "earlier").find(image), std::string::npos) << list(r.step("two-reports"), "earlier");
    for (const char* step : {"deleted-0", "deleted-1"}) {
      const testing::Beacon* b = r.step(step);
      ASSERT_NE(b, nullptr) << trace(r);
      EXPECT_NE(b->get("asked").find("Its analysis report is removed too."), std::string::npos) << b->get("asked");
      EXPECT_EQ(b->get("earlier"), "[]") << step;
      EXPECT_EQ(b->get("undeletes"), "0") << step;
      EXPECT_EQ(b->get("kept"), "null") << step;
    }
    // The second's report stood on the screen until its job went.
    EXPECT_NE(list(r.step("deleted-0"), "report").find(second), std::string::npos) << list(r.step("deleted-0"), "report");
    EXPECT_EQ(list(r.step("deleted-1"), "report"), "");
  }
  auto again = PageSession::start(m, config_json({{"scenario", "deletedReports"}, {"phase", "restarted"}}), start_error);
  ASSERT_NE(again, nullptr) << start_error;
  press_each_asked(*again);
  ScenarioResult r = again->run(1s);
  const testing::Beacon* restarted = r.step("restarted");
  ASSERT_NE(restarted, nullptr) << trace(r);
  EXPECT_EQ(restarted->get("earlier"), "[]");
  EXPECT_EQ(restarted->get("report"), "");
  EXPECT_EQ(restarted->get("kept"), "[]");
}

// A stick whose disk reports no serial number cannot be verified: its volume
// is offered no quick scan, and as a recovery destination Recover files
// waits for another folder, the line below it saying what to do. A missing
// destination folder is named as such, and checked again once made.
TEST(PageWalk, AStickWithoutASerialIsNeitherScannedNorWrittenTo) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  m.machine.inventory.devices[1].unique_id.clear();
  m.machine.inventory.volumes[1].disk_unique_id.clear();
  m.machine.save();
  LostFolder lost(m.volume_e);
  std::string destination = (fs::path(m.volume_f) / "rescued").string();
  std::string good = (fs::path(m.volume_e) / "rescued").string();
  fs::create_directories(good);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "unverifiable"}, {"disk", "Kingston DataTraveler"},
                                              {"destination", destination}, {"good", good}}),
                              start_error, [&](const std::string& data) { catalogue_scan(data, lost); });
  ASSERT_NE(s, nullptr) << start_error;
  press_each_asked(*s, {{"make-folder", [&](const testing::Beacon&) { fs::create_directories(destination); }}});
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  EXPECT_EQ(list(r.step("no-serial-offers"), "volume"), "[]");
  EXPECT_NE(list(r.step("no-serial-offers"), "hint").find("reports no serial number"), std::string::npos);
  // Each refusal is said once, in the line below Recover files, which waits
  // for another folder; a good folder lets it go.
  const testing::Beacon* missing = r.step("destination-missing");
  ASSERT_NE(missing, nullptr) << trace(r);
  EXPECT_EQ(missing->get("line"), "This folder does not exist. Create it, or choose another folder.");
  EXPECT_EQ(missing->get("disabled"), "true");
  EXPECT_EQ(missing->get("alert"), "");
  const testing::Beacon* made = r.step("destination-made");
  ASSERT_NE(made, nullptr) << trace(r);
  EXPECT_EQ(made->get("line"),
            "This drive reports no serial number, so it cannot be verified: choose a folder on another drive.");
  EXPECT_EQ(made->get("disabled"), "true");
  const testing::Beacon* ok = r.step("destination-good");
  ASSERT_NE(ok, nullptr) << trace(r);
  EXPECT_EQ(ok->get("disabled"), "false");
  EXPECT_EQ(ok->get("alert"), "");
  EXPECT_EQ(ok->get("run").find("Recovering"), std::string::npos) << ok->get("run");
  EXPECT_TRUE(fs::is_empty(destination));
}

// A whole disk is offered a deep scan (with the consent its unknown
// encryption needs) and its volume an analysis; the disk's Deep scan opens
// the image-first form.
TEST(PageWalk, ADiskIsOfferedADeepScanAndAVolumeAnAnalysis) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  m.machine.inventory.devices[0].lock_inventory_complete = false;
  m.machine.save();
  START_SESSION(s, m, config_json({{"scenario", "offers"}}));
  ScenarioResult r = s->run(60s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(list(r.step("offers"), "disk"), "[\"Deep scan\",\"Analyse filesystems\"]");
  EXPECT_EQ(list(r.step("offers"), "volume"), "[\"Quick scan\",\"Deep scan\",\"Analyse filesystems\"]");
  const testing::Beacon* form = r.step("newscan");
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->get("deep"), "true");
  EXPECT_EQ(form->get("deepEnabled"), "true");
  EXPECT_EQ(form->get("quickEnabled"), "false");
  EXPECT_EQ(form->get("workspace"), "true");
  EXPECT_EQ(form->get("consent"), "true");
  const testing::Beacon* unticked = r.step("consent-missing");
  ASSERT_NE(unticked, nullptr) << trace(r);
  EXPECT_EQ(unticked->get("heading"), "Your confirmation is needed");
  EXPECT_NE(unticked->get("alert").find("Tick the acknowledgement box above"), std::string::npos);
  EXPECT_EQ(unticked->get("focused"), "true");
  EXPECT_EQ(unticked->get("invalid"), "true");
  EXPECT_EQ(unticked->get("screen"), "newscan") << "no scan was started";
}

// Answers the file dialog titled `title`: Escape, or a path typed after
// ctrl+L and opened; then tells the driver (F8) that the dialog is gone.
bool answer_file_dialog(PageSession& s, const std::string& title, const std::optional<std::string>& typed_path) {
  auto id = s.display().wait_for_window(title, 30s);
  if (!id) return false;
  s.screenshot(typed_path ? "dialog-typed" : "dialog-cancelled");
  if (typed_path) {
    s.display().tool({"xdotool", "windowactivate", "--sync", *id, "key", "ctrl+l"});
    s.display().tool({"xdotool", "type", "--delay", "25", *typed_path});
  }
  // Return in the location field opens the typed folder; a first press may
  // only complete it, so it is pressed until the dialog answers.
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto [status, shown] = s.display().tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (status != 0 || shown.empty()) {
      s.keys({"F8"});
      return true;
    }
    s.display().tool({"xdotool", "windowactivate", "--sync", shown.substr(0, shown.find('\n')), "key",
                      typed_path ? "Return" : "Escape"});
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

// Once, with the drive listing failing, a window died at the second of two
// quick "Use this folder" clicks after two file dialogs. The same walk, also
// under the sanitizers: the application must answer every click and stay.
TEST(PageWalk, TwoFileDialogsThenDoubleClicksWhileTheListingFails) {
  PageMachine m;
  LostFolder lost(m.volume_e);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "browseTwice"}, {"start", m.volume_e}, {"folder", lost.path}}), start_error, [&](const std::string&) {
    // The inventory answers nothing: as when its producer is missing.
    fs::remove(fs::path(m.machine.dir().path()) / "devices.json");
    fs::remove(fs::path(m.machine.dir().path()) / "volumes.json");
  });
  ASSERT_NE(s, nullptr) << start_error;
  auto step = [&](const std::string& name, std::chrono::milliseconds guard) {
    return s->until([&](const testing::Beacon& b) { return b.get("step") == name || b.get("step") == "error"; }, guard);
  };
  ASSERT_TRUE(step("dialog", 60s));
  ASSERT_TRUE(answer_file_dialog(*s, "Choose a folder to scan", std::nullopt));
  ASSERT_TRUE(step("dialog", 30s));
  ASSERT_TRUE(answer_file_dialog(*s, "Choose a folder to scan", lost.path));
  ScenarioResult r = s->run(120s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(list(r.step("picked"), "value"), lost.path);
  // Both clicks answered with the listing's refusal, shown once.
  const testing::Beacon* folder = r.step("folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_NE(folder->get("heading"), "") << folder->get("raw");
  EXPECT_EQ(folder->get("results"), "0");
  EXPECT_EQ(folder->get("raw").find('{'), std::string::npos) << folder->get("raw");
  EXPECT_EQ(list(r.step("listing"), "drives"), "0");
  EXPECT_EQ(r.app_output.find("AddressSanitizer"), std::string::npos) << r.app_output;
}

// Presses `key` until the page reports a state that `want` accepts.
bool press_until(PageSession& s, const std::string& key, const std::function<bool(const testing::Beacon&)>& want,
                 int at_most) {
  for (int i = 0; i < at_most; ++i) {
    s.keys({key});
    // The state after this key: the page reports each change once. Wait for
    // it however busy the machine is: pressing again before it arrives puts
    // the focus one control past the one that the late report names.
    auto after = s.until([](const testing::Beacon& b) { return b.get("step") == "state"; }, 10s);
    if (after && want(*after)) return true;
  }
  return false;
}

std::function<bool(const testing::Beacon&)> focus_is(const std::string& name) {
  return [name](const testing::Beacon& b) { return b.get("focus") == name; };
}

// Real keys only. Without the scan start in the command table yet, the walk
// goes from the new scan screen to the Jobs screen and opens a catalogued scan.
TEST(PageWalk, KeyboardOnlyFromASourceToAPreviewAndBack) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  LostFolder lost(m.volume_e);
  const bool can_scan = commands::find_command("start_scan") != nullptr;
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "watch"}}), start_error, [&](const std::string& data) {
    if (!can_scan) catalogue_scan(data, lost);
  });
  ASSERT_NE(s, nullptr) << start_error;
  auto state = [&](const std::function<bool(const testing::Beacon&)>& want, std::chrono::milliseconds guard) {
    return s->until([&](const testing::Beacon& b) { return b.get("step") == "state" && want(b); }, guard);
  };
  auto on_screen = [](const std::string& name) {
    return [name](const testing::Beacon& b) { return b.get("screen") == name; };
  };
  ASSERT_TRUE(state(on_screen("sources"), 30s));

  ASSERT_TRUE(press_until(*s, "Tab", [](const testing::Beacon& b) { return b.get("focus").rfind("folder-path", 0) == 0; }, 15));
  s->type(lost.path);
  s->keys({"Return"});
  ASSERT_TRUE(press_until(*s, "Tab", focus_is("Quick scan"), 6));
  s->keys({"Return"});
  ASSERT_TRUE(state(on_screen("newscan"), 10s));
  ASSERT_TRUE(press_until(*s, "Tab", focus_is("Start scan"), 8));
  // Tab past the screen's last control comes round to the first, where the
  // focus shows, and Shift+Tab goes back: the focus never leaves the page.
  s->keys({"Tab"});
  ASSERT_TRUE(state(focus_is("Skip to content"), 5s));
  s->keys({"shift+Tab"});
  ASSERT_TRUE(state(focus_is("Start scan"), 5s));
  if (can_scan) {
    s->keys({"Return"});
    ASSERT_TRUE(state([](const testing::Beacon& b) { return b.get("screen") == "progress" && b.get("done") == "true"; }, 120s));
    ASSERT_TRUE(press_until(*s, "Tab", focus_is("Show results"), 10));
  } else {
    ASSERT_TRUE(press_until(*s, "shift+Tab", focus_is("Jobs"), 15));
    s->keys({"Return"});
    ASSERT_TRUE(state(on_screen("jobs"), 10s));
    ASSERT_TRUE(press_until(*s, "Tab", focus_is("Open"), 6));
  }
  s->keys({"Return"});
  ASSERT_TRUE(state([](const testing::Beacon& b) { return b.get("screen") == "results" && b.get("rows") != "0"; }, 30s));
  ASSERT_TRUE(press_until(*s, "Tab", focus_is("~WRL0001.tmp"), 25));
  s->keys({"Return"});
  ASSERT_TRUE(state([](const testing::Beacon& b) { return b.get("preview") == "true" && b.get("focus") == "Close preview"; }, 15s));
  s->screenshot("keyboard-preview");
  s->keys({"Escape"});
  auto closed = state([](const testing::Beacon& b) { return b.get("preview") == "false"; }, 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->get("focus"), "~WRL0001.tmp") << "focus returns to the row";
  EXPECT_EQ(closed->get("visibleFocus"), "true");
}

// A scan cancelled from the keyboard alone: Tab to "Cancel scan", Space.
// The run stops and its Cancel goes; the focus does not fall to nothing, not
// even for a moment (the driver counts each time it did, "fell"), but goes to
// the card, and Tab goes on through the page.
TEST(PageWalk, AfterAKeyboardCancelTabGoesOn) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan", "cancel_scan");
  PageMachine m;
  EndlessScan scan(m);
  std::string start_error;
  auto s = PageSession::start(
      m, config_json({{"scenario", "keyboardCancel"}, {"image", scan.image}, {"destination", scan.destination}}),
      start_error);
  ASSERT_NE(s, nullptr) << start_error;
  auto state = [&](const std::function<bool(const testing::Beacon&)>& want, std::chrono::milliseconds guard) {
    return s->until([&](const testing::Beacon& b) { return b.get("step") == "state" && want(b); }, guard);
  };
  ASSERT_TRUE(state([](const testing::Beacon& b) { return b.get("running") == "true"; }, 120s));
  ASSERT_TRUE(press_until(*s, "Tab", focus_is("Cancel scan"), 40));
  s->keys({"space"});
  auto settled = state([](const testing::Beacon& b) { return b.get("running") == "false"; }, 60s);
  ASSERT_TRUE(settled);
  EXPECT_NE(settled->get("focus"), "") << "the focus fell to nothing when Cancel went";
  EXPECT_EQ(settled->get("fell"), "0") << settled->get("focus");
  EXPECT_EQ(settled->get("visibleFocus"), "true") << settled->get("focus");
  EXPECT_EQ(settled->get("screen"), "progress");
  // Each Tab moves on, through the page, never out of it.
  std::set<std::string> reached;
  for (int i = 0; i < 6; ++i) {
    s->keys({"Tab"});
    auto after = s->until([](const testing::Beacon& b) { return b.get("step") == "state"; }, 10s);
    ASSERT_TRUE(after) << "Tab " << i + 1 << " changed nothing";
    EXPECT_NE(after->get("focus"), "") << "Tab " << i + 1;
    EXPECT_EQ(after->get("fell"), "0") << "Tab " << i + 1 << ": " << after->get("focus");
    EXPECT_EQ(after->get("visibleFocus"), "true") << after->get("focus");
    reached.insert(after->get("focus"));
  }
  EXPECT_GE(reached.size(), 5u);
  s->screenshot("keyboard-after-cancel");
}

// A deep scan of a stick whose imaging finished and whose carving was
// cancelled, as an earlier session left it: the image sealed in a workspace
// on F:, its map, the catalog's binding. Made through a headless application
// on the same data folder, before the window starts.
void imaged_then_cancelled(PageMachine& m, const std::string& data, const std::string& job_id, const std::string& image) {
  auto host = shell::CommandHost::start({fs::path(data).parent_path().string(), &m.machine.env, {}, {}, m.machine.access()});
  ASSERT_TRUE(host.ok()) << host.error();
  const shell::ApplicationHandle& app = host.value()->app();
  shell::AppState state = app.state("test").value();
  const std::string ws = (fs::path(m.volume_f) / "workspace").string();
  fs::create_directories(ws);
  acquisition::AcquisitionSourceFacts facts;
  facts.capacity_bytes = fs::file_size(image);
  facts.media_identity = std::string(64, 'a');
  facts.media_capacity_bytes = 8'000'000'000;
  facts.backing_device_id = "windows:device:0123456789abcdef0123456789abcdef";
  facts.device_path = image;
  {
    auto conn = state.catalog->lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(catalog::create_job(**conn, job_id, "SanDisk Ultra", "device").ok());
    ASSERT_TRUE(catalog::update_job_status(**conn, job_id, JobStatus::Scanning, std::nullopt).ok());
    ASSERT_TRUE(catalog::bind_source_media_identity(**conn, job_id, *facts.media_identity, *facts.media_capacity_bytes).ok());
  }
  storage::DestinationAccess access = storage::destination_access(app.core().storage_override().value());
  acquisition::ImagingJobContext context{app, job_id, storage::capture_destination_identity(access, ws).value(),
                                         std::make_shared<std::atomic<bool>>(false), state.catalog, std::nullopt, access};
  auto source = m.machine.env.open(image, platform::OpenOptions::read_only());
  ASSERT_TRUE(source.ok());
  auto imaged = acquisition::acquire_source_image(facts, std::move(source.value()), context);
  ASSERT_TRUE(std::holds_alternative<acquisition::ImageReady>(imaged));
  auto conn = state.catalog->lock();
  ASSERT_TRUE(catalog::update_job_status(**conn, job_id, JobStatus::Cancelled, std::nullopt).ok());
  ASSERT_TRUE(catalog::get_job(**conn, job_id).value()->acquisition_resume_available);
}

// Resume from Jobs, with the command's reply held until the carving has
// ended: the page hears "scan-complete" first, and the card must still end.
// Also under the sanitizers: the resumed worker and the held reply cross
// threads in the window's process.
TEST(PageWalk, AResumedScanThatEndsBeforeItsReplyReachesItsEnd) {
  HOLVEN_REQUIRE_COMMANDS("resume_scan");
  PageMachine m;
  testing::TempDir images;
  const std::string image = testing::build_photorec_image(images, "fat8");
  const std::string job = "scan-1765500000000-00000abc-00000009";
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "resume"}, {"jobId", job}}), start_error,
                              [&](const std::string& data) { imaged_then_cancelled(m, data, job, image); },
                              {"HOLVEN_TEST_REPLY_AFTER_JOB=resume_scan"});
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(180s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  // The completion came while the page still waited on Jobs for the reply.
  EXPECT_EQ(list(r.step("completion"), "screen"), "jobs") << trace(r);
  EXPECT_EQ(list(r.step("completion"), "status"), "ready");
  const testing::Beacon* resumed = r.step("resumed");
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(resumed->get("status"), "Finished") << resumed->get("card");
  EXPECT_GE(std::stoi(resumed->get("rows")), 1);
  EXPECT_EQ(r.app_output.find("Sanitizer"), std::string::npos) << r.app_output;
}

// An undelete onto a 100 MiB NTFS stick that fills before the engine is
// done: the card says "Undelete incomplete" (what was written whole stays),
// as the run's completion event marks it, not "Undelete failed".
TEST(RootPageWalk, AnUndeleteOntoADriveThatFillsIsSaidIncomplete) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis", "start_filesystem_undelete");
  testing::TempDir images;
  if (!testing::build_filling_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  PageMachine m;
  testing::TempDir work;
  testing::MountedDrive stick(testing::DriveKind::Ntfs, work.path(), 100);
  ASSERT_TRUE(stick.ok()) << stick.error();
  // The stick is a third disk's G:; the application's own folder stays on F:.
  m.machine.add_usb_disk(3);
  storage::WindowsVolumeRecord& g = m.machine.add_usb_volume('G');
  g.platform.mount_path = stick.mount_point();
  m.machine.measure(g);
  m.machine.save();
  const std::string destination = stick.mount_point() + "/undeleted";
  fs::create_directories(destination);
  START_SESSION(s, m, config_json({{"scenario", "undeleteOntoAFullDrive"}, {"image", images.file("fill.img")},
                                   {"destination", destination}}));
  press_each_asked(*s, {}, kWholeTestLimit);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  ASSERT_EQ(r.step("no-undelete"), nullptr) << list(r.step("no-undelete"), "alert");
  const testing::Beacon* outcome = r.step("undeleted-short");
  ASSERT_NE(outcome, nullptr) << trace(r);
  EXPECT_EQ(outcome->get("heading"), "Undelete incomplete") << outcome->get("alert") << outcome->get("detail");
  EXPECT_NE(outcome->get("detail").find("The files written whole stay in the destination folder"), std::string::npos)
      << outcome->get("detail");
  // Files came back, so where to look for what NTFS kept compressed is said.
  EXPECT_NE(outcome->get("detail").find("Files that NTFS kept compressed or encrypted are not undeleted"),
            std::string::npos)
      << outcome->get("detail");
}

// The bare NTFS image has no partition table, so no partition number for an
// automatic undelete: its one candidate is read-only. The MBR image's NTFS
// partition holds the deleted files instead.
TEST(RootPageWalk, AnalysisOfAnNtfsImageUndeletesTheDeletedFile) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_REQUIRE_COMMANDS("start_filesystem_analysis", "start_filesystem_undelete");
  PageMachine m;
  testing::TempDir images;
  ASSERT_TRUE(testing::build_testdisk_images_with_ntfs(images.path()));
  // Made only once the page has said that it is not there.
  std::string destination = (fs::path(m.volume_f) / "undeleted").string();
  START_SESSION(s, m, config_json({{"scenario", "analysis"}, {"image", images.file("mbr.img")},
                                   {"destination", destination}}));
  // The analysis and the undelete take as long as the machine makes them.
  press_each_asked(*s, {{"make-folder", [&](const testing::Beacon&) { fs::create_directories(destination); }}},
                   kWholeTestLimit);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  const testing::Beacon* report = r.step("report");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->get("alert"), "");
  EXPECT_GE(std::stoi(report->get("undelete")), 1);
  // The FAT32 partition offers no undelete: its row says why, and the table
  // says once what works instead.
  EXPECT_NE(report->get("hints").find("Undelete works on NTFS partitions only; this one is FAT32."), std::string::npos)
      << report->get("hints");
  EXPECT_EQ(report->get("hints").find("deep scan"), std::string::npos) << report->get("hints");
  EXPECT_EQ(report->get("pointers"),
            "[\"A deep scan of the same source (Sources screen) finds deleted files by their contents.\"]");
  EXPECT_EQ(report->get("clipped"), "0");
  EXPECT_EQ(report->get("hints").find("TestDisk"), std::string::npos) << report->get("hints");
  // Once the engine speaks, the card says what runs, never "Starting…".
  EXPECT_EQ(list(r.step("analysis-card"), "said").find("Starting…|engine line"), std::string::npos)
      << list(r.step("analysis-card"), "said");
  // The report came once, by event; the reload found it in the session.
  EXPECT_EQ(list(r.step("report-after-reload"), "rows"), report->get("rows"));
  // A destination that is not there is said below its field before
  // anything is asked, and no Undelete… is pressed while it is missing.
  const testing::Beacon* missing = r.step("undelete-missing");
  ASSERT_NE(missing, nullptr) << trace(r);
  EXPECT_EQ(missing->get("line"), "This folder does not exist. Create it, or choose another folder.");
  EXPECT_EQ(missing->get("dialog"), "false");
  EXPECT_EQ(missing->get("disabled"), "true");
  EXPECT_EQ(missing->get("alert"), "");
  EXPECT_EQ(missing->get("focused"), "undelete-destination");
  EXPECT_NE(list(r.step("confirm"), "text").find(destination), std::string::npos);
  EXPECT_NE(list(r.step("confirm"), "text").find("NTFS"), std::string::npos);
  EXPECT_EQ(list(r.step("undeleted"), "heading"), "Undelete finished")
      << list(r.step("undeleted"), "alert") << list(r.step("undeleted"), "detail");
  // What the engine leaves out, and where to look for it.
  EXPECT_NE(list(r.step("undeleted"), "detail")
                .find("Files that NTFS kept compressed or encrypted are not undeleted; a deep scan of the same source "
                      "(Sources screen) may find them by their contents."),
            std::string::npos)
      << list(r.step("undeleted"), "detail");

  // The deleted file comes back byte for byte.
  std::string want = digest_of(images.file("mbr.photo.bin"));
  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (entry.is_regular_file() && entry.path().filename() == "photo.bin") {
      found = true;
      EXPECT_EQ(digest_of(entry.path().string()), want);
    }
  }
  EXPECT_TRUE(found) << "photo.bin not undeleted into " << destination;
}


// The page over a root machine's sticks, its data on the work stick; the
// scenario is told the source stick, the workspace and the destination.
std::unique_ptr<PageSession> start_on_sticks(broker_testing::RootMachine& m, const std::string& scenario,
                                             std::string& error) {
  return PageSession::start_on(m.machine, "", m.workspace_mount->dir(),
                               config_json({{"scenario", scenario}, {"disk", "Holven Source Stick"},
                                            {"destination", m.destination_dir()}, {"workspace", m.workspace_dir()}}),
                               error);
}

// A loop disk listed as a USB stick (an ext4 partition mounted read-only), a
// picture in its free blocks; workspace and destination on two other sticks.
// The disk's own "Deep scan" on the Sources screen, through the real broker,
// to the results.
TEST(RootPageWalk, AWholeDiskDeepScanStartedFromSourcesFindsItsFiles) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  testing::TempDir files;
  const std::string png = files.file("photo.png");
  testing::write_test_png(png, 60000, 9);
  broker_testing::RootMachine m(32, 512, 0, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  testing::run_or_fail("dd", {"if=" + png, "of=" + m.source_image, "bs=1M", "seek=24", "conv=notrunc", "status=none"});
  const std::string before = broker_testing::sha256_of(m.source_image);
  std::string start_error;
  auto s = start_on_sticks(m, "diskDeep", start_error);
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(420s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  ASSERT_EQ(r.step("refused"), nullptr) << list(r.step("refused"), "raw");
  const testing::Beacon* scanned = r.step("disk-scanned");
  ASSERT_NE(scanned, nullptr);
  EXPECT_EQ(scanned->get("status"), "Finished") << scanned->get("card");
  EXPECT_NE(scanned->get("rows").find(".png"), std::string::npos) << scanned->get("rows");
  EXPECT_FALSE(copies_of(png, m.destination_dir()).empty()) << "the picture is carved whole";
  EXPECT_EQ(broker_testing::sha256_of(m.source_image), before) << "the disk is never written";
}

// The same disk's deep scan, its workspace stick (192 MiB) holding the
// 32 MiB image with its reserve but not the image's 128 MiB journal as well.
// Start scan is pressed by a held click. The start is refused before any
// job row, asking the one figure the workspace's own check would ask after
// it (image, journal and reserve: 235 MB), on the workspace's drive; the
// progress screen runs nothing, Jobs lists nothing, the workspace is empty.
TEST(RootPageWalk, ADeepScanWhoseWorkspaceLacksRoomIsRefusedBeforeItsRowAskingTheWholeFigure) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  broker_testing::RootMachine m(32, 192, 0, "", "", true, 64);
  ASSERT_TRUE(m.ready);
  std::string start_error;
  auto s = start_on_sticks(m, "refusedForItsWorkspace", start_error);
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, std::vector<std::string>{"start-scan"});

  const testing::Beacon* refused = r.step("start-refused");
  ASSERT_NE(refused, nullptr) << trace(r);
  ASSERT_EQ(refused->get("screen"), "newscan") << trace(r);
  EXPECT_EQ(refused->get("heading"), "There is not enough free space") << refused->get("raw");
  const std::string words = refused->get("message");
  EXPECT_EQ(words.rfind("The image workspace is low on space (", 0), 0u) << refused->get("raw");
  EXPECT_NE(words.find("235 MB needed, including a 67.1 MB reserve"), std::string::npos) << words;
  EXPECT_NE(refused->get("raw").find("Free at least "), std::string::npos) << refused->get("raw");
  EXPECT_NE(refused->get("raw").find("on the image workspace's drive"), std::string::npos) << refused->get("raw");

  const testing::Beacon* progress = r.step("progress-cards");
  ASSERT_NE(progress, nullptr) << trace(r);
  EXPECT_EQ(progress->get("running"), "false") << progress->get("cards");
  EXPECT_EQ(list(r.step("jobs-rows"), "rows"), "0") << "a row made for a start that could not have its room";
  EXPECT_TRUE(fs::is_empty(m.workspace_dir())) << m.workspace_dir();
}

// The same disk's deep scan with a file named as its image workspace: the
// command refuses it in words that name a destination, and names the
// workspace as the field it refused; "Choose another folder", pressed by a
// held click, puts the cursor in the workspace's field.
TEST(RootPageWalk, ADeepScanRefusedForItsWorkspacePointsAtTheWorkspaceField) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  broker_testing::RootMachine m(32, 512, 0, "", "", true, 64);
  ASSERT_TRUE(m.ready);
  const std::string not_a_folder = (fs::path(m.workspace_dir()) / "notes.txt").string();
  std::ofstream(not_a_folder) << "a file, not a folder\n";
  std::string start_error;
  auto s = PageSession::start_on(m.machine, "", m.workspace_mount->dir(),
                                 config_json({{"scenario", "workspaceNotAFolder"}, {"disk", "Holven Source Stick"},
                                              {"destination", m.destination_dir()}, {"workspace", not_a_folder}}),
                                 start_error);
  ASSERT_NE(s, nullptr) << start_error;
  const std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"start-scan", "choose-folder"}));
  const testing::Beacon* refused = r.step("workspace-refused");
  ASSERT_NE(refused, nullptr) << trace(r);
  EXPECT_EQ(refused->get("screen"), "newscan");
  EXPECT_EQ(refused->get("message"), "The recovery destination directory could not be verified as a real directory")
      << refused->get("raw");
  EXPECT_EQ(refused->get("remedy"), "true") << refused->get("raw");
  EXPECT_EQ(refused->get("focused"), "image-workspace");
  EXPECT_EQ(testing::read_file(not_a_folder), "a file, not a folder\n");
}

// A mounted NTFS volume listed on a USB stick, holding two deleted files:
// its own "Analyse filesystems", imaged first into the workspace, then an
// undelete from the report into the destination.
TEST(RootPageWalk, ALiveVolumeIsAnalysedAndItsDeletedFilesUndeleted) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_ROOT();
  broker_testing::RootMachine m(32, 512, 0, "", "", false, 64, 0, true);
  ASSERT_TRUE(m.ready);
  const std::string before = broker_testing::sha256_of(m.source_image);
  std::string start_error;
  auto s = start_on_sticks(m, "liveAnalysis", start_error);
  ASSERT_NE(s, nullptr) << start_error;
  ScenarioResult r = s->run(420s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(list(r.step("live-form"), "live"), "true");
  const testing::Beacon* report = r.step("live-report");
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->get("undelete"), "true") << report->get("alert") << report->get("report");
  const testing::Beacon* undeleted = r.step("live-undeleted");
  ASSERT_NE(undeleted, nullptr);
  EXPECT_EQ(undeleted->get("heading"), "Undelete finished") << undeleted->get("alert");
  for (const char* name : {"a.bin", "photo.bin"}) {
    auto found = copies_of(m.deleted_original(name), m.destination_dir());
    ASSERT_EQ(found.size(), 1u) << name << " undeleted byte for byte";
    EXPECT_EQ(fs::path(found[0]).filename(), name);
  }
  EXPECT_EQ(broker_testing::sha256_of(m.source_image), before) << "the volume is never written";
}


// A catalogued scan's many files, recovered and cancelled with held clicks.
// The selection row keeps its place through Select all matching and a
// filter change: a press where "Recover selected…" was reaches it. On the
// Recover screen a folder on a drive that cannot be verified holds Recover
// files back until another folder is typed. A held
// Cancel finds the card saying "Cancelling…" with its button disabled by the
// end of its own click, before the run's end. The job's row then says its
// recovery was cancelled and offers its results, before and after a reload;
// its Recover again says "Opening…" from its click while it reads the rows.
TEST(PageWalk, ACancelledRecoveryLeavesTheFinishedScanReadingAsSuch) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("recover_selected", "cancel_recovery");
  PageMachine m;
  // F: reports no serial number: a folder there is refused.
  m.machine.inventory.devices[1].unique_id.clear();
  m.machine.inventory.volumes[1].disk_unique_id.clear();
  m.machine.save();
  LostFolder lost(m.volume_e);
  const std::vector<std::string> many = held_recovery_files(lost.path);
  const std::string refused = (fs::path(m.volume_f) / "rescued").string();
  const std::string destination = (fs::path(m.volume_e) / "rescued").string();
  fs::create_directories(refused);
  fs::create_directories(destination);
  std::string start_error;
  auto s = PageSession::start(m, config_json({{"scenario", "recoveryStopped"}, {"jobId", "scan-1765500000000-1-1"},
                                              {"refused", refused}, {"destination", destination}}),
                              start_error, [&](const std::string& data) { catalogue_scan(data, lost, many); },
                              {"HOLVEN_TEST_PROGRESS_EVERY_MS=50"});
  ASSERT_NE(s, nullptr) << start_error;
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"select-all", "recover-selected", "recover", "cancel-recovery",
                                               "recover-again"}));

  const testing::Beacon* before = r.step("selection-before");
  ASSERT_NE(before, nullptr) << trace(r);
  EXPECT_EQ(before->get("hidden"), "30,002") << "the counts with existing files hidden";
  for (const char* later : {"selection-after", "selection-filtered"}) {
    const testing::Beacon* b = r.step(later);
    ASSERT_NE(b, nullptr) << later;
    EXPECT_EQ(b->get("selectAll"), before->get("selectAll")) << later;
    EXPECT_EQ(b->get("recover"), before->get("recover")) << later;
  }
  EXPECT_NE(list(r.step("selection-after"), "count").find("All matching files selected"), std::string::npos);
  EXPECT_EQ(list(r.step("selection-filtered"), "note"), "The filters changed, so \"Select all matching\" was cleared.");
  EXPECT_EQ(list(r.step("selection-pressed"), "reached"), "Recover selected…");

  const testing::Beacon* unverified = r.step("refused-folder");
  ASSERT_NE(unverified, nullptr) << trace(r);
  EXPECT_NE(unverified->get("line").find("reports no serial number"), std::string::npos) << unverified->get("line");
  EXPECT_EQ(unverified->get("disabled"), "true") << "Recover files waits for another folder";
  EXPECT_EQ(list(r.step("good-folder"), "disabled"), "false");
  EXPECT_TRUE(fs::is_empty(refused));

  const testing::Beacon* clicked = r.step("cancel-click");
  const testing::Beacon* ended = r.step("cancel-ended");
  ASSERT_NE(clicked, nullptr) << trace(r);
  ASSERT_NE(ended, nullptr) << trace(r);
  EXPECT_EQ(clicked->get("real"), "true") << "a press of the pointer, not a script's click";
  EXPECT_EQ(clicked->get("heading"), "Cancelling…") << "said by the click itself";
  EXPECT_EQ(clicked->get("disabled"), "true");
  EXPECT_LT(std::stoi(clicked->get("seq")), std::stoi(ended->get("seq")));
  EXPECT_EQ(ended->get("heading"), "Recovery cancelled");

  for (const char* row : {"jobs-row", "jobs-row-reloaded"}) {
    const testing::Beacon* b = r.step(row);
    ASSERT_NE(b, nullptr) << row << trace(r);
    EXPECT_EQ(b->get("status"), "Recovery cancelled\nIts 30,003 found files are kept.") << row;
    EXPECT_EQ(b->get("actions"), "[\"Open results\",\"Recover again\",\"Delete\"]") << row;
  }
  // Recover again after the reload: the existing files are listed to choose again.
  const testing::Beacon* again = r.step("again-after-reload");
  ASSERT_NE(again, nullptr) << trace(r);
  // While it reads the job's 30,003 rows, its button says so and takes no press.
  EXPECT_EQ(again->get("atClick"), R"({"text":"Opening…","disabled":true})");
  EXPECT_EQ(again->get("existing"), "true");
  EXPECT_GE(std::stoi(again->get("rows")), 3) << again->get("header");
}

// A whole disk of unknown encryption: Start scan without the consent brings
// its notice under the button, and the box stays where it was, so a press
// there ticks it; the ticked box ends the notice.
TEST(PageWalk, TheConsentNoticeMovesNoBoxAndGoesOnceTheBoxIsTicked) {
  HOLVEN_PLAIN_BUILD_ONLY();
  PageMachine m;
  m.machine.inventory.devices[0].lock_inventory_complete = false;
  m.machine.save();
  START_SESSION(s, m, config_json({{"scenario", "consentBanner"}}));
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"start-without-consent", "consent"}));
  const testing::Beacon* notice = r.step("consent-notice");
  ASSERT_NE(notice, nullptr) << trace(r);
  EXPECT_EQ(notice->get("heading"), "Your confirmation is needed");
  EXPECT_EQ(notice->get("box"), notice->get("boxBefore"));
  EXPECT_EQ(list(r.step("consent-ticked"), "checked"), "true");
  EXPECT_EQ(list(r.step("consent-ticked"), "alert"), "");
}

// Start scan pressed for a deep scan before a destination is chosen: the
// refusal asks for a folder (nothing was read or written), under a heading
// that says so, and offers no Try again, which could only be refused again.
TEST(PageWalk, ADeepScanWithoutADestinationIsRefusedAsAMissingFolder) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan");
  PageMachine m;
  testing::TempDir images;
  const std::string image = blank_image(images, "card.img", std::uintmax_t{1} << 20);
  START_SESSION(s, m, config_json({{"scenario", "deepWithoutDestination"}, {"image", image}}));
  std::vector<std::string> pressed = press_each_asked(*s);
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);
  EXPECT_EQ(pressed, (std::vector<std::string>{"start-without-destination", "choose-folder"}));
  EXPECT_EQ(list(r.step("newscan"), "deepChecked"), "true");
  EXPECT_EQ(list(r.step("newscan"), "destination"), "");
  const testing::Beacon* refused = r.step("refused");
  ASSERT_NE(refused, nullptr) << trace(r);
  EXPECT_EQ(refused->get("screen"), "newscan");
  EXPECT_EQ(refused->get("heading"), "A folder is needed");
  EXPECT_EQ(refused->get("message"), "Choose a recovery destination before starting a deep scan");
  // No Try again, which could only be refused again: the way to the field.
  EXPECT_EQ(refused->get("buttons"), "[\"Choose another folder\"]");
  EXPECT_EQ(refused->get("focused"), "deep-destination");
}

// A deep scan's folders that are not there are said before anything is
// sent: pressed at once, Start scan sends nothing and the line below the
// destination says what to do; once the folder is made (and the window
// has the focus back) the button comes free. A disk's image workspace that
// is not there is said the same way, and Start scan waits for it.
TEST(PageWalk, ADeepScanIntoAFolderThatIsNotThereIsStoppedBeforeItIsSent) {
  HOLVEN_PLAIN_BUILD_ONLY();
  HOLVEN_REQUIRE_COMMANDS("start_scan");
  PageMachine m;
  testing::TempDir images;
  const std::string image = blank_image(images, "card.img", std::uintmax_t{1} << 20);
  const std::string destination = (fs::path(m.volume_f) / "carved").string();
  const std::string workspace = (fs::path(m.volume_f) / "workspace").string();
  START_SESSION(s, m, config_json({{"scenario", "missingFolders"}, {"image", image}, {"disk", "SanDisk Ultra"},
                                   {"destination", destination}, {"workspace", workspace}}));
  press_each_asked(*s, {{"make-folder", [&](const testing::Beacon&) { fs::create_directories(destination); }}});
  ScenarioResult r = s->run(1s);
  ASSERT_NE(r.step("done"), nullptr) << trace(r);

  const testing::Beacon* missing = r.step("destination-missing");
  ASSERT_NE(missing, nullptr) << trace(r);
  EXPECT_EQ(missing->get("line"), "This folder does not exist. Create it, or choose another folder.");
  EXPECT_EQ(missing->get("disabled"), "true");
  EXPECT_EQ(missing->get("screen"), "newscan");
  EXPECT_EQ(missing->get("alert"), "") << "the start was sent and refused";
  EXPECT_EQ(missing->get("focused"), "deep-destination");
  const testing::Beacon* made = r.step("destination-made");
  ASSERT_NE(made, nullptr) << trace(r);
  EXPECT_EQ(made->get("line"), "");
  EXPECT_EQ(made->get("disabled"), "false");

  const testing::Beacon* no_workspace = r.step("workspace-missing");
  ASSERT_NE(no_workspace, nullptr) << trace(r);
  EXPECT_EQ(no_workspace->get("line"), "This folder does not exist. Create it, or choose another folder.");
  EXPECT_EQ(no_workspace->get("destinationLine"), "");
  EXPECT_EQ(no_workspace->get("disabled"), "true");
  EXPECT_EQ(no_workspace->get("alert"), "");
  EXPECT_FALSE(fs::exists(workspace));
}

}  // namespace
}  // namespace holven::page_testing
