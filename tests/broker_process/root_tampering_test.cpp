// The real broker refuses every tampered request before it writes anything
// into the control folder, and the desktop's pre-launch check refuses the
// same rows of the request chain without starting a process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/privileged/client/broker_launch.h"
#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "app/privileged/protocol/record_out.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::broker_testing {
namespace {

namespace fs = std::filesystem;

// What the broker is started with once a row has done its tampering. Both values can differ from
// the session's own, which keep describing the files as they were opened.
struct Tampered {
  std::string request_path;
  std::string token;
};

// One way to spoil a freshly opened session. The function does its damage on disk and hands back
// the arguments for the run, so a row can spoil the files, the path, the token or a mix of them.
struct TamperRow {
  const char* name;
  // Changes the session's files; returns the request path and token to pass.
  std::function<Tampered(RootMachine&, client::BrokerSession&)> tamper;
  // The start of the expected text, not the whole: rows ending in a colon or an open bracket are
  // followed by details that vary. The broker prints it after its own fixed prefix, while the
  // pre-launch check must begin with it directly.
  std::string message;
  bool in_request_chain;  // also refused by the desktop's pre-launch check
};

// Reads up to 4 MiB (4 << 20 bytes). A missing file and a failed read both come back as an empty
// string, so a caller can't tell one from the other here.
std::string read_all(const std::string& path) {
  auto bytes = client::read_bounded_broker_file(platform::Env::real(), path, 4 << 20, false);
  return bytes.ok() && bytes.value() ? *bytes.value() : std::string();
}

// Decodes the request as it lies on disk, against the real clock. Call it before the row rewrites
// or moves the file, and while the request is unexpired; the decoder would refuse it otherwise.
protocol::BrokerRequestEnvelope decoded(const client::BrokerSession& s) {
  auto frame = read_all(s.request_path);
  auto parsed = protocol::decode_request_frame(frame, platform::Env::real().now_unix_ms());
  EXPECT_TRUE(parsed.ok());
  return parsed.value();
}

// The old file is unlinked first, so the frame lands in a new private file and not over the old
// one's bytes. The function returns nothing because the fatal assertions inside need that, and
// they leave only this helper, not the row.
void rewrite(const client::BrokerSession& s, const std::string& frame) {
  ASSERT_EQ(::unlink(s.request_path.c_str()), 0);
  ASSERT_TRUE(client::write_private_broker_file(platform::Env::real(), s.request_path, frame).ok());
}

// The frame of `envelope` without the encoder's checks (an expired or
// foreign-version request is what a tamperer would write).
std::string raw_frame(const protocol::BrokerRequestEnvelope& envelope) {
  protocol::RecordOut out;
  protocol::write_request_envelope(out, envelope);
  return out.take();
}

// For rows that change what is on disk but pass the session's own path and token.
Tampered as_is(const client::BrokerSession& s) { return {s.request_path, s.token_hex}; }

// Changes just the last digit of the folder's name: one ending in 7 or c then ends in 0, and one
// ending in 0 ends in 1. The name keeps its length and its hexadecimal form, so it still fits the
// naming scheme and can fail only on the match with the envelope.
std::string other_digits(const client::BrokerSession& s) {
  std::string name = platform::file_name(s.control_path);
  name.back() = name.back() == '0' ? '1' : '0';
  return name;
}

// The table is built on the first call and lives as long as the process, so the returned reference
// stays good. Each row gets a machine and session of its own, which leaves it free to move or
// delete them.
const std::vector<TamperRow>& rows() {
  static const std::vector<TamperRow> table = {
      {"short token", [](RootMachine&, client::BrokerSession& s) { return Tampered{s.request_path, "abc"}; },
       "invalid broker request: broker authorization token is invalid", true},
      {"token of one digit", [](RootMachine&, client::BrokerSession& s) {
         // As long as a genuine token and made of valid digits, so neither length nor alphabet can
         // be what refuses it.
         return Tampered{s.request_path, std::string(64, 'a')}; },
       "invalid broker request: broker authorization token is invalid", true},
      {"wrong token", [](RootMachine&, client::BrokerSession& s) {
         // Digit 40 becomes another valid digit, so the token stays well formed. It lies beyond
         // the first 24 digits, which the folder name and the request id repeat, so what is left
         // to fail is the comparison with the token in the request.
         std::string token = s.token_hex;
         token[40] = token[40] == 'f' ? 'e' : 'f';
         return Tampered{s.request_path, token}; },
       "the administrator request token did not match", true},
      {"relative path", [](RootMachine&, client::BrokerSession& s) {
         return Tampered{"ws/" + platform::file_name(s.control_path) + "/request.json", s.token_hex}; },
       "invalid broker request: request path must be absolute", true},
      {"renamed request file", [](RootMachine&, client::BrokerSession& s) {
         // The folder and the request's bytes stay right; the file name alone is wrong.
         std::string renamed = s.control_path + "/request2.json";
         fs::rename(s.request_path, renamed);
         return Tampered{renamed, s.token_hex}; },
       "invalid broker request: request filename is outside the broker naming scheme", true},
      {"renamed control folder", [](RootMachine& m, client::BrokerSession& s) {
         // The envelope still carries the old request id, so the folder's last digit no longer
         // agrees with it.
         std::string renamed = m.workspace_dir() + "/" + other_digits(s);
         fs::rename(s.control_path, renamed);
         return Tampered{renamed + "/request.json", s.token_hex}; },
       "invalid broker request: request control directory does not match the signed envelope", true},
      {"folder moved to another workspace", [](RootMachine& m, client::BrokerSession& s) {
         // The folder keeps its name, so the match with the request id still holds and what breaks
         // is its place: its parent is no longer the workspace the envelope declares. Staying on
         // the same mount is what lets the rename work.
         std::string elsewhere = m.workspace_mount->dir() + "/other";
         fs::create_directories(elsewhere);
         std::string moved = elsewhere + "/" + platform::file_name(s.control_path);
         fs::rename(s.control_path, moved);
         return Tampered{moved + "/request.json", s.token_hex}; },
       "invalid broker request: request control directory is outside its declared workspace", true},
      {"request id of another folder", [](RootMachine&, client::BrokerSession& s) {
         auto envelope = decoded(s);
         // The reverse of the renamed folder: here the folder is right and the envelope wrong. The
         // first 20 characters of the folder name are its fixed prefix, so substr(20) leaves the
         // digits that follow "request-" in an id.
         envelope.request_id = "request-" + other_digits(s).substr(20);
         rewrite(s, raw_frame(envelope));
         return as_is(s); },
       "invalid broker request: request control directory does not match the signed envelope", true},
      {"request file is a link", [](RootMachine& m, client::BrokerSession& s) {
         // The link leads to an exact copy of the request, so the refusal can come from the link
         // alone and not from what it holds.
         std::string kept = m.machine.dir().file("kept-request.json");
         fs::copy_file(s.request_path, kept);
         fs::remove(s.request_path);
         fs::create_symlink(kept, s.request_path);
         return as_is(s); },
       "could not lock broker request: ", true},
      {"control folder is a link", [](RootMachine& m, client::BrokerSession& s) {
         // The real folder stays on the same mount with its contents whole. The expected text
         // speaks of a reparse point for a symbolic link too.
         std::string real = m.workspace_mount->dir() + "/real-control";
         fs::rename(s.control_path, real);
         fs::create_symlink(real, s.control_path);
         return as_is(s); },
       "invalid broker request: a broker path contains a Windows reparse point", true},
      {"request over 1 MiB", [](RootMachine&, client::BrokerSession& s) {
         // 1 << 20 spaces after a whole frame put the file over 1 MiB by the length of that frame.
         rewrite(s, read_all(s.request_path) + std::string(1 << 20, ' '));
         return as_is(s); },
       "administrator request is too large (", true},
      {"expired request", [](RootMachine&, client::BrokerSession& s) {
         auto envelope = decoded(s);
         // One second after the Unix epoch, so long past by any sensible clock.
         envelope.expires_at_unix_ms = 1'000;
         rewrite(s, raw_frame(envelope));
         return as_is(s); },
       "invalid broker protocol: ", true},
      {"protocol version 5", [](RootMachine&, client::BrokerSession& s) {
         auto envelope = decoded(s);
         envelope.protocol_version = 5;
         rewrite(s, raw_frame(envelope));
         return as_is(s); },
       "invalid broker protocol: ", true},
      {"a cancel operation", [](RootMachine&, client::BrokerSession& s) {
         auto envelope = decoded(s);
         // This envelope decodes without complaint, as the "broker request" text shows in place of
         // the "broker protocol" one of the two rows before: the operation is what gets refused,
         // after decoding.
         envelope.operation.value = protocol::CancelOperation{"scan-1"};
         rewrite(s, raw_frame(envelope));
         return as_is(s); },
       "invalid broker request: one-shot cancellation must use the existing control marker", true},
      {"workspace replaced at its path", [](RootMachine& m, client::BrokerSession& s) {
         // The control folder returns to the very path it had, so names, paths and token still
         // agree. What differs is the workspace directory itself, a new one under the old name.
         // This is the one row not asked of the pre-launch check.
         std::string old_workspace = m.workspace_dir() + "-old";
         fs::rename(m.workspace_dir(), old_workspace);
         fs::create_directory(m.workspace_dir());
         fs::rename(old_workspace + "/" + platform::file_name(s.control_path), s.control_path);
         return as_is(s); },
       "The privileged recovery workspace changed identity during administrator approval", false},
  };
  return table;
}

// Runs the real executable on a new machine for each row, then gives the same arguments to the
// desktop's check where the row belongs to the request chain.
TEST(RootBrokerTampering, EveryRowIsRefusedBeforeAnythingIsWritten) {
  HOLVEN_REQUIRE_ROOT();
  for (const TamperRow& row : rows()) {
    SCOPED_TRACE(row.name);
    RootMachine m(16, 256);
    ASSERT_TRUE(m.ready);
    const std::string source_before = sha256_of(m.source_image);
    protocol::BrokerOperation op = m.acquire_operation();
    client::BrokerSession session = m.open_session(op);
    Tampered t = row.tamper(m, session);
    // The folder that would show a write. The relative row has to be joined to the mount's folder,
    // or the listing would look below the test's own working directory.
    const std::string folder = platform::parent_directory(t.request_path.front() == '/'
                                                              ? t.request_path
                                                              : m.workspace_mount->dir() + "/" + t.request_path);
    // Listed after the tampering, so the row's own changes are part of the baseline and any
    // difference comes from the broker.
    const auto before = directory_names(folder);

    ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", t.request_path, t.token});
    // 65 marks a request that was refused while being opened; a request that was opened and then
    // turned down ends with 1 and leaves a result file.
    EXPECT_EQ(run.exit_code, 65);
    const std::string prefix = "Holvenmarsh could not open the privileged recovery request: ";
    EXPECT_TRUE(run.standard_error.starts_with(prefix + row.message)) << run.standard_error;
    EXPECT_TRUE(run.standard_error.ends_with("\n"));
    // With the newline at the end, a count of one means the whole output is a single line.
    EXPECT_EQ(std::count(run.standard_error.begin(), run.standard_error.end(), '\n'), 1) << run.standard_error;
    EXPECT_EQ(directory_names(folder), before);
    EXPECT_EQ(sha256_of(m.source_image), source_before);

    if (row.in_request_chain) {
      // The script's one effect is to create this file, so its absence at the end shows that no
      // process was started.
      const std::string trace = m.machine.dir().file("started");
      const std::string script = m.machine.dir().write("broker.sh", "#!/bin/sh\ntouch '" + trace + "'\n");
      ::chmod(script.c_str(), 0755);
      m.env.executable = script;
      auto launched = client::authorize_and_launch_broker(m.env, t.request_path, t.token);
      ASSERT_FALSE(launched.ok());
      // The desktop's text lacks the broker's prefix, so it is held against the row's message
      // alone.
      EXPECT_TRUE(launched.error().text().starts_with(row.message)) << launched.error().text();
      EXPECT_FALSE(platform::Env::real().stat_no_follow(trace).ok());
    }
  }
}

// A well-formed request for an operation this broker does not permit. Unlike the tampered rows it
// is opened properly, so the refusal travels in a result file and not on standard error.
TEST(RootBrokerTampering, OtherOperationsEndUnauthorizedWithoutAStatus) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(16, 256);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation acquire = m.acquire_operation();
  protocol::PhotoRecScanOperation scan;
  // The job is borrowed from a valid acquisition, which leaves the kind of operation as the reason
  // for the refusal.
  scan.job = std::get<protocol::AcquireImageOperation>(acquire.value).job;
  scan.destination_root = m.workspace_dir();
  protocol::BrokerOperation op{scan};
  client::BrokerSession session = m.open_session(op);
  ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  EXPECT_EQ(run.exit_code, 1) << run.standard_error;
  // The exact list also shows that no status.json and no staging file was left.
  EXPECT_EQ(directory_names(session.control_path), (std::vector<std::string>{"request.json", "result.json"}));
  auto result = client::read_broker_result(m.destinations(), session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* failure = std::get_if<protocol::BrokerTerminal::Failure>(&result.value().terminal.value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error.code, protocol::BrokerErrorCode::Unauthorized);
  EXPECT_EQ(failure->error.message, "This production broker permits only read-only source acquisition");
  EXPECT_FALSE(failure->error.retryable);

  // A second run in the same folder is refused before it writes anything.
  const std::string result_before = read_all(session.control_path + "/result.json");
  ProgramRun again = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  EXPECT_EQ(again.exit_code, 65);
  EXPECT_EQ(directory_names(session.control_path), (std::vector<std::string>{"request.json", "result.json"}));
  EXPECT_EQ(read_all(session.control_path + "/result.json"), result_before);
}

TEST(RootBrokerOwnership, AnotherUsersDestinationIsRefusedWithNothingWrittenThere) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(16, 512, 0, "", "", true);
  ASSERT_TRUE(m.ready);
  TestUser other;
  ASSERT_TRUE(other.ok());
  protocol::BrokerOperation op = m.acquire_operation();
  // The image, the journal and their folder are another user's; the
  // request comes from the control folder's owner (root here).
  const std::string journal = platform::join_path(m.workspace_dir(), acquisition::journal_file_name(kRootJobId));
  // Done before the session is opened, so the control folder made afterwards inside the workspace
  // still belongs to root. That gap between the two owners is what the broker must notice.
  for (const std::string& path : {m.workspace_dir(), m.image_path(), journal}) {
    ASSERT_EQ(::chown(path.c_str(), other.uid, 0), 0) << path;
  }
  client::BrokerSession session = m.open_session(op);
  const std::string image_before = sha256_of(m.image_path());
  const std::string journal_before = sha256_of(journal);
  // Taken with the control folder already present. The broker's answer goes inside that folder, so
  // the workspace's own list must stay the same.
  auto names_before = directory_names(m.workspace_dir());
  // The owner's own broker holds the journal: the refused request must be
  // refused for what it is, and so never have held the journal itself.
  const int owners_broker = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(owners_broker, 0);
  // An flock belongs to the open file, so this one stands in the way of a second open even within
  // the same process. A broker that went for the journal first would report the lock and not the
  // ownership.
  ASSERT_EQ(::flock(owners_broker, LOCK_EX | LOCK_NB), 0);

  std::optional<protocol::BrokerErrorDto> refused = broker_refusal(m, session);
  ::close(owners_broker);
  // The lock is given up before the first assertion that could leave the test, so the descriptor
  // is closed either way.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "The recovery destination does not belong to the user who requested the scan");
  EXPECT_EQ(refused->code, protocol::BrokerErrorCode::UnsafeDestination);

  EXPECT_EQ(sha256_of(m.image_path()), image_before);
  EXPECT_EQ(sha256_of(journal), journal_before);
  EXPECT_EQ(directory_names(m.workspace_dir()), names_before);
  expect_volume_back_and_no_record(m);
  session.remove(m.env);
}

}  // namespace
}  // namespace holven::broker_testing
