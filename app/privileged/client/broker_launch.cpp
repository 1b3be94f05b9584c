/*
 * Takes a request prepared for the elevated broker, checks it, starts the broker and keeps one
 * owner for the process and its request file until the process is gone. launch_broker goes through
 * authorize_and_launch_broker, which locks and checks the file, to launch_elevated_broker, which
 * checks the executable and spawns it. The locked request is moved along that path into
 * BrokerProcess, and on to a reaper thread if the handle is dropped early, so a single holder is
 * responsible for it at any time. Callers poll with poll_broker_exit; the first exit seen is
 * cached, and later waits return it at once.
 */
#include "app/privileged/client/broker_launch.h"

#include <cerrno>
#include <memory>
#include <thread>

#include "app/privileged/protocol/authorization.h"
#include "platform/thread_name.h"
#include "src/json/utf8.h"

namespace holven::client {

using platform::Env;
using protocol::BrokerClientError;
using Kind = protocol::BrokerClientError::Kind;

namespace {

// One below the largest 32-bit value, so a clamped wait fits the std::uint32_t that wait_detached
// is given.
constexpr std::uint64_t kLongestWaitMs = 4'294'967'294ull;

void delete_request(Env& env, std::optional<LockedRequestFile>& request) {
  if (!request) return;
  // The path is copied out first because reset() destroys the object that holds it. The request is
  // then empty, so a second call does nothing.
  std::string path = request->path;
  request.reset();  // closes the held descriptor first
  (void)env.remove_file(path);
}

void discard_request(Env& env, LockedRequestFile request) {
  std::optional<LockedRequestFile> held(std::move(request));
  delete_request(env, held);
}

// The same number means different things by route: 126 through pkexec comes out as 1223, while
// after a direct start it is the broker's own exit status and stays 126.
std::uint32_t reported_code(std::uint32_t code, bool through_pkexec) {
  if (!through_pkexec) return code;
  if (code == 126) return kCancelledElevationExitCode;
  if (code == 127) return kElevationUnavailableExitCode;
  return code;
}

struct ReaperRecord {
  Env* env = nullptr;
  platform::DetachedChild child;
  std::optional<LockedRequestFile> request;
};

void reap_broker_process(std::unique_ptr<ReaperRecord> record) {
  platform::name_current_thread("holvenmarsh-broker-reaper");
  while (true) {
    // Waits in slices of one minute; an empty value means still running and starts the next slice.
    // An error ends the loop just as an exit does, or a wait that keeps failing at once would
    // spin.
    auto outcome = platform::wait_detached(record->child, 60'000);
    if (!outcome || outcome.value()) break;
  }
  delete_request(*record->env, record->request);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

BrokerProcess::BrokerProcess(Env& env, platform::DetachedChild child, LockedRequestFile request, bool through_pkexec)
    : env_(&env), holds_process_(true), child_(std::move(child)), request_(std::move(request)),
      through_pkexec_(through_pkexec) {}

BrokerProcess::BrokerProcess(BrokerProcess&& other) noexcept
    : env_(other.env_), holds_process_(std::exchange(other.holds_process_, false)), child_(std::move(other.child_)),
      request_(std::move(other.request_)), through_pkexec_(other.through_pkexec_), exited_(other.exited_),
      exit_code_(other.exit_code_) {
  // A moved-from optional still counts as holding a value, so it is emptied here. holds_process_
  // was cleared above by std::exchange, which makes the source's destructor do nothing.
  other.request_.reset();
}

void BrokerProcess::remove_request_file() { delete_request(*env_, request_); }

Result<BrokerProcess::WaitOutcome, BrokerClientError> BrokerProcess::wait_timeout(std::chrono::nanoseconds duration) {
  if (exited_) return WaitOutcome(exit_code_);
  if (!holds_process_) return Err(BrokerClientError::of(Kind::StatusUnavailable));
  // A negative duration counts as zero and a fraction of a millisecond is cut off: 1,500,000 ns
  // waits 1 ms, and 999,999 ns only polls.
  auto count = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  std::uint64_t ms = count / 1'000'000;
  if (ms > kLongestWaitMs) ms = kLongestWaitMs;
  auto outcome = platform::wait_detached(child_, static_cast<std::uint32_t>(ms));
  if (!outcome) return Err(BrokerClientError::status_read(outcome.error()));
  if (!outcome.value()) return WaitOutcome(StillRunning{});
  // From here on the object holds no process: later waits answer from exit_code_, and the
  // destructor has nothing left to hand over.
  exited_ = true;
  exit_code_ = reported_code(*outcome.value(), through_pkexec_);
  holds_process_ = false;
  child_.pidfd.reset();
  remove_request_file();
  return WaitOutcome(exit_code_);
}

BrokerProcess::~BrokerProcess() {
  if (!holds_process_) return;
  // A zero wait only asks whether the broker has ended in the meantime, which saves a thread. A
  // broker still running and a wait that failed both go on to the reaper.
  auto outcome = platform::wait_detached(child_, 0);
  if (outcome && outcome.value()) {
    remove_request_file();
    return;
  }
  auto record = std::make_unique<ReaperRecord>();
  // The reaper may outlive whatever Env wrapper the follower used.
  record->env = &Env::real();
  record->child = std::move(child_);
  record->request = std::move(request_);
  request_.reset();
  // Starting a thread can throw, and an exception leaving a destructor would end the program.
  try {
    std::thread(reap_broker_process, std::move(record)).detach();
  } catch (...) {
    // Without a thread the request stays in place; the session's clean-up
    // deletes it later.
  }
}

Result<BrokerProcess, BrokerClientError> launch_elevated_broker(Env& env, LockedRequestFile request,
                                                                const std::string& token) {
  auto executable = env.executable_path();
  if (!executable) return Err(BrokerClientError::io("locate Holvenmarsh executable", executable.error()));
  const std::string& exe = executable.value();
  if (exe.empty() || exe.front() != '/' || !json::is_valid_utf8(exe)) {
    return Err(BrokerClientError::invalid_request("the running Holvenmarsh executable is invalid"));
  }
  if (auto ok = protocol::check_broker_directory(env, exe, false); !ok) return Err(ok.error());
  // Examined without following, so a link at the executable's path is refused instead of its
  // target being accepted.
  auto info = env.stat_no_follow(exe);
  if (!info) return Err(BrokerClientError::io("inspect Holvenmarsh executable", info.error()));
  if (info.value().is_directory() || info.value().is_symlink()) {
    return Err(BrokerClientError::invalid_request("the running Holvenmarsh executable is not a regular file"));
  }
  const std::string& request_path = request.path;
  if (request_path.empty() || request_path.front() != '/') {
    return Err(BrokerClientError::invalid_request("broker request path must be absolute"));
  }
  if (!json::is_valid_utf8(request_path) || has_nul(request_path)) {
    return Err(BrokerClientError::invalid_request("broker request path is not valid Unicode"));
  }
  // A NUL inside an argument would end it early for the started program, so the path or the token
  // would arrive cut short.
  if (has_nul(exe)) {
    discard_request(env, std::move(request));
    return Err(BrokerClientError::invalid_request("Holvenmarsh executable path contains invalid data"));
  }
  if (has_nul(token)) {
    discard_request(env, std::move(request));
    return Err(BrokerClientError::invalid_request("broker command contains invalid data"));
  }

  // An elevated process starts exe itself with the switch, the request path and the token.
  // Otherwise the launcher is the program, and exe moves in front of those three as its first
  // argument.
  const bool direct = env.process_is_elevated();
  std::vector<std::string> arguments;
  if (!direct) arguments.push_back(exe);
  arguments.insert(arguments.end(), {std::string(kBrokerSwitch), request_path, token});
  const std::string program = direct ? exe : env.elevation_launcher_path();
  auto child = platform::spawn_detached(program, arguments);
  if (!child) {
    discard_request(env, std::move(request));
    return Err(BrokerClientError::start(child.error()));
  }
  return BrokerProcess(env, std::move(child.value()), std::move(request), !direct);
}

Result<BrokerProcess, BrokerClientError> authorize_and_launch_broker(Env& env, const std::string& request_path,
                                                                    const std::string& token) {
  auto parsed = protocol::parse_broker_token_arg(token);
  if (!parsed) return Err(parsed.error());
  auto path = protocol::resolve_request_path(env, request_path);
  if (!path) return Err(path.error());
  // The file locked here is the one read, checked and then handed to the launch, so it stays held
  // without a gap between the checks and the start.
  auto locked = open_locked_request_file(env, path.value());
  if (!locked) return Err(locked.error());
  auto bytes = read_locked_request(env, locked.value());
  if (!bytes) return Err(bytes.error());
  auto envelope = protocol::decode_and_authorize_request(env, bytes.value(), parsed.value());
  if (!envelope) return Err(envelope.error());
  if (auto ok = protocol::check_control_directory_name(path.value(), envelope.value().request_id); !ok) {
    return Err(ok.error());
  }
  if (auto ok = protocol::check_control_directory_workspace(env, path.value(), envelope.value().operation); !ok) {
    return Err(ok.error());
  }
  if (auto ok = protocol::check_operation_directory(env, envelope.value().operation); !ok) return Err(ok.error());
  if (!std::holds_alternative<protocol::AcquireImageOperation>(envelope.value().operation.value)) {
    return Err(BrokerClientError::of(Kind::ReleaseGate));
  }
  return launch_elevated_broker(env, std::move(locked.value()), parsed.value());
}

Result<BrokerProcess, std::string> launch_broker(Env& env, const std::string& request_path, const std::string& token) {
  auto launched = authorize_and_launch_broker(env, request_path, token);
  if (!launched) return Err(launched.error().text());
  return std::move(launched.value());
}

Result<std::optional<std::uint32_t>, std::string> poll_broker_exit(BrokerProcess& process) {
  auto outcome = process.wait_timeout(std::chrono::milliseconds(200));
  if (!outcome) return Err(outcome.error().text());
  if (std::holds_alternative<BrokerProcess::StillRunning>(outcome.value())) return std::optional<std::uint32_t>();
  std::uint32_t code = std::get<std::uint32_t>(outcome.value());
  // A code such as 0xFFFFFFFF is negative as a signed number and becomes 1, while 1223 and 1312
  // pass unchanged, which follow_run relies on to choose its text.
  if (static_cast<std::int32_t>(code) < 0) code = 1;
  return std::optional<std::uint32_t>(code);
}

}  // namespace holven::client
