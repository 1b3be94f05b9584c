// The root broker against folders swapped for links at the worst moment: an
// Env swaps a folder the desktop user could change (the control folder, the
// destination, a mount point's parent) just before the broker's file or
// mount operation, and a root-owned folder the link points to must come out
// untouched while the run stops with its usual texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/privileged/broker/broker_mode.h"
#include "app/privileged/protocol/control_files.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::broker_testing {
namespace {

namespace fs = std::filesystem;

// One action run once, just before the `nth` call of kind `op` ("open",
// "stat", "remove", "rename") on a name starting with `name`, inside a held folder.
struct Trigger {
  std::string op;
  std::string name;
  int nth = 1;
  std::function<void()> act;
  int seen = 0;
  bool acted = false;
};

class SwapEnv final : public platform::ForwardingEnv {
 public:
  SwapEnv(platform::Env& base, std::vector<Trigger> triggers) : ForwardingEnv(base), triggers_(std::move(triggers)) {}

  Result<platform::Fd, platform::IoError> open_at(const platform::Fd& dir, const std::string& name,
                                                  const platform::OpenOptions& options) override {
    maybe("open", name);
    return base_.open_at(dir, name, options);
  }
  Result<platform::FileInfo, platform::IoError> stat_at(const platform::Fd& dir, const std::string& name) override {
    maybe("stat", name);
    return base_.stat_at(dir, name);
  }
  Result<void, platform::IoError> remove_file_at(const platform::Fd& dir, const std::string& name) override {
    maybe("remove", name);
    return base_.remove_file_at(dir, name);
  }
  Result<void, platform::IoError> rename_replace_at(const platform::Fd& from_dir, const std::string& from,
                                                    const platform::Fd& to_dir, const std::string& to) override {
    maybe("rename", to);
    return base_.rename_replace_at(from_dir, from, to_dir, to);
  }
  Result<void, platform::IoError> rename_at(const platform::Fd& from_dir, const std::string& from,
                                            const platform::Fd& to_dir, const std::string& to) override {
    maybe("rename", to);
    return base_.rename_at(from_dir, from, to_dir, to);
  }
  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    maybe("rename", to);
    return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
  }
  bool all_acted() const {
    return std::all_of(triggers_.begin(), triggers_.end(), [](const Trigger& t) { return t.acted; });
  }

 private:
  void maybe(const char* op, const std::string& name) {
    for (Trigger& t : triggers_) {
      if (t.acted || t.op != op || !name.starts_with(t.name) || ++t.seen < t.nth) continue;
      t.acted = true;
      t.act();
    }
  }
  std::vector<Trigger> triggers_;
};

// A root-owned folder with a root-owned status file: what a link swapped in
// for a user's folder would point root at.
struct Victim {
  explicit Victim(const std::string& path) : dir(path) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir + "/status.json") << "root's own";
  }
  std::vector<std::string> names() const { return directory_names(dir); }
  std::string status() const { return holven::testing::read_file(dir + "/status.json"); }
  std::string dir;
};

// Moves `path` aside and puts a link to `target` in its place.
void swap_for_link(const std::string& path, const std::string& target) {
  fs::rename(path, path + ".moved");
  fs::create_directory_symlink(target, path);
}

void unswap(const std::string& path) {
  if (fs::is_symlink(path)) fs::remove(path);
  if (fs::exists(path + ".moved")) fs::rename(path + ".moved", path);
}

struct Row {
  const char* name;
  const char* op;
  const char* file;  // a prefix of the name the broker reaches
  int nth;
  bool destination;  // the destination is swapped, else the control folder
  bool whole_disk;   // only a whole disk's volumes are dismounted with a record
};

TEST(RootBrokerSwaps, AFolderSwappedForALinkLeadsRootNowhereElse) {
  HOLVEN_REQUIRE_ROOT();
  const Row rows[] = {
      {"status staging", "open", ".status.tmp", 1, false, false},
      {"status replaced", "remove", "status.json", 1, false, false},
      {"status published", "rename", "status.json", 2, false, false},
      {"result", "open", "result.json", 1, false, false},
      {"cancel marker", "stat", "cancel", 1, false, false},
      {"journal", "open", ".Holvenmarsh Acquisition", 1, true, false},
      {"image", "stat", ".Holvenmarsh Acquisition", 2, true, false},  // the journal's owner check comes first
      {"restore record", "open", "..Holvenmarsh Restore", 1, true, true},  // its private sibling
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RootMachine m(16, 512, 0, "", "", row.whole_disk);
    ASSERT_TRUE(m.ready);
    protocol::BrokerOperation op = m.acquire_operation();
    client::BrokerSession session = m.open_session(op);
    Victim victim(m.machine.dir().file("victim"));
    const std::string swapped = row.destination ? m.workspace_dir() : session.control_path;
    SwapEnv env(m.env, {{row.op, row.file, row.nth, [&] { swap_for_link(swapped, victim.dir); }}});
    broker::BrokerMachine machine{&env, m.storage(), m.destinations(), m.restore_store()};

    const int exit_code = broker::run_broker_request(machine, session.request_path, session.token_hex);
    unswap(swapped);
    EXPECT_TRUE(env.all_acted()) << holven::testing::read_file(session.control_path + "/result.json");
    // The run could not hand a trustworthy result over; root wrote nothing
    // through the link, and the source volume is back.
    EXPECT_EQ(exit_code, broker::kExitResultFailed);
    EXPECT_EQ(victim.names(), std::vector<std::string>{"status.json"});
    EXPECT_EQ(victim.status(), "root's own");
    expect_volume_back_and_no_record(m);
    session.remove(m.env);
  }
}

struct JournalSwapRow {
  const char* name;
  const char* op;
  std::string file;  // a prefix of the name the broker reaches when the swap happens
  bool copied;       // the swap comes after the copy began
};

TEST(RootBrokerSwaps, AJournalSwappedAfterItsLockStopsTheRunAndTheOtherFileKeepsItsBytes) {
  HOLVEN_REQUIRE_ROOT();
  const JournalSwapRow rows[] = {
      // After the lock and the settling of earlier records, before the copy.
      {"at the image's open", "open", acquisition::image_file_name(kRootJobId), false},
      // While the copy runs, after its first checkpoint.
      {"during the copy", "stat", std::string(client::kCancelFileName), true},
  };
  for (const JournalSwapRow& row : rows) {
    SCOPED_TRACE(row.name);
    RootMachine m(16, 512, 0, "", "", true);
    ASSERT_TRUE(m.ready);
    protocol::BrokerOperation op = m.acquire_operation();
    client::BrokerSession session = m.open_session(op);
    const std::string journal = platform::join_path(m.workspace_dir(), acquisition::journal_file_name(kRootJobId));
    // Another journal (another user's, say) on the same volume: the name is
    // made a hard link to it, as a user could where such links are allowed.
    const std::string other = m.workspace_mount->dir() + "/other.map.bin";
    fs::copy_file(journal, other);
    const std::string other_before = sha256_of(other);
    const std::string mount_before = mount_id_at(m.source_mount_dir());
    SwapEnv env(m.env, {{row.op, row.file, 1, [&] {
                           const std::string linked = journal + ".link";
                           ASSERT_EQ(::link(other.c_str(), linked.c_str()), 0);
                           ASSERT_EQ(::rename(linked.c_str(), journal.c_str()), 0);
                         }}});
    broker::BrokerMachine machine{&env, m.storage(), m.destinations(), m.restore_store()};

    const int exit_code = broker::run_broker_request(machine, session.request_path, session.token_hex);
    EXPECT_TRUE(env.all_acted());
    EXPECT_EQ(sha256_of(other), other_before);
    auto result = client::read_broker_result(m.destinations(), session);
    ASSERT_TRUE(result.ok()) << result.error();
    if (row.copied) {
      // The checkpoint after the swap is refused; the run ends failed, its
      // image unsealed, and the volume is back.
      EXPECT_EQ(exit_code, broker::kExitSuccess);
      const auto* success = std::get_if<protocol::BrokerTerminal::Success>(&result.value().terminal.value);
      ASSERT_NE(success, nullptr) << protocol::encode_result_frame(result.value());
      const auto& acquired = std::get<protocol::BrokerAcquisitionResult>(success->result.value);
      EXPECT_EQ(acquired.status, protocol::BrokerRunStatus::Failed);
      EXPECT_EQ(acquired.error_message, "The prebound acquisition checkpoint was replaced");
      EXPECT_TRUE(mounted_at(m.source_mount_dir()));
    } else {
      // Refused before anything was dismounted.
      EXPECT_EQ(exit_code, broker::kExitFailureTerminal);
      const auto* failure = std::get_if<protocol::BrokerTerminal::Failure>(&result.value().terminal.value);
      ASSERT_NE(failure, nullptr) << protocol::encode_result_frame(result.value());
      EXPECT_EQ(failure->error.code, protocol::BrokerErrorCode::SourceChanged);
      EXPECT_EQ(failure->error.message, "The prebound acquisition checkpoint was replaced");
      EXPECT_EQ(mount_id_at(m.source_mount_dir()), mount_before);
    }
    EXPECT_TRUE(restore_record_names(m.restore_store()).empty());
    session.remove(m.env);
  }
}

// An unrelated tmpfs, unmounted on the way out.
struct Tmpfs {
  explicit Tmpfs(const std::string& path) : dir(path) { holven::testing::run_or_fail("mount", {"-t", "tmpfs", "tmpfs", dir}); }
  ~Tmpfs() { (void)std::system(("umount -l '" + dir + "' 2>/dev/null").c_str()); }
  std::string dir;
};

TEST(RootBrokerSwaps, AMountPointParentSwappedAtQuiescingUnmountsNothingElse) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(16, 512, 0, "", "", true);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  // The source's mount point lies in a folder the desktop user owns; a decoy
  // folder of the same shape holds an unrelated file system.
  const std::string parent = m.machine.dir().file("mnt");
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  Tmpfs decoy(m.machine.dir().mkdir("decoy/src"));
  ASSERT_TRUE(mounted_at(decoy.dir));

  // Swapped once the record is written, just before the dismount; put back
  // when the broker removes its record, so that its result can be written.
  SwapEnv env(m.env, {{"open", "..Holvenmarsh Restore", 1,
                       [&] { swap_for_link(parent, m.machine.dir().file("decoy")); }},
                      {"remove", ".Holvenmarsh Restore", 1, [&] {
                         EXPECT_TRUE(mounted_at(parent + ".moved/src"));
                         unswap(parent);
                       }}});
  broker::BrokerMachine machine{&env, m.storage(), m.destinations(), m.restore_store()};
  const int exit_code = broker::run_broker_request(machine, session.request_path, session.token_hex);
  unswap(parent);
  EXPECT_TRUE(env.all_acted());
  EXPECT_TRUE(mounted_at(decoy.dir));
  EXPECT_TRUE(mounted_at(m.source_mount_dir()));

  EXPECT_EQ(exit_code, broker::kExitFailureTerminal);
  auto result = client::read_broker_result(m.destinations(), session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* failure = std::get_if<protocol::BrokerTerminal::Failure>(&result.value().terminal.value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error.code, protocol::BrokerErrorCode::Busy);
  EXPECT_TRUE(failure->error.message.starts_with(
      "Could not temporarily dismount the source. Close files and apps using it, then try again"))
      << failure->error.message;
  // Nothing was dismounted, so nothing waits to come back.
  EXPECT_TRUE(restore_record_names(m.restore_store()).empty());
  EXPECT_FALSE(platform::Env::real().stat_no_follow(m.restore_record_path()).ok());
  session.remove(m.env);
}

}  // namespace
}  // namespace holven::broker_testing
