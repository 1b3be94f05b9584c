// The launch of the elevated broker and BrokerProcess, the desktop's handle
// on it.
//
// Before anything is started the desktop runs on its own request file the
// checks the broker will run, and only an image acquisition is launched.
// Root starts the broker directly (its own session, no death signal: it
// must finish and remount the source even when the desktop ends); anyone
// else goes through pkexec (Env::elevation_launcher_path), which tells a
// refusal only by its exit status: 126, the person dismissed the prompt,
// reported as 1223 (the cancelled prompt); 127, no approval could be asked
// for at all (no polkit authority, no authentication agent), reported as
// kElevationUnavailableExitCode, so that nobody is told they cancelled a
// prompt they never saw.
//
// "request.json" stays held open from the check until the broker ends and
// is then deleted, also when the follow loop gave up earlier: a broker still
// running when its BrokerProcess is dropped is waited for by a detached
// "holvenmarsh-broker-reaper" thread.
//
//   launched --wait sees exit / drop sees exit--> exited (code cached, request gone)
//   launched --drop while running--> reaper thread --exit--> request gone
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/privileged/protocol/client_error.h"
#include "app/privileged/protocol/request_file.h"
#include "base/result.h"
#include "platform/detached_process.h"
#include "platform/env.h"

namespace holven::client {

inline constexpr std::string_view kBrokerSwitch = "--privileged-broker";
inline constexpr std::uint32_t kCancelledElevationExitCode = 1223;
// ERROR_NO_SUCH_LOGON_SESSION: no session could be asked for approval.
inline constexpr std::uint32_t kElevationUnavailableExitCode = 1312;
inline constexpr std::string_view kElevationCancelledText = "Administrator approval was cancelled";
inline constexpr std::string_view kElevationUnavailableText =
    "Administrator approval could not be requested on this desktop: no authentication agent is running. "
    "Start the desktop's authentication agent (polkit), or sign in to a desktop session that runs one, "
    "and try again";

class BrokerProcess {
 public:
  struct StillRunning {};
  using WaitOutcome = std::variant<StillRunning, std::uint32_t>;

  BrokerProcess(platform::Env& env, platform::DetachedChild child, LockedRequestFile request, bool through_pkexec);
  BrokerProcess(BrokerProcess&& other) noexcept;
  BrokerProcess& operator=(BrokerProcess&&) = delete;
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;
  ~BrokerProcess();

  Result<WaitOutcome, protocol::BrokerClientError> wait_timeout(std::chrono::nanoseconds duration);
  bool exited() const { return exited_; }

 private:
  void remove_request_file();

  platform::Env* env_;
  bool holds_process_ = false;
  platform::DetachedChild child_;
  std::optional<LockedRequestFile> request_;
  bool through_pkexec_ = false;
  bool exited_ = false;
  std::uint32_t exit_code_ = 0;
};

Result<BrokerProcess, protocol::BrokerClientError> authorize_and_launch_broker(platform::Env& env,
                                                                              const std::string& request_path,
                                                                              const std::string& token);
Result<BrokerProcess, protocol::BrokerClientError> launch_elevated_broker(platform::Env& env,
                                                                         LockedRequestFile request,
                                                                         const std::string& token);
Result<BrokerProcess, std::string> launch_broker(platform::Env& env, const std::string& request_path,
                                                 const std::string& token);
// BrokerProcess::wait_timeout with 200 ms; a code with the top bit set is 1.
Result<std::optional<std::uint32_t>, std::string> poll_broker_exit(BrokerProcess& process);

}  // namespace holven::client
