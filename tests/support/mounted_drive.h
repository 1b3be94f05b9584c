// The drives people bring as destinations, for root tests: each made on a
// loop device over a sparse image and mounted the way a Linux desktop
// mounts it (ext4, xfs, btrfs plain and compressed, NTFS through ntfs-3g
// plain and with windows_names, exFAT through exfat-fuse, FAT32 through
// fusefat), or a FUSE file system of fewer facilities (no rename flags, no
// hard links, no allocated blocks reported). Unmounted and detached when it
// goes out of scope, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace holven::testing {

class ForeignFuse;
class LoopDevice;

enum class DriveKind {
  Ext4,
  Xfs,
  Btrfs,
  BtrfsCompressed,  // compress-force=zstd
  Ntfs,             // ntfs-3g
  NtfsWindowsNames,  // ntfs-3g -o windows_names: names Windows cannot hold are refused
  ExfatFuse,        // mount.exfat-fuse: no rename flags, no hard links, case-insensitive
  FatFuse,          // FAT32 through fusefat: as exFAT, and no folder renamed over a folder
  LackingFuse,      // a pass-through FUSE mount: no rename flags, no hard links, st_blocks 0
};

// FUSE daemons (ntfs-3g, exfat-fuse, fusefat) let their device go a moment
// after the unmount: waits until it can be opened exclusively again.
void wait_until_released(const std::string& device);

// Every kind, in the order above, for a table of rows.
const std::vector<DriveKind>& all_drive_kinds();
// Its name for test output and folder names ("ext4", "ntfs-3g", ...).
std::string_view drive_kind_name(DriveKind kind);

class MountedDrive {
 public:
  // A drive of `kind` whose image is `dir`/<name>.img (`mib` MiB, sparse;
  // xfs takes at least 300) mounted at `dir`/<name>. Check ok() first.
  MountedDrive(DriveKind kind, const std::string& dir, unsigned mib = 320);
  ~MountedDrive();
  MountedDrive(const MountedDrive&) = delete;
  MountedDrive& operator=(const MountedDrive&) = delete;

  bool ok() const { return mounted_; }
  // Why the drive could not be made or mounted (a missing tool, a failed mkfs).
  const std::string& error() const { return error_; }
  DriveKind kind() const { return kind_; }
  const std::string& mount_point() const { return mount_point_; }
  // The loop device ("" for LackingFuse).
  const std::string& device() const { return device_; }
  // Unmounts (waiting for a FUSE daemon to let the device go); the loop
  // device stays attached, so mount() can bring the same file system back.
  void unmount();
  // Mounts the drive again at its mount point, the way it was first mounted.
  bool mount();

 private:
  DriveKind kind_;
  std::string image_;
  std::string mount_point_;
  std::string backing_;  // LackingFuse's folder
  std::string device_;
  bool mounted_ = false;
  std::string error_;
  std::unique_ptr<ForeignFuse> fuse_;
  std::unique_ptr<LoopDevice> loop_;
};

}  // namespace holven::testing
