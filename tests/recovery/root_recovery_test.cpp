#include <unistd.h>

#include <sys/statvfs.h>

#include <iostream>
#include <map>
#include <mutex>

#include "src/recover/recovered_name.h"
#include "tests/recovery/host_fixture.h"
#include "tests/support/faulty_device.h"
#include "tests/support/loop_mount.h"
#include "tests/support/root_guard.h"

namespace holven::jobs::testing {
namespace {

using holven::testing::FailingWrites;
using holven::testing::FaultyFuse;
using holven::testing::LoopDevice;
using holven::testing::make_image;
using holven::testing::Mount;
using holven::testing::run_or_fail;

// Real file systems: the scanned folder on an ext4 loop device (the USB
// stick of the inventory), the destinations on another ext4 loop and on an
// NTFS loop through ntfs-3g (two volumes of the startup disk).
class RootRecovery : public HostTest {};

TEST_F(RootRecovery, CopiesFromAnExt4SourceOntoExt4AndNtfsAndNeverWritesTheSource) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  std::string src_image = make_image(work.file("source.img"), 64);
  std::string ext4_image = make_image(work.file("ext4.img"), 128);
  std::string ntfs_image = make_image(work.file("ntfs.img"), 128);
  run_or_fail("mkfs.ext4", {"-q", "-F", src_image});
  run_or_fail("mkfs.ext4", {"-q", "-F", ext4_image});
  run_or_fail("mkntfs", {"-q", "-F", "-f", ntfs_image});
  LoopDevice src_loop(src_image), ext4_loop(ext4_image), ntfs_loop(ntfs_image);
  Mount src(src_loop.path(), work.file("src")), ext4(ext4_loop.path(), work.file("ext4"));
  Mount ntfs(ntfs_loop.path(), work.file("ntfs"), true);

  machine.inventory.volumes[0].platform.mount_path = ext4.dir();  // C:
  machine.inventory.volumes[1].platform.mount_path = src.dir();   // E:, the stick
  auto d = machine.volume_on(machine.inventory.devices.front(), 'D');
  d.platform.mount_path = ntfs.dir();
  machine.inventory.volumes.push_back(d);
  machine.save();
  // One quick-scan job per destination, each over its own folder of the stick.
  struct Run {
    std::string destination;
    std::string folder;
    std::string job;
    std::vector<std::string> ids;
  };
  std::vector<Run> runs{{ext4.dir(), src.dir() + "/a", "scan-0000000000009-0000001a-00000009", {}},
                        {ntfs.dir(), src.dir() + "/b", "scan-0000000000010-0000001a-0000000a", {}}};
  for (Run& r : runs) {
    fs::create_directory(r.folder);
    add_folder_job(r.job, r.folder);
    for (int i = 0; i < 20; ++i) {
      r.ids.push_back(add_file(r.job, r.folder, "IMG_" + std::to_string(i) + ".JPG", random_bytes(50'000 + 997 * i, i)));
    }
    r.ids.push_back(add_file(r.job, r.folder, "clip.mov", random_bytes(5 * 1'048'576 + 3, 99)));
  }
  run_or_fail("mount", {"-o", "remount,noatime", src.dir()});
  run_or_fail("sync", {});
  std::string device_before = sha256_of(src_loop.path());

  for (const Run& r : runs) {
    std::string out = r.destination + "/recovered";
    fs::create_directory(out);
    Answer got = call("recover_selected", explicit_request(r.job, r.ids, out));
    ASSERT_TRUE(got.replied) << r.destination << ": " << got.text;
    EXPECT_EQ(names_in(out).size(), r.ids.size()) << r.destination;
    for (const auto& name : names_in(out)) {
      EXPECT_EQ(sha256_of(out + "/" + name), sha256_of(r.folder + "/" + name)) << r.destination << "/" << name;
    }
  }
  run_or_fail("sync", {});
  EXPECT_EQ(sha256_of(src_loop.path()), device_before);
}

// A destination disk whose writes fail for a while: ext4 on a loop device
// over a writable FUSE file whose writes past the file system's tables and
// journal (its first 32 MiB) fail for 8 MiB once 20 MiB of them went
// through, the large file then being copied among small ones. The kernel
// reports a failed window of the large copy to its write-back wait alone,
// once, and may drop those pages; whatever the run then records, after the
// disk is mounted again (the FUSE gone) every result recorded recovered
// holds its source's bytes, and no temporary is left.
TEST_F(RootRecovery, ADestinationWhoseWritesFailForAWhileKeepsNoRecoveredFileWithOtherBytes) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  const std::string backing = make_image(work.file("disk.img"), 512);
  // Tables and journal packed at the start: the failing writes reach data
  // (and directories made later) only.
  run_or_fail("mkfs.ext4", {"-q", "-F", "-E", "packed_meta_blocks=1", backing});
  std::vector<std::string> ids;
  std::map<std::string, std::string> name_of;
  auto add = [&](const std::string& name, const std::string& bytes) {
    ids.push_back(add_file(name, bytes));
    name_of[ids.back()] = name;
  };
  for (int i = 0; i < 150; ++i) add("a" + std::to_string(i) + ".jpg", random_bytes(20'000 + 331 * i, i));
  add("clip.mov", random_bytes(64 * 1'048'576 + 5, 500));
  for (int i = 0; i < 150; ++i) add("b" + std::to_string(i) + ".jpg", random_bytes(20'000 + 331 * i, 1000 + i));

  const std::string dest_dir = work.file("dest");
  {
    const FailingWrites writes{32ull << 20, 20ull << 20, 8ull << 20};
    FaultyFuse fuse(backing, work.mkdir("fuse"), {}, 0, "disk.img", true, writes);
    ASSERT_TRUE(fuse.ok()) << fuse.error();
    LoopDevice loop(fuse.file());
    Mount dest(loop.path(), dest_dir);
    ASSERT_TRUE(dest.mounted());
    machine.inventory.volumes[0].platform.mount_path = dest.dir();  // C:
    machine.save();

    Answer got = call("recover_selected", explicit_request(kJob, ids, dest.dir()));
    std::cout << "[ the run ] " << (got.replied ? "replied " : "refused ") << got.text << "\n";
    dest.unmount();
    loop.detach();
  }
  LoopDevice again(backing);
  Mount remounted(again.path(), dest_dir);
  ASSERT_TRUE(remounted.mounted());
  std::size_t recovered = 0, failed = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(name_of[id]);
    auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, kJob, id))->recovery; });
    if (row.state == RecoveryState::Failed) ++failed;
    if (name_of[id] == "clip.mov") std::cout << "[ clip.mov ] " << row.error.value_or("recovered") << "\n";
    if (row.state != RecoveryState::Recovered) continue;
    ++recovered;
    ASSERT_TRUE(row.destination_path.has_value());
    ASSERT_TRUE(fs::exists(*row.destination_path)) << *row.destination_path;
    EXPECT_EQ(sha256_of(*row.destination_path), sha256_of(source + "/" + name_of[id]));
  }
  for (const std::string& name : names_in(dest_dir)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
  std::cout << "[ outcome ] " << recovered << " recovered, " << failed << " failed of " << ids.size() << "\n";
}

// Another program takes the destination's space while files are copied:
// once 400 entries are in the folder, fallocate leaves it less than the
// safety reserve. The filler runs from the copiers' own opening of their
// next source, which waits for it, so the run cannot finish or get far
// ahead before the space is gone however busy the machine is. The copy that
// runs out of space measures the space at once: the run ends with the
// low-space message, every result it did not record is pending (none
// failed), nothing of theirs is left, and a later run with room copies them
// byte for byte.
TEST_F(RootRecovery, ADestinationFilledMidRunEndsTheRunInWordsAndALaterRunFinishesIt) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  const std::string image = make_image(work.file("dest.img"), 200);
  run_or_fail("mkfs.ext4", {"-q", "-F", image});
  LoopDevice loop(image);
  Mount mounted(loop.path(), work.file("dest"));
  ASSERT_TRUE(mounted.mounted());
  machine.inventory.volumes[0].platform.mount_path = mounted.dir();  // C:
  machine.save();
  const std::string out = mounted.dir() + "/recovered";
  fs::create_directory(out);
  std::vector<std::string> ids;
  std::map<std::string, std::string> name_of;
  for (int i = 0; i < 3'000; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    ids.push_back(add_file(name, random_bytes(12'000 + 7 * i, i)));
    name_of[ids.back()] = name;
  }
  const std::string filler = mounted.dir() + "/filler";
  // Held by every source open: a copier whose open finds 400 entries fills
  // the destination while the others wait to open theirs (a copy already
  // under way needs far less than the 256 KiB left between the measure and
  // the fill).
  std::mutex filling;
  bool filled = false;
  std::size_t entries_when_filled = 0;
  env.on_open = [&](const std::string&) {
    std::lock_guard lock(filling);
    if (filled) return;
    std::error_code ec;
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(out, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++entries;
    if (entries < 400) return;
    filled = true;
    entries_when_filled = entries;
    struct statvfs vfs {};
    if (::statvfs(mounted.dir().c_str(), &vfs) != 0) {
      ADD_FAILURE() << "statvfs " << mounted.dir() << " failed";
      return;
    }
    const unsigned long long keep = 256 * 1024;
    const unsigned long long free = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    run_or_fail("fallocate", {"-l", std::to_string(free > keep ? free - keep : 0), filler});
  };

  Answer first = call("recover_selected", explicit_request(kJob, ids, out));
  {
    std::lock_guard lock(filling);
    ASSERT_TRUE(filled) << "the destination was never filled";
    std::cout << "[ filled at ] " << entries_when_filled << " entries\n";
  }
  ASSERT_FALSE(first.replied) << first.text;
  EXPECT_TRUE(message_of(first).starts_with("The recovery destination is low on space")) << first.text;
  std::size_t recovered = 0, pending = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(name_of[id]);
    auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, kJob, id))->recovery; });
    if (row.state == RecoveryState::Recovered) {
      ++recovered;
      EXPECT_EQ(sha256_of(out + "/" + name_of[id]), sha256_of(source + "/" + name_of[id]));
    } else {
      ++pending;
      EXPECT_EQ(row.state, RecoveryState::Pending) << row.error.value_or("");
      EXPECT_FALSE(fs::exists(out + "/" + name_of[id]));
    }
  }
  for (const std::string& name : names_in(out)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
  std::cout << "[ filled ] " << recovered << " recovered, " << pending << " pending of " << ids.size() << "\n";
  EXPECT_GT(pending, 0u);

  fs::remove(filler);
  Answer second = call("recover_selected", explicit_request(kJob, ids, out));

  ASSERT_TRUE(second.replied) << second.text;
  for (const std::string& id : ids) {
    SCOPED_TRACE(name_of[id]);
    auto row = with_catalog([&](catalog::Connection& c) { return must(catalog::get_result_by_item_id(c, kJob, id))->recovery; });
    ASSERT_EQ(row.state, RecoveryState::Recovered) << row.error.value_or("");
    EXPECT_EQ(sha256_of(out + "/" + name_of[id]), sha256_of(source + "/" + name_of[id]));
  }
  EXPECT_EQ(names_in(out).size(), ids.size());
}

}  // namespace
}  // namespace holven::jobs::testing
