/*
 * Runs the client's side of a broker session against real folders: opening a control folder with
 * its request, reading status and result, asking for a cancel, and clearing up. WorkspaceFixture
 * supplies the workspace, the access object and an Env whose clock and random bytes a test can
 * fix. Most broker output is made by hand, as a frame written beside the control folder and
 * renamed into it, so no broker process is needed. Sessions are removed by name and by the
 * folder's identity; folders left by earlier sessions are found by scanning the workspace, where a
 * lock on the folder marks a live broker.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/privileged/client/session.h"
#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "tests/support/broker_fixture.h"

namespace holven::client {
namespace {

using broker_testing::directory_names;
using broker_testing::must;
using broker_testing::WorkspaceFixture;

// An empty string stands for a missing file, a failed read and a refused one alike. The limit is
// 16 MiB.
std::string read_file(const std::string& path) {
  auto bytes = read_bounded_broker_file(platform::Env::real(), path, 16 << 20, false);
  return bytes.ok() && bytes.value() ? *bytes.value() : std::string();
}

// One token feeds all the names: its first 24 digits follow the fixed prefix of the folder name
// and the "request-" of the id. That is what lets a later check tie folder, request and token
// together.
TEST(BrokerSession, NamesRepeatTheTokenAndTheRequestIsSnapshotted) {
  WorkspaceFixture f;
  protocol::BrokerOperation op = f.acquire();
  BrokerSession session = must(open_broker_session(f.access(), op), "open");

  const std::string name = platform::file_name(session.control_path);
  // 20 characters of prefix and 24 digits.
  EXPECT_EQ(name.size(), 44u);
  EXPECT_EQ(name.substr(0, 20), ".holvenmarsh-broker-");
  EXPECT_EQ(name.substr(20), session.request_id.substr(8));
  EXPECT_EQ(session.request_id.substr(8), session.token_hex.substr(0, 24));
  EXPECT_EQ(session.token_hex.size(), 64u);
  EXPECT_EQ(session.request_path, session.control_path + "/request.json");
  EXPECT_EQ(directory_names(session.control_path), std::vector<std::string>{"request.json"});
  // An acquisition binds one directory; the analysis in the next test binds none.
  ASSERT_EQ(session.bound_directories.size(), 1u);
  // Private whatever the umask: only its owner enters.
  struct stat folder {};
  ASSERT_EQ(::lstat(session.control_path.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // The request on disk is the operation with both snapshots filled in.
  auto decoded = must(protocol::decode_request_frame(read_file(session.request_path),
                                                     must(unix_time_ms(f.env), "clock")),
                      "decode");
  // The operation is compared as it stands after the opening, so the snapshots must have been put
  // into the caller's copy as well as into the file.
  EXPECT_EQ(decoded.operation, op);
  EXPECT_EQ(decoded.auth.token_hex, session.token_hex);
  const auto& acquire = std::get<protocol::AcquireImageOperation>(op.value);
  ASSERT_TRUE(acquire.job.workspace_identity.has_value());
  EXPECT_EQ(acquire.job.workspace_identity->media_identity, broker_testing::kWorkspaceMedia);
  ASSERT_TRUE(acquire.destination_identity.has_value());
  // Eight hexadecimal digits, a colon and sixteen more, as in 00000801:0000000000001234.
  EXPECT_EQ(acquire.destination_identity->directory_identity.size(), 8u + 1 + 16);
}

TEST(BrokerSession, AnalysisHasNoBoundDirectoryAndCancelIsRefused) {
  WorkspaceFixture f;
  protocol::BrokerOperation analyze{protocol::TestDiskAnalyzeOperation{f.job(), false}};
  BrokerSession session = must(open_broker_session(f.access(), analyze), "open");
  EXPECT_TRUE(session.bound_directories.empty());

  // A cancel is a marker put in the folder of a session that already exists, so it can't open one
  // of its own.
  protocol::BrokerOperation cancel{protocol::CancelOperation{"scan-1"}};
  auto refused = open_broker_session(f.access(), cancel);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "One-shot cancellation must use an existing broker session");
}

// Each case spoils either the operation or the fixture before the opening, and the workspace must
// then still be empty, without even a bare control folder.
TEST(BrokerSession, OpeningFailsWithoutWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(WorkspaceFixture&, protocol::BrokerOperation&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relative workspace", [](WorkspaceFixture&, protocol::BrokerOperation& op) {
         std::get<protocol::AcquireImageOperation>(op.value).job.workspace_root = "workspace";
       }, "The privileged recovery workspace must be absolute"},
      {"workspace is a link", [](WorkspaceFixture& f, protocol::BrokerOperation& op) {
         // The link leads to the fixture's good workspace, so being a link is the only thing wrong
         // with it.
         std::string link = f.dir.file("link");
         ASSERT_EQ(::symlink(f.workspace_path.c_str(), link.c_str()), 0);
         std::get<protocol::AcquireImageOperation>(op.value).job.workspace_root = link;
       }, "Choose a real, existing recovery workspace directory"},
      {"workspace on the source medium", [](WorkspaceFixture& f, protocol::BrokerOperation&) {
         f.on_source_medium = true;
       }, "Choose a recovery destination on a different physical drive from the source"},
  };
  for (const Case& c : cases) {
    WorkspaceFixture f;
    protocol::BrokerOperation op = f.acquire();
    c.arrange(f, op);
    auto opened = open_broker_session(f.access(), op);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error(), c.message) << c.name;
    // Looks into the fixture's real workspace even when the operation names another path, which
    // also catches a folder made through the link.
    EXPECT_TRUE(directory_names(f.workspace_path).empty()) << c.name;
  }
}

TEST(BrokerSession, AnExistingFolderOfTheSameNameStopsTheOpening) {
  WorkspaceFixture f;
  // With the random bytes fixed, both openings draw the same token and so arrive at the same
  // folder name.
  f.env.fixed_random = 0x5a;
  BrokerSession first = f.open_session();
  // Empties the first folder, so that a request written there by the second opening would show in
  // the last check. Even an empty folder must stop the opening and not be taken over.
  ASSERT_TRUE(platform::Env::real().remove_file(first.request_path).ok());
  auto second = [&] {
    protocol::BrokerOperation op = f.acquire();
    return open_broker_session(f.access(), op);
  }();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "The private output directory already exists");
  EXPECT_TRUE(directory_names(first.control_path).empty());
}

// The limit here is 16 bytes and it is inclusive: a file of 16 is read whole, and one of 17 is
// refused, not cut short.
TEST(BrokerFiles, BoundedReadsRefuseAnythingButAWholeRegularFile) {
  holven::testing::TempDir dir;
  platform::Env& env = platform::Env::real();
  dir.write("good", "abc");
  dir.write("empty", "");
  dir.write("exact", std::string(16, 'x'));
  dir.write("over", std::string(17, 'x'));
  dir.mkdir("folder");
  ASSERT_EQ(::symlink(dir.file("good").c_str(), dir.file("link").c_str()), 0);
  struct Case {
    const char* name;
    // When true, a missing file is a successful read with no value; when false, it is an error.
    bool missing_is_absent;
    std::string expected;  // "bytes:<content>", "absent" or an error text
  };
  const std::vector<Case> cases = {
      {"good", true, "bytes:abc"},
      {"exact", true, "bytes:" + std::string(16, 'x')},
      {"missing", true, "absent"},
      {"empty", true, "The broker file is not a safe bounded regular file"},
      {"over", true, "The broker file is not a safe bounded regular file"},
      {"folder", true, "The broker file is not a safe bounded regular file"},
      {"link", true, "The broker file is not a safe bounded regular file"},
  };
  for (const Case& c : cases) {
    auto read = read_bounded_broker_file(env, dir.file(c.name), 16, c.missing_is_absent);
    // Folds the three outcomes into one string, so that a single comparison covers error, content
    // and absence.
    std::string got = !read.ok()                ? read.error()
                      : read.value().has_value() ? "bytes:" + *read.value()
                                                 : "absent";
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // The same missing name as in the table, now with absence not allowed. Only the start of the
  // text is compared, since the cause follows it.
  auto missing = read_bounded_broker_file(env, dir.file("missing"), 16, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("Could not inspect the broker file: ")) << missing.error();
}

TEST(BrokerFiles, StatusReadingTellsNothingYetFromFaults) {
  WorkspaceFixture f;
  BrokerSession session = f.open_session();
  platform::Env& env = platform::Env::real();
  const std::string status_path = session.control_path + "/status.json";
  // Before the broker's first status there is nothing to read, and that must be a success without
  // a value, not an error.
  EXPECT_FALSE(must(read_broker_status(env, session), "no status").has_value());

  protocol::BrokerEventEnvelope envelope;
  envelope.request_id = session.request_id;
  protocol::BrokerJobStatus status;
  status.job_id = "scan-1";
  status.state = protocol::BrokerJobState::Running;
  envelope.event.value = protocol::BrokerEvent::Status{status};
  const std::string good = must(protocol::encode_event_frame(envelope), "encode");
  // The same status under another request's id. The frame itself is valid, so only the id can get
  // it refused.
  envelope.request_id = "request-000000000000000000000000";
  const std::string other = must(protocol::encode_event_frame(envelope), "encode");

  struct Case {
    const char* name;
    std::string content;  // "<dir>" for a directory, "<link>" for a link to a good status
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"good", good, "ok"},
      {"empty", "", "The broker file is not a safe bounded regular file"},
      {"directory", "<dir>", "The broker file is not a safe bounded regular file"},
      {"link", "<link>", "The broker file is not a safe bounded regular file"},
      {"not json", "{", "The privileged recovery status is invalid: "},
      {"other request", other, "The privileged recovery status belongs to another request"},
  };
  // The case before may have left a file, a link or a directory, so both removals are tried and
  // their results dropped: at least one of them fails each time.
  for (const Case& c : cases) {
    (void)env.remove_file(status_path);
    (void)env.remove_directory(status_path);
    if (c.content == "<dir>") {
      ASSERT_TRUE(env.create_directory(status_path, 0700).ok());
    } else if (c.content == "<link>") {
      // The target holds a good status, so a reader that followed the link would answer "ok" and
      // fail the case.
      std::string target = f.dir.write("target.json", good);
      ASSERT_EQ(::symlink(target.c_str(), status_path.c_str()), 0);
    } else {
      // Written outside the control folder and renamed into place, so the status appears there
      // whole.
      f.dir.write("status.tmp", c.content);
      ASSERT_TRUE(env.rename_replace(f.dir.file("status.tmp"), status_path).ok());
    }
    auto read = read_broker_status(env, session);
    // "none" matches no case, so a file wrongly taken for missing also fails.
    std::string got = read.ok() ? (read.value() ? "ok" : "none") : read.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
}

TEST(BrokerFiles, CancelIsWrittenOnceAndALinkedMarkerDoesNotCount) {
  WorkspaceFixture f;
  BrokerSession session = f.open_session();
  const std::string marker = session.control_path + "/cancel";
  ASSERT_TRUE(request_broker_cancel(f.access(), session).ok());
  EXPECT_EQ(read_file(marker), "cancel\n");
  struct stat before {};
  ASSERT_EQ(::lstat(marker.c_str(), &before), 0);
  ASSERT_TRUE(request_broker_cancel(f.access(), session).ok());
  struct stat after {};
  ASSERT_EQ(::lstat(marker.c_str(), &after), 0);
  // The same inode shows that the second request found the marker and left it there instead of
  // making a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The broker never follows a link to find the marker, so a link there
  // must not pass for a cancellation that was made.
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  // The target even holds the right words, so the link alone must make the request fail. A "done"
  // here would leave the user waiting for a broker that never saw the cancel.
  std::string target = f.dir.write("elsewhere", "cancel\n");
  ASSERT_EQ(::symlink(target.c_str(), marker.c_str()), 0);
  auto linked = request_broker_cancel(f.access(), session);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().starts_with("Could not create the private broker file: ")) << linked.error();
}

TEST(BrokerFiles, ResultMustBelongToTheRequest) {
  WorkspaceFixture f;
  BrokerSession session = f.open_session();
  auto missing = read_broker_result(f.access(), session);
  ASSERT_FALSE(missing.ok());
  // Unlike a missing status, a missing result is an error: it is read once the broker should have
  // finished.
  EXPECT_EQ(missing.error(), "The privileged recovery broker did not return a result");

  protocol::BrokerResultEnvelope envelope;
  // A complete, valid result that differs from the good one below in its request id alone.
  envelope.request_id = "request-000000000000000000000000";
  envelope.terminal.value = protocol::BrokerTerminal::Failure{{protocol::BrokerErrorCode::Io, "x", false, {}}};
  f.dir.write("r", protocol::encode_result_frame(envelope));
  ASSERT_TRUE(f.env.rename_replace(f.dir.file("r"), session.control_path + "/result.json").ok());
  auto other = read_broker_result(f.access(), session);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "The privileged recovery result does not match this request");

  envelope.request_id = session.request_id;
  f.dir.write("r", protocol::encode_result_frame(envelope));
  ASSERT_TRUE(f.env.rename_replace(f.dir.file("r"), session.control_path + "/result.json").ok());
  // The whole envelope is compared, so a broker's failure reaches the caller as a successful read
  // with its fields intact.
  EXPECT_EQ(must(read_broker_result(f.access(), session), "result"), envelope);
}

TEST(BrokerFiles, RemovalLeavesAFolderWithAStagingFileInPlace) {
  WorkspaceFixture f;
  BrokerSession session = f.open_session();
  // All of these hold just "1", so removal has to go by name and not by content. The first four
  // are names it knows; the staging file is not among them.
  for (const char* name : {"status.json", "result.json", "recovered-files.jsonl", "cancel", ".status.tmp"}) {
    f.dir.write("x", "1");
    ASSERT_TRUE(f.env.rename_replace(f.dir.file("x"), session.control_path + "/" + name).ok());
  }
  session.remove(f.env);
  // The request stays with what is left: it names the run's job.
  EXPECT_EQ(directory_names(session.control_path), (std::vector<std::string>{".status.tmp", "request.json"}));
  // With the staging file gone nothing foreign is left, so the second removal takes the request
  // and then the folder. Calling remove again on the same session is therefore allowed.
  ASSERT_EQ(::unlink((session.control_path + "/.status.tmp").c_str()), 0);
  session.remove(f.env);
  EXPECT_TRUE(directory_names(f.workspace_path).empty());
}

// A person's file put in the control folder keeps it; its request stays
// too, so that the folder is still known as this job's, whose delete then
// keeps the row and says why rather than forgetting the folder.
TEST(BrokerFiles, AFolderKeptByAPersonsFileStillNamesItsJob) {
  WorkspaceFixture f;
  BrokerSession session = f.open_session();
  f.dir.write("x", "mine");
  ASSERT_TRUE(f.env.rename_replace(f.dir.file("x"), session.control_path + "/notes.txt").ok());
  session.remove(f.env);
  EXPECT_EQ(directory_names(session.control_path), (std::vector<std::string>{"notes.txt", "request.json"}));
  // The sweep meets the same obstacle as the removal and reports the folder instead of deleting
  // it.
  ControlFolderSweep sweep = sweep_stale_control_folders(f.env, f.workspace_path);
  ASSERT_EQ(sweep.left.size(), 1u);
  // The folder holds no status any more, so the job's name can only have come from the request
  // that was kept.
  EXPECT_EQ(sweep.left[0].job_id, "scan-1765500000000-42-1");
}

// Another folder now stands at the session's path, with a file under a name the removal knows.
// Going by path alone would delete it, so the removal has to tell that this is not the folder it
// opened.
TEST(BrokerFiles, RemovalStopsWhenTheControlFolderWasReplaced) {
  WorkspaceFixture f;
  BrokerSession session = f.open_session();
  const std::string moved = f.dir.file("moved");
  ASSERT_EQ(::rename(session.control_path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(session.control_path.c_str(), 0700), 0);
  f.dir.write("x", "1");
  ASSERT_TRUE(f.env.rename_replace(f.dir.file("x"), session.control_path + "/request.json").ok());
  session.remove(f.env);
  EXPECT_EQ(directory_names(session.control_path), std::vector<std::string>{"request.json"});
}

TEST(BrokerFiles, WorkspaceWireFormAndClock) {
  RecoveryDestinationIdentity identity;
  identity.canonical_path = "/srv/work";
  // The first number is padded to 8 hexadecimal digits and the second to 16, so 0x801 becomes
  // 00000801.
  identity.directory = {0x801, 0x1234};
  auto wire = must(check_privileged_workspace(identity), "wire");
  EXPECT_EQ(wire.directory_identity, "00000801:0000000000001234");
  // The byte 0xff never occurs in valid UTF-8. Such a path is refused, not altered, since a
  // changed path would name another folder.
  identity.canonical_path = "/srv/\xff";
  auto refused = check_privileged_workspace(identity);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The privileged workspace path is not valid Unicode");

  broker_testing::BrokerEnv env;
  // Five milliseconds before the epoch. The result is unsigned, so without the check this would
  // turn into an enormous time.
  env.clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
  EXPECT_EQ(unix_time_ms(env).error(), "The system clock predates the Unix epoch");
  env.clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'500'000'123));
  EXPECT_EQ(unix_time_ms(env).value(), 1'765'500'000'123u);
  // 0x00 and 0x0f show that leading zeros are kept, and 0xa0 and 0xff that the letters are lower
  // case.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode_lower(bytes, 4), "000fa0ff");
}

// A killed session's control folder goes at the next start; a live
// broker's (its folder locked), a link, and anything not a control folder stay.
TEST(BrokerSession, StaleControlFoldersAreSweptAndLiveOnesKept) {
  WorkspaceFixture f;
  platform::Env& env = platform::Env::real();
  const std::string ws = f.workspace_path;
  // Builds a control folder by hand, as an earlier session would have left it. Each file holds
  // just "x", so a folder can be swept even when its request can't be decoded.
  auto folder = [&](const std::string& digits, std::initializer_list<const char*> files) {
    const std::string path = f.dir.mkdir("workspace/.holvenmarsh-broker-" + digits);
    for (const char* file : files) EXPECT_TRUE(write_private_broker_file(env, path + "/" + file, "x").ok());
    return path;
  };
  // Full of known names, the staging file included. The sweep takes that file too, whereas a
  // session's own removal leaves it in place.
  folder(std::string(24, 'a'), {"request.json", "status.json", "result.json", ".status.tmp", "cancel"});
  const std::string live = folder(std::string(24, 'b'), {"request.json", "status.json"});
  const std::string unknown = folder(std::string(24, 'c'), {"request.json", "notes.txt"});
  f.dir.mkdir("workspace/.holvenmarsh-broker-short");
  // The name has the right form and 24 digits, so only its being a link keeps it from being
  // treated as a control folder.
  ASSERT_EQ(::symlink(f.dir.mkdir("elsewhere").c_str(), (ws + "/.holvenmarsh-broker-" + std::string(24, 'd')).c_str()), 0);
  // The lock lies on the directory itself, as a running broker's would, and lasts as long as this
  // descriptor is held. It must stay open across the first sweep.
  auto held = env.open(live, [] { platform::OpenOptions o; o.directory = true; return o; }());
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(env.try_lock_exclusive(held.value()).value());

  ControlFolderSweep first = sweep_stale_control_folders(env, ws);
  EXPECT_EQ(first.removed, 1u);
  // Only the folder with the unknown file is reported. The locked folder, the link and the short
  // name stay without a word, as none of them is a leftover that could not be cleared.
  ASSERT_EQ(first.left.size(), 1u);
  EXPECT_EQ(first.left[0].name, ".holvenmarsh-broker-" + std::string(24, 'c'));
  EXPECT_EQ(directory_names(ws),
            (std::vector<std::string>{".holvenmarsh-broker-" + std::string(24, 'b'),
                                      ".holvenmarsh-broker-" + std::string(24, 'c'),
                                      ".holvenmarsh-broker-" + std::string(24, 'd'), ".holvenmarsh-broker-short"}));
  EXPECT_EQ(directory_names(live), (std::vector<std::string>{"request.json", "status.json"}));
  // The request, which says whose run it was, stays with what is not ours.
  EXPECT_EQ(directory_names(unknown), (std::vector<std::string>{"notes.txt", "request.json"}));

  // Closing the descriptor drops the lock, which is how a broker's end looks from outside. The
  // same folder now counts as stale, and the next sweep removes it.
  held.value().reset();
  EXPECT_EQ(sweep_stale_control_folders(env, ws).removed, 1u);
  EXPECT_FALSE(env.stat_no_follow(live).ok());
}

// A broker that outlived its window is found by its locked folder and the
// job its status names, and asked to stop by its cancel file.
TEST(BrokerSession, ALiveBrokerOfAnEarlierSessionIsAskedToStop) {
  WorkspaceFixture f;
  platform::Env& env = platform::Env::real();
  const std::string ws = f.workspace_path;
  // Leaves a folder with a status and no request, so the job can be found through the status
  // alone.
  auto folder_of = [&](const std::string& digits, const std::string& job) {
    const std::string path = f.dir.mkdir("workspace/.holvenmarsh-broker-" + digits);
    protocol::BrokerEventEnvelope envelope;
    envelope.request_id = "request-" + digits;
    protocol::BrokerJobStatus status;
    status.job_id = job;
    status.updated_at_unix_ms = 1;
    envelope.event.value = protocol::BrokerEvent::Status{status};
    auto frame = protocol::encode_event_frame(envelope);
    EXPECT_TRUE(frame.ok());
    EXPECT_TRUE(write_private_broker_file(env, path + "/status.json", frame.value()).ok());
    return path;
  };
  const std::string live = folder_of(std::string(24, 'a'), "scan-1-1-1");
  const std::string gone = folder_of(std::string(24, 'b'), "scan-2-2-2");
  // Only the first folder is locked. The second has an equally good status, so the lock is what
  // tells the two apart.
  auto held = env.open(live, [] { platform::OpenOptions o; o.directory = true; return o; }());
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(env.try_lock_exclusive(held.value()).value());

  EXPECT_FALSE(cancel_live_broker(env, ws, "scan-9-9-9"));
  EXPECT_FALSE(cancel_live_broker(env, ws, "scan-2-2-2"));  // its broker is gone
  // The folder without a live broker must not get a marker either: the refusal comes before
  // anything is written.
  EXPECT_FALSE(env.stat_no_follow(gone + "/cancel").ok());
  EXPECT_TRUE(cancel_live_broker(env, ws, "scan-1-1-1"));
  EXPECT_EQ(read_file(live + "/cancel"), "cancel\n");
  // A marker that is already there counts as asked, so the call can be repeated and still answers
  // true.
  EXPECT_TRUE(cancel_live_broker(env, ws, "scan-1-1-1"));  // asked already
}

}  // namespace
}  // namespace holven::client
