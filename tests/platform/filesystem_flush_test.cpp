#include "platform/filesystem_flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crash_env.h"
#include "platform/forwarding_env.h"
#include "tests/support/fuse_drive_env.h"
#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

using holven::testing::FuseDriveEnv;
using holven::testing::read_file;
using holven::testing::TempDir;

// Logs each fsync (by the path it reached) and each syncfs; fails the fsync
// of a path ending in `fail_at`.
class FlushLog final : public ForwardingEnv {
 public:
  explicit FlushLog(Env& base) : ForwardingEnv(base) {}
  Result<void, IoError> flush(const Fd& fd) override {
    auto path = base_.final_path(fd);
    std::string at = path.ok() ? *path : "?";
    if (!fail_at.empty() && at.ends_with(fail_at)) return Err(IoError::from_errno(EIO, "fsync"));
    calls.push_back("fsync " + at);
    return base_.flush(fd);
  }
  Result<void, IoError> sync_filesystem(const Fd& fd) override {
    calls.push_back("syncfs");
    return base_.sync_filesystem(fd);
  }
  std::vector<std::string> calls;
  std::string fail_at;
};

std::size_t position(const std::vector<std::string>& calls, const std::string& call) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call) return i;
  }
  ADD_FAILURE() << "never: " << call;
  return calls.size();
}

// An engine's output: files at two depths, an empty folder, a link out of
// the tree and a FIFO.
struct Output {
  TempDir dir;
  std::string root = std::filesystem::canonical(dir.mkdir("out")).string();
  std::string outside = dir.write("outside.bin", "not ours");
  Output() {
    dir.write("out/a.jpg", std::string(3000, 'a'));
    dir.write("out/recovered.1/b.jpg", std::string(5000, 'b'));
    dir.write("out/recovered.1/deeper/c.txt", "c");
    dir.mkdir("out/empty");
    std::filesystem::create_symlink(outside, root + "/link.bin");
    std::filesystem::create_directory_symlink(dir.path(), root + "/link-dir");
    ::mkfifo((root + "/pipe").c_str(), 0600);
  }
  std::string at(const std::string& name) const { return root + "/" + name; }
};

// On a FUSE drive each file is fsynced before its folder, each folder after
// every folder below it and the folder holding the tree last; no syncfs,
// no link followed, no FIFO opened.
TEST(TreeFlush, OnAFuseDriveEveryFileAndFolderIsFsyncedBottomUp) {
  Output out;
  FuseDriveEnv fuse(Env::real());
  FlushLog log(fuse);
  ASSERT_TRUE(flush_tree_to_disk(log, out.root).ok());

  const std::vector<std::string> files = {"a.jpg", "recovered.1/b.jpg", "recovered.1/deeper/c.txt"};
  const std::vector<std::string> folders = {"recovered.1", "recovered.1/deeper", "empty"};
  EXPECT_EQ(log.calls.size(), files.size() + folders.size() + 2) << ::testing::PrintToString(log.calls);
  for (const std::string& f : files) {
    const std::string folder = std::filesystem::path(out.at(f)).parent_path().string();
    EXPECT_LT(position(log.calls, "fsync " + out.at(f)), position(log.calls, "fsync " + folder)) << f;
  }
  EXPECT_LT(position(log.calls, "fsync " + out.at("recovered.1/deeper")),
            position(log.calls, "fsync " + out.at("recovered.1")));
  EXPECT_EQ(log.calls[log.calls.size() - 2], "fsync " + out.root);
  EXPECT_EQ(log.calls.back(), "fsync " + out.dir.path());
  for (const std::string& call : log.calls) {
    EXPECT_EQ(call.find("outside"), std::string::npos) << call;
    EXPECT_EQ(call.find("pipe"), std::string::npos) << call;
  }
  EXPECT_EQ(fuse.syncfs_calls.load(), 0);
}

// Where syncfs reaches the disk it is the one flush: no file is opened.
TEST(TreeFlush, OnAKernelFileSystemOneSyncfsDoesIt) {
  Output out;
  FlushLog log(Env::real());
  ASSERT_TRUE(flush_tree_to_disk(log, out.root).ok());
  EXPECT_EQ(log.calls, std::vector<std::string>{"syncfs"});
}

// A failed fsync anywhere in the tree is the flush's error, never a success.
TEST(TreeFlush, AFailedFsyncEndsTheFlushWithItsError) {
  for (const char* failing : {"b.jpg", "deeper", "/out"}) {
    SCOPED_TRACE(failing);
    Output out;
    FuseDriveEnv fuse(Env::real());
    FlushLog log(fuse);
    log.fail_at = failing;
    auto flushed = flush_tree_to_disk(log, out.root);
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().os_code, EIO);
  }
}

// The crash model: files another program wrote are zeros or gone after a
// power cut unless the tree was flushed; after the flush every file is
// whole under its name, on a kernel file system and on a FUSE drive.
TEST(TreeFlush, WhatAnotherProgramWroteSurvivesACutOnlyAfterTheFlush) {
  for (bool fuse_drive : {false, true}) {
    for (bool flushed : {false, true}) {
      SCOPED_TRACE(std::string(fuse_drive ? "FUSE" : "kernel") + (flushed ? ", flushed" : ", not flushed"));
      TempDir dir;
      const std::string root = std::filesystem::canonical(dir.mkdir("out")).string();
      CrashEnv crash(Env::real());
      dir.write("out/recovered.1/f1.jpg", std::string(4096, 'x'));
      dir.write("out/recovered.1/f2.jpg", "short");
      crash.written_elsewhere(root);
      FuseDriveEnv fuse(crash);
      Env& env = fuse_drive ? static_cast<Env&>(fuse) : static_cast<Env&>(crash);
      if (flushed) {
        ASSERT_TRUE(flush_tree_to_disk(env, root).ok());
      }
      ASSERT_TRUE(crash.crash().ok());
      if (!flushed) {
        EXPECT_FALSE(std::filesystem::exists(root + "/recovered.1/f1.jpg"));
        continue;
      }
      EXPECT_EQ(read_file(root + "/recovered.1/f1.jpg"), std::string(4096, 'x'));
      EXPECT_EQ(read_file(root + "/recovered.1/f2.jpg"), "short");
    }
  }
}

}  // namespace
}  // namespace holven::platform
