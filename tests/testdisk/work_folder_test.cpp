// The undelete's work folder: what a child started in it writes there by
// relative names moves up into the destination when the folder is emptied, and
// the chain and its record go; the chain's names fit the file system and its
// depth passes the engine's 4,096-byte buffer; on FUSE the engine runs in
// the destination; a chain a killed run left is emptied from its record; a
// name that cannot move stays, with the reason, and moves on a later try.
// (That TestDisk names its files from "." there the real-engine rows show.)
#include "src/engines/testdisk/work_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::engines {
namespace {

namespace fs = std::filesystem;
using holven::testing::TempDir;

// A file system as another kind would report it: FUSE, or a shorter limit
// on names (eCryptfs with encrypted names takes about 143 bytes).
class ReportedFileSystemEnv final : public platform::ForwardingEnv {
 public:
  ReportedFileSystemEnv(std::optional<std::uint64_t> type, std::optional<std::uint64_t> name_max)
      : ForwardingEnv(platform::Env::real()), type_(type), name_max_(name_max) {}
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd& fd) override {
    return type_ ? Result<std::uint64_t, platform::IoError>(*type_) : base_.filesystem_type(fd);
  }
  Result<std::uint64_t, platform::IoError> name_max(const platform::Fd& fd) override {
    return name_max_ ? Result<std::uint64_t, platform::IoError>(*name_max_) : base_.name_max(fd);
  }

 private:
  std::optional<std::uint64_t> type_;
  std::optional<std::uint64_t> name_max_;
};

// Runs `script` in the work folder as a child process does (through this
// process's descriptor).
void run_in(const TestDiskWorkFolder& folder, const std::string& script) {
  const std::string ours = folder.working_directory();
  ASSERT_TRUE(ours.starts_with("/proc/self/fd/"));
  const std::string theirs = "/proc/" + std::to_string(::getpid()) + ours.substr(10);
  ASSERT_EQ(std::system(("sh -c 'cd " + theirs + " && " + script + "'").c_str()), 0);
}

const std::string kWrites = "mkdir -p sub/deeper && echo a > sub/deeper/a.bin && echo b > b.bin";

void expect_moved_up(const std::string& destination) {
  EXPECT_EQ(holven::testing::read_file(destination + "/sub/deeper/a.bin"), "a\n");
  EXPECT_EQ(holven::testing::read_file(destination + "/b.bin"), "b\n");
}

// The chain's folders below its top, by walking it (its path cannot be
// named): the length of each name.
std::vector<std::size_t> chain_names(const std::string& destination) {
  std::vector<std::size_t> out;
  int fd = ::open((destination + "/" + std::string(kTestDiskWorkFolderName)).c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0);
  for (;;) {
    std::string next;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd))) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.find_first_not_of('w') == std::string::npos) next = name;
    }
    if (next.empty()) break;
    int deeper = ::openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = deeper;
    out.push_back(next.size());
  }
  ::close(fd);
  return out;
}

TEST(TestDiskWorkFolder, TheChainPassesTheEngineBufferInNamesTheFileSystemTakes) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> name_max;
    std::size_t name_bytes;  // 0: no chain, the engine runs in the destination
  } cases[] = {
      {"as the file system says", std::nullopt, 250},
      {"eCryptfs names", 143, 143},
      {"names too short for a chain", 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string destination = dir.mkdir("out");
    const std::string job = dir.mkdir("job");
    ReportedFileSystemEnv env(std::nullopt, c.name_max);
    auto folder = TestDiskWorkFolder::create(env, destination, job);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_EQ(folder->chained(), c.name_bytes > 0);
    const bool recorded = fs::exists(job + "/" + std::string(kTestDiskWorkRecordName));
    EXPECT_EQ(recorded, c.name_bytes > 0) << "a chain's record is durable before the chain";
    if (c.name_bytes > 0) {
      EXPECT_EQ(folder->names_from(), ".");
      std::vector<std::size_t> names = chain_names(destination);
      std::size_t path = kTestDiskWorkFolderName.size() + 1;
      for (std::size_t n : names) {
        EXPECT_EQ(n, c.name_bytes);
        path += n + 1;
      }
      EXPECT_GE(path, 4095u) << "the engine's getcwd must not fit its deepest folder";
      EXPECT_LT(path - (c.name_bytes + 1), 4095u) << "no deeper than it takes";
    } else {
      EXPECT_EQ(folder->names_from(), destination);
    }
    run_in(*folder, kWrites);
    EXPECT_TRUE(folder->empty_out().empty());
    expect_moved_up(destination);
    EXPECT_FALSE(fs::exists(destination + "/" + std::string(kTestDiskWorkFolderName)));
    EXPECT_FALSE(fs::exists(job + "/" + std::string(kTestDiskWorkRecordName)));
  }
}

// FUSE daemons are handed whole paths: past 4,096 bytes one refuses them and
// another dies. There the engine names files from the destination's path,
// which must leave it room.
TEST(TestDiskWorkFolder, OnFuseTheEngineRunsInTheDestinationWhosePathLeavesItRoom) {
  TempDir dir;
  const std::string job = dir.mkdir("job");
  ReportedFileSystemEnv fuse(platform::kFuseFilesystemMagic, std::nullopt);
  const std::string destination = dir.mkdir("out");
  auto folder = TestDiskWorkFolder::create(fuse, destination, job);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  EXPECT_FALSE(folder->chained());
  EXPECT_EQ(folder->names_from(), destination);
  run_in(*folder, kWrites);
  expect_moved_up(destination);
  EXPECT_TRUE(folder->empty_out().empty());
  EXPECT_TRUE(fs::is_empty(job)) << "nothing to record";

  std::string deep = dir.path();
  while (deep.size() + 1 + kTestDiskLeastNameRoom <= 255) deep += "/" + std::string(40, 'd');
  fs::create_directories(deep);
  auto refused = TestDiskWorkFolder::create(fuse, deep, job);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("choose a folder nearer the top of the drive"), std::string::npos)
      << refused.error().text();
}

// A work folder whose run was killed after `script` wrote in it: nothing
// settled it.
struct KilledRun {
  TempDir dir;
  std::string destination = dir.mkdir("out");
  std::string job = dir.mkdir("job");

  explicit KilledRun(const std::string& script) {
    auto folder = TestDiskWorkFolder::create(platform::Env::real(), destination, job);
    EXPECT_TRUE(folder.ok()) << folder.error().text();
    if (folder.ok() && !script.empty()) run_in(*folder, script);
  }
};

// A run killed while the engine wrote leaves its chain; the record in its
// job folder finds it again, and a later settle brings the files out. A
// name the destination already holds stays in the chain with the reason the
// move gave, never replacing what is there.
TEST(TestDiskWorkFolder, WhatAKilledRunLeftIsFoundFromItsRecordAndMovesUp) {
  KilledRun run(kWrites + " && echo mine > taken");
  const std::string& destination = run.destination;
  const std::string& job = run.job;
  platform::Env& env = platform::Env::real();
  run.dir.write("out/taken", "the person's\n");
  auto stuck = empty_left_work_folder(env, job);
  ASSERT_TRUE(stuck.ok()) << stuck.error().text();
  ASSERT_TRUE(stuck->has_value());
  EXPECT_EQ((*stuck)->destination, destination);
  ASSERT_EQ((*stuck)->stranded.size(), 1u);
  EXPECT_EQ((*stuck)->stranded[0].name, "taken");
  EXPECT_EQ((*stuck)->stranded[0].error.os_code, EEXIST);
  EXPECT_EQ(holven::testing::read_file(destination + "/taken"), "the person's\n") << "nothing is replaced";
  expect_moved_up(destination);
  EXPECT_TRUE(fs::exists(destination + "/" + std::string(kTestDiskWorkFolderName)));
  EXPECT_TRUE(fs::exists(job + "/" + std::string(kTestDiskWorkRecordName))) << "kept for a later try";

  ASSERT_EQ(::unlink((destination + "/taken").c_str()), 0);
  auto settled = empty_left_work_folder(env, job);
  ASSERT_TRUE(settled.ok() && settled->has_value());
  EXPECT_TRUE((*settled)->stranded.empty());
  EXPECT_EQ(holven::testing::read_file(destination + "/taken"), "mine\n");
  EXPECT_FALSE(fs::exists(destination + "/" + std::string(kTestDiskWorkFolderName)));
  EXPECT_FALSE(fs::exists(job + "/" + std::string(kTestDiskWorkRecordName)));
  auto again = empty_left_work_folder(env, job);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value()) << "nothing left to settle";
}

// A settle cut off while it removed the chain (its lower folders gone, the
// record still there) is finished by the next one.
TEST(TestDiskWorkFolder, ASettleCutOffWhileRemovingTheChainIsFinished) {
  KilledRun run("");
  const std::string& destination = run.destination;
  const std::string& job = run.job;
  platform::Env& env = platform::Env::real();
  // Remove the chain's lowest eight folders, as a settle stopped there would.
  std::vector<int> fds{::open((destination + "/" + std::string(kTestDiskWorkFolderName)).c_str(), O_RDONLY | O_DIRECTORY)};
  const std::string w(250, 'w');
  for (int fd; (fd = ::openat(fds.back(), w.c_str(), O_RDONLY | O_DIRECTORY)) >= 0;) fds.push_back(fd);
  for (int i = 0; i < 8; ++i) {
    ::close(fds.back());
    fds.pop_back();
    ASSERT_EQ(::unlinkat(fds.back(), w.c_str(), AT_REMOVEDIR), 0);
  }
  for (int fd : fds) ::close(fd);
  auto settled = empty_left_work_folder(env, job);
  ASSERT_TRUE(settled.ok() && settled->has_value()) << (settled.ok() ? "" : settled.error().text());
  EXPECT_TRUE((*settled)->stranded.empty());
  EXPECT_TRUE(fs::is_empty(destination));
  EXPECT_TRUE(fs::is_empty(job));
}

// A record names who its destination is, not only where: another folder at
// that path (another drive mounted there, holding a folder of that name)
// is no reason to drop it, and the files come out once their own folder is
// back. A record that names the path alone is still followed.
TEST(TestDiskWorkFolder, AnotherFolderAtTheRecordedPathKeepsTheRecordUntilItsOwnIsBack) {
  KilledRun run(kWrites);
  const std::string& destination = run.destination;
  const std::string& job = run.job;
  platform::Env& env = platform::Env::real();
  const std::string away = run.dir.path() + "/away";
  ASSERT_EQ(::rename(destination.c_str(), away.c_str()), 0);
  for (bool with_chain_top : {false, true}) {
    SCOPED_TRACE(with_chain_top ? "the other folder holds a work folder's top" : "the other folder is empty");
    fs::create_directories(destination);
    if (with_chain_top) fs::create_directories(destination + "/" + std::string(kTestDiskWorkFolderName));
    auto refused = empty_left_work_folder(env, job);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("another drive or folder is at this path"), std::string::npos)
        << refused.error().text();
    EXPECT_TRUE(fs::exists(job + "/" + std::string(kTestDiskWorkRecordName))) << "the record stays";
    EXPECT_FALSE(fs::exists(destination + "/b.bin")) << "nothing moves into the other folder";
    fs::remove_all(destination);
  }
  ASSERT_EQ(::rename(away.c_str(), destination.c_str()), 0);
  auto settled = empty_left_work_folder(env, job);
  ASSERT_TRUE(settled.ok() && settled->has_value()) << (settled.ok() ? "" : settled.error().text());
  EXPECT_TRUE((*settled)->stranded.empty());
  expect_moved_up(destination);
  EXPECT_FALSE(fs::exists(job + "/" + std::string(kTestDiskWorkRecordName)));

  // An older record: the destination's path in hexadecimal, nothing else.
  KilledRun older(kWrites);
  std::string hex;
  for (unsigned char c : older.destination) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  const std::string record = older.job + "/" + std::string(kTestDiskWorkRecordName);
  ASSERT_EQ(::unlink(record.c_str()), 0);
  older.dir.write("job/" + std::string(kTestDiskWorkRecordName), "{\"destination\":\"" + hex + "\"}");
  auto followed = empty_left_work_folder(env, older.job);
  ASSERT_TRUE(followed.ok() && followed->has_value()) << (followed.ok() ? "" : followed.error().text());
  expect_moved_up(older.destination);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace holven::engines
