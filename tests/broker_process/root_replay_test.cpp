// One approved command line runs once. The control folder and the request
// in it are the desktop user's, so after a run they can delete its status
// and result and rewrite the request at will: a later expiry, an earlier
// one, a new one after the first lapsed, the id or the token in capitals.
// Every repeat is refused at acceptance and touches neither the source's
// mounts nor the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/privileged/protocol/authorization.h"
#include "src/core/ascii.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::broker_testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinuteMs = 60'000;

// The command line a repeat is started with.
struct RepeatLine {
  std::string request_path;
  std::string token;
};

struct ReplayRow {
  const char* name;
  // The first run's request lives only this long, so that it lapses.
  std::optional<std::uint64_t> first_lifetime_ms;
  // Rewrites the request after the first run from its envelope as it ran.
  std::function<RepeatLine(RootMachine&, const client::BrokerSession&, protocol::BrokerRequestEnvelope)> repeat;
};

std::uint64_t wall_ms() { return platform::Env::real().now_unix_ms(); }

RepeatLine same_line(const client::BrokerSession& s) { return {s.request_path, s.token_hex}; }

// The control folder renamed with its digits in capitals, and the request id with it.
RepeatLine in_capitals(RootMachine& m, const client::BrokerSession& s, protocol::BrokerRequestEnvelope e) {
  const std::string name = platform::file_name(s.control_path);
  const std::string digits = name.substr(protocol::kControlDirectoryPrefix.size());
  EXPECT_NE(ascii_upper(digits), digits);
  const std::string folder = m.workspace_dir() + "/" + std::string(protocol::kControlDirectoryPrefix) + ascii_upper(digits);
  fs::rename(s.control_path, folder);
  e.request_id = "request-" + ascii_upper(digits);
  e.expires_at_unix_ms += 1;
  rewrite_request(folder + "/request.json", e);
  return {folder + "/request.json", s.token_hex};
}

const std::vector<ReplayRow>& replay_rows() {
  static const std::vector<ReplayRow> table = {
      {"expiry a millisecond later", std::nullopt,
       [](RootMachine&, const client::BrokerSession& s, protocol::BrokerRequestEnvelope e) {
         e.expires_at_unix_ms += 1;
         rewrite_request(s.request_path, e);
         return same_line(s);
       }},
      {"expiry a minute earlier", std::nullopt,
       [](RootMachine&, const client::BrokerSession& s, protocol::BrokerRequestEnvelope e) {
         e.expires_at_unix_ms -= kMinuteMs;
         rewrite_request(s.request_path, e);
         return same_line(s);
       }},
      {"lapsed, then rewritten with a new expiry", 5'000,
       [](RootMachine&, const client::BrokerSession& s, protocol::BrokerRequestEnvelope e) {
         while (wall_ms() <= e.expires_at_unix_ms + 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
         e.expires_at_unix_ms = wall_ms() + 20 * kMinuteMs;
         rewrite_request(s.request_path, e);
         return same_line(s);
       }},
      {"request id in capitals", std::nullopt, in_capitals},
      {"token in capitals", std::nullopt,
       [](RootMachine&, const client::BrokerSession& s, protocol::BrokerRequestEnvelope e) {
         e.auth.token_hex = ascii_upper(e.auth.token_hex);
         rewrite_request(s.request_path, e);
         return RepeatLine{s.request_path, ascii_upper(s.token_hex)};
       }},
  };
  return table;
}

TEST(RootBrokerReplay, AnApprovedRequestRunsOnceWhateverItsFolderSaysAfterwards) {
  HOLVEN_REQUIRE_ROOT();
  for (const ReplayRow& row : replay_rows()) {
    SCOPED_TRACE(row.name);
    RootMachine m(16, 512, 0, "", "", true);
    ASSERT_TRUE(m.ready);
    protocol::BrokerOperation op = m.acquire_operation();
    client::BrokerSession session = m.open_session(op);
    protocol::BrokerRequestEnvelope envelope = read_request(session);
    if (row.first_lifetime_ms) {
      envelope.expires_at_unix_ms = wall_ms() + *row.first_lifetime_ms;
      rewrite_request(session.request_path, envelope);
    }
    ProgramRun first =
        run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
    ASSERT_EQ(first.exit_code, 0) << first.standard_error;
    for (const char* name : {"status.json", "result.json"}) {
      ASSERT_EQ(::unlink((session.control_path + "/" + name).c_str()), 0) << name;
    }
    const std::string mount_before = mount_id_at(m.source_mount_dir());
    ASSERT_FALSE(mount_before.empty());
    const std::string image_before = sha256_of(m.image_path());

    RepeatLine line = row.repeat(m, session, envelope);
    const std::string folder = platform::parent_directory(line.request_path);
    ProgramRun again = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", line.request_path, line.token});
    EXPECT_EQ(again.exit_code, 65);
    EXPECT_EQ(again.standard_error,
              "Holvenmarsh could not open the privileged recovery request: This broker request already ran. Start "
              "the scan again to approve a new one\n");
    EXPECT_EQ(directory_names(folder), std::vector<std::string>{"request.json"});
    EXPECT_EQ(mount_id_at(m.source_mount_dir()), mount_before);
    EXPECT_EQ(sha256_of(m.image_path()), image_before);
    EXPECT_TRUE(restore_record_names(m.restore_store()).empty());
    if (folder != session.control_path) fs::rename(folder, session.control_path);
    session.remove(m.env);
  }
}

}  // namespace
}  // namespace holven::broker_testing
