// Recovery onto every kind of drive a person may choose as the destination,
// each made on a loop device and mounted as a Linux desktop mounts it (see
// tests/support/mounted_drive.h), standing for the startup disk's volume C
// of the made-up machine: the files of a quick scan, and the carved files of
// a deep scan whose own output folder is on that drive.
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/sha256.h"
#include "src/json/value_writer.h"
#include "src/recover/prepared_destination.h"
#include "tests/recovery/host_fixture.h"
#include "tests/support/foreign_fuse.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/photorec_images.h"
#include "tests/support/root_guard.h"

namespace holven::jobs::testing {
namespace {

using holven::testing::all_drive_kinds;
using holven::testing::drive_kind_name;
using holven::testing::DriveKind;
using holven::testing::ForeignFuse;
using holven::testing::MountedDrive;

constexpr std::string_view kFusefatDestination =
    "The recovery destination's drive is mounted through fusefat, which does not write its data to the disk when "
    "asked, so nothing saved there would survive the drive being pulled or a power cut. Mount it with the "
    "kernel's FAT driver, or choose another drive";

class RootDestinations : public HostTest {
 protected:
  // A drive of `kind` made in `dir`, volume C of the machine from now on
  // when it could be made (check ok()).
  std::unique_ptr<MountedDrive> destination_drive(DriveKind kind, const std::string& dir) {
    auto drive = std::make_unique<MountedDrive>(kind, dir);
    if (drive->ok()) {
      machine.inventory.volumes[0].platform.mount_path = drive->mount_point();
      machine.save();
    }
    return drive;
  }

  // Every kind but FAT through fusefat, which writes nothing to the disk
  // when asked and is refused as a destination (see the last row).
  static std::vector<DriveKind> durable_drive_kinds() {
    std::vector<DriveKind> kinds;
    for (DriveKind kind : all_drive_kinds()) {
      if (kind != DriveKind::FatFuse) kinds.push_back(kind);
    }
    return kinds;
  }

  // Runs `row` once for each drive of `kinds` (every durable kind by
  // default), made in `dir` and standing for volume C while it runs.
  void on_each_drive(const std::string& dir, const std::function<void(DriveKind, MountedDrive&)>& row,
                     const std::vector<DriveKind>& kinds = durable_drive_kinds()) {
    for (DriveKind kind : kinds) {
      SCOPED_TRACE(std::string(drive_kind_name(kind)));
      auto drive = destination_drive(kind, dir);
      ASSERT_TRUE(drive->ok()) << drive->error();
      row(kind, *drive);
    }
  }

  // A quick-scan job `job` of a new folder `name` of the stick; its path.
  std::string folder_job(const std::string& job, const std::string& name) {
    const std::string from = source + "/" + name;
    fs::create_directory(from);
    add_folder_job(job, from);
    return from;
  }

  // Where each result's row says it was recovered, by item id.
  std::map<std::string, std::string> recorded(const std::string& job, const std::vector<std::string>& ids) {
    std::map<std::string, std::string> at;
    for (const std::string& id : ids) {
      auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, job, id)); });
      EXPECT_EQ(row->recovery.state, RecoveryState::Recovered) << id << ": " << row->recovery.error.value_or("");
      if (row->recovery.destination_path) at[id] = *row->recovery.destination_path;
    }
    return at;
  }

  static void expect_no_temporaries(const std::string& folder) {
    for (const std::string& name : names_in(folder)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
  }
};

// Every file of a quick scan lands whole under its own name, on every drive:
// one whose name a file of the destination already holds goes under the
// next free "(recovered N)" name, and one whose name another program takes
// between the copy and its naming too, that program's file left as it was.
// After the drive is mounted again every recorded file still holds its
// source's bytes, and no temporary or reservation is left.
TEST_F(RootDestinations, EveryDriveTakesEveryFileWholeAndReplacesNothing) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  int row = 0;
  on_each_drive(work.path(), [&](DriveKind kind, MountedDrive& drive) {
    const std::string job = "scan-0000000000001-0000001a-000001" + std::to_string(10 + row++);
    const std::string from = folder_job(job, std::string(drive_kind_name(kind)));
    std::map<std::string, std::string> name_of;  // by item id
    std::vector<std::string> ids;
    auto add = [&](const std::string& name, const std::string& bytes) {
      ids.push_back(add_file(job, from, name, bytes));
      name_of[ids.back()] = name;
    };
    for (int i = 0; i < 8; ++i) add("IMG_" + std::to_string(1000 + i) + ".JPG", random_bytes(20'000 + 977 * i, i));
    add("clip.mov", random_bytes(5 * 1'048'576 + 11, 40));
    add("existing.jpg", random_bytes(3'000, 41));
    add("race.jpg", random_bytes(4'000, 42));
    add("notes", "no extension");
    const std::string out = drive.mount_point() + "/Recovered";
    fs::create_directory(out);
    std::ofstream(out + "/existing.jpg") << "already there";
    env.before_naming = [&](const std::string& name) {
      if (name == "race.jpg" && !fs::exists(out + "/race.jpg")) std::ofstream(out + "/race.jpg") << "another program's";
    };

    Answer got = call("recover_selected", explicit_request(job, ids, out));
    env.before_naming = nullptr;

    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size());
    EXPECT_EQ(got.value.find("failedCount")->as_number().as_unsigned(), 0u);
    std::map<std::string, std::string> at = recorded(job, ids);
    for (const auto& [id, name] : name_of) {
      std::string expected = name == "existing.jpg" ? "existing (recovered 1).jpg"
                             : name == "race.jpg"   ? "race (recovered 1).jpg"
                                                    : name;
      EXPECT_EQ(at[id], out + "/" + expected);
    }
    drive.unmount();
    ASSERT_TRUE(drive.mount()) << drive.error();
    for (const auto& [id, path] : at) {
      ASSERT_TRUE(fs::exists(path)) << path;
      EXPECT_EQ(sha256_of(path), sha256_of(from + "/" + name_of[id])) << path;
    }
    EXPECT_EQ(read_file(out + "/existing.jpg"), "already there");
    EXPECT_EQ(read_file(out + "/race.jpg"), "another program's");
    EXPECT_EQ(names_in(out).size(), ids.size() + 2);
    expect_no_temporaries(out);
    expect_no_temporaries(drive.mount_point());
  });
}

// A drive that refuses the rename flag and hard links and will not rename a
// file onto a name it holds (as an SFTP server behind sshfs) leaves no way
// to take only a free name: the run is refused in words before anything is
// copied, and the drive holds only the folder it was given.
TEST_F(RootDestinations, ADriveWithNoWayToTakeOnlyAFreeNameIsRefusedBeforeAnythingIsCopied) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  const std::string backing = work.mkdir("backing");
  const std::string mounted = work.mkdir("drive");
  ForeignFuse drive(0, backing, mounted,
                    ForeignFuse::Lacking{.rename_flags = true, .hard_links = true, .rename_over = true});
  ASSERT_TRUE(drive.ok()) << drive.error();
  machine.inventory.volumes[0].platform.mount_path = mounted;
  machine.save();
  const std::string job = "scan-0000000000001-0000001a-00000300";
  const std::string from = folder_job(job, "no-way");
  std::vector<std::string> ids{add_file(job, from, "a.jpg", "first"), add_file(job, from, "b.jpg", "second")};
  const std::string out = mounted + "/Recovered";
  fs::create_directory(out);

  Answer got = call("recover_selected", explicit_request(job, ids, out));

  ASSERT_FALSE(got.replied) << got.text;
  EXPECT_EQ(message_of(got), kNoFreeNaming);
  EXPECT_EQ(names_in(out), std::vector<std::string>{});
  EXPECT_EQ(names_in(mounted), std::vector<std::string>{"Recovered"});
  for (const std::string& id : ids) {
    auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, job, id)); });
    EXPECT_NE(row->recovery.state, RecoveryState::Recovered) << id;
  }
}

// Names a drive of Windows' rules cannot hold are recovered under their
// portable form (what it cannot hold replaced by "_"), each file whole under
// the name its row records; names that differ only by case both come back
// on a drive that tells them apart, and the second under "(recovered 1)" on
// one that does not; a drive of Linux's own keeps every name as it is.
TEST_F(RootDestinations, NamesADriveCannotHoldComeBackUnderTheirPortableForm) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  const std::vector<std::string> names = {"a:b.jpg",   "star*.jpg",      "q?.jpg",    "quote\".jpg", "less<.jpg",
                                          "more>.jpg", "pipe|.jpg",      "back\\slash.jpg", "trail.",  "trail ",
                                          "CON.txt",   "photo.JPG",      "PHOTO.jpg"};
  const std::map<std::string, std::string> windows_forms = {
      {"a:b.jpg", "a_b.jpg"},       {"star*.jpg", "star_.jpg"},   {"q?.jpg", "q_.jpg"},
      {"quote\".jpg", "quote_.jpg"}, {"less<.jpg", "less_.jpg"},   {"more>.jpg", "more_.jpg"},
      {"pipe|.jpg", "pipe_.jpg"},   {"back\\slash.jpg", "back_slash.jpg"}};
  struct Row {
    DriveKind kind;
    bool replaces_characters;
    bool replaces_trailing_and_device_names;
    bool tells_case_apart;
  };
  const Row rows[] = {
      {DriveKind::Ext4, false, false, true},
      {DriveKind::ExfatFuse, true, false, false},
      {DriveKind::NtfsWindowsNames, true, true, true},
  };
  int n = 0;
  std::vector<DriveKind> kinds;
  for (const Row& row : rows) kinds.push_back(row.kind);
  on_each_drive(work.path(), [&](DriveKind, MountedDrive& drive) {
    const Row& row = rows[n];
    const std::string job = "scan-0000000000001-0000001a-000002" + std::to_string(10 + n++);
    const std::string from = folder_job(job, "names-" + std::string(drive_kind_name(row.kind)));
    std::vector<std::string> ids;
    std::map<std::string, std::string> expected;  // by item id
    std::map<std::string, std::string> name_of;
    for (const std::string& name : names) {
      ids.push_back(add_file(job, from, name, "bytes of " + name));
      name_of[ids.back()] = name;
      std::string held = name;
      if (row.replaces_characters && windows_forms.count(name) != 0) held = windows_forms.at(name);
      if (row.replaces_trailing_and_device_names && name == "trail.") held = "trail_";
      if (row.replaces_trailing_and_device_names && name == "trail ") held = "trail_ (recovered 1)";
      if (row.replaces_trailing_and_device_names && name == "CON.txt") held = "CON_.txt";
      if (!row.tells_case_apart && name == "PHOTO.jpg") held = "PHOTO (recovered 1).jpg";
      expected[ids.back()] = held;
    }
    const std::string out = drive.mount_point() + "/Recovered";
    fs::create_directory(out);

    Answer got = call("recover_selected", explicit_request(job, ids, out));

    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size());
    std::map<std::string, std::string> at = recorded(job, ids);
    for (const std::string& id : ids) {
      SCOPED_TRACE(name_of[id]);
      EXPECT_EQ(at[id], out + "/" + expected[id]);
      EXPECT_EQ(read_file(at[id]), "bytes of " + name_of[id]);
    }
    EXPECT_EQ(names_in(out).size(), ids.size());
    expect_no_temporaries(out);
  }, kinds);
}

// Onto exFAT, which takes names that differ only by case as one, of
// "Camera/Photo.JPG", "Camera/photo.jpg" and "Camera/PHOTO.jpg" recovered
// among three dozen other files the first listed keeps its name and the
// others are numbered in listing order, run after run, each with its own
// bytes and recorded where it is.
TEST_F(RootDestinations, OfNamesThatDifferOnlyByCaseTheFirstListedKeepsItsNameOnExfatInEveryRun) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  const std::vector<std::string> clashing = {"Photo.JPG", "photo.jpg", "PHOTO.jpg"};
  const std::vector<std::string> saved_as = {"Photo.JPG", "photo (recovered 1).jpg", "PHOTO (recovered 2).jpg"};
  on_each_drive(work.path(), [&](DriveKind, MountedDrive& drive) {
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const std::string job = "scan-0000000000001-0000001a-000003" + std::to_string(10 + run);
      const std::string from = folder_job(job, "case-" + std::to_string(run));
      fs::create_directory(from + "/Camera");
      std::vector<std::string> ids;
      std::vector<std::string> own;  // of the three, each one's bytes
      for (int i = 0; i < 18; ++i) ids.push_back(add_file(job, from, "before-" + std::to_string(i) + ".jpg", random_bytes(3'000, 500 + i)));
      for (std::size_t i = 0; i < clashing.size(); ++i) {
        // The first listed is the largest, its copy the last to finish.
        own.push_back(random_bytes(i == 0 ? 3'000'000 : 3'000, 600 + static_cast<unsigned>(i)));
        ids.push_back(add_file(job, from, "Camera/" + clashing[i], own.back()));
      }
      for (int i = 0; i < 18; ++i) ids.push_back(add_file(job, from, "after-" + std::to_string(i) + ".jpg", random_bytes(3'000, 700 + i)));
      const std::string out = drive.mount_point() + "/Recovered-" + std::to_string(run);
      fs::create_directory(out);

      Answer got = call("recover_selected", explicit_request(job, ids, out));

      ASSERT_TRUE(got.replied) << got.text;
      EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size());
      std::map<std::string, std::string> at = recorded(job, ids);
      for (std::size_t i = 0; i < clashing.size(); ++i) {
        const std::string& id = ids[18 + i];
        EXPECT_EQ(at[id], out + "/" + saved_as[i]) << clashing[i];
        EXPECT_TRUE(read_file(at[id]) == own[i]) << at[id] << " holds another file's bytes";
      }
      EXPECT_EQ(names_in(out).size(), ids.size());
      expect_no_temporaries(out);
    }
  }, {DriveKind::ExfatFuse});
}

// A deep scan of a disk image whose output folder is on the drive, then the
// recovery of everything it carved into another folder of the same drive:
// every original comes back byte for byte, on every drive that keeps what
// it is given; the one that does not is refused in words.
TEST_F(RootDestinations, ADeepScansOutputOnEveryDriveIsCarvedAndRecoveredWhole) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  const std::string image = holven::testing::build_photorec_image(images, "fat32m");
  std::set<std::string> originals;
  for (const char* name : {"c1.png", "c2.png", "c3.png"}) originals.insert(sha256_of(images.file(name)));
  TempDir work;
  on_each_drive(work.path(), [&](DriveKind kind, MountedDrive& drive) {
    const std::size_t scans_before = client->events("scan-complete").size();
    json::Writer w;
    w.begin_object().key("request").begin_object();
    w.key("source").begin_object().member("kind", "diskImage").member("path", image).end_object();
    w.member("scanKind", "deep").member("outputPath", drive.mount_point());
    w.key("imageWorkspacePath").null().member("acknowledgeSystemVolumeRisk", false);
    w.member("acknowledgeUnknownEncryptionWholeMediaCarve", false).end_object().end_object();
    Answer started = call("start_scan", w.take());
    if (kind == DriveKind::FatFuse) {
      // fusefat writes nothing to the disk when asked: the scan is refused
      // before anything is written.
      ASSERT_FALSE(started.replied) << started.text;
      EXPECT_EQ(started.value.is_string() ? started.value.as_string() : message_of(started), kFusefatDestination);
      EXPECT_EQ(names_in(drive.mount_point()), std::vector<std::string>{});
      return;
    }
    ASSERT_TRUE(started.replied) << started.text;
    const std::string job = started.value.as_string();
    for (int i = 0; i < 6'000 && client->events("scan-complete").size() == scans_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<json::Value> done = client->events("scan-complete");
    ASSERT_EQ(done.size(), scans_before + 1) << "the scan never completed";
    ASSERT_TRUE(done.back().find("error")->is_null()) << json::to_text(*done.back().find("error"));

    std::vector<std::string> ids;
    std::map<std::string, std::string> carved;  // item id to its carved file
    with_catalog([&](catalog::Connection& c) {
      auto page = must(catalog::list_results_page(c, job, ResultFilter{}, 0, 1000));
      for (const catalog::ResultPageEntry& e : page.results) {
        ids.push_back(e.item.id);
        carved[e.item.id] = e.item.source_path;
      }
    });
    ASSERT_FALSE(ids.empty());
    const std::string out = drive.mount_point() + "/Recovered";
    fs::create_directory(out);
    Answer got = call("recover_selected", explicit_request(job, ids, out));

    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size());
    std::set<std::string> recovered;
    for (const auto& [id, path] : recorded(job, ids)) {
      EXPECT_EQ(sha256_of(path), sha256_of(carved[id])) << path;
      recovered.insert(sha256_of(path));
    }
    for (const std::string& digest : originals) EXPECT_EQ(recovered.count(digest), 1u) << digest;
    expect_no_temporaries(out);
  }, all_drive_kinds());
}

// A carved file whose bytes a power cut took after the deep scan (its
// length kept, zeros where its header was, as ext4 leaves a file whose data
// never reached the disk) is not what the engine found: recovering the whole
// scan fails that file alone, in words, and brings every other carved file
// back byte for byte.
TEST_F(RootDestinations, ACarvedFileZeroedAfterARealDeepScanFailsAloneInWords) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  const std::string image = holven::testing::build_photorec_image(images, "fat32m");
  TempDir work;
  auto drive = destination_drive(DriveKind::Ext4, work.path());
  ASSERT_TRUE(drive->ok()) << drive->error();
  const std::size_t scans_before = client->events("scan-complete").size();
  json::Writer w;
  w.begin_object().key("request").begin_object();
  w.key("source").begin_object().member("kind", "diskImage").member("path", image).end_object();
  w.member("scanKind", "deep").member("outputPath", drive->mount_point());
  w.key("imageWorkspacePath").null().member("acknowledgeSystemVolumeRisk", false);
  w.member("acknowledgeUnknownEncryptionWholeMediaCarve", false).end_object().end_object();
  Answer started = call("start_scan", w.take());
  ASSERT_TRUE(started.replied) << started.text;
  const std::string job = started.value.as_string();
  for (int i = 0; i < 6'000 && client->events("scan-complete").size() == scans_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(client->events("scan-complete").size(), scans_before + 1) << "the scan never completed";

  std::vector<std::string> ids;
  std::map<std::string, std::string> carved;  // item id to its carved file
  std::string zeroed;
  with_catalog([&](catalog::Connection& c) {
    auto page = must(catalog::list_results_page(c, job, ResultFilter{}, 0, 1000));
    for (const catalog::ResultPageEntry& e : page.results) {
      ids.push_back(e.item.id);
      carved[e.item.id] = e.item.source_path;
      if (zeroed.empty() && e.item.format_id == std::optional<std::string>("png")) zeroed = e.item.id;
    }
  });
  ASSERT_GE(ids.size(), 2u);
  ASSERT_FALSE(zeroed.empty()) << "no carved PNG";
  const std::uintmax_t length = fs::file_size(carved[zeroed]);
  std::ofstream(carved[zeroed], std::ios::binary | std::ios::trunc) << std::string(length, '\0');
  const std::string out = drive->mount_point() + "/Recovered";
  fs::create_directory(out);

  Answer got = call("recover_selected", explicit_request(job, ids, out));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size() - 1);
  EXPECT_EQ(got.value.find("failedCount")->as_number().as_unsigned(), 1u);
  auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, job, zeroed)); });
  EXPECT_EQ(row->recovery.state, RecoveryState::Failed);
  EXPECT_EQ(row->recovery.error.value_or(""),
            "The carved PNG image no longer holds what the deep scan found: it may have been lost in a power cut or "
            "changed since. Run the deep scan again to find it");
  std::vector<std::string> others;
  for (const std::string& id : ids) {
    if (id != zeroed) others.push_back(id);
  }
  for (const auto& [id, path] : recorded(job, others)) EXPECT_EQ(sha256_of(path), sha256_of(carved[id])) << path;
  EXPECT_EQ(names_in(out).size(), others.size());
  expect_no_temporaries(out);
}

// FAT through fusefat never writes to the disk when asked (no flush reaches
// its device; its data lands only at unmount), so a recovery there would
// record files a pulled drive or a power cut takes: the run is refused in
// words before anything is copied, found out from the mount itself (small
// FAT volumes also report no capacity through it). exFAT through exfat-fuse
// and NTFS through ntfs-3g, whose flushes reach the disk, are taken.
TEST_F(RootDestinations, ADriveThatNeverWritesToTheDiskIsRefusedBeforeAnythingIsCopied) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  int n = 0;
  on_each_drive(work.path(), [&](DriveKind kind, MountedDrive& drive) {
    const std::string job = "scan-0000000000001-0000001a-000004" + std::to_string(10 + n++);
    const std::string from = folder_job(job, "undurable-" + std::string(drive_kind_name(kind)));
    std::vector<std::string> ids{add_file(job, from, "a.jpg", "first"), add_file(job, from, "b.jpg", "second")};
    const std::string out = drive.mount_point() + "/Recovered";
    fs::create_directory(out);

    Answer got = call("recover_selected", explicit_request(job, ids, out));

    if (kind != DriveKind::FatFuse) {
      ASSERT_TRUE(got.replied) << got.text;
      EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size());
      return;
    }
    ASSERT_FALSE(got.replied) << got.text;
    EXPECT_EQ(message_of(got), kFusefatDestination);
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
    EXPECT_EQ(names_in(drive.mount_point()), std::vector<std::string>{"Recovered"});
    for (const std::string& id : ids) {
      auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, job, id)); });
      EXPECT_NE(row->recovery.state, RecoveryState::Recovered) << id;
    }
  }, {DriveKind::FatFuse, DriveKind::ExfatFuse, DriveKind::Ntfs});
}

}  // namespace
}  // namespace holven::jobs::testing
