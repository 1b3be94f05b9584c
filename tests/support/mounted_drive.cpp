/*
 * Builds one drive of a given kind: an image is made, formatted, attached through LoopDevice and
 * mounted with the tool that kind needs, while LackingFuse skips the device and passes a backing
 * folder through ForeignFuse. The constructor stops at the first failed step, leaving mounted_
 * false and the reason in error_. After that, unmount and mount can alternate over the same loop
 * device or backing folder, so files written before an unmount can be looked at after it.
 */
#include "tests/support/mounted_drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/command_runner.h"
#include "tests/support/foreign_fuse.h"
#include "tests/support/loop_mount.h"

namespace holven::testing {
namespace {

constexpr std::chrono::seconds kToolDeadline{120};

// Runs a tool; empty when it exited 0, else what it said.
std::string ran(const std::string& program, std::vector<std::string> args) {
  std::string shown = program;
  for (const auto& a : args) shown += " " + a;
  platform::CommandOutcome outcome = platform::run_command({program, std::move(args)}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  // Each failure text begins with the program's name, so an empty string can stand for success
  // even when a failing tool printed nothing.
  if (exited == nullptr) return shown + ": did not run";
  if (exited->exit_code != 0) return shown + ": exit " + std::to_string(exited->exit_code) + ": " + exited->standard_error;
  return {};
}

// The kinds whose daemon holds a block device. LackingFuse is FUSE too, but has no device to wait
// for.
bool is_fuse_block(DriveKind kind) {
  return kind == DriveKind::Ntfs || kind == DriveKind::NtfsWindowsNames || kind == DriveKind::ExfatFuse ||
         kind == DriveKind::FatFuse;
}

}  // namespace

void wait_until_released(const std::string& device) {
  // 1000 tries with 10 ms between them wait about ten seconds, after which the function returns
  // without reporting anything.
  for (int i = 0; i < 1000; ++i) {
    // Without O_CREAT, O_EXCL on a block device asks for exclusive use, which Linux refuses while
    // a file system or another exclusive opener holds it.
    const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A kind added to the enum has to be added here by hand; the compiler does not notice one left
// out.
const std::vector<DriveKind>& all_drive_kinds() {
  static const std::vector<DriveKind> kinds{DriveKind::Ext4,      DriveKind::Xfs,  DriveKind::Btrfs,
                                            DriveKind::BtrfsCompressed, DriveKind::Ntfs, DriveKind::NtfsWindowsNames,
                                            DriveKind::ExfatFuse, DriveKind::FatFuse, DriveKind::LackingFuse};
  return kinds;
}

// The constructor builds folder and image names from these, so they must stay distinct and free of
// slashes.
std::string_view drive_kind_name(DriveKind kind) {
  switch (kind) {
    case DriveKind::Ext4: return "ext4";
    case DriveKind::Xfs: return "xfs";
    case DriveKind::Btrfs: return "btrfs";
    case DriveKind::BtrfsCompressed: return "btrfs-zstd";
    case DriveKind::Ntfs: return "ntfs-3g";
    case DriveKind::NtfsWindowsNames: return "ntfs-3g-windows_names";
    case DriveKind::ExfatFuse: return "exfat-fuse";
    case DriveKind::FatFuse: return "fat32-fusefat";
    case DriveKind::LackingFuse: return "lacking-fuse";
  }
  return "?";
}

MountedDrive::MountedDrive(DriveKind kind, const std::string& dir, unsigned mib) : kind_(kind) {
  const std::string name(drive_kind_name(kind));
  mount_point_ = dir + "/" + name;
  std::filesystem::create_directories(mount_point_);
  if (kind == DriveKind::LackingFuse) {
    backing_ = dir + "/" + name + "-backing";
    std::filesystem::create_directories(backing_);
    mounted_ = mount();
    return;
  }
  // mkfs.xfs refuses very small file systems, so 64 MiB is raised to 300 for xfs, while the
  // default 320 stays as it is.
  image_ = make_image(dir + "/" + name + ".img", kind == DriveKind::Xfs && mib < 300 ? 300 : mib);
  // The file system is made in the image file, before a loop device sees
  // it: a loop device number can still carry what another program attached
  // there before (partitions the kernel keeps), which formatting tools refuse.
  switch (kind) {
    case DriveKind::Ext4: error_ = ran("mkfs.ext4", {"-q", "-F", image_}); break;
    case DriveKind::Xfs: error_ = ran("mkfs.xfs", {"-q", "-f", image_}); break;
    case DriveKind::Btrfs:
    case DriveKind::BtrfsCompressed: error_ = ran("mkfs.btrfs", {"-q", "-f", image_}); break;
    // -Q skips zeroing the volume, which would be slow and would fill the sparse image; -F is
    // needed because the target is not a block device.
    case DriveKind::Ntfs:
    case DriveKind::NtfsWindowsNames: error_ = ran("mkntfs", {"-q", "-Q", "-F", image_}); break;
    case DriveKind::ExfatFuse: error_ = ran("mkfs.exfat", {image_}); break;
    // Here -F chooses the FAT size, unlike the -F of mkfs.ext4 and mkntfs, which means force.
    case DriveKind::FatFuse: error_ = ran("mkfs.vfat", {"-F", "32", image_}); break;
    case DriveKind::LackingFuse: break;
  }
  if (!error_.empty()) return;
  loop_ = std::make_unique<LoopDevice>(image_);
  device_ = loop_->path();
  if (device_.empty()) {
    error_ = "losetup " + image_ + " failed";
    return;
  }
  if (error_.empty()) mounted_ = mount();
}

bool MountedDrive::mount() {
  // A second mount would stack on the first, and one unmount would then uncover the older one
  // instead of freeing the device.
  if (mounted_) return true;
  std::string failed;
  switch (kind_) {
    case DriveKind::Ext4:
    case DriveKind::Xfs:
    case DriveKind::Btrfs: failed = ran("mount", {device_, mount_point_}); break;
    // Compression is a mount option and not part of the format, so it has to be given on each
    // mount; the image is made just as for plain btrfs.
    case DriveKind::BtrfsCompressed: failed = ran("mount", {"-o", "compress-force=zstd", device_, mount_point_}); break;
    case DriveKind::Ntfs: failed = ran("ntfs-3g", {device_, mount_point_}); break;
    case DriveKind::NtfsWindowsNames: failed = ran("ntfs-3g", {"-o", "windows_names", device_, mount_point_}); break;
    case DriveKind::ExfatFuse: failed = ran("mount.exfat-fuse", {device_, mount_point_}); break;
    case DriveKind::FatFuse: failed = ran("fusefat", {"-o", "rw+", device_, mount_point_}); break;
    case DriveKind::LackingFuse: {
      // unmount destroys this object, so each mount makes a new one; the files stay in backing_.
      fuse_ = std::make_unique<ForeignFuse>(0, backing_, mount_point_,
                                            ForeignFuse::Lacking{.rename_flags = true, .hard_links = true, .blocks = true});
      if (!fuse_->ok()) failed = fuse_->error();
      break;
    }
  }
  if (!failed.empty()) {
    error_ = failed;
    return false;
  }
  mounted_ = true;
  return true;
}

void MountedDrive::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  if (kind_ == DriveKind::LackingFuse) {
    fuse_.reset();
    return;
  }
  if (!ran("umount", {mount_point_}).empty()) ran("umount", {"-l", mount_point_});
  // The kernel's own file systems normally let go before umount returns, but a daemon may still be
  // writing out and closing. Mounting again too early would find the device busy.
  if (is_fuse_block(kind_)) wait_until_released(device_);
}

MountedDrive::~MountedDrive() {
  unmount();
  // Waits for kernel file systems as well, since a lazy unmount can leave one holding the device.
  // Only then is the loop device detached.
  if (loop_ != nullptr && !device_.empty()) wait_until_released(device_);
  loop_.reset();
}

}  // namespace holven::testing
