#include "tests/support/loop_mount.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/command_runner.h"

namespace holven::testing {
namespace {

constexpr std::chrono::seconds kToolDeadline{60};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string run_or_fail(const std::string& program, std::vector<std::string> args) {
  std::string shown = program;
  for (const auto& a : args) shown += " " + a;
  platform::CommandOutcome outcome = platform::run_command({program, std::move(args)}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  if (exited == nullptr || exited->exit_code != 0) {
    ADD_FAILURE() << shown << " failed: " << (exited ? exited->standard_error : "did not run");
    return {};
  }
  return exited->standard_output;
}

std::string make_image(const std::string& path, unsigned mib) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(mib) << 20);
  return path;
}

namespace {

// The node given, once `image` is attached there; or the first free one.
std::string attach(const std::string& image, const std::string& node) {
  if (node.empty()) return trimmed(run_or_fail("losetup", {"--find", "--show", image}));
  platform::CommandOutcome outcome = platform::run_command({"losetup", {node, image}}, kToolDeadline);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  return exited != nullptr && exited->exit_code == 0 ? node : std::string();
}

}  // namespace

LoopDevice::LoopDevice(const std::string& image, bool partitions, const std::string& node)
    : path_(attach(image, node)), attached_(!path_.empty()) {
  // partx reports an error when the kernel has already added the partitions,
  // which the caller's check of the nodes tells apart.
  if (partitions && attached_) platform::run_command({"partx", {"-a", path_}}, kToolDeadline);
}

void LoopDevice::detach() {
  if (!attached_) return;
  attached_ = false;
  platform::run_command({"partx", {"-d", path_}}, kToolDeadline);
  platform::run_command({"losetup", {"-d", path_}}, kToolDeadline);
}

Mount::Mount(const std::string& device, const std::string& dir, bool ntfs) : dir_(dir) {
  std::filesystem::create_directories(dir);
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
