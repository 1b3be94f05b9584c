// Shared pieces of the broker process tests: a workspace folder captured as
// a destination on its own medium (a fixed volume lookup), an Env whose
// elevation, executable, elevation launcher, clock and randomness a test may force, and acquire
// operations ready for a session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/privileged/client/session.h"
#include "app/privileged/protocol/request.h"
#include "app/storage/destination_checks.h"
#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::broker_testing {

// The two media identities must differ: that is what sets the workspace's medium apart from the
// source's until on_source_medium is set.
inline const std::string kSourceMedia(64, 'a');
inline const std::string kWorkspaceMedia(64, 'b');
inline constexpr const char* kWorkspaceUuid = "0e3f5a2c-1111-4222-8333-444455556666";
inline constexpr std::uint64_t kSourceCapacity = 8'000'000'000;

// The real Env with single answers replaced: each optional, once set, overrides one call, and
// while empty lets it through to base_. Tests may set or reset them between calls.
class BrokerEnv final : public platform::ForwardingEnv {
 public:
  BrokerEnv() : ForwardingEnv(platform::Env::real()) {}
  bool process_is_elevated() override { return elevated ? *elevated : base_.process_is_elevated(); }
  Result<std::string, platform::IoError> executable_path() override {
    if (executable) return *executable;
    return base_.executable_path();
  }
  std::string elevation_launcher_path() override {
    return launcher ? *launcher : base_.elevation_launcher_path();
  }
  std::chrono::system_clock::time_point system_time() override {
    return clock ? *clock : base_.system_time();
  }
  Result<void, platform::IoError> random_bytes(void* buffer, std::size_t len) override {
    if (!fixed_random) return base_.random_bytes(buffer, len);
    // The same byte fills the whole buffer, so two draws of equal length are identical and names
    // made from them can collide on purpose.
    for (std::size_t i = 0; i < len; ++i) static_cast<unsigned char*>(buffer)[i] = *fixed_random;
    return {};
  }
  std::optional<bool> elevated;
  std::optional<std::string> executable;
  std::optional<std::string> launcher;  // a stand-in for pkexec
  std::optional<std::chrono::system_clock::time_point> clock;
  std::optional<unsigned char> fixed_random;
};

// Unwraps a result, or records a test failure and throws. The throw is needed because helpers that
// return a value cannot use gtest's ASSERT macros, which return void.
template <class R>
auto must(R&& result, const char* what = "operation") {
  if (!result.ok()) {
    ADD_FAILURE() << what;
    throw std::runtime_error(what);
  }
  // A result without a value makes this return void. Otherwise the value is moved out, even from a
  // result passed as a named variable, which should not be read again.
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(result).value();
}

// Holds the folders and settings from which a broker session is opened. Members are initialised in
// the order declared, so `dir` must stay ahead of the two paths made inside it.
struct WorkspaceFixture {
  holven::testing::TempDir dir;
  BrokerEnv env;
  std::string workspace_path = dir.mkdir("workspace");
  std::string destination_path = dir.mkdir("images");
  bool on_source_medium = false;

  // The returned access points at this fixture's env and its lookup captures `this`, so the
  // fixture must outlive it and stay in place. on_source_medium is read at each lookup, so a
  // change also reaches an access handed out earlier.
  storage::DestinationAccess access() {
    return storage::DestinationAccess{
        &env, [this](const std::string& canonical) -> Result<storage::HoldingVolumeFacts, storage::StorageError> {
          storage::HoldingVolumeFacts facts{"windows:physicaldrive2", kWorkspaceMedia, 500'000'000'000,
                                            std::string(kWorkspaceUuid), std::nullopt};
          if (on_source_medium) {
            // These are the identity and capacity that job() gives for the source, so the
            // destination appears to lie on the medium being read.
            facts.media_identity = kSourceMedia;
            facts.media_capacity_bytes = kSourceCapacity;
          }
          auto space = platform::Env::real().free_space(canonical);
          // The real size of the file system under the path is used when it can be read; otherwise
          // the field stays as initialised above.
          if (space.ok()) facts.capacity_bytes = space.value().total_bytes;
          return facts;
        }};
  }

  protocol::PrivilegedJob job() const {
    protocol::PrivilegedJob job;
    job.job_id = "scan-1765500000000-42-1";
    job.source_kind = protocol::BrokerSourceKind::LogicalVolume;
    job.source_id = "windows:volume:0123456789abcdef0123456789abcdef";
    job.source_identity = {"windows:device:fedcba9876543210fedcba9876543210", kSourceCapacity, kSourceMedia,
                           std::string("7a1b2c3d-aaaa-4bbb-8ccc-ddddeeeeffff")};
    job.workspace_root = workspace_path;
    return job;
  }

  protocol::BrokerOperation acquire() const {
    protocol::AcquireImageOperation op;
    op.job = job();
    op.destination_root = destination_path;
    // The volume read is 4 GB, half of the 8 GB medium that job() names in source_identity.
    op.source_capacity_bytes = 4'000'000'000;
    op.artifact_identity = "windows:801:1234";
    op.source_fingerprint = std::string(64, 'c');
    return protocol::BrokerOperation{op};
  }

  // Builds the operation and the access anew on each call, so settings changed on the fixture
  // beforehand take effect. A session that does not open fails the test and throws.
  client::BrokerSession open_session() {
    protocol::BrokerOperation op = acquire();
    return must(client::open_broker_session(access(), op), "open session");
  }
};

// Runs a program and returns its exit code with what it wrote to stderr.
struct ProgramRun {
  // Stays -1 when the program could not be started; one that ran reports 0 or more.
  int exit_code = -1;
  std::string standard_error;
};
ProgramRun run_program(const std::vector<std::string>& argv);

std::vector<std::string> directory_names(const std::string& path);
// The published mount-fact records of a root store (its locks, request
// marks and temporaries left out).
std::vector<std::string> restore_record_names(const std::string& store);

}  // namespace holven::broker_testing
