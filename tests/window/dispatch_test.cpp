// dispatch_command over the application's command table, through the
// headless host as the window reaches it: names matched whole, argument
// errors as plain text before any body runs, body failures in each row's
// form, sync rows answered before the call returns, raw-bytes payloads.
//
// The table fills as the command issues land; every check runs over the rows
// that exist and holds each to the twenty-two names and modes.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "app/main/command_table.h"
#include "app/shell/command_host.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/temp_dir.h"

namespace holven::commands {
namespace {

using namespace std::chrono_literals;

// Names what a command's arguments hold, as far as the argument checks below need it. Limit stands
// apart from the keyed kinds because list_scan_jobs also takes a payload without it: "{}" is
// answered with a list. State and None both mean that no key is looked for in the payload.
enum class Reads { None, State, JobId, JobAndItem, Request, Limit };

// What a table row is held to. The mode decides whether a test may look for the answer as soon as
// invoke returns or must wait for the host first.
struct Specified {
  CommandMode mode;
  Reads reads;  // the first argument read from the payload
};

// Built on the first call and shared afterwards. The transparent comparator lets find() take a
// row's name as the table holds it, while the at() calls below make a std::string of it first. A
// new command needs a row here too, or the table test fails and the at() lookups throw.
const std::map<std::string, Specified, std::less<>>& specified() {
  static const std::map<std::string, Specified, std::less<>> rows = {
      {"start_scan", {CommandMode::Async, Reads::Request}},
      {"resume_scan", {CommandMode::Async, Reads::JobId}},
      {"cancel_scan", {CommandMode::Sync, Reads::JobId}},
      {"get_app_status", {CommandMode::Sync, Reads::None}},
      {"list_scan_jobs", {CommandMode::Async, Reads::Limit}},
      {"keep_everything", {CommandMode::Async, Reads::JobId}},
      {"delete_scan_job", {CommandMode::Sync, Reads::JobId}},
      {"cancel_recovery", {CommandMode::Sync, Reads::JobId}},
      {"get_scan_summary", {CommandMode::Async, Reads::JobId}},
      {"recover_selected", {CommandMode::Async, Reads::Request}},
      {"list_scan_results", {CommandMode::Async, Reads::Request}},
      {"list_source_volumes", {CommandMode::Sync, Reads::State}},
      {"register_macos_helper", {CommandMode::Sync, Reads::None}},
      {"list_recovery_sources", {CommandMode::Sync, Reads::State}},
      {"resolve_source_volume", {CommandMode::Sync, Reads::Request}},
      {"preview_recovery_file", {CommandMode::Async, Reads::JobAndItem}},
      {"summarize_scan_results", {CommandMode::Async, Reads::Request}},
      {"get_macos_helper_status", {CommandMode::Sync, Reads::None}},
      {"start_filesystem_analysis", {CommandMode::Sync, Reads::Request}},
      {"start_filesystem_undelete", {CommandMode::Sync, Reads::Request}},
      {"cancel_filesystem_operation", {CommandMode::Sync, Reads::JobId}},
      {"open_macos_login_items_settings", {CommandMode::Sync, Reads::None}},
  };
  return rows;
}

// The key whose absence is an error, or "" when there is none. JobAndItem gives jobId because that
// key is read first, so an empty payload is refused over jobId and not over the item. Limit falls
// to the default since leaving it out is allowed; the raw-bytes test supplies "limit" itself.
std::string key_of(Reads reads) {
  switch (reads) {
    case Reads::JobId:
    case Reads::JobAndItem:
      return "jobId";
    case Reads::Request:
      return "request";
    default:
      return "";
  }
}

// Compared as a whole string, so a change of wording in the command bodies must be made here as
// well.
constexpr const char* kMacosRefusal = "This build does not include the signed macOS recovery helper";

// How one call ended: replied is true for a "reply" line and false for a "reject" line, and value
// is the JSON that line carried.
struct Answer {
  bool replied = false;
  json::Value value;
};

// Gives each test its own host over a fresh temporary folder, so no job from one test can show up
// in another. Tests send a call with invoke or invoke_bytes, keep the id it returns, and look that
// id up among the lines the host has written.
class Dispatch : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use host_ without
  // checking it.
  void SetUp() override {
    auto host = shell::CommandHost::start({dir_.path(), nullptr, {}, {}, std::nullopt});
    ASSERT_TRUE(host.ok()) << host.error();
    host_ = std::move(host).value();
  }
  // The answer of call `id`, if it has come.
  std::optional<Answer> answer(std::uint64_t id) const {
    // Reads the host's lines from the start on every lookup and never waits. Lines that are not
    // JSON, have no id or belong to another call are passed over, so nullopt means only that no
    // answer has been written so far.
    for (const auto& line : host_->lines()) {
      auto parsed = json::parse_document(line);
      if (!parsed.ok()) continue;
      const json::Value* got = parsed.value().find("id");
      if (got == nullptr || got->as_number().as_unsigned() != id) continue;
      if (const json::Value* reply = parsed.value().find("reply")) return Answer{true, *reply};
      if (const json::Value* reject = parsed.value().find("reject")) return Answer{false, *reject};
    }
    return std::nullopt;
  }
  // For calls that may finish on another thread: waits up to 60 seconds for the host to go idle,
  // then looks the answer up. If none came, the failure is recorded and a default Answer returned,
  // so a loop over rows goes on to the next one.
  Answer settled(std::uint64_t id) {
    EXPECT_TRUE(host_->wait_idle(60s));
    auto got = answer(id);
    EXPECT_TRUE(got.has_value()) << "no answer for call " << id;
    return got.value_or(Answer{});
  }

  // Declared before host_ so that it is destroyed after it: the host is gone before its folder is
  // removed.
  testing::TempDir dir_;
  std::unique_ptr<shell::CommandHost> host_;
};

TEST(DispatchTable, RowsAreAmongTheTwentyTwoWithTheirModes) {
  for (const CommandRow& row : command_table()) {
    auto it = specified().find(row.name);
    ASSERT_NE(it, specified().end()) << row.name << " is not an application command";
    EXPECT_EQ(row.mode, it->second.mode) << row.name;
    // Compares addresses, not names: if two rows shared a name, the lookup could return only one
    // of them and the other would fail here.
    EXPECT_EQ(find_command(row.name), &row);
  }
  // The other direction only prints: a specified command with no row is listed in the output and
  // does not fail the test.
  std::string missing;
  for (const auto& [name, spec] : specified()) {
    if (find_command(name) == nullptr) missing += " " + name;
  }
  if (!missing.empty()) std::cout << "rows not in the table yet:" << missing << "\n";
}

// Each name is a near miss of cancel_scan by case, a space, or length. The refusal quotes the name
// untrimmed, so " cancel_scan" gives "Command  cancel_scan not found" with two spaces.
TEST_F(Dispatch, NamesMatchWholeAndCaseSensitively) {
  for (const char* name : {"cancel_Scan", " cancel_scan", "cancel_scan ", "CANCEL_SCAN", "cancel", ""}) {
    auto id = host_->invoke(name, "{\"jobId\":\"x\"}");
    auto got = answer(id);  // answered at once: nothing ran
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_FALSE(got->replied);
    EXPECT_EQ(got->value, json::Value("Command " + std::string(name) + " not found"));
  }
}

TEST_F(Dispatch, MissingArgumentIsAPlainTextAndNoBodyRuns) {
  for (const CommandRow& row : command_table()) {
    const Specified& spec = specified().at(std::string(row.name));
    const std::string key = key_of(spec.reads);
    if (key.empty()) continue;
    const std::string name(row.name);
    // Valid JSON that lacks the wanted key, so the refusal is about the key and not the syntax.
    // For cancel_scan the text is "invalid args `jobId` for command `cancel_scan`: command
    // cancel_scan missing required key jobId".
    auto id = host_->invoke(name, "{\"other\":1}");
    if (row.mode == CommandMode::Sync) {
      EXPECT_TRUE(answer(id).has_value()) << name << " answered after returning";
    }
    Answer got = settled(id);
    EXPECT_FALSE(got.replied) << name;
    EXPECT_EQ(got.value, json::Value("invalid args `" + key + "` for command `" + name + "`: command " + name +
                                     " missing required key " + key))
        << name;
  }
  // No body ran: no job was ever made.
  Answer jobs = settled(host_->invoke("list_scan_jobs", "{}"));
  // Without that row the call above is answered "not found", which says nothing about jobs.
  if (find_command("list_scan_jobs") != nullptr) {
    EXPECT_EQ(json::to_text(jobs.value), "[]");
  }
}

TEST_F(Dispatch, RawBytesReadNoArgument) {
  for (const CommandRow& row : command_table()) {
    const Specified& spec = specified().at(std::string(row.name));
    const std::string name(row.name);
    const std::string key = spec.reads == Reads::Limit ? "limit" : key_of(spec.reads);
    // Commands that read no argument have nothing to refuse in a bytes payload, so the call gets
    // through to the body. The two macOS commands named here show it by answering with the body's
    // own refusal.
    if (spec.reads == Reads::None) {
      if (name == "register_macos_helper" || name == "open_macos_login_items_settings") {
        Answer got = settled(host_->invoke_bytes(name));
        EXPECT_FALSE(got.replied);
        EXPECT_EQ(got.value, json::Value(kMacosRefusal));
      }
      continue;
    }
    // Leaves out the State rows, which have no key to name in the refusal.
    if (key.empty()) continue;
    Answer got = settled(host_->invoke_bytes(name));
    EXPECT_FALSE(got.replied) << name;
    EXPECT_EQ(got.value, json::Value("invalid args `" + key + "` for command `" + name + "`: command " + name +
                                     " expected a value for key " + key + " but the IPC call used a bytes payload"))
        << name;
  }
}

TEST_F(Dispatch, SyncRowsAnswerBeforeTheCallReturns) {
  for (const CommandRow& row : command_table()) {
    if (row.mode != CommandMode::Sync) continue;
    // The payload suits only the rows that read jobId; those that want a request are refused.
    // Either way the answer must already be written, so it is looked up without waiting.
    auto id = host_->invoke(row.name, "{\"jobId\":\"scan-1-1-1\"}");
    EXPECT_TRUE(answer(id).has_value()) << row.name;
  }
}

// Each row's own failure in its form: plain text or a CommandError object.
TEST_F(Dispatch, BodyFailuresKeepTheirRowsForm) {
  struct Case {
    std::string name, args;
    json::Value expected;
  };
  // The host's folder is new, so scan-1-1-1 names no job. Cancelling or deleting it gives the
  // value false, while reading it gives an error text. A limit of 0 falls just below the accepted
  // 1 to 100.
  std::vector<Case> cases = {
      {"cancel_scan", R"({"jobId":"scan-1-1-1"})", json::Value(false)},
      {"delete_scan_job", R"({"jobId":"scan-1-1-1"})", json::Value(false)},
      {"list_scan_jobs", R"({"limit":0})", json::Value("invalid result page size 0; expected 1..=100")},
      {"get_scan_summary", R"({"jobId":"scan-1-1-1"})", json::Value("Recovery job was not found")},
      {"keep_everything", R"({"jobId":"scan-1-1-1"})", json::Value("Recovery job was not found")},
  };
  for (const auto& c : cases) {
    if (find_command(c.name) == nullptr) continue;
    Answer got = settled(host_->invoke(c.name, c.args));
    EXPECT_EQ(got.value, c.expected) << c.name << ": " << json::to_text(got.value);
  }
  if (find_command("preview_recovery_file") != nullptr) {
    Answer got = settled(host_->invoke("preview_recovery_file", R"({"jobId":"scan-1-1-1","itemId":"x"})"));
    EXPECT_FALSE(got.replied);
    // Must hold before the fields are looked up. The message is compared in full, but code and
    // retryable need only be present.
    ASSERT_TRUE(got.value.is_object()) << json::to_text(got.value);
    EXPECT_EQ(*got.value.find("message"), json::Value("Recovery job was not found"));
    EXPECT_NE(got.value.find("code"), nullptr);
    EXPECT_NE(got.value.find("retryable"), nullptr);
  }
}

}  // namespace
}  // namespace holven::commands
