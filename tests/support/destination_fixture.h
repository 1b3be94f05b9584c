// Shared pieces of the destination tests: an Env whose clock and free space
// the test sets, and a volume lookup that reports one made-up listed volume
// for every folder (or fails the way the test asks).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/storage/destination_checks.h"
#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::storage::testing {

class DestinationEnv : public platform::ForwardingEnv {
 public:
  DestinationEnv() : ForwardingEnv(platform::Env::real()) {}

  std::uint64_t steady_ms() override { return clock_ms; }
  Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
    if (space_error) return Err(*space_error);
    auto real = base_.free_space(path);
    if (real.ok() && free_bytes) real.value().free_bytes = *free_bytes;
    return real;
  }
  Result<void, platform::IoError> create_directory(const std::string& path, std::uint32_t mode) override {
    auto made = base_.create_directory(path, mode);
    if (after_create_directory) after_create_directory();
    return made;
  }

  std::uint64_t clock_ms = 1'000;
  std::optional<std::uint64_t> free_bytes;
  std::optional<platform::IoError> space_error;
  std::function<void()> after_create_directory;
};

inline constexpr const char* kMediaA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The listed volume every folder lies on, with the real file-system size of
// the folder's volume as its capacity (what verify_destination_volume compares).
struct FakeVolumes {
  HoldingVolumeFacts facts{"windows:physicaldrive7", kMediaA, 500'000'000'000,
                           "0e3f5a2c-1111-4222-8333-444455556666", std::nullopt};
  bool real_capacity = true;  // fill a missing capacity from statvfs
  std::optional<StorageError> failure;
  int lookups = 0;

  DestinationAccess access(platform::Env& env) {
    return DestinationAccess{&env, [this, &env](const std::string& canonical) -> Result<HoldingVolumeFacts, StorageError> {
                               ++lookups;
                               if (failure) return Err(*failure);
                               HoldingVolumeFacts out = facts;
                               if (!out.capacity_bytes && real_capacity) {
                                 auto space = env.free_space(canonical);
                                 if (space.ok()) out.capacity_bytes = space.value().total_bytes;
                               }
                               return out;
                             }};
  }
};

// A bound destination in a fresh temporary folder.
struct BoundDestination {
  holven::testing::TempDir dir;
  DestinationEnv env;
  FakeVolumes volumes;
  DestinationAccess access = volumes.access(env);
  std::string path = std::filesystem::canonical(dir.mkdir("dest")).string();
  RecoveryDestinationIdentity bound = capture_destination_identity(access, path).value();

  std::string child(const std::string& name) const { return path + "/" + name; }
  std::size_t entries() const { return std::distance(std::filesystem::directory_iterator(path), {}); }
};

}  // namespace holven::storage::testing
