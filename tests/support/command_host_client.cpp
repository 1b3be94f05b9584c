/*
 * Drives a command host without a window: a call is invoked, optionally left to settle, and its
 * answer is then looked up by id among the lines the host has written. Replies, rejections and
 * events share those lines, so answers and events are both found by parsing them again from the
 * start.
 */
#include "tests/support/command_host_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "src/json/document.h"
#include "tests/support/source_fixture.h"

namespace holven::testing {

std::string rejection_message(const Answer& a) {
  if (a.kind != "reject") return "";
  if (a.value.is_string()) return a.value.as_string();
  const json::Value* message = a.value.find("message");
  return message != nullptr ? message->as_string() : "";
}

std::string rejection_code(const Answer& a) {
  if (a.kind != "reject" || a.value.is_string()) return "";
  const json::Value* code = a.value.find("code");
  return code != nullptr ? code->as_string() : "";
}

shell::CommandHost::Options machine_host_options(storage::fixture::Machine& machine, std::string data_home,
                                                 shell::EngineLookup engines, platform::Env* env) {
  // The host and its storage access get the same Env, so both see whatever a test forces. Both may
  // point into `machine`, which must outlive the host.
  storage::StorageAccess access = machine.access();
  if (env != nullptr) access.env = env;
  return {std::move(data_home), env != nullptr ? env : &machine.env, {}, std::move(engines), std::move(access)};
}

CommandHostClient::CommandHostClient(shell::CommandHost::Options options, Calls calls) : calls_(std::move(calls)) {
  if (options.data_home.empty()) {
    // own_data_ is declared before host_ and so destroyed after it: the folder is still there
    // while the host shuts down.
    own_data_ = std::make_unique<TempDir>();
    options.data_home = own_data_->path();
  }
  auto started = shell::CommandHost::start(std::move(options));
  if (!started.ok()) throw std::runtime_error(started.error());
  host_ = std::move(started).value();
}

// With no settle time the answer must be written before invoke returns; a later one counts as
// missing, fails the test and gives an Answer with an empty kind.
Answer CommandHostClient::call(const std::string& command, const std::string& arguments) {
  if (std::optional<Answer> got = answer(invoke(command, arguments))) return *std::move(got);
  ADD_FAILURE() << command << " did not answer";
  return {};
}

std::uint64_t CommandHostClient::invoke(const std::string& command, const std::string& arguments) {
  if (calls_.before) calls_.before();
  std::uint64_t id = host_->invoke(command, arguments);
  if (calls_.settle) {
    // Running out of time marks the test as failed but does not stop it; the id is still returned.
    EXPECT_TRUE(host_->wait_idle(*calls_.settle)) << command;
  }
  return id;
}

std::optional<Answer> CommandHostClient::answer(std::uint64_t id) const {
  for (const std::string& line : host_->lines()) {
    auto parsed = json::parse_value(line);
    if (!parsed.ok()) continue;
    const json::Value* got = parsed.value().find("id");
    // Lines without an id, such as events, are passed over here.
    if (got == nullptr || got->as_number().as_unsigned() != id) continue;
    for (const char* kind : {"reply", "reject"}) {
      if (const json::Value* v = parsed.value().find(kind)) return Answer{kind, *v, line};
    }
  }
  return std::nullopt;
}

std::vector<json::Value> CommandHostClient::events(const std::string& name) const {
  std::vector<json::Value> out;
  for (const std::string& line : host_->lines()) {
    auto parsed = json::parse_value(line);
    if (!parsed.ok()) continue;
    const json::Value* event = parsed.value().find("event");
    if (event == nullptr || !event->is_string() || event->as_string() != name) continue;
    // An event without a payload adds nothing, so the size of the result counts payloads, not
    // event lines.
    if (const json::Value* payload = parsed.value().find("payload")) out.push_back(*payload);
  }
  return out;
}

shell::AppState CommandHostClient::state() const { return host_->app().state("test").value(); }

}  // namespace holven::testing
