// The workspace's restore record belongs to the desktop's user: whatever it
// says, root mounts only what its own store holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/storage/mountinfo.h"
#include "app/storage/restore_record.h"
#include "src/core/ascii.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::broker_testing {
namespace {

namespace fs = std::filesystem;

std::optional<storage::MountEntry> mount_at(const std::string& dir) {
  auto entries = storage::read_mountinfo(platform::Env::real());
  if (!entries.ok()) return std::nullopt;
  std::optional<storage::MountEntry> top;
  for (storage::MountEntry& e : entries.value()) {
    if (e.mount_point == dir) top = std::move(e);
  }
  return top;
}

TEST(RootBrokerRestoreStore, APlantedWorkspaceRecordMountsNothingAndTheRunGoesOn) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(16, 512, 0, "", "", true);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);

  // A root-only folder standing for /etc, and a record the desktop's user
  // wrote: the source's own medium, its partition and its whole-disk node,
  // mounted there set-uid and with devices.
  const std::string etc = m.machine.dir().mkdir("etc");
  std::ofstream(etc + "/shadow") << "root's own";
  const std::string etc2 = m.machine.dir().mkdir("etc2");
  storage::ResolvedSource source = m.source();
  const storage::ListedDisk& disk = *source.disk();
  storage::DurableRestoreRecord planted;
  planted.backing_device_id = disk.backing_device_id;
  planted.media_identity = *disk.media_identity;
  planted.media_capacity_bytes = *disk.media_capacity_bytes;
  planted.reconnect_roots = {"E:\\", "F:\\"};
  planted.mounted_volumes = {{m.volume_node(), etc, "ext4", "suid,dev,exec"},
                             {m.source_loop->path(), etc2, "ext4", "suid,dev,exec"}};
  ASSERT_TRUE(storage::persist_durable_restore_record(platform::Env::real(), m.restore_record_path(), planted).ok());
  ASSERT_EQ(::chown(m.restore_record_path().c_str(), 65534, 65534), 0);

  ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  auto result = client::read_broker_result(m.destinations(), session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* success = std::get_if<protocol::BrokerTerminal::Success>(&result.value().terminal.value);
  ASSERT_NE(success, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_EQ(std::get<protocol::BrokerAcquisitionResult>(success->result.value).status,
            protocol::BrokerRunStatus::Completed);

  EXPECT_FALSE(mount_at(etc));
  EXPECT_FALSE(mount_at(etc2));
  EXPECT_EQ(holven::testing::read_file(etc + "/shadow"), "root's own");
  // The volume came back from root's own facts, where it was, without
  // set-uid programs or devices; no record is left anywhere.
  auto back = mount_at(m.source_mount_dir());
  ASSERT_TRUE(back);
  EXPECT_NE(back->options.find("nosuid"), std::string::npos) << back->options;
  EXPECT_NE(back->options.find("nodev"), std::string::npos) << back->options;
  EXPECT_FALSE(fs::exists(m.restore_record_path()));
  EXPECT_TRUE(restore_record_names(m.restore_store()).empty());
  session.remove(m.env);
}

TEST(RootBrokerRestoreStore, TheStoreIsRootsOwnAndClosedAndItsRecordsAreWholeRecords) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  platform::Env& env = platform::Env::real();
  // Created when missing: root's, 0700.
  const std::string path = dir.file("lib/restore");
  auto store = storage::RestoreFactStore::open(env, path);
  ASSERT_TRUE(store.ok()) << store.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  storage::DurableRestoreRecord record;
  record.backing_device_id = "windows:physicaldrive3";
  record.media_identity = std::string(64, 'a');
  record.media_capacity_bytes = 100;
  record.reconnect_roots = {"E:\\"};
  record.mounted_volumes = {{"/dev/loop9p1", "/media/stick", "ext4", "rw"}};
  ASSERT_TRUE(storage::persist_durable_restore_record(env, store.value().file_for(record.media_identity, "scan-1"), record).ok());
  ASSERT_TRUE(storage::persist_durable_restore_record(env, store.value().file_for(std::string(64, 'b'), "scan-2"), record).ok());
  auto of_medium = store.value().files_of_medium(env, record.media_identity);
  ASSERT_TRUE(of_medium.ok());
  ASSERT_EQ(of_medium.value().size(), 1u);
  EXPECT_EQ(of_medium.value()[0].name, std::string(64, 'a') + "-scan-1.json");
  EXPECT_EQ(storage::read_durable_restore_record(env, of_medium.value()[0]).value(), record);

  // A store another user could write is refused.
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"a user's folder", 65534, 0700}, {"open to the group", 0, 0770}, {"open to all", 0, 0755}};
  for (const Case& c : cases) {
    const std::string unsafe = dir.mkdir(c.what);
    ASSERT_EQ(::chown(unsafe.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(unsafe.c_str(), c.mode), 0);
    auto refused = storage::RestoreFactStore::open(env, unsafe);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().message, "The root-held mount restore store is unsafe") << c.what;
  }
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(storage::RestoreFactStore::open(env, link).ok());

  // Nor is one reached through a folder above it that someone else could
  // change: a link on the way, a user's folder, a group-writable one.
  const std::string held_by_user = dir.mkdir("users-stick");
  ASSERT_EQ(::chown(held_by_user.c_str(), 65534, 0), 0);
  const std::string group_open = dir.mkdir("group-open");
  ASSERT_EQ(::chmod(group_open.c_str(), 0775), 0);
  ASSERT_EQ(::symlink(dir.file("lib").c_str(), dir.file("lib-link").c_str()), 0);
  for (const std::string& above : {held_by_user, group_open, dir.file("lib-link")}) {
    const std::string below = above + "/restore";
    (void)::mkdir(below.c_str(), 0700);
    auto refused = storage::RestoreFactStore::open(env, below);
    ASSERT_FALSE(refused.ok()) << above;
    EXPECT_EQ(refused.error().message, "The root-held mount restore store is unsafe") << above;
  }
  // A path whose upper folders are missing is refused, not made.
  EXPECT_FALSE(storage::RestoreFactStore::open(env, dir.file("no/such/lib/restore")).ok());
  EXPECT_FALSE(fs::exists(dir.file("no")));
}

TEST(RootBrokerRestoreStore, ADiskIsLockedByOneRunAndARequestIsConsumedOnce) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  platform::Env& env = platform::Env::real();
  auto store = storage::RestoreFactStore::open(env, dir.file("lib/restore"));
  ASSERT_TRUE(store.ok()) << store.error().message;
  const std::string media(64, 'c');
  auto first = store.value().lock_medium(env, media);
  ASSERT_TRUE(first.ok() && first.value());
  // A second store handle stands for another broker process.
  auto other = storage::RestoreFactStore::open(env, dir.file("lib/restore"));
  ASSERT_TRUE(other.ok());
  auto second = other.value().lock_medium(env, media);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  auto another_disk = other.value().lock_medium(env, std::string(64, 'd'));
  ASSERT_TRUE(another_disk.ok());
  EXPECT_TRUE(another_disk.value());
  store.value().unlock_medium(env, media, first.value());
  auto after = other.value().lock_medium(env, media);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value());

  // One approval runs once: the mark is the token's, whatever its letter
  // case, and stays until root's own clock says it is a day old.
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(store.value().consume_request(env, token).value());
  EXPECT_FALSE(other.value().consume_request(env, token).value());
  EXPECT_FALSE(other.value().consume_request(env, ascii_upper(token)).value());
  const std::string fresh(64, 'e');
  EXPECT_TRUE(other.value().consume_request(env, fresh).value());
  std::vector<std::string> marks;
  for (const std::string& name : directory_names(dir.file("lib/restore"))) {
    if (name.starts_with(storage::kConsumedRequestPrefix)) marks.push_back(name);
  }
  ASSERT_EQ(marks.size(), 2u);
  struct stat mark {};
  ASSERT_EQ(::stat(dir.file("lib/restore/" + marks[0]).c_str(), &mark), 0);
  const std::uint64_t made = static_cast<std::uint64_t>(mark.st_mtim.tv_sec) * 1000;
  // An old-style mark named by a request's own expiry is aged the same way.
  const std::string old_style = dir.file("lib/restore/request-req_0123456789abcdef01234567.1000");
  std::ofstream(old_style) << "";
  store.value().sweep(env, made + 30 * 60 * 1000);
  store.value().sweep(env, made + storage::kConsumedRequestRetentionMs - 1000);
  EXPECT_FALSE(other.value().consume_request(env, token).value());
  EXPECT_TRUE(fs::exists(old_style));
  store.value().sweep(env, made + storage::kConsumedRequestRetentionMs + 2000);
  EXPECT_TRUE(other.value().consume_request(env, token).value());
  EXPECT_FALSE(fs::exists(old_style));

  // A publish killed before its rename: swept once its disk is free.
  const std::string temporary = dir.file("lib/restore/." + media + "-scan-1.json.x1y2.tmp");
  std::ofstream(temporary) << "{";
  store.value().sweep(env, 5'000);
  EXPECT_TRUE(fs::exists(temporary));  // `after` still holds the disk
  other.value().unlock_medium(env, media, after.value());
  store.value().sweep(env, 5'000);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(RootBrokerRestoreStore, ARunWaitsOutAnotherBrokersMomentOnItsDisksLock) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(16, 512, 0, "", "", true);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  platform::Env& env = platform::Env::real();
  auto sweeping = storage::RestoreFactStore::open(env, m.restore_store());
  ASSERT_TRUE(sweeping.ok()) << sweeping.error().message;
  const std::string media = *m.source().disk()->media_identity;
  auto brief = sweeping.value().lock_medium(env, media);
  ASSERT_TRUE(brief.ok() && brief.value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sweeping.value().unlock_medium(env, media, brief.value());
  });
  ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  release.join();
  ASSERT_EQ(run.exit_code, 0) << holven::testing::read_file(session.control_path + "/result.json");
  auto result = client::read_broker_result(m.destinations(), session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* success = std::get_if<protocol::BrokerTerminal::Success>(&result.value().terminal.value);
  ASSERT_NE(success, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_EQ(std::get<protocol::BrokerAcquisitionResult>(success->result.value).status,
            protocol::BrokerRunStatus::Completed);
  EXPECT_TRUE(mounted_at(m.source_mount_dir()));
  session.remove(m.env);
}

TEST(RootBrokerRestoreStore, ALockHeldForAMomentIsWaitedOutAndOneHeldOnIsNot) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  platform::Env& env = platform::Env::real();
  auto sweeping = storage::RestoreFactStore::open(env, dir.file("lib/restore"));
  auto broker = storage::RestoreFactStore::open(env, dir.file("lib/restore"));
  ASSERT_TRUE(sweeping.ok() && broker.ok());
  const std::string media(64, 'c');

  // Another broker's sweep holds the disk's lock for a moment, then gives
  // it back (removing its name): the run waits and takes it.
  auto brief = sweeping.value().lock_medium(env, media);
  ASSERT_TRUE(brief.ok() && brief.value());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sweeping.value().unlock_medium(env, media, brief.value());
  });
  auto taken = broker.value().lock_medium(env, media, storage::kMediumLockWaitMs);
  release.join();
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken.value());

  // A live run keeps it: the wait ends in "taken", not long after its limit.
  const auto started = std::chrono::steady_clock::now();
  auto refused = sweeping.value().lock_medium(env, media, storage::kMediumLockWaitMs);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value());
  // The wait counts whole milliseconds of the steady clock, so it may end a
  // fraction of one before the limit by a finer clock.
  EXPECT_GE(waited, std::chrono::milliseconds(storage::kMediumLockWaitMs - 1));
  EXPECT_LT(waited, std::chrono::milliseconds(storage::kMediumLockWaitMs + 2000));
  broker.value().unlock_medium(env, media, taken.value());
}

}  // namespace
}  // namespace holven::broker_testing
