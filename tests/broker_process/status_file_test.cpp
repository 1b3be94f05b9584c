/*
 * Exercises publishing a job's status as status.json in a session's control folder, and creating
 * other private files there. A test takes a BrokerContext from StatusFixture, calls the writer,
 * then looks at the outcome through the client's own reader or directly on disk. The writer goes
 * through a staging name beside the target, so both names matter after a success and after a
 * refusal. The context holds an open handle on the folder, which is how a folder swapped under the
 * same path can be told from the one the session began with.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/privileged/broker/status_file.h"
#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/root_guard.h"

namespace holven::broker {
namespace {

using broker_testing::must;
using broker_testing::WorkspaceFixture;

struct StatusFixture : WorkspaceFixture {
  client::BrokerSession session = open_session();
  BrokerContext context() {
    BrokerContext c;
    c.workspace = session.workspace;
    c.control_directory = session.control_directory;
    // Opened on the first call only and shared by later contexts. A test that swaps the folder
    // must therefore take its context before the swap.
    if (!held) held = must(hold_control_folder(env, session.control_directory), "hold control folder");
    c.control_folder = held;
    c.source_media_identity = session.source_media_identity;
    c.control_path = session.control_path;
    // acquiring() sets no job id, so the id read back from a published status has to come from
    // this context.
    c.job_id = "scan-1765500000000-42-1";
    c.request_id = session.request_id;
    c.source_capacity_bytes = session.source_capacity_bytes;
    return c;
  }
  // Shared with the contexts handed out, so the descriptor stays open as long as the fixture
  // lives, even when a context was only a temporary.
  std::shared_ptr<const platform::Fd> held;
  std::string status_path() const { return session.control_path + "/status.json"; }
  std::string staging_path() const { return session.control_path + "/.status.tmp"; }
  // Goes through the client's reader, so a status counts as published only if the other side can
  // parse it. std::get throws when the event holds something other than a status.
  protocol::BrokerJobStatus published() {
    auto read = must(client::read_broker_status(env, session), "read status");
    EXPECT_TRUE(read.has_value());
    return std::get<protocol::BrokerEvent::Status>(read->event.value).status;
  }
};

// Performs no bounding itself: processed may exceed total on purpose, since capping is the
// writer's job. An empty total means the size is unknown.
BrokerStatusUpdate acquiring(std::uint64_t processed, std::optional<std::uint64_t> total, std::string message) {
  BrokerStatusUpdate update;
  update.phase = protocol::BrokerJobPhase::AcquiringImage;
  update.processed_bytes = processed;
  update.total_bytes = total;
  update.message = std::move(message);
  return update;
}

TEST(BrokerStatusFile, WrittenWholeWithItsFieldsBounded) {
  StatusFixture f;
  // A fixed clock in the environment makes the time stamp in the status exact instead of merely
  // recent.
  f.env.clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'500'000'000));
  ASSERT_TRUE(write_broker_status(f.env, f.context(), acquiring(10, 100, "Creating")).ok());
  protocol::BrokerJobStatus status = f.published();
  EXPECT_EQ(status.job_id, "scan-1765500000000-42-1");
  EXPECT_EQ(status.progress.processed_bytes, 10u);
  EXPECT_EQ(status.updated_at_unix_ms, 1'765'500'000'000u);

  struct Case {
    const char* name;
    BrokerStatusUpdate update;
    std::uint64_t processed;
    std::size_t message_chars;
  };
  // With a total, the processed count is capped at it: 500 of 100 is published as 100. Without one
  // there is no bound to apply and 500 stays. The cases share one fixture, so every write here
  // also replaces an existing status.json.
  const std::vector<Case> cases = {
      {"processed above total", acquiring(500, 100, "m"), 100, 1},
      {"no total keeps processed", acquiring(500, std::nullopt, "m"), 500, 1},
      {"long message cut", acquiring(1, 2, std::string(5000, 'z')), 1, 1024},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_broker_status(f.env, f.context(), c.update).ok()) << c.name;
    protocol::BrokerJobStatus got = f.published();
    EXPECT_EQ(got.progress.processed_bytes, c.processed) << c.name;
    EXPECT_EQ(got.progress.message->size(), c.message_chars) << c.name;
  }
  // Looked up without following links, so even a dangling link left at the staging name would
  // count as present.
  EXPECT_FALSE(platform::Env::real().stat_no_follow(f.staging_path()).ok());

  // One second before 1970 is -1000 ms. The published field is unsigned, so the value has to stop
  // at 0 and not wrap to a huge time.
  f.env.clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1000));
  ASSERT_TRUE(write_broker_status(f.env, f.context(), acquiring(1, 2, "m")).ok());
  EXPECT_EQ(f.published().updated_at_unix_ms, 0u);
}

// Counts the calls that make the file system write its journal.
class FlushCountingEnv final : public platform::ForwardingEnv {
 public:
  explicit FlushCountingEnv(platform::Env& base) : ForwardingEnv(base) {}
  // Counts first, then forwards, so the real operation still happens and the files on disk can be
  // checked along with the count.
  Result<void, platform::IoError> flush(const platform::Fd& fd) override {
    ++flushes;
    return base_.flush(fd);
  }
  Result<void, platform::IoError> flush_data(const platform::Fd& fd) override {
    ++flushes;
    return base_.flush_data(fd);
  }
  // Replacing by rename counts too: a writer that swapped the status in through this call would
  // fail the test without ever asking for a flush.
  Result<void, platform::IoError> rename_replace_at(const platform::Fd& from_dir, const std::string& from,
                                                    const platform::Fd& to_dir, const std::string& to) override {
    ++flushes;
    return base_.rename_replace_at(from_dir, from, to_dir, to);
  }
  Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
    ++flushes;
    return base_.sync_filesystem(fd);
  }
  int flushes = 0;
};

// A status goes out several times a second while an image is written to the
// same file system: publishing it must not flush anything, since a flush
// there commits the journal and waits for the image's data in flight.
TEST(BrokerStatusFile, PublishingAStatusFlushesNothing) {
  StatusFixture f;
  // Only the writer gets the counting wrapper. The context and the read back use f.env directly,
  // so their calls do not enter the count.
  FlushCountingEnv env(f.env);
  ASSERT_TRUE(write_broker_status(env, f.context(), acquiring(1, 10, "first")).ok());
  // The first write creates status.json and the second finds it in place; both routes have to stay
  // free of flushes.
  ASSERT_TRUE(write_broker_status(env, f.context(), acquiring(2, 10, "second")).ok());
  EXPECT_EQ(env.flushes, 0);
  EXPECT_EQ(f.published().progress.message, "second");
  EXPECT_EQ(broker_testing::directory_names(f.session.control_path),
            (std::vector<std::string>{"request.json", "status.json"}));
}

TEST(BrokerStatusFile, UnsafeNamesRefuseTheWrite) {
  struct Case {
    const char* name;
    // Runs after one successful write, so status.json already exists as a regular file when the
    // obstacle is put in place.
    std::function<void(StatusFixture&)> arrange;
    std::string message;
    // False where the case replaces status.json itself, which leaves no earlier status to read
    // back; the clean-up of the staging file is checked instead.
    bool status_unchanged;
  };
  const std::vector<Case> cases = {
      {"leftover staging file", [](StatusFixture& f) { f.dir.write("t", "x");
         ASSERT_EQ(::rename(f.dir.file("t").c_str(), f.staging_path().c_str()), 0); },
       "The broker status staging file already exists", true},
      {"staging directory", [](StatusFixture& f) { ASSERT_EQ(::mkdir(f.staging_path().c_str(), 0700), 0); },
       "The broker status staging file already exists", true},
      {"status is a directory", [](StatusFixture& f) {
         ASSERT_EQ(::unlink(f.status_path().c_str()), 0);
         ASSERT_EQ(::mkdir(f.status_path().c_str(), 0700), 0); },
       "The broker status destination is unsafe", false},
      {"status is a link", [](StatusFixture& f) {
         ASSERT_EQ(::unlink(f.status_path().c_str()), 0);
         // The link leads to an ordinary existing file, so it is the link itself that must be
         // refused, not what it points at.
         ASSERT_EQ(::symlink(f.dir.write("t", "x").c_str(), f.status_path().c_str()), 0); },
       "The broker status destination is unsafe", false},
  };
  for (const Case& c : cases) {
    StatusFixture f;
    ASSERT_TRUE(write_broker_status(f.env, f.context(), acquiring(1, 10, "first")).ok());
    c.arrange(f);
    auto refused = write_broker_status(f.env, f.context(), acquiring(2, 10, "second"));
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().code, protocol::BrokerErrorCode::Io) << c.name;
    EXPECT_FALSE(refused.error().retryable) << c.name;
    if (c.status_unchanged) {
      EXPECT_EQ(f.published().progress.message, "first") << c.name;
    } else {
      // The staging file was taken away again.
      struct stat st {};
      EXPECT_NE(::lstat(f.staging_path().c_str(), &st), 0) << c.name;
    }
  }
}

TEST(BrokerStatusFile, AReplacedControlFolderIsNotWritten) {
  StatusFixture f;
  // Taken before the rename, so its handle keeps referring to the folder that becomes "moved"
  // while a new folder takes over the path.
  BrokerContext context = f.context();
  ASSERT_EQ(::rename(f.session.control_path.c_str(), f.dir.file("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(f.session.control_path.c_str(), 0700), 0);
  auto refused = write_broker_status(f.env, context, acquiring(1, 10, "m"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, protocol::BrokerErrorCode::UnsafeDestination);
  // Unlike the refusals for an occupied name, this one is reported as worth retrying.
  EXPECT_TRUE(refused.error().retryable);
  EXPECT_TRUE(broker_testing::directory_names(f.session.control_path).empty());
}

TEST(BrokerStatusFile, ArtifactsAreCreatedNewOnly) {
  StatusFixture f;
  // The context is a temporary that ends with this statement; the reference stays valid because
  // the fixture's held shares the handle.
  const platform::Fd& folder = *f.context().control_folder;
  ASSERT_TRUE(create_private_broker_artifact(f.env, folder, "result.json").ok());
  // The name is now taken by the file just created, and even that must be refused rather than
  // opened again or truncated.
  auto again = create_private_broker_artifact(f.env, folder, "result.json");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Could not create a private broker artifact");
  EXPECT_EQ(again.error().code, protocol::BrokerErrorCode::Io);
}

TEST(RootBrokerStatusFile, FilesBelongToTheControlFolderOwner) {
  HOLVEN_REQUIRE_ROOT();
  StatusFixture f;
  // Files made by root would normally have root as owner, so finding 65534 on them shows that
  // ownership was taken from the folder.
  ASSERT_EQ(::chown(f.session.control_path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(write_broker_status(f.env, f.context(), acquiring(1, 10, "m")).ok());
  const std::string result = f.session.control_path + "/result.json";
  ASSERT_TRUE(create_private_broker_artifact(f.env, *f.context().control_folder, "result.json").ok());
  for (const std::string& path : {f.status_path(), result}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_gid, 65534u) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

}  // namespace
}  // namespace holven::broker
