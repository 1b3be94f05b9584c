/*
 * Stacks an image file, the FUSE disk that serves it, a loop device and a mounted file system, and
 * takes them down in the opposite order. The constructor stops at the first step that fails and
 * leaves its text in error_, while device_, daemon_ and mounted_ record how far it came, so that
 * the destructor undoes what was done. cut() has to come before mount_what_was_kept(), which puts
 * a loop device on the image itself and so needs the disk server gone.
 */
#include "tests/support/power_cut_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/faulty_device.h"
#include "tests/support/mounted_drive.h"

namespace holven::testing {
namespace {

// Makes one shell word of `s`: a quote inside closes the quoting, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command`; empty when it exited 0, else what it said.
std::string ran(const std::string& command) {
  auto [status, output] = run_command(command);
  return status == 0 ? std::string() : command + ": exit " + std::to_string(status) + ": " + output;
}

// The kinds served by a process in user space, which can hold the loop device a little longer than
// umount takes; detach() waits for that.
bool is_fuse(DriveKind kind) { return kind == DriveKind::Ntfs || kind == DriveKind::ExfatFuse; }

}  // namespace

PowerCutDrive::PowerCutDrive(DriveKind kind, const std::string& dir, unsigned mib) : kind_(kind) {
  const std::string name(drive_kind_name(kind));
  image_ = dir + "/" + name + ".raw";
  disk_dir_ = dir + "/" + name + "-disk";
  mount_point_ = dir + "/" + name;
  std::filesystem::create_directories(disk_dir_);
  std::filesystem::create_directories(mount_point_);
  {
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, static_cast<std::uintmax_t>(mib) << 20);
  }
  // The file system is made on the image file, never on a loop device.
  switch (kind) {
    case DriveKind::Ext4: error_ = ran("mkfs.ext4 -q -F " + shell_word(image_)); break;
    case DriveKind::Ntfs: error_ = ran("mkntfs -q -Q -F " + shell_word(image_)); break;
    case DriveKind::ExfatFuse: error_ = ran("mkfs.exfat " + shell_word(image_)); break;
    default: error_ = "no power-cut drive of this kind"; break;
  }
  if (!error_.empty()) return;
#ifdef HOLVEN_POWER_CUT_DISK
  const std::string served = disk_dir_ + "/disk.img";
  daemon_ = start_fuse_daemon({HOLVEN_POWER_CUT_DISK, image_, disk_dir_},
                              [&] {
                                // Until the disk is mounted the folder is empty and stat fails, so
                                // a regular file here means it is being served.
                                struct stat st {};
                                return ::stat(served.c_str(), &st) == 0 && S_ISREG(st.st_mode);
                              },
                              error_);
  if (!error_.empty()) return;
  auto [status, device] = run_command("losetup --find --show " + shell_word(served));
  if (status != 0) {
    error_ = "losetup failed: " + device;
    return;
  }
  // Kept before the mount is tried, so a failed mount still gets its loop device detached.
  device_ = device;
  mounted_ = mount_on(device_);
#else
  error_ = "the power-cut disk was not built (no FUSE 3)";
#endif
}

bool PowerCutDrive::mount_on(const std::string& device) {
  std::string failed;
  switch (kind_) {
    case DriveKind::Ext4: failed = ran("mount -t ext4 " + shell_word(device) + " " + shell_word(mount_point_)); break;
    case DriveKind::Ntfs: failed = ran("ntfs-3g " + shell_word(device) + " " + shell_word(mount_point_)); break;
    case DriveKind::ExfatFuse: failed = ran("mount.exfat-fuse " + shell_word(device) + " " + shell_word(mount_point_)); break;
    default: failed = "no power-cut drive of this kind"; break;
  }
  if (!failed.empty()) {
    error_ = failed;
    return false;
  }
  return true;
}

std::string PowerCutDrive::disk_state() const {
  std::ifstream in(disk_dir_ + "/control");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void PowerCutDrive::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  // A busy mount is taken out of the tree lazily, so that the teardown can go on.
  if (!ran("umount " + shell_word(mount_point_)).empty()) ran("umount -l " + shell_word(mount_point_));
}

void PowerCutDrive::detach(std::string& device) {
  if (device.empty()) return;
  if (is_fuse(kind_)) wait_until_released(device);
  ran("losetup -d " + shell_word(device));
  device.clear();
}

bool PowerCutDrive::cut() {
  {
    std::ofstream control(disk_dir_ + "/control");
    control << "cut";
    // Flushed while a refusal can still be seen; the scope then closes the file before its FUSE
    // mount is taken down.
    control.flush();
    if (!control) {
      error_ = "the power-cut disk took no cut";
      return false;
    }
  }
  // Only after the cut: an orderly unmount of a live disk would flush the held writes and so keep
  // them.
  unmount();
  detach(device_);
  stop_fuse_daemon(daemon_, disk_dir_);
  daemon_ = -1;
  return true;
}

bool PowerCutDrive::mount_what_was_kept() {
  auto [status, device] = run_command("losetup --find --show " + shell_word(image_));
  if (status != 0) {
    error_ = "losetup failed: " + device;
    return false;
  }
  kept_device_ = device;
  mounted_ = mount_on(kept_device_);
  return mounted_;
}

PowerCutDrive::~PowerCutDrive() {
  unmount();
  detach(device_);
  detach(kept_device_);
  if (daemon_ > 0) stop_fuse_daemon(daemon_, disk_dir_);
}

}  // namespace holven::testing
