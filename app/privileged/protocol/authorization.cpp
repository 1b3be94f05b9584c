/*
 * Decides whether a broker launch may go ahead, by testing the token argument, the request path,
 * the decoded envelope and the directories the operation names. The functions share no state: the
 * caller carries the token, path and envelope from one step to the next and stops at the first
 * error. Path checks work on the split components, and both the control folder and the operation's
 * directories go through check_broker_directory. The steps that compare the path with the envelope
 * need the envelope decoded first, and they take the shape of the path from resolve_request_path.
 */
#include "app/privileged/protocol/authorization.h"

#include <chrono>
#include <vector>

#include "app/privileged/protocol/frames.h"
#include "app/privileged/protocol/validation.h"
#include "src/json/utf8.h"

namespace holven::protocol {
namespace {

using platform::Env;

constexpr std::size_t kRequestIdDigits = 24;
constexpr std::string_view kRequestIdPrefix = "request-";
constexpr std::string_view kCancelRefused = "one-shot cancellation must use the existing control marker";

Err<BrokerClientError> invalid(std::string_view message) { return Err(BrokerClientError::invalid_request(message)); }

// "/" followed by the first `count` components.
std::string absolute_prefix(const std::vector<std::string_view>& components, std::size_t count) {
  // Components ["data", "job"] with count 2 give "/data/job"; count 0 gives "/", so a parent
  // directly under the root still has a name. The count must not exceed the number of components.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += '/';
    out += components[i];
  }
  return out.empty() ? "/" : out;
}

const PrivilegedJob& job_of(const BrokerOperation& operation) {
  // Callers refuse Cancel, the one operation without a job, first.
  return *operation.job().value();
}

}  // namespace

bool tokens_match(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  // The differences are OR-ed together, so a bit once set stays set: 'a' against 'A' leaves 0x61 ^
  // 0x41 = 0x20 and the tokens do not match, even though both are the same hex digit. The volatile
  // accumulator keeps the compiler from ending the loop early.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(expected[i]) ^
                                                          static_cast<unsigned char>(given[i])));
  }
  return difference == 0;
}

Result<std::string, BrokerClientError> parse_broker_token_arg(std::string_view argument) {
  bool ok = argument.size() == 64;
  for (char c : argument) ok = ok && is_hex_digit(c);
  // Reached with ok true only for 64 characters, so argument[0] exists here; an empty argument
  // stops at the && before it. A token of one repeated digit finds no other character and is
  // refused.
  ok = ok && argument.find_first_not_of(argument[0]) != std::string_view::npos;
  if (!ok) return invalid("broker authorization token is invalid");
  return std::string(argument);
}

ChainStep check_broker_directory(Env& env, const std::string& path, bool require_directory) {
  const bool absolute = path.starts_with('/');
  // Grows through each prefix: "/a/b" is inspected as "/a" and then "/a/b", a relative "a/b" as
  // "a" and then "a/b". Looking at the full path alone would miss a link in the middle, because a
  // no-follow stat spares only the last component from being followed.
  std::string growing = absolute ? "/" : "";
  bool met_component = false;
  for (std::string_view component : platform::path_components(path)) {
    if (component == "." || component == "..") return invalid("broker paths cannot contain dot or parent components");
    if (!growing.empty() && growing.back() != '/') growing += '/';
    growing += component;
    auto info = env.stat_no_follow(growing);
    if (!info.ok()) return Err(BrokerClientError::io("inspect path component", std::move(info).error()));
    if (info->is_symlink()) return invalid("a broker path contains a Windows reparse point");
    met_component = true;
  }
  // A path without components, such as "/", never enters the loop and would otherwise pass with
  // nothing inspected.
  if (!met_component) return invalid("filesystem root alone is not an accepted broker directory");
  platform::OpenOptions inspect;
  inspect.path_only = true;
  auto fd = env.open(path, inspect);
  if (!fd.ok()) return Err(BrokerClientError::io("inspect broker directory", std::move(fd).error()));
  // The type is read from the opened descriptor, so it describes the object that was opened rather
  // than a second lookup of the name.
  auto info = env.stat(*fd);
  if (!info.ok()) return Err(BrokerClientError::io("inspect broker directory", std::move(info).error()));
  if (require_directory && !info->is_directory()) return invalid("broker path must be an existing directory");
  return {};
}

Result<std::string, BrokerClientError> resolve_request_path(Env& env, const std::string& path) {
  if (!path.starts_with('/')) return invalid("request path must be absolute");
  const std::vector<std::string_view> components = platform::path_components(path);
  if (components.empty()) return invalid("request path has no parent directory");
  // The control folder is the path without its last component. For "/request.json" this is "/",
  // which check_broker_directory refuses.
  const std::string control = absolute_prefix(components, components.size() - 1);
  HOLVEN_TRY(check_broker_directory(env, control, true));
  auto canonical = env.canonical_path(control);
  if (!canonical.ok()) return Err(BrokerClientError::io("resolve trusted request directory", std::move(canonical).error()));
  if (*canonical == "/") return invalid("filesystem root cannot hold broker requests");
  if (components.back() != kRequestFileName) return invalid("request filename is outside the broker naming scheme");
  // The name as the command line gave it, not the canonical one.
  const std::string_view name = components.size() >= 2 ? components[components.size() - 2] : std::string_view();
  if (!json::is_valid_utf8(name) || name.size() < kControlDirectoryPrefix.size() ||
      !name.starts_with(kControlDirectoryPrefix)) {
    return invalid("request control directory is outside the broker naming scheme");
  }
  // The prefix has 20 characters, so an accepted name has exactly 44. The starts_with test above
  // also guarantees that substr begins within the name.
  bool id_ok = name.size() == kControlDirectoryPrefix.size() + kRequestIdDigits;
  for (char c : name.substr(kControlDirectoryPrefix.size())) id_ok = id_ok && is_hex_digit(c);
  if (!id_ok) return invalid("request control directory contains an invalid request id");
  return path;
}

Result<BrokerRequestEnvelope, BrokerClientError> decode_and_authorize_request(Env& env, std::string_view bytes,
                                                                             std::string_view token) {
  using namespace std::chrono;
  const system_clock::duration since_epoch = env.system_time().time_since_epoch();
  // Must come before the conversion to unsigned, where a negative time would turn into a huge one.
  if (since_epoch < system_clock::duration::zero()) return invalid("system clock is invalid");
  const auto whole_seconds = duration_cast<seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - whole_seconds).count();
  std::uint64_t now_ms = 0;
  // Seconds and remainder are converted apart, with each step checked for overflow: 5.25 s gives 5
  // * 1000 + 250000000 / 1000000 = 5250 ms. Fractions of a millisecond are dropped.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(whole_seconds.count()), std::uint64_t{1000}, &now_ms) ||
      __builtin_add_overflow(now_ms, static_cast<std::uint64_t>(nanos / 1000000), &now_ms)) {
    return invalid("system clock is out of range");
  }
  auto envelope = decode_request_frame(bytes, now_ms);
  if (!envelope.ok()) return Err(BrokerClientError::protocol(std::move(envelope).error()));
  // The token to compare with is inside the envelope, so a frame that does not decode is reported
  // as a protocol error and never as a token mismatch.
  if (!tokens_match(token, envelope->auth.token_hex)) {
    return Err(BrokerClientError::of(BrokerClientError::Kind::TokenMismatch));
  }
  return std::move(envelope).value();
}

ChainStep check_control_directory_name(const std::string& request_path, std::string_view request_id) {
  if (!request_id.starts_with(kRequestIdPrefix)) return invalid("request id is outside the broker naming scheme");
  // The id "request-" plus 24 digits must sit in the folder ".holvenmarsh-broker-" plus the same
  // 24 digits. The comparison is by bytes, so the digits must agree in case too.
  const std::string expected = std::string(kControlDirectoryPrefix) + std::string(request_id.substr(kRequestIdPrefix.size()));
  const std::vector<std::string_view> components = platform::path_components(request_path);
  const bool has_parent_name = components.size() >= 2;
  if (!has_parent_name || components[components.size() - 2] != expected ||
      !json::is_valid_utf8(components[components.size() - 2])) {
    return invalid("request control directory does not match the signed envelope");
  }
  return {};
}

ChainStep check_control_directory_workspace(Env& env, const std::string& request_path,
                                            const BrokerOperation& operation) {
  if (operation.is_cancel()) return invalid(kCancelRefused);
  const std::vector<std::string_view> components = platform::path_components(request_path);
  if (!request_path.starts_with('/') || components.size() < 2) {
    return invalid("request control directory has no workspace parent");
  }
  // Dropping the file name and the control folder leaves the workspace: "/data/job/<control
  // folder>/request.json" gives "/data/job". Both sides are made canonical before they are
  // compared, so two spellings of one directory still match.
  const std::string workspace = absolute_prefix(components, components.size() - 2);
  auto declared = env.canonical_path(job_of(operation).workspace_root);
  if (!declared.ok()) return Err(BrokerClientError::io("resolve requested broker workspace", std::move(declared).error()));
  auto actual = env.canonical_path(workspace);
  if (!actual.ok()) return Err(BrokerClientError::io("resolve broker control workspace", std::move(actual).error()));
  if (*declared != *actual) return invalid("request control directory is outside its declared workspace");
  return {};
}

ChainStep check_operation_directory(Env& env, const BrokerOperation& operation) {
  if (operation.is_cancel()) return invalid(kCancelRefused);
  // Holds pointers into the operation, not copies. The workspace comes first, so its error is the
  // one reported when several directories fail; an operation of a kind not listed below has just
  // its workspace checked.
  std::vector<const std::string*> directories = {&job_of(operation).workspace_root};
  if (const auto* acquire = std::get_if<BrokerOperation::AcquireImage>(&operation.value)) {
    directories.push_back(&acquire->destination_root);
  } else if (const auto* scan = std::get_if<BrokerOperation::PhotoRecScan>(&operation.value)) {
    directories.push_back(&scan->destination_root);
  } else if (const auto* undelete = std::get_if<BrokerOperation::TestDiskUndelete>(&operation.value)) {
    directories.push_back(&undelete->destination_root);
  }
  for (const std::string* directory : directories) {
    // Tested here because check_broker_directory accepts relative paths as well.
    if (!directory->starts_with('/')) return invalid("operation directory must be absolute");
    HOLVEN_TRY(check_broker_directory(env, *directory, true));
  }
  return {};
}

}  // namespace holven::protocol
