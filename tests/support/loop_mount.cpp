/*
 * Drives the system's loop, partition and mount tools as child programs and turns their exit codes
 * into test failures or into the state of owning objects. An image is made as a sparse file,
 * formatted in place when it has partitions, then attached by LoopDevice, whose path or partition
 * nodes can be given to Mount. partition_table serves both the formatting, which needs offsets,
 * and the loop device, which compares it with the kernel's list. Each owner keeps a flag for
 * whether there is something to undo, so a second undo does nothing. A Mount declared after its
 * LoopDevice is destroyed first, which is the order the detach needs.
 */
#include "tests/support/loop_mount.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/command_runner.h"

namespace holven::testing {
namespace {

constexpr std::chrono::seconds kToolDeadline{60};

// losetup --show ends its answer with a newline, which would otherwise become part of the device
// path.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

namespace {

// Runs a program; its standard output, or nothing and a test failure naming it.
std::optional<std::string> run_checked(const std::string& program, std::vector<std::string> args) {
  // Put together before the call, because args is moved into run_command and could not be listed
  // in the failure message afterwards.
  std::string shown = program;
  for (const auto& a : args) shown += " " + a;
  platform::CommandOutcome outcome = platform::run_command({program, std::move(args)}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  if (exited == nullptr || exited->exit_code != 0) {
    ADD_FAILURE() << shown << " failed: " << (exited ? exited->standard_error : "did not run");
    return std::nullopt;
  }
  // A tool that succeeds without printing gives an engaged optional holding "", which is how
  // format_partition tells success from failure.
  return exited->standard_output;
}

}  // namespace

std::string run_or_fail(const std::string& program, std::vector<std::string> args) {
  return run_checked(program, std::move(args)).value_or(std::string());
}

std::string make_image(const std::string& path, unsigned mib) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream create(path, std::ios::binary); }
  // resize_file needs an existing file, hence the stream opened and closed above, which also
  // empties an older image at this path. The cast comes before the shift so that it is done in 64
  // bits: 4096 MiB becomes 4294967296 bytes, where a 32-bit unsigned would wrap to 0.
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(mib) << 20);
  return path;
}

std::map<int, PartitionExtent> partition_table(const std::string& image) {
  std::map<int, PartitionExtent> table;
  platform::CommandOutcome outcome =
      platform::run_command({"partx", {"--show", "--noheadings", "-o", "NR,START,SECTORS", image}},
                            kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  // No test failure here: an empty table is an answer, and the callers that need partitions report
  // it themselves.
  if (exited == nullptr || exited->exit_code != 0) return table;
  std::istringstream lines(exited->standard_output);
  int number = 0;
  // A line "1 2048 204800" becomes table[1] = {2048, 204800}. Column padding does not matter, and
  // reading stops at the first text that is not a number.
  PartitionExtent extent;
  while (lines >> number >> extent.start >> extent.sectors) table[number] = extent;
  return table;
}

void format_partition(const std::string& image, int n, const std::string& program, std::vector<std::string> args) {
  const std::map<int, PartitionExtent> table = partition_table(image);
  const auto found = table.find(n);
  if (found == table.end()) {
    ADD_FAILURE() << "no partition " << n << " in the table of " << image;
    return;
  }
  const std::string part = image + ".part" + std::to_string(n);
  { std::ofstream create(part, std::ios::binary | std::ios::trunc); }
  // The file gets exactly the partition's size, so the tool makes a file system that fits: 204800
  // sectors give 104857600 bytes.
  std::filesystem::resize_file(part, found->second.sectors * 512);
  args.push_back(part);
  if (run_checked(program, std::move(args))) {
    // seek_bytes makes seek count bytes instead of 1 MiB blocks, so a partition may start at any
    // sector while dd still copies in large blocks; start 2048 becomes byte 1048576. Without
    // notrunc, dd would cut the image off at that offset and lose the partitions behind it.
    run_checked("dd", {"if=" + part, "of=" + image, "bs=1M", "oflag=seek_bytes",
                       "seek=" + std::to_string(found->second.start * 512), "conv=notrunc,fsync", "status=none"});
  }
  // The scratch file goes whether or not formatting worked, and a failed removal neither throws
  // nor fails the test.
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
}

namespace {

// The node given, once `image` is attached there; or the first free one.
// Buffered I/O always, whatever losetup's default becomes.
std::string attach(const std::string& image, const std::string& node) {
  // Without a node, a failure is recorded as a test failure; with a named node it shows only as
  // the empty path returned.
  if (node.empty()) return trimmed(run_or_fail("losetup", {"--find", "--show", "--direct-io=off", image}));
  platform::CommandOutcome outcome = platform::run_command({"losetup", {"--direct-io=off", node, image}}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  return exited != nullptr && exited->exit_code == 0 ? node : std::string();
}

// A file that cannot be opened reads as "", which equals no number, so kernel_lists takes a
// missing sysfs entry for a mismatch.
std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Whether the kernel lists exactly the partitions of `table` for the loop
// device `name` ("loop3"), each at its start and length, with a node in /dev.
bool kernel_lists(const std::string& name, const std::map<int, PartitionExtent>& table) {
  for (const auto& [n, extent] : table) {
    const std::string part = name + "p" + std::to_string(n);
    const std::string sys = "/sys/class/block/" + part;
    // sysfs counts start and size in 512-byte sectors whatever the device's block size, the unit
    // of PartitionExtent, so the texts compare directly.
    if (read_line(sys + "/start") != std::to_string(extent.start) ||
        read_line(sys + "/size") != std::to_string(extent.sectors) || !std::filesystem::exists("/dev/" + part)) {
      return false;
    }
  }
  std::error_code ignored;
  // The map is ordered, so rbegin is the highest number: with partitions 1 and 2, p3 must not
  // exist.
  const int next = table.empty() ? 1 : table.rbegin()->first + 1;
  return !std::filesystem::exists("/sys/class/block/" + name + "p" + std::to_string(next), ignored);
}

}  // namespace

LoopDevice::LoopDevice(const std::string& image, bool partitions, const std::string& node)
    : path_(attach(image, node)), attached_(!path_.empty()) {
  if (!attached_) return;
  // A loop device keeps the partitions partx added for an image another
  // program attached and detached before: they would stand for this image's
  // (formatting tools refuse the device, a partition node reads the old
  // layout). partx -d reports an error when there are none.
  platform::run_command({"partx", {"-d", path_}}, kToolDeadline);
  if (!partitions) return;
  // Read from the image file and not from the loop device, so the expectation does not depend on
  // what the kernel holds for the node.
  const std::map<int, PartitionExtent> table = partition_table(image);
  if (table.empty()) {
    ADD_FAILURE() << image << " holds no partition table";
    return;
  }
  const std::string name = std::filesystem::path(path_).filename().string();
  // The exit codes of partx are ignored because kernel_lists judges the result. After a mismatch
  // the partitions are dropped again, so that the next round adds to an empty list.
  for (int attempt = 0; attempt < 5; ++attempt) {
    platform::run_command({"partx", {"-a", path_}}, kToolDeadline);
    if (kernel_lists(name, table)) return;
    platform::run_command({"partx", {"-d", path_}}, kToolDeadline);
  }
  ADD_FAILURE() << "the kernel's partitions of " << path_ << " do not match the table of " << image;
}

void LoopDevice::detach() {
  if (!attached_) return;
  // Cleared before the tools run, so an explicit detach followed by the destructor runs them once,
  // even if they fail.
  attached_ = false;
  platform::run_command({"partx", {"-d", path_}}, kToolDeadline);
  platform::run_command({"losetup", {"-d", path_}}, kToolDeadline);
}

Mount::Mount(const std::string& device, const std::string& dir, bool ntfs) : dir_(dir) {
  std::filesystem::create_directories(dir);
  // An empty device only creates the folder and leaves mounted_ false; tmpfs() uses this and then
  // mounts there itself.
  if (device.empty()) return;
  platform::CommandOutcome outcome = ntfs ? platform::run_command({"ntfs-3g", {device, dir}}, kToolDeadline)
                                          : platform::run_command({"mount", {device, dir}}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  mounted_ = exited != nullptr && exited->exit_code == 0;
  EXPECT_TRUE(mounted_) << "mount " << device << ": " << (exited ? exited->standard_error : "");
}

std::unique_ptr<Mount> Mount::tmpfs(const std::string& dir, unsigned mib) {
  auto mount = std::make_unique<Mount>("", dir);
  const std::string options = "size=" + std::to_string(mib) + "m,mode=0700";
  platform::CommandOutcome outcome =
      platform::run_command({"mount", {"-t", "tmpfs", "-o", options, "tmpfs", dir}}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  mount->mounted_ = exited != nullptr && exited->exit_code == 0;
  EXPECT_TRUE(mount->mounted_) << "mount tmpfs " << dir << ": " << (exited ? exited->standard_error : "");
  return mount;
}

std::unique_ptr<Mount> Mount::bind_file(const std::string& from, const std::string& onto) {
  // make_unique cannot reach the private default constructor. That constructor is used because the
  // public one would create a folder at the path, while a file is bound over a file here.
  std::unique_ptr<Mount> mount(new Mount());
  mount->dir_ = onto;
  platform::CommandOutcome outcome = platform::run_command({"mount", {"--bind", from, onto}}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  mount->mounted_ = exited != nullptr && exited->exit_code == 0;
  EXPECT_TRUE(mount->mounted_) << "mount --bind " << from << " " << onto << ": "
                               << (exited ? exited->standard_error : "");
  return mount;
}

std::string own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // The new namespace's mounts keep their sharing with the originals, so mounts would still travel
  // both ways until each one below / is made private. This has to follow unshare: done before, it
  // would change the machine's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  return {};
}

void Mount::unmount() {
  if (!mounted_) return;
  mounted_ = false;
  // A mount still busy is detached lazily, so the loop device can go.
  platform::CommandOutcome outcome = platform::run_command({"umount", {dir_}}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  if (exited == nullptr || exited->exit_code != 0) platform::run_command({"umount", {"-l", dir_}}, kToolDeadline);
}

}  // namespace holven::testing
