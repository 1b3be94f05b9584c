// Loop devices and mounts for root tests, each undone by its owner's
// destructor (also when an assertion ends the test early), or earlier by the
// test itself when it wants to watch a device go away.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace holven::testing {

// Runs a program; its standard output, or a test failure naming it.
std::string run_or_fail(const std::string& program, std::vector<std::string> args);

// A sparse file of `mib` MiB at dir/name.
std::string make_image(const std::string& path, unsigned mib);

// Where a partition of an image's table lies, in 512-byte sectors.
struct PartitionExtent {
  std::uint64_t start = 0;
  std::uint64_t sectors = 0;
};

// The partitions of the table in `image` (a file or a device), by number
// from 1; empty when it has none or partx could not read it.
std::map<int, PartitionExtent> partition_table(const std::string& image);

// Makes a file system on partition `n` of the table in `image`, in the file
// itself, before any loop device sees it: `program` with `args` formats a
// file of the partition's size (its path appended last), which is then
// copied into the partition's place. A loop device number may still carry
// partitions of an image another program attached earlier, and formatting
// tools refuse such a device, so no test formats a loop device. A test
// failure when a step fails.
void format_partition(const std::string& image, int n, const std::string& program, std::vector<std::string> args);

// Moves this test process (single-threaded, root) into a mount namespace of
// its own, private all the way down: what it mounts, and the programs it
// starts, see the machine's mounts as they were plus its own, never another
// program's mount or unmount made meanwhile. An empty string, or why not.
std::string own_mount_namespace();

class LoopDevice {
 public:
  // Partitions the kernel still lists for the node from an earlier image are
  // dropped first, whoever attached that image. With `partitions`, partx
  // adds the image's (losetup -P makes none here) and the kernel's list is
  // checked against the image's table, start and length, before the
  // constructor returns; a test failure when they do not agree.
  // With `node`, that very loop device ("/dev/loop7") or none at all.
  explicit LoopDevice(const std::string& image, bool partitions = false, const std::string& node = "");
  ~LoopDevice() { detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }
  std::string partition(int n) const { return path_ + "p" + std::to_string(n); }
  // Removes the partitions and detaches; the node stays, as the kernel keeps it.
  void detach();

 private:
  std::string path_;
  bool attached_ = false;
};

class Mount {
 public:
  // Mounts `device` at `dir` (created), with ntfs-3g when `ntfs`.
  Mount(const std::string& device, const std::string& dir, bool ntfs = false);
  // A fresh tmpfs of `mib` MiB mounted at `dir` (created).
  static std::unique_ptr<Mount> tmpfs(const std::string& dir, unsigned mib = 1);
  // The file `from` bind-mounted over the existing file `onto`.
  static std::unique_ptr<Mount> bind_file(const std::string& from, const std::string& onto);
  ~Mount() { unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& dir() const { return dir_; }
  bool mounted() const { return mounted_; }
  void unmount();

 private:
  Mount() = default;
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace holven::testing
