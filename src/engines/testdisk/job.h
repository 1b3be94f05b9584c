// Turning a request to run TestDisk into a verified job before anything is
// started: the script and its tokens, the source (a read-only image file or
// a whole live disk "/dev/<name>"), the isolated job directory, the optional
// recovery destination of an undelete, their separation from each other and
// from the source's volumes, and a snapshot of the source to compare after
// the run. Then TestDisk's exact argument vector, working directory and
// environment.
//
// Nothing is created before every check has passed; then at most the job
// directory and the recovery destination, one directory each. The source is
// never written: TestDisk 7.1 opens images read-write when it can, so only
// the fixed, checked script keeps it from writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "src/engines/engine_process.h"
#include "src/engines/image_snapshot.h"
#include "src/engines/testdisk/run_result.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::engines {

struct TestDiskJobRequest {
  std::string source;         // an image file, or "/dev/<name>" of a whole disk
  std::string job_directory;  // may not exist yet
  std::vector<std::string> source_volume_roots;  // only with raw_device
  std::optional<std::string> recovery_destination;  // exactly for an undelete
  TestDiskPlan plan;
  bool raw_device = false;
  std::optional<TestDiskPartitionTable> partition_table;  // absent: TestDisk detects it
};

// What was recorded of an image before the run.
using TestDiskImageSnapshot = ImageSnapshot;

// The first bytes of a live device (1 to 4,096).
struct TestDiskDeviceSnapshot {
  std::vector<std::uint8_t> identity;
  bool operator==(const TestDiskDeviceSnapshot&) const = default;
};

using TestDiskSourceSnapshot = std::variant<TestDiskImageSnapshot, TestDiskDeviceSnapshot>;

struct TestDiskPreparedJob {
  std::string source;         // canonical for an image, as requested for a device
  std::string job_directory;  // canonical
  std::string log_path;
  std::string stdout_path;
  std::string stderr_path;
  std::optional<std::string> recovery_destination;  // canonical
  std::optional<std::string> script;                // absent for a partition listing
  TestDiskSourceSnapshot source_snapshot;
  TestDiskPlan plan;
  bool raw_device = false;
};

inline constexpr std::string_view kTestDiskLogName = "testdisk.log";
inline constexpr std::string_view kTestDiskStdoutName = "testdisk.stdout.log";
inline constexpr std::string_view kTestDiskStderrName = "testdisk.stderr.log";
inline constexpr std::size_t kTestDiskDeviceIdentityBytes = 4096;

// True for one of the thirteen script words or a decimal from 1 to 2^32 - 1.
bool is_safe_testdisk_token(std::string_view token);

// The comma-joined script of a plan, nothing for a partition listing.
Result<std::optional<std::string>, TestDiskError> testdisk_script(
    const TestDiskPlan& plan, const std::optional<TestDiskPartitionTable>& partition_table);

Result<TestDiskPreparedJob, TestDiskError> prepare_testdisk_job(platform::Env& env, const TestDiskJobRequest& request,
                                                                bool create_missing_directories);

// The first bytes of a live device, read-only.
Result<std::vector<std::uint8_t>, TestDiskError> read_source_device_identity(platform::Env& env,
                                                                             const std::string& device);

// An image source as opened for the run compared with the snapshot its job
// was prepared with: a file put in its place since then is refused before
// TestDisk reads it. A device source passes.
Result<void, TestDiskError> check_opened_testdisk_image(platform::Env& env, const TestDiskPreparedJob& job,
                                                        const platform::Fd& opened);

// The source of a finished run compared with its snapshot.
Result<void, TestDiskError> verify_testdisk_source(platform::Env& env, const TestDiskPreparedJob& job);

// TestDisk cuts its disk line ("Disk <path> - 67 MB / 64 MiB - CHS 9 255 63")
// at about 127 characters; on a long image path the geometry is lost, and
// with it every partition a deep search prints in cylinders, heads and
// sectors. An image source is therefore handed over as this short name of
// an open read-only descriptor of the canonical image that the child keeps.
std::string testdisk_source_alias(int descriptor);

// The program, arguments, working directory and the environment added to
// the inherited one, in order. With `source_descriptor` the source argument
// is testdisk_source_alias of it, and the child keeps that descriptor.
EngineCommand build_testdisk_command(const TestDiskPreparedJob& job, const std::string& executable,
                                     std::optional<int> source_descriptor = std::nullopt);

}  // namespace holven::engines
