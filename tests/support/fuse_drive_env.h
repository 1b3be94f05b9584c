// Drives as the seam sees them, for the rows that show what a power cut
// keeps of files another program wrote.
#pragma once

#include <atomic>
#include <string>

#include "platform/crash_env.h"
#include "platform/env.h"
#include "platform/forwarding_env.h"

namespace holven::testing {

// A drive reached through FUSE: every folder's file system has FUSE's
// statfs type, and syncfs writes nothing (it returns at once, as it does on
// ntfs-3g and exfat-fuse); an fsync of a file or folder still reaches `base`.
class FuseDriveEnv final : public platform::ForwardingEnv {
 public:
  explicit FuseDriveEnv(platform::Env& base) : ForwardingEnv(base) {}
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd&) override {
    return platform::kFuseFilesystemMagic;
  }
  Result<void, platform::IoError> sync_filesystem(const platform::Fd&) override {
    ++syncfs_calls;
    return {};
  }
  std::atomic<int> syncfs_calls{0};
};

// What an engine wrote below a folder is taken into the crash model as
// unflushed each time the system opens that folder as a folder (its checks
// do, and so does the flush that makes it durable): until the engine ends
// it may still write, and the model takes in each file once. The folder is
// `parent`/<a name starting with `prefix`>, as an output folder named at run
// time is.
class EngineOutputEnv final : public platform::ForwardingEnv {
 public:
  EngineOutputEnv(platform::Env& base, platform::CrashEnv& crash) : ForwardingEnv(base), crash_(crash) {}
  void watch(std::string parent, std::string prefix = "") {
    parent_ = std::move(parent);
    prefix_ = std::move(prefix);
  }
  Result<platform::Fd, platform::IoError> open(const std::string& path,
                                               const platform::OpenOptions& options) override {
    if (options.directory && watched(path)) crash_.written_elsewhere(path);
    return base_.open(path, options);
  }

 private:
  bool watched(const std::string& path) const {
    if (parent_.empty() || platform::parent_directory(path) != parent_) return false;
    return prefix_.empty() ? path == parent_ : platform::file_name(path).starts_with(prefix_);
  }
  platform::CrashEnv& crash_;
  std::string parent_;
  std::string prefix_;
};

}  // namespace holven::testing
