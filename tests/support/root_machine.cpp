/*
 * Gives root tests a machine whose source, workspace and optional destination sticks are image
 * files behind real loop devices and mounts, while the inventory that lists them as USB disks is a
 * written fixture. The RootMachine constructor makes images, then devices, then mounts, and
 * describe() writes them into the inventory; ready is set last, once every step has worked. The
 * reattach and swap methods change a device under a test and call describe() again, since the
 * inventory would otherwise name the old state. acquire_operation() and the request helpers build
 * what the broker is asked to do, and broker_refusal() runs it.
 */
#include "tests/support/root_machine.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "app/privileged/protocol/record_out.h"
#include "app/storage/linux_inventory.h"
#include "app/storage/recovery_sources.h"
#include "app/storage/source_resolution.h"
#include "app/storage/source_volumes.h"

namespace holven::broker_testing {

namespace {

// Both are set for the whole process, so only one RootMachine at a time can have them point at its
// own folders; its destructor puts back the values it saved.
constexpr const char* kFixtureVariable = "HOLVEN_STORAGE_INVENTORY_FIXTURE";
constexpr const char* kStoreVariable = "HOLVEN_RESTORE_STORE";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

TestUser::TestUser() {
  static int made = 0;
  // The pid keeps test processes apart and the counter keeps users within one process apart: the
  // second user of process 4321 is holvt4321x2.
  name = "holvt" + std::to_string(::getpid()) + "x" + std::to_string(++made);
  ProgramRun added = run_program({"/usr/sbin/useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name});
  if (added.exit_code != 0) {
    ADD_FAILURE() << "useradd: " << added.standard_error;
    // An empty name tells the destructor that there is no account to delete.
    name.clear();
    return;
  }
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) ADD_FAILURE() << "no passwd entry for " << name;
  uid = entry != nullptr ? entry->pw_uid : 0;
}

TestUser::~TestUser() {
  if (!name.empty()) (void)run_program({"/usr/sbin/userdel", name});
}

// Runs the broker to its end on the session's request and reads the refusal from the result it
// left, not from its output. Nothing comes back in two cases: the result could not be read, which
// also fails the test, or it holds some other ending than a failure. The exit code is checked
// apart from both.
std::optional<protocol::BrokerErrorDto> broker_refusal(RootMachine& m, const client::BrokerSession& session) {
  ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  EXPECT_EQ(run.exit_code, 1) << run.standard_error;
  auto result = client::read_broker_result(m.destinations(), session);
  if (!result.ok()) {
    ADD_FAILURE() << result.error();
    return std::nullopt;
  }
  const auto* failure = std::get_if<protocol::BrokerTerminal::Failure>(&result.value().terminal.value);
  if (failure == nullptr) return std::nullopt;
  return failure->error;
}

std::string sha256_of(const std::string& path) {
  std::string out = holven::testing::run_or_fail("sha256sum", {path});
  // sha256sum prints the 64 hex digits first and the file's name after them.
  return out.substr(0, 64);
}

// Lists the mount points at `dir` and under it from the fifth field of each mountinfo line. The
// kernel writes a space in that field as \040, so `dir` must be a plain path, without a slash at
// its end.
std::vector<std::string> mounts_below(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    // The added slash keeps neighbours out: for /tmp/a, /tmp/a/b counts and /tmp/ab does not.
    if (mount_point == dir || mount_point.starts_with(dir + "/")) out.push_back(mount_point);
  }
  return out;
}

// Goes on after a match, so of several mounts stacked on `dir` the one listed last gives the id.
// Empty when nothing is mounted there.
std::string mount_id_at(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == dir) found = id;
  }
  return found;
}

protocol::BrokerRequestEnvelope read_request(const client::BrokerSession& session) {
  // Reads at most 4 MiB (4 << 20 is 4194304). A file that cannot be read ends in a throw below, so
  // a caller never goes on with an empty envelope.
  auto bytes = client::read_bounded_broker_file(platform::Env::real(), session.request_path, 4 << 20, false);
  if (!bytes.ok() || !bytes.value()) {
    ADD_FAILURE() << "the request could not be read";
    throw std::runtime_error("no request");
  }
  return must(protocol::decode_request_frame(*bytes.value(), platform::Env::real().now_unix_ms()), "decode request");
}

// Encodes the envelope anew and puts it in a fresh file at the same path, so a session that
// already names the path meets the changed request.
void rewrite_request(const std::string& request_path, const protocol::BrokerRequestEnvelope& envelope) {
  protocol::RecordOut out;
  protocol::write_request_envelope(out, envelope);
  ::unlink(request_path.c_str());
  must(client::write_private_broker_file(platform::Env::real(), request_path, out.take()), "rewrite request");
}

// An exact match is needed, since mounts_below() also returns mounts deeper in the folder, which
// say nothing about `dir` itself.
bool mounted_at(const std::string& dir) {
  for (const std::string& mount_point : mounts_below(dir)) {
    if (mount_point == dir) return true;
  }
  return false;
}

void expect_volume_back_and_no_record(RootMachine& m) {
  EXPECT_TRUE(mounted_at(m.source_mount_dir())) << "the volume is mounted again";
  EXPECT_TRUE(restore_record_names(m.restore_store()).empty());
}

// Starts the FUSE server as a child and waits until its mount shows in mountinfo. A server that
// was not built, ended early or took too long leaves no exception behind: the caller has to ask
// ok().
SlowFile::SlowFile(const std::string& backing, const std::string& mountpoint, int delay_ms,
                   const std::string& bad_range)
    : mountpoint_(mountpoint) {
#ifdef HOLVEN_FAULTY_FUSE
  std::filesystem::create_directories(mountpoint);
  std::vector<std::string> args = {HOLVEN_FAULTY_FUSE, backing, mountpoint, "--delay-ms", std::to_string(delay_ms)};
  if (!bad_range.empty()) args.insert(args.end(), {"--bad", bad_range});
  // The pointers go into the strings of `args`, so this comes after the last insert, which could
  // have moved them. It is also done before the fork, which leaves the child nothing to do but
  // exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // In the child a failed exec must leave through _exit, or the test program's own exit handlers
  // would run a second time.
  if (pid_ == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Wait, with a guard of 10 s, for the mount to appear.
  for (int i = 0; i < 1000 && pid_ > 0; ++i) {
    if (mounted_at(mountpoint_)) {
      mounted_ = true;
      return;
    }
    // A server that has already ended is reaped here; -1 then ends the loop and tells the
    // destructor that no child is left to wait for.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    ::usleep(10'000);
  }
#else
  (void)backing;
  (void)delay_ms;
  (void)bad_range;
#endif
}

// Unmounts lazily, as a loop device may still have the served file open, then gives the server 500
// waits of 10 ms, about 5 s, to end by itself before it is killed. Either way the child is reaped.
SlowFile::~SlowFile() {
  std::string command = "fusermount3 -u -z '" + mountpoint_ + "' 2>/dev/null || umount -l '" + mountpoint_ + "' 2>/dev/null";
  if (mounted_) (void)std::system(command.c_str());
  if (pid_ > 0) {
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Each early return leaves a half-built machine without ready set, so a test has to check ready
// before it uses the rest. `disk` wins over `ntfs`: a whole disk gets its NTFS volume through
// ntfs_partition_mib instead. The file systems are made before any loop device is attached, as the
// source may be served read-only later on.
RootMachine::RootMachine(unsigned source_mib, unsigned workspace_mib, int read_delay_ms, const std::string& bad_range,
                         const std::string& content, bool disk, unsigned destination_mib,
                         unsigned ntfs_partition_mib, bool ntfs, unsigned lost_fat_mib)
    : whole_disk(disk), ntfs_source(ntfs && !disk) {
  source_bytes = std::uint64_t{source_mib} << 20;
  workspace_bytes = std::uint64_t{workspace_mib} << 20;
  source_image = holven::testing::make_image(machine.dir().file("source.img"), source_mib);
  if (ntfs_source) {
    holven::testing::run_or_fail("mkntfs", {"-F", "-Q", "-q", "-L", "HOLVENSRC", source_image});
    if (!add_deleted_ntfs_files(source_image)) return;
  } else if (!whole_disk) {
    holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENSRC", source_image});
    // Some content, so the image proves more than zeros.
    holven::testing::run_or_fail("debugfs", {"-w", "-R", "mkdir photos", source_image});
    // debugfs writes into the unmounted image, so no mount is needed to fill it; the file named by
    // `content` becomes /content there.
    if (!content.empty()) holven::testing::run_or_fail("debugfs", {"-w", "-R", "write " + content + " content", source_image});
  } else {
    // One MiB is left for the partition table, and the three volumes follow without gaps. A 64 MiB
    // disk with an 8 MiB NTFS partition leaves 55 MiB for ext4. The parts must add up to less than
    // source_mib, as the subtraction is unsigned.
    const unsigned ext4_mib = source_mib - 1 - ntfs_partition_mib - lost_fat_mib;
    std::string table = "label: dos\nstart=2048, type=83\n";
    // Without a size the ext4 partition would run to the end of the disk, over the place of the
    // volumes behind it. A lost FAT volume alone is reason enough for the size, although it gets
    // no entry of its own.
    if (ntfs_partition_mib > 0 || lost_fat_mib > 0) {
      table = "label: dos\nstart=2048, size=" + std::to_string(ext4_mib * 2048) + ", type=83\n";
    }
    if (ntfs_partition_mib > 0) {
      // In sectors of 512 bytes, 2048 to the MiB: with 55 MiB of ext4 the NTFS partition starts at
      // 2048 + 55 * 2048 = 114688, and its 8 MiB are 16384 sectors, which ends it at 131072, the
      // end of a 64 MiB disk.
      table += "start=" + std::to_string(2048 + ext4_mib * 2048) + ", size=" +
               std::to_string(ntfs_partition_mib * 2048) + ", type=7\n";
    }
    std::string script = machine.dir().write("table.sfdisk", table);
    holven::testing::run_or_fail("sh", {"-c", "sfdisk -q '" + source_image + "' < '" + script + "'"});
    // The file system goes into the partition's place in the file, so a slow
    // (read-only) device need not be written.
    holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENSRC", "-E", "offset=1048576", source_image,
                                               std::to_string(ext4_mib) + "M"});
    if (ntfs_partition_mib > 0) {
      // Built apart and copied into place, with the geometry a partition
      // table reader expects of a partition's boot sector.
      const std::string start = std::to_string(2048 + ext4_mib * 2048);
      std::string part = holven::testing::make_image(machine.dir().file("ntfs-part.img"), ntfs_partition_mib);
      holven::testing::run_or_fail("mkntfs", {"-F", "-Q", "-q", "-p", start, "-H", "255", "-S", "63", "-L", "NTFSPART", part});
      if (!add_deleted_ntfs_files(part)) return;
      // dd seeks in blocks of 512, so `start` is the same sector number as in the table. With
      // notrunc the image keeps its length; otherwise dd would cut off the room behind the
      // partition.
      holven::testing::run_or_fail("dd", {"if=" + part, "of=" + source_image, "bs=512", "seek=" + start,
                                          "conv=notrunc", "status=none"});
      std::filesystem::remove(part);
    }
    // A FAT32 volume that the partition table does not mention, right behind the listed ones. One
    // sector per cluster lets a small volume reach the 65525 clusters that FAT32 needs, which
    // takes about 32 MiB. The offset counts sectors, but the size counts blocks of 1024 bytes.
    if (lost_fat_mib > 0) {
      const std::string start = std::to_string(2048 + (ext4_mib + ntfs_partition_mib) * 2048);
      holven::testing::run_or_fail("mkfs.vfat", {"-F", "32", "-s", "1", "-n", "LOSTPART", "--offset", start,
                                                 source_image, std::to_string(lost_fat_mib * 1024)});
    }
  }
  workspace_image = holven::testing::make_image(machine.dir().file("workspace.img"), workspace_mib);
  holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENWORK", workspace_image});
  if (read_delay_ms > 0 || !bad_range.empty()) {
    // The loop device goes over the served file here, so reads through the source's node meet the
    // delay and the bad range. The image itself stays quick to read for the test.
    slow_file = std::make_unique<SlowFile>(source_image, machine.dir().file("fuse"), read_delay_ms, bad_range);
    if (!slow_file->ok()) return;
    source_loop = std::make_unique<holven::testing::LoopDevice>(slow_file->file(), whole_disk);
  } else {
    source_loop = std::make_unique<holven::testing::LoopDevice>(source_image, whole_disk);
  }
  workspace_loop = std::make_unique<holven::testing::LoopDevice>(workspace_image);
  if (source_loop->path().empty() || workspace_loop->path().empty()) return;
  holven::testing::run_or_fail("mkdir", {"-p", machine.dir().file("mnt/src")});
  if (ntfs_source) {
    // Mounted by a plain command and not held in a Mount object, because the source's volume may
    // be taken away and mounted again during a test; the destructor looks in mountinfo for what is
    // there at the end.
    holven::testing::run_or_fail("mount", {"-t", "ntfs-3g", "-o", "ro", volume_node(), machine.dir().file("mnt/src")});
  } else {
    holven::testing::run_or_fail("mount", {"-o", "ro", volume_node(), machine.dir().file("mnt/src")});
  }
  workspace_mount = std::make_unique<holven::testing::Mount>(workspace_loop->path(), machine.dir().file("mnt/work"));
  // The source's mount has no object to ask, so mountinfo has to tell whether it is up.
  if (!workspace_mount->mounted() || !mounted_at(machine.dir().file("mnt/src"))) return;
  holven::testing::run_or_fail("mkdir", {"-p", workspace_dir()});
  if (destination_mib > 0) {
    destination_image = holven::testing::make_image(machine.dir().file("destination.img"), destination_mib);
    holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENDEST", destination_image});
    destination_loop = std::make_unique<holven::testing::LoopDevice>(destination_image);
    if (destination_loop->path().empty()) return;
    destination_mount = std::make_unique<holven::testing::Mount>(destination_loop->path(), machine.dir().file("mnt/dest"));
    if (!destination_mount->mounted()) return;
    holven::testing::run_or_fail("mkdir", {"-p", destination_dir()});
  }
  // Needs the loop devices and mounts in place: it asks the devices for their UUIDs and the mounts
  // for their sizes.
  describe();
  // The old value is saved before it is replaced, for the destructor to put back.
  if (const char* old = std::getenv(kFixtureVariable)) saved_fixture_variable_ = old;
  ::setenv(kFixtureVariable, machine.dir().path().c_str(), 1);
  if (const char* old = std::getenv(kStoreVariable)) saved_store_variable_ = old;
  ::setenv(kStoreVariable, restore_store().c_str(), 1);
  env.elevated = true;
  env.executable = std::string(HOLVEN_BROKER_EXECUTABLE);
  ready = true;
}

RootMachine::~RootMachine() {
  if (saved_fixture_variable_) {
    ::setenv(kFixtureVariable, saved_fixture_variable_->c_str(), 1);
  } else {
    ::unsetenv(kFixtureVariable);
  }
  if (saved_store_variable_) {
    ::setenv(kStoreVariable, saved_store_variable_->c_str(), 1);
  } else if (ready) {
    ::unsetenv(kStoreVariable);
  }
  const std::string src = machine.dir().file("mnt/src");
  // The source may have been left unmounted by the test, or mounted again by someone else, so only
  // the present state counts. The lazy unmount takes over when something still uses it.
  if (mounted_at(src)) {
    std::string command = "umount '" + src + "' 2>/dev/null || umount -l '" + src + "'";
    (void)std::system(command.c_str());
  }
  // From the top of the stack down: the file bound over the image lies on the workspace and comes
  // from the other volume, so it goes first; then each mount goes before its loop device, and the
  // source's loop device before the server that feeds it.
  bind_over_image_.reset();
  bound_other_mount_.reset();
  bound_other_loop_.reset();
  destination_mount.reset();
  destination_loop.reset();
  workspace_mount.reset();
  workspace_loop.reset();
  source_loop.reset();
  slow_file.reset();
}

// Fills an NTFS volume with two files of random bytes, 300000 and 700000 long, and deletes them
// again. Copies stay in the machine's folder as deleted.a.bin and deleted.photo.bin, to compare a
// recovery with.
bool RootMachine::add_deleted_ntfs_files(const std::string& file) {
  holven::testing::Mount ntfs(file, machine.dir().file("mnt/ntfs-build"), true);
  if (!ntfs.mounted()) return false;
  const std::string root = ntfs.dir();
  const std::string kept = machine.dir().file("deleted.");
  // The sync comes before the deletion, so that the contents have been written to the volume and
  // there is something left to find. With set -e a failed step stops the rest, and no file is
  // deleted without its copy.
  holven::testing::run_or_fail(
      "sh", {"-c", "set -e; mkdir -p '" + root + "/sub' '" + root + "/photos'; head -c 300000 /dev/urandom > '" + root +
                       "/sub/a.bin'; head -c 700000 /dev/urandom > '" + root + "/photo.bin'; sync; cp '" + root +
                       "/sub/a.bin' '" + kept + "a.bin'; cp '" + root + "/photo.bin' '" + kept + "photo.bin'; rm '" +
                       root + "/sub/a.bin' '" + root + "/photo.bin'"});
  ntfs.unmount();
  // True only once the volume is unmounted: the callers go on to copy the file or put a loop
  // device on it, which needs everything written back.
  return !ntfs.mounted();
}

// Writes the inventory from scratch out of the present loop devices, disk numbers and mounts.
// Whoever changes one of these has to call it again, after the change, or the saved inventory
// describes the state before.
void RootMachine::describe() {
  auto& inv = machine.inventory;
  inv.devices.clear();
  inv.volumes.clear();
  struct Disk {
    std::uint32_t number;
    const char* name;
    const char* serial;
    const holven::testing::LoopDevice* loop;
    std::uint64_t bytes;
    char letter;
    std::string mount;
    const char* options;
  };
  std::vector<Disk> disks = {
      {source_disk_number, "Holven Source Stick", "HOLVENSRC0001", source_loop.get(), source_bytes, 'E',
       machine.dir().file("mnt/src"), "ro,relatime"},
      {workspace_disk_number, "Holven Work Stick", "HOLVENWRK0001", workspace_loop.get(), workspace_bytes, 'F',
       machine.dir().file("mnt/work"), "rw,relatime"},
  };
  if (destination_loop) {
    disks.push_back({5, "Holven Destination Stick", "HOLVENDST0001", destination_loop.get(),
                     std::filesystem::file_size(destination_image), 'G', machine.dir().file("mnt/dest"), "rw,relatime"});
  }
  // By place in `disks`, not by present number: a source moved to disk number 7 still gets the id
  // ending in 3, so it can be known as the same stick.
  const std::uint32_t first_numbers[] = {3, 4, 5};
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const Disk& d = disks[i];
    storage::WindowsDeviceRecord& disk = machine.add_usb_disk(d.number, d.name);
    // The hardware id is the stick's own, whatever number the disk has now.
    disk.unique_id = storage::fixture::kUsbUniqueId + std::to_string(first_numbers[i]);
    disk.size_bytes = d.bytes;
    disk.serial_number = d.serial;
    disk.platform.device_path = d.loop->path();
    storage::WindowsVolumeRecord& volume = machine.add_usb_volume(d.letter);
    const bool ntfs_volume = ntfs_source && d.letter == 'E';
    volume.file_system = ntfs_volume ? "NTFS" : "ext4";
    volume.disk_size_bytes = d.bytes;
    auto space = platform::Env::real().free_space(d.mount);
    volume.capacity_bytes = space.ok() ? space.value().total_bytes : 0;
    // On a partitioned disk the file system and its UUID belong to the partition's node; the
    // disk's own node would yield no ext4 UUID.
    const std::string node = whole_disk && d.letter == 'E' ? volume_node() : d.loop->path();
    // With -p blkid probes the device itself instead of its cache, which matters when another
    // stick has come to the same node. The line end must go before the UUID is turned into an id.
    std::string uuid = trimmed(holven::testing::run_or_fail("blkid", {"-p", "-s", "UUID", "-o", "value", node}));
    volume.volume_uuid = storage::volume_uuid_from_ids(uuid, "");
    const bool partitioned = whole_disk && d.letter == 'E';
    volume.platform.device_path = partitioned ? volume_node() : d.loop->path();
    volume.platform.device_bytes = partitioned ? d.bytes - (1u << 20) : d.bytes;
    volume.platform.mount_path = d.mount;
    // The kernel lists an ntfs-3g mount of a block device as fuseblk, so the fixture has to say
    // the same as mountinfo.
    volume.platform.mount_file_system = ntfs_volume ? "fuseblk" : "ext4";
    volume.platform.mount_options = d.options;
  }
  machine.save();
}

// Moves a disk to another loop node, as a stick plugged in again can get another name. If the old
// node was loop3 and loop1 is free, placeholders take loop1 and then loop3, and the file lands on
// a later one. The caller must have unmounted the disk's volume before.
bool RootMachine::reattach(std::unique_ptr<holven::testing::LoopDevice>& loop, const std::string& file,
                           bool partitions) {
  const std::string old_node = loop->path();
  loop->detach();
  // The lowest free numbers go to placeholders until one holds the old node.
  const std::string spare = holven::testing::make_image(machine.dir().file("placeholder.img"), 1);
  for (int i = 0; i < 64; ++i) {
    // Kept in a member, so the old node stays taken after this call too. All placeholders share
    // one small file, as nobody reads it.
    placeholders_.push_back(std::make_unique<holven::testing::LoopDevice>(spare));
    const std::string taken = placeholders_.back()->path();
    if (taken.empty()) return false;
    if (taken == old_node) break;
  }
  loop = std::make_unique<holven::testing::LoopDevice>(file, partitions);
  // The loop above gives up after 64 tries, so only this comparison proves that the node has
  // changed.
  return !loop->path().empty() && loop->path() != old_node;
}

bool RootMachine::reattach_source_elsewhere(std::uint32_t number) {
  if (mounted_at(source_mount_dir())) return false;  // only a disk whose volume is away
  // The served file is attached again when there is one, so the delay and the bad range outlast
  // the move.
  if (!reattach(source_loop, slow_file ? slow_file->file() : source_image, whole_disk)) return false;
  // Set before describe(), which copies the number into the inventory.
  source_disk_number = number;
  describe();
  return true;
}

// Unmounts, moves and mounts the workspace again on the same folder: paths into it stay valid
// while its node and disk number change. On a false return it may be left unmounted.
bool RootMachine::reattach_workspace_elsewhere(std::uint32_t number) {
  workspace_mount->unmount();
  if (workspace_mount->mounted()) return false;
  if (!reattach(workspace_loop, workspace_image, false)) return false;
  workspace_mount = std::make_unique<holven::testing::Mount>(workspace_loop->path(), machine.dir().file("mnt/work"));
  if (!workspace_mount->mounted()) return false;
  workspace_disk_number = number;
  describe();
  return true;
}

// The opposite of a reattach: the node stays and the stick changes. The new one has the same size,
// label and partition layout, but mkfs.ext4 gives it a UUID of its own, so the file system's
// identity tells them apart. It works once per machine, on a whole disk whose volume is not
// mounted.
bool RootMachine::swap_source_for_another_stick() {
  if (!whole_disk || mounted_at(source_mount_dir()) || !other_stick_image.empty()) return false;
  const unsigned mib = static_cast<unsigned>(source_bytes >> 20);
  other_stick_image = holven::testing::make_image(machine.dir().file("other-stick.img"), mib);
  const std::string script = machine.dir().write("other-table.sfdisk", "label: dos\nstart=2048, type=83\n");
  holven::testing::run_or_fail("sh", {"-c", "sfdisk -q '" + other_stick_image + "' < '" + script + "'"});
  // The offset is the partition's start in bytes, 2048 * 512 = 1048576, and the file system gets
  // the disk's size less that one MiB.
  holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENSRC", "-E", "offset=1048576", other_stick_image,
                                             std::to_string(mib - 1) + "M"});
  const std::string node = source_loop->path();
  source_loop->detach();
  // Asks for the node just given up; had anything else taken it meanwhile, the check below returns
  // false.
  source_loop = std::make_unique<holven::testing::LoopDevice>(other_stick_image, true, node);
  if (source_loop->path() != node) return false;
  describe();
  return true;
}

// For a disk that is being read. There are no placeholders here: it counts on the reader still
// holding the old node open, which keeps that number taken, and returns false when the image came
// back on the same node after all.
bool RootMachine::reattach_source_mid_run(std::uint32_t number) {
  const std::string old_node = source_loop->path();
  source_loop->detach();
  source_loop = std::make_unique<holven::testing::LoopDevice>(slow_file ? slow_file->file() : source_image, whole_disk);
  if (source_loop->path().empty() || source_loop->path() == old_node) return false;
  source_disk_number = number;
  describe();
  return true;
}

// Puts another volume in the workspace's place, with an image file that agrees with the real one
// in path, size, modification time, inode number, owner and mode, and with a copy of the journal,
// but holds random bytes. Only the volume and the contents differ. Returns the image's path, or an
// empty string when a step failed; bring_workspace_back_elsewhere() undoes it.
std::string RootMachine::swap_workspace_for_another_volume(const std::string& job_id) {
  const std::string image = platform::join_path(workspace_dir(), acquisition::image_file_name(job_id));
  const std::string journal = platform::join_path(workspace_dir(), acquisition::journal_file_name(job_id));
  struct stat bound {};
  // The image must exist already, as its facts are copied from it, and a second swap would lose
  // the volume set aside by the first.
  if (::stat(image.c_str(), &bound) != 0 || set_aside_loop_) return "";
  const std::string other_image =
      holven::testing::make_image(machine.dir().file("other-workspace.img"), static_cast<unsigned>(workspace_bytes >> 20));
  holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENOTHER", other_image});
  auto other = std::make_unique<holven::testing::LoopDevice>(other_image);
  if (other->path().empty()) return "";
  const std::string kept = machine.dir().file("kept-journal");
  holven::testing::run_or_fail("cp", {"--sparse=always", journal, kept});
  {
    // Made in the order the workspace got them: its folder, then the image.
    holven::testing::Mount prepared(other->path(), machine.dir().file("mnt/other"));
    if (!prepared.mounted()) return "";
    const std::string folder = prepared.dir() + "/ws";
    const std::string file = platform::join_path(folder, acquisition::image_file_name(job_id));
    holven::testing::run_or_fail(
        "sh", {"-c", "set -e; mkdir '" + folder + "'; head -c " + std::to_string(bound.st_size) + " /dev/urandom > '" +
                         file + "'; cp --sparse=always '" + kept + "' '" + folder + "/" +
                         acquisition::journal_file_name(job_id) + "'; touch -r '" + image + "' '" + file + "'"});
    struct stat made {};
    // The inode number cannot be chosen. It comes out equal only because a new ext4 volume of the
    // same size hands out numbers in the same order, so an unequal one makes the attempt useless.
    if (::stat(file.c_str(), &made) != 0 || made.st_ino != bound.st_ino) return "";
    // chown goes first because it can clear the set-id bits; the mask 07777 keeps the permission
    // bits of st_mode and drops the file type.
    if (::chown(file.c_str(), bound.st_uid, bound.st_gid) != 0 || ::chmod(file.c_str(), bound.st_mode & 07777) != 0) {
      return "";
    }
    struct stat ws {};
    if (::stat(workspace_dir().c_str(), &ws) != 0 || ::chown(folder.c_str(), ws.st_uid, ws.st_gid) != 0 ||
        ::chmod(folder.c_str(), ws.st_mode & 07777) != 0) {
      return "";
    }
  }
  workspace_mount->unmount();
  if (workspace_mount->mounted()) return "";
  // The real workspace's loop device stays attached while set aside, so its volume can come back
  // later unchanged.
  set_aside_loop_ = std::move(workspace_loop);
  workspace_loop = std::move(other);
  workspace_mount = std::make_unique<holven::testing::Mount>(workspace_loop->path(), machine.dir().file("mnt/work"));
  if (!workspace_mount->mounted()) return "";
  describe();
  return image;
}

// Here the workspace stays mounted and only the image's path is covered, by a file from another
// volume with the same size, time, inode number, owner and mode. The real image lies untouched
// underneath until unbind_image(). Returns the path of the covering file on its own volume, not
// the image's, or an empty string on failure.
std::string RootMachine::bind_another_volumes_file_over_image(const std::string& job_id) {
  const std::string image = platform::join_path(workspace_dir(), acquisition::image_file_name(job_id));
  struct stat bound {};
  // The other volume stays mounted after unbind_image(), so this can be done once per machine.
  if (::stat(image.c_str(), &bound) != 0 || bound_other_mount_) return "";
  const std::string other_image =
      holven::testing::make_image(machine.dir().file("bound-other.img"), static_cast<unsigned>(workspace_bytes >> 20));
  holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "HOLVENBOUND", other_image});
  bound_other_loop_ = std::make_unique<holven::testing::LoopDevice>(other_image);
  if (bound_other_loop_->path().empty()) return "";
  bound_other_mount_ =
      std::make_unique<holven::testing::Mount>(bound_other_loop_->path(), machine.dir().file("mnt/bound-other"));
  if (!bound_other_mount_->mounted()) return "";
  // Made in the order the workspace got them: its folder, then the image.
  const std::string folder = bound_other_mount_->dir() + "/ws";
  const std::string file = platform::join_path(folder, acquisition::image_file_name(job_id));
  holven::testing::run_or_fail("sh", {"-c", "set -e; mkdir '" + folder + "'; head -c " + std::to_string(bound.st_size) +
                                                " /dev/urandom > '" + file + "'; touch -r '" + image + "' '" + file +
                                                "'"});
  struct stat made {};
  if (::stat(file.c_str(), &made) != 0 || made.st_ino != bound.st_ino) return "";
  if (::chown(file.c_str(), bound.st_uid, bound.st_gid) != 0 || ::chmod(file.c_str(), bound.st_mode & 07777) != 0) {
    return "";
  }
  bind_over_image_ = holven::testing::Mount::bind_file(file, image);
  if (!bind_over_image_->mounted()) return "";
  return file;
}

bool RootMachine::unbind_image() {
  if (!bind_over_image_) return false;
  bind_over_image_->unmount();
  // Asked before the reset, which drops the object that knows the answer.
  const bool gone = !bind_over_image_->mounted();
  bind_over_image_.reset();
  return gone;
}

// Undoes swap_workspace_for_another_volume(), but lets the real volume return on another node and
// under another disk number. False when nothing was set aside.
bool RootMachine::bring_workspace_back_elsewhere(std::uint32_t number) {
  if (!set_aside_loop_) return false;
  workspace_mount->unmount();
  if (workspace_mount->mounted()) return false;
  // After the exchange the member holds the other volume's loop device, which the reset lets go;
  // the reattach then works on the real workspace.
  std::swap(workspace_loop, set_aside_loop_);
  set_aside_loop_.reset();
  return reattach_workspace_elsewhere(number);
}

// Joins the written inventory with the real /sys and mountinfo, so both have to agree on the loop
// nodes. It points to this machine's env and must not outlive the machine.
storage::StorageAccess RootMachine::storage() {
  storage::StorageAccess access = machine.access();
  access.env = &env;
  access.sysfs_block_dir = "/sys/class/block";
  access.mountinfo_path = "/proc/self/mountinfo";
  return access;
}

storage::DestinationAccess RootMachine::destinations() {
  storage::DestinationAccess access = storage::destination_access(storage());
  access.env = &env;
  return access;
}

// Takes the source from the listing a user would choose from, found by its loop node, so it
// carries the listing's own id. A source that is not listed throws, as there is nothing sensible
// to return.
storage::ResolvedSource RootMachine::source() {
  if (whole_disk) {
    auto disks = storage::collect_recovery_sources(storage());
    EXPECT_TRUE(disks.ok());
    for (const storage::ListedDisk& d : disks.value()) {
      if (d.platform.device_path == source_loop->path()) return storage::ResolvedSource{d};
    }
    ADD_FAILURE() << "the source disk is not listed";
    throw std::runtime_error("no source");
  }
  auto volumes = storage::collect_source_volumes(storage());
  EXPECT_TRUE(volumes.ok());
  for (const storage::ListedVolume& v : volumes.value()) {
    if (v.platform.device_path == source_loop->path()) return storage::ResolvedSource{v};
  }
  ADD_FAILURE() << "the source volume is not listed";
  throw std::runtime_error("no source");
}

// Belongs to kRootJobId; the file name is made from the job id, so a job under another id has
// another path.
std::string RootMachine::image_path() const {
  return platform::join_path(workspace_dir(), acquisition::image_file_name(kRootJobId));
}

std::string RootMachine::restore_record_path() const {
  return platform::join_path(workspace_dir(), acquisition::restore_record_file_name(kRootJobId));
}

// Builds the order to image the source. A new run creates the workspace files and takes the
// artifact identity and fingerprint from them; for kRootJobId these are kept in the machine, and a
// later call with `resume` reuses them. So a resume needs an earlier new run on this machine, and
// it is meant for kRootJobId, since nothing is kept for other ids.
protocol::BrokerOperation RootMachine::acquire_operation(bool resume, const std::string& job_id) {
  storage::ResolvedSource resolved = source();
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(resolved);
  auto workspace = must(storage::capture_destination_identity(destinations(), workspace_dir()), "capture workspace");
  protocol::AcquireImageOperation op;
  if (!resume) {
    auto binding = acquisition::create_acquisition_workspace(destinations(), job_id, facts, workspace);
    EXPECT_TRUE(binding.ok()) << (binding.ok() ? "" : binding.error());
    op.artifact_identity = binding.value().artifact_identity;
    op.source_fingerprint = binding.value().source_fingerprint;
    if (job_id != kRootJobId) {
      op.job.job_id = job_id;
    } else {
      artifact_identity = op.artifact_identity;
      source_fingerprint = op.source_fingerprint;
    }
  }
  if (job_id == kRootJobId) {
    op.artifact_identity = artifact_identity;
    op.source_fingerprint = source_fingerprint;
  }
  op.job.job_id = job_id;
  op.job.source_kind =
      whole_disk ? protocol::BrokerSourceKind::PhysicalDevice : protocol::BrokerSourceKind::LogicalVolume;
  op.job.source_id = resolved.id();
  op.job.source_identity = must(acquisition::build_privileged_source_identity(facts), "source identity");
  op.job.workspace_root = workspace_dir();
  op.destination_root = workspace_dir();
  // Read without a check, so the listed source must have a known capacity.
  op.source_capacity_bytes = *facts.capacity_bytes;
  op.resume = resume;
  return protocol::BrokerOperation{op};
}

client::BrokerSession RootMachine::open_session(protocol::BrokerOperation& op) {
  return must(client::open_broker_session(destinations(), op), "open session");
}

}  // namespace holven::broker_testing
