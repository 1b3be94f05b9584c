// The real broker on a slow source (every read delayed by the FUSE helper
// behind the loop device): cancelled and resumed, killed and resumed, and
// a second broker on the same image turned away.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/privileged/client/follow.h"
#include "app/privileged/protocol/control_files.h"
#include "app/storage/directory_identity.h"
#include "app/storage/restore_record.h"
#include "app/storage/source_mounts.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::broker_testing {
namespace {

constexpr int kReadDelayMs = 20;

const protocol::BrokerAcquisitionResult* acquisition_of(const protocol::BrokerResultEnvelope& envelope) {
  const auto* success = std::get_if<protocol::BrokerTerminal::Success>(&envelope.terminal.value);
  if (success == nullptr) return nullptr;
  return std::get_if<protocol::BrokerAcquisitionResult>(&success->result.value);
}

bool imaging_under_way(const std::string& payload) {
  std::smatch m;
  return payload.find("Creating a safe source image") != std::string::npos &&
         std::regex_search(payload, m, std::regex("\"processedBytes\":([0-9]+)")) && std::stoull(m[1].str()) > 0;
}

// The pid of the broker process running for `request_path`, or 0.
pid_t broker_pid(const std::string& request_path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("--privileged-broker") != std::string::npos && cmdline.find(request_path) != std::string::npos) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

Result<protocol::BrokerResultEnvelope, std::string> follow(RootMachine& m, const client::BrokerSession& session,
                                                           const jobs::CancelFlag& cancel,
                                                           const std::function<void(const std::string&)>& on_event) {
  return client::follow_broker_acquisition_run(
      m.destinations(), session, cancel, m.source_bytes,
      [&](std::string_view, const std::string& payload) { on_event(payload); }, kRootJobId);
}

// Follows the session's run and calls `act` once, at the first report of
// copied bytes; whether it was called comes back with the outcome.
struct InterruptedRun {
  Result<protocol::BrokerResultEnvelope, std::string> result;
  bool acted = false;
};
InterruptedRun follow_and_interrupt(RootMachine& m, const client::BrokerSession& session,
                                    const jobs::CancelFlag& cancel, const std::function<void()>& act) {
  bool acted = false;
  auto result = follow(m, session, cancel, [&](const std::string& payload) {
    if (acted || !imaging_under_way(payload)) return;
    acted = true;
    act();
  });
  return {std::move(result), acted};
}

// The run returned an acquisition result with `status`.
void expect_run_status(const Result<protocol::BrokerResultEnvelope, std::string>& result,
                       protocol::BrokerRunStatus status) {
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* acquired = acquisition_of(result.value());
  ASSERT_NE(acquired, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_EQ(acquired->status, status);
}

void kill_broker(const client::BrokerSession& session) {
  pid_t pid = broker_pid(session.request_path);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
}

// `during` sees every status of the run.
void resume_to_completion(RootMachine& m, const std::function<void(const std::string&)>& during = {}) {
  protocol::BrokerOperation op = m.acquire_operation(true);
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto result = follow(m, session, cancel, [&](const std::string& payload) {
    if (during) during(payload);
  });
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* acquired = acquisition_of(result.value());
  ASSERT_NE(acquired, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_EQ(acquired->status, protocol::BrokerRunStatus::Completed);
  EXPECT_EQ(acquired->recovered_bytes, m.source_bytes);
  // Read around the page cache: the medium as stored.
  EXPECT_EQ(sha256_of(m.image_path()), sha256_of(m.source_image));
  session.remove(m.env);
}

// A first run of the job cancelled mid-copy: its image paused at a checkpoint.
void cancel_mid_copy(RootMachine& m) {
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, acted] = follow_and_interrupt(m, session, cancel, [&] { cancel->store(true); });
  ASSERT_TRUE(acted);
  ASSERT_NO_FATAL_FAILURE(expect_run_status(result, protocol::BrokerRunStatus::Cancelled));
  session.remove(m.env);
}

TEST(RootBrokerSlowSource, CancelledThenResumedToAnIdenticalImage) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs);
  ASSERT_TRUE(m.ready);
  const std::string source_before = sha256_of(m.source_image);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, acted] = follow_and_interrupt(m, session, cancel, [&] { cancel->store(true); });
  ASSERT_TRUE(acted);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* acquired = acquisition_of(result.value());
  ASSERT_NE(acquired, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_EQ(acquired->status, protocol::BrokerRunStatus::Cancelled);
  EXPECT_GT(acquired->pending_bytes, 0u);
  EXPECT_FALSE(acquired->error_message.has_value());
  EXPECT_EQ(directory_names(session.control_path),
            (std::vector<std::string>{"cancel", "result.json", "status.json"}));
  session.remove(m.env);

  resume_to_completion(m);
  EXPECT_EQ(sha256_of(m.source_image), source_before);
}

// A paused image whose workspace disk came back under another number: the
// same file on a file system numbered anew, still the job's image. The
// resume goes on to the end and keeps the identity the job bound.
TEST(RootBrokerSlowSource, APausedImageWhoseWorkspaceDiskCameBackUnderAnotherNumberResumes) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(cancel_mid_copy(m));

  ASSERT_TRUE(m.reattach_workspace_elsewhere(8));
  auto image = must(platform::Env::real().open(m.image_path(), platform::OpenOptions::inspect()), "open image");
  const std::string now = must(acquisition::image_handle_identity(platform::Env::real(), image), "identity");
  ASSERT_NE(now, m.artifact_identity);
  ASSERT_EQ(parse_text_form(now).value().file_index, parse_text_form(m.artifact_identity).value().file_index)
      << "the same file, on its file system numbered anew";

  protocol::BrokerOperation resumed = m.acquire_operation(true);
  client::BrokerSession again = m.open_session(resumed);
  auto never = std::make_shared<std::atomic<bool>>(false);
  auto finished = follow(m, again, never, [](const std::string&) {});
  ASSERT_TRUE(finished.ok()) << finished.error();
  const auto* acquired = acquisition_of(finished.value());
  ASSERT_NE(acquired, nullptr) << protocol::encode_result_frame(finished.value());
  EXPECT_EQ(acquired->status, protocol::BrokerRunStatus::Completed);
  EXPECT_EQ(acquired->artifact_identity, m.artifact_identity);
  EXPECT_EQ(sha256_of(m.image_path()), sha256_of(m.source_image));
  again.remove(m.env);
}

// A paused image whose workspace volume was replaced at its place by another
// stick holding, at the image's name, a person's file with the image's inode
// number, owner, length and times (beside a copy of the journal): only the
// device number told it apart, and that proves nothing. The broker refuses
// the resume in the words of a replaced image and writes nothing into that
// file. Once the workspace's own volume is back (under another loop
// number), the resume goes on to the end.
TEST(RootBrokerSlowSource, AResumeOntoAnotherVolumeInTheWorkspacesPlaceIsRefusedAndTheImageResumesOnceItIsBack) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(cancel_mid_copy(m));

  const std::string persons = m.swap_workspace_for_another_volume();
  ASSERT_FALSE(persons.empty()) << "another volume with a file at the image's name and number";
  const std::string before = sha256_of(persons);
  protocol::BrokerOperation onto_other = m.acquire_operation(true);
  client::BrokerSession refused = m.open_session(onto_other);
  std::optional<protocol::BrokerErrorDto> failure = broker_refusal(m, refused);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "The catalog-bound acquisition image was replaced");
  EXPECT_EQ(sha256_of(persons), before) << "nothing written into the person's file";
  refused.remove(m.env);

  ASSERT_TRUE(m.bring_workspace_back_elsewhere(8));
  resume_to_completion(m);
}

// As above, but the workspace volume stays and a person's file of another
// volume, with the image's inode number, owner, length and times, is
// bind-mounted over the image's name: the folder is on the recorded
// volume, the file is not. The broker refuses to write into it; with the
// bind mount gone, the image resumes to the end.
TEST(RootBrokerSlowSource, AFileBindMountedOverAPausedImagesNameIsNotResumedInto) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(cancel_mid_copy(m));

  const std::string persons = m.bind_another_volumes_file_over_image();
  ASSERT_FALSE(persons.empty()) << "another volume's file with the image's number bound over its name";
  const std::string before = sha256_of(persons);
  protocol::BrokerOperation onto_bound = m.acquire_operation(true);
  client::BrokerSession refused = m.open_session(onto_bound);
  std::optional<protocol::BrokerErrorDto> failure = broker_refusal(m, refused);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "The catalog-bound acquisition image was replaced");
  EXPECT_EQ(sha256_of(persons), before) << "nothing written into the person's file";
  refused.remove(m.env);

  ASSERT_TRUE(m.unbind_image());
  resume_to_completion(m);
}

TEST(RootBrokerSlowSource, AKilledBrokerLeavesNoResultAndTheNextOneFinishes) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, killed] = follow_and_interrupt(m, session, cancel, [&] { kill_broker(session); });
  ASSERT_TRUE(killed);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The privileged recovery broker did not return a result");
  EXPECT_TRUE(mounted_at(m.machine.dir().file("mnt/src")));
  session.remove(m.env);

  resume_to_completion(m);
}

TEST(RootBrokerSlowSource, ASecondBrokerOnTheSameImageIsTurnedAway) {
  HOLVEN_REQUIRE_ROOT();
  // Ten times slower reads than the other rows: the second broker's launch
  // (seconds under the sanitizers on a busy machine) must meet the first
  // still writing, and the cancel after the refusal ends the first early.
  RootMachine m(32, 512, 10 * kReadDelayMs);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession first = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, second_ran] = follow_and_interrupt(m, first, cancel, [&] {
    // A resume launched while the first broker still writes the image.
    protocol::BrokerOperation again = m.acquire_operation(true);
    client::BrokerSession second = m.open_session(again);
    std::optional<protocol::BrokerErrorDto> refused = broker_refusal(m, second);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, "Another broker is already writing this acquisition image");
    EXPECT_EQ(refused->code, protocol::BrokerErrorCode::Busy);
    EXPECT_TRUE(refused->retryable);
    EXPECT_TRUE(mounted_at(m.machine.dir().file("mnt/src")));
    second.remove(m.env);
    cancel->store(true);
  });
  ASSERT_TRUE(second_ran);
  // The first run goes on undisturbed: cancelled, or (when the refused
  // broker's launch outlasted the slow copy on a busy machine) complete.
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* acquired = acquisition_of(result.value());
  ASSERT_NE(acquired, nullptr);
  EXPECT_TRUE(acquired->status == protocol::BrokerRunStatus::Cancelled ||
              acquired->status == protocol::BrokerRunStatus::Completed);
  first.remove(m.env);
}

TEST(RootBrokerSlowSource, TheSameRequestLaunchedTwiceOrReplayedIsRefusedBeforeWriting) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  const std::vector<std::string> argv = {HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path,
                                         session.token_hex};
  const std::string request = holven::testing::read_file(session.request_path);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, doubled] = follow_and_interrupt(m, session, cancel, [&] {
    ProgramRun second = run_program(argv);
    EXPECT_EQ(second.exit_code, 65) << second.standard_error;
    EXPECT_EQ(second.standard_error,
              "Holvenmarsh could not open the privileged recovery request: Another broker is already using this "
              "control folder\n");
    EXPECT_FALSE(platform::Env::real().stat_no_follow(session.control_path + "/result.json").ok());
    cancel->store(true);
  });
  ASSERT_TRUE(doubled);
  expect_run_status(result, protocol::BrokerRunStatus::Cancelled);

  // Replayed after it ran (the request, put back by the desktop's user, is
  // still within its lifetime): the first result stands and nothing runs again.
  if (!platform::Env::real().stat_no_follow(session.request_path).ok()) {
    ASSERT_TRUE(client::write_private_broker_file(platform::Env::real(), session.request_path, request).ok());
  }
  const std::string status_before = holven::testing::read_file(session.control_path + "/status.json");
  const std::string result_before = holven::testing::read_file(session.control_path + "/result.json");
  ProgramRun replay = run_program(argv);
  EXPECT_EQ(replay.exit_code, 65) << replay.standard_error;
  EXPECT_EQ(replay.standard_error,
            "Holvenmarsh could not open the privileged recovery request: The broker control folder already holds the "
            "files of an earlier run\n");
  EXPECT_EQ(holven::testing::read_file(session.control_path + "/status.json"), status_before);
  EXPECT_EQ(holven::testing::read_file(session.control_path + "/result.json"), result_before);

  // The folder is the user's: with its status and result deleted the
  // request still ran once, and root remembers that.
  ASSERT_EQ(::unlink((session.control_path + "/status.json").c_str()), 0);
  ASSERT_EQ(::unlink((session.control_path + "/result.json").c_str()), 0);
  const std::string image_before = sha256_of(m.image_path());
  ProgramRun again = run_program(argv);
  EXPECT_EQ(again.exit_code, 65) << again.standard_error;
  EXPECT_EQ(again.standard_error,
            "Holvenmarsh could not open the privileged recovery request: This broker request already ran. Start the "
            "scan again to approve a new one\n");
  EXPECT_FALSE(platform::Env::real().stat_no_follow(session.control_path + "/status.json").ok());
  EXPECT_FALSE(platform::Env::real().stat_no_follow(session.control_path + "/result.json").ok());
  EXPECT_EQ(sha256_of(m.image_path()), image_before);
  EXPECT_TRUE(mounted_at(m.source_mount_dir()));
  session.remove(m.env);
}

}  // namespace
}  // namespace holven::broker_testing

namespace holven::broker_testing {
namespace {

// Counts the times "status.json" is moved into place in a folder.
class StatusPublications {
 public:
  explicit StatusPublications(const std::string& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Creations are watched too: the kernel merges identical adjacent events,
    // and each staging file's creation keeps two publications apart.
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~StatusPublications() {
    if (fd_ >= 0) ::close(fd_);
  }
  int count() {
    alignas(inotify_event) char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string(event->name) == "status.json") ++count_;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

TEST(RootBrokerSlowSource, RetryPassesPublishTheirStatusThrottled) {
  HOLVEN_REQUIRE_ROOT();
  // One unreadable MiB: every retry pass reads it again in 4 KiB pieces,
  // each of which leaves nothing pending.
  RootMachine m(16, 512, 0, std::to_string(12u << 20) + ":" + std::to_string(1u << 20));
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  StatusPublications publications(session.control_path);
  const auto started = std::chrono::steady_clock::now();
  ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  auto result = client::read_broker_result(m.destinations(), session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* acquired = acquisition_of(result.value());
  ASSERT_NE(acquired, nullptr);
  EXPECT_EQ(acquired->status, protocol::BrokerRunStatus::Completed);
  EXPECT_EQ(acquired->unreadable_bytes, 1u << 20);
  EXPECT_EQ(acquired->pass, 3);
  // 3 passes x 256 pieces would each publish a status unthrottled; allowed
  // are the two fixed statuses, one per 200 ms, and one at each pass change.
  const int published = publications.count();
  EXPECT_LE(published, static_cast<int>(elapsed_ms / 200) + 8) << elapsed_ms << " ms";
  EXPECT_GE(published, 3);
}

}  // namespace
}  // namespace holven::broker_testing

namespace holven::broker_testing {
namespace {

// A status read while the copy of a source of `source_bytes` still has some
// way to go: the desktop reads statuses late, and near the end the broker
// may already be restoring.
bool copy_far_from_done(const std::string& payload, std::uint64_t source_bytes) {
  std::smatch processed;
  if (!imaging_under_way(payload) || !std::regex_search(payload, processed, std::regex("\"processedBytes\":([0-9]+)"))) {
    return false;
  }
  return std::stoull(processed[1].str()) + (4u << 20) < source_bytes;
}

// Runs a whole-disk acquisition and kills the broker mid-copy, with the
// disk's volume away and its record on disk.
void kill_while_dismounted(RootMachine& m) {
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, killed] = follow_and_interrupt(m, session, cancel, [&] {
    EXPECT_FALSE(mounted_at(m.source_mount_dir()));
    // The workspace holds only the marker; the mount facts are root's.
    auto marker = storage::read_durable_restore_record(platform::Env::real(), m.restore_record_path());
    ASSERT_TRUE(marker.ok() && marker.value());
    EXPECT_TRUE(marker.value()->mounted_volumes.empty());
    EXPECT_EQ(marker.value()->reconnect_roots.size(), 1u);
    auto names = restore_record_names(m.restore_store());
    ASSERT_EQ(names.size(), 1u);
    auto facts = storage::read_durable_restore_record(platform::Env::real(), m.restore_store() + "/" + names[0]);
    ASSERT_TRUE(facts.ok() && facts.value());
    ASSERT_EQ(facts.value()->mounted_volumes.size(), 1u);
    EXPECT_EQ(facts.value()->mounted_volumes[0].mount_point, m.source_mount_dir());
    kill_broker(session);
  });
  ASSERT_TRUE(killed);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The privileged recovery broker did not return a result");
  EXPECT_FALSE(mounted_at(m.source_mount_dir()));
  session.remove(m.env);
}

// Resumes to completion, sampling mountinfo while the copy runs: the
// volume is away throughout, and back at the end with no record left.
void resume_with_the_volume_away(RootMachine& m) {
  int sampled = 0;
  resume_to_completion(m, [&](const std::string& payload) {
    if (!copy_far_from_done(payload, m.source_bytes)) return;
    ++sampled;
    EXPECT_FALSE(mounted_at(m.source_mount_dir())) << payload;
  });
  EXPECT_GT(sampled, 0);
  expect_volume_back_and_no_record(m);
}

TEST(RootBrokerWholeDisk, AResumeAfterAKillKeepsTheVolumeAwayUntilTheImageIsDone) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_TRUE(mounted_at(m.source_mount_dir()));
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));

  // The record stands as the resumed run's dismount: the volume stays away
  // while the rest of the disk is read, and comes back at the end.
  ASSERT_NO_FATAL_FAILURE(resume_with_the_volume_away(m));
  EXPECT_FALSE(platform::Env::real().stat_no_follow(m.restore_record_path()).ok());
}

TEST(RootBrokerWholeDisk, ANewJobRestoresTheVolumesAnEarlierKilledJobLeftAway) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));
  // What the killed run left is made another job's: its root-held facts
  // under another job id, its marker in that job's own folder (not here).
  auto names = restore_record_names(m.restore_store());
  ASSERT_EQ(names.size(), 1u);
  const std::string facts = m.restore_store() + "/" + names[0];
  const std::string other = facts.substr(0, facts.size() - std::string(kRootJobId).size() - 5) + "scan-1-1-1.json";
  ASSERT_EQ(::rename(facts.c_str(), other.c_str()), 0);
  ASSERT_EQ(::unlink(m.restore_record_path().c_str()), 0);

  // This job has no record of its own: the earlier job's volume comes back
  // first, then goes away again for this job's copy, and returns at the end.
  ASSERT_NO_FATAL_FAILURE(resume_with_the_volume_away(m));
}

// Whatever route leads to a run, the disk's volume is never mounted while
// its image grows, and it is back at the end.

TEST(RootBrokerWholeDisk, ASecondJobOnTheDiskIsRefusedWhileTheFirstImagesIt) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation first = m.acquire_operation();
  protocol::BrokerOperation second = m.acquire_operation(false, "scan-1765500000001-42-8");
  client::BrokerSession session = m.open_session(first);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  int sampled = 0;
  bool launched = false;
  auto result = follow(m, session, cancel, [&](const std::string& payload) {
    if (!copy_far_from_done(payload, m.source_bytes)) return;
    ++sampled;
    EXPECT_FALSE(mounted_at(m.source_mount_dir())) << payload;
    if (launched) return;
    launched = true;
    client::BrokerSession other = m.open_session(second);
    std::optional<protocol::BrokerErrorDto> refused = broker_refusal(m, other);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->message, "Another Holvenmarsh run is already imaging this disk. Wait for it to finish");
    EXPECT_TRUE(refused->retryable);
    // The first run's dismount stands: nothing was restored under it.
    EXPECT_FALSE(mounted_at(m.source_mount_dir()));
    other.remove(m.env);
  });
  ASSERT_TRUE(launched);
  EXPECT_GT(sampled, 0);
  expect_run_status(result, protocol::BrokerRunStatus::Completed);
  expect_volume_back_and_no_record(m);
  session.remove(m.env);
}

TEST(RootBrokerWholeDisk, AVolumeMountedAgainBeforeTheResumeIsTakenAway) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));
  // A replug, or a kill after the record but before the unmount: the
  // record says "away", the volume is mounted.
  holven::testing::run_or_fail("mount", {"-o", "ro", m.volume_node(), m.source_mount_dir()});
  ASSERT_TRUE(mounted_at(m.source_mount_dir()));
  ASSERT_NO_FATAL_FAILURE(resume_with_the_volume_away(m));
}

// The disk of a killed run comes back under another loop number (and so
// another disk number): the same medium. Its record is settled on the disk
// as it is now, the volume mounted from its new node.
TEST(RootBrokerWholeDisk, AKilledRunsDiskBackUnderAnotherNumberResumesAndItsRecordIsSettled) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));
  const std::string old_node = m.volume_node();
  ASSERT_TRUE(m.reattach_source_elsewhere(9));
  ASSERT_NE(m.volume_node(), old_node);

  ASSERT_NO_FATAL_FAILURE(resume_with_the_volume_away(m));
  EXPECT_FALSE(platform::Env::real().stat_no_follow(m.restore_record_path()).ok());
  auto mounted = storage::mounted_volumes_on_disk(m.storage(), m.source_loop->path());
  ASSERT_TRUE(mounted.ok()) << mounted.error().text();
  ASSERT_EQ(mounted.value().size(), 1u);
  EXPECT_EQ(mounted.value()[0].device_path, m.volume_node());
  EXPECT_EQ(mounted.value()[0].mount_point, m.source_mount_dir());
}

// As above, then a new job of the disk rather than the resume: it settles
// the killed job's record first, then images the disk to the end.
TEST(RootBrokerWholeDisk, ANewJobOfADiskBackUnderAnotherNumberSettlesTheKilledRunsRecord) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));
  ASSERT_TRUE(m.reattach_source_elsewhere(9));
  ASSERT_EQ(restore_record_names(m.restore_store()).size(), 1u);

  const std::string other_job = "scan-1765500000001-42-8";
  protocol::BrokerOperation op = m.acquire_operation(false, other_job);
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  int sampled = 0;
  auto result = client::follow_broker_acquisition_run(
      m.destinations(), session, cancel, m.source_bytes,
      [&](std::string_view, const std::string& payload) {
        if (!copy_far_from_done(payload, m.source_bytes)) return;
        ++sampled;
        EXPECT_FALSE(mounted_at(m.source_mount_dir())) << payload;
      },
      other_job);
  ASSERT_NO_FATAL_FAILURE(expect_run_status(result, protocol::BrokerRunStatus::Completed));
  EXPECT_GT(sampled, 0);
  expect_volume_back_and_no_record(m);
  EXPECT_EQ(sha256_of(platform::join_path(m.workspace_dir(), acquisition::image_file_name(other_job))),
            sha256_of(m.source_image));
  session.remove(m.env);
}

// A killed run's stick taken out, and another stick of the same serial and
// capacity (one medium to the inventory) attached at the very same node:
// the next run of the disk finds the recorded volume's file system on no
// device of it, mounts nothing in its place, keeps the fact, and says so;
// the other stick is not written.
TEST(RootBrokerWholeDisk, AnotherStickOfTheSameIdentityAtTheKilledRunsNodeIsNeverMounted) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));
  const std::string node = m.volume_node();
  ASSERT_TRUE(m.swap_source_for_another_stick()) << "the other stick at the node";
  ASSERT_EQ(m.volume_node(), node);
  const std::string before = sha256_of(m.other_stick_image);

  const std::string other_job = "scan-1765500000001-42-8";
  protocol::BrokerOperation op = m.acquire_operation(false, other_job);
  client::BrokerSession session = m.open_session(op);
  std::optional<protocol::BrokerErrorDto> refused = broker_refusal(m, session);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->message.find(storage::kRecordedVolumeAbsent), std::string::npos) << refused->message;
  EXPECT_FALSE(mounted_at(m.source_mount_dir())) << "nothing mounted at the first stick's place";
  EXPECT_EQ(restore_record_names(m.restore_store()).size(), 1u) << "the first stick's fact stays";
  session.remove(m.env);
  m.source_loop->detach();
  EXPECT_EQ(sha256_of(m.other_stick_image), before) << "the other stick is not written";
}

// The source disk resets while it is imaged and comes back under another
// node: the run's own restore finds the disk again by its medium and mounts
// its volume from the new node, by the volume's UUID.
TEST(RootBrokerWholeDisk, ADiskThatResetsDuringTheRunIsMountedBackFromItsNewNode) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  const std::string old_node = m.volume_node();
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, reset] = follow_and_interrupt(m, session, cancel, [&] {
    EXPECT_FALSE(mounted_at(m.source_mount_dir()));
    EXPECT_TRUE(m.reattach_source_mid_run(9));
  });
  ASSERT_TRUE(reset);
  ASSERT_NO_FATAL_FAILURE(expect_run_status(result, protocol::BrokerRunStatus::Completed));
  ASSERT_NE(m.volume_node(), old_node);
  expect_volume_back_and_no_record(m);
  auto mounted = storage::mounted_volumes_on_disk(m.storage(), m.source_loop->path());
  ASSERT_TRUE(mounted.ok()) << mounted.error().text();
  ASSERT_EQ(mounted.value().size(), 1u);
  EXPECT_EQ(mounted.value()[0].device_path, m.volume_node());
  EXPECT_EQ(mounted.value()[0].mount_point, m.source_mount_dir());
  session.remove(m.env);
}

// The run a failed live analysis makes to bring the volumes back, when a
// folder stands at its record's name: the volume is mounted again, and the
// result says so, which the analysis tells the person.
TEST(RootBrokerWholeDisk, ARestoreThatCannotRemoveItsMarkerSaysTheVolumesAreBack) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_NO_FATAL_FAILURE(kill_while_dismounted(m));
  ASSERT_EQ(::unlink(m.restore_record_path().c_str()), 0);
  ASSERT_EQ(::mkdir(m.restore_record_path().c_str(), 0700), 0);

  protocol::BrokerOperation op = m.acquire_operation(true);
  client::BrokerSession session = m.open_session(op);
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto result = follow(m, session, stop, [](const std::string&) {});
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* failed = std::get_if<protocol::BrokerTerminal::Failure>(&result.value().terminal.value);
  ASSERT_NE(failed, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_TRUE(failed->error.message.starts_with(storage::kMountsRestoredRecordKept)) << failed->error.message;
  expect_volume_back_and_no_record(m);
  session.remove(m.env);
  ASSERT_EQ(::rmdir(m.restore_record_path().c_str()), 0);
}

TEST(RootBrokerWholeDisk, AVolumeMountedDuringTheCopyFailsTheRunResumably) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, kReadDelayMs, "", "", true);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [result, mounted] = follow_and_interrupt(m, session, cancel, [&] {
    holven::testing::run_or_fail("mount", {"-o", "ro", m.volume_node(), m.source_mount_dir()});
  });
  ASSERT_TRUE(mounted);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* acquired = acquisition_of(result.value());
  ASSERT_NE(acquired, nullptr) << protocol::encode_result_frame(result.value());
  EXPECT_EQ(acquired->status, protocol::BrokerRunStatus::Failed);
  EXPECT_EQ(acquired->error_message,
            "A volume of the source disk was mounted while the disk was imaged. Resume the scan to take it offline "
            "and continue");
  EXPECT_GT(acquired->pending_bytes, 0u);
  EXPECT_TRUE(mounted_at(m.source_mount_dir()));
  session.remove(m.env);
  ASSERT_NO_FATAL_FAILURE(resume_to_completion(m));
  expect_volume_back_and_no_record(m);
}

}  // namespace
}  // namespace holven::broker_testing
