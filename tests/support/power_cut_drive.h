// A destination drive whose disk can lose power, for root rows: the file
// system is made on an image file, the image is served through
// holven_power_cut_disk (writes held in memory until the disk is asked to
// flush them), a loop device is put on the served file and the file system
// is mounted from it the way a Linux desktop mounts it. cut() drops what
// the disk was never asked to keep and takes the drive down; the image then
// holds what a power cut would have left, and mount_what_was_kept() mounts
// it. Everything is unmounted, detached and stopped when it goes out of
// scope, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/mounted_drive.h"

namespace holven::testing {

class PowerCutDrive {
 public:
  // Ext4, Ntfs (ntfs-3g) or ExfatFuse; `mib` MiB, sparse, made in `dir`.
  PowerCutDrive(DriveKind kind, const std::string& dir, unsigned mib = 128);
  ~PowerCutDrive();
  PowerCutDrive(const PowerCutDrive&) = delete;
  PowerCutDrive& operator=(const PowerCutDrive&) = delete;

  bool ok() const { return mounted_ && error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& mount_point() const { return mount_point_; }
  // The disk's own count of flushes it was asked for ("fsyncs N held M cut C").
  std::string disk_state() const;

  // The power cut. False (with error()) when the drive could not be taken down.
  bool cut();
  // Mounts what the image kept at the mount point, through a loop device of its own.
  bool mount_what_was_kept();

 private:
  bool mount_on(const std::string& device);
  void unmount();
  void detach(std::string& device);

  DriveKind kind_;
  std::string image_;
  std::string disk_dir_;
  std::string mount_point_;
  std::string device_;       // the loop device over the served file
  std::string kept_device_;  // the loop device over the image, after the cut
  pid_t daemon_ = -1;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace holven::testing
