// What one TestDisk run was asked to do and what came of it: the plan (with
// the undelete request it may carry) and the run result with the partition
// candidates it found (partition_candidate.h). Each enumeration is declared
// in its fixed order beside the words that stand for its values in the JSON
// form (run_result_json.h).
//
// Plain values; copies are deep. Safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engines/testdisk/partition_candidate.h"

namespace holven::engines {

// How a run ended. The broker's image-acquisition and PhotoRec results use
// the same three words, from this table.
enum class TestDiskRunStatus : std::uint8_t { Completed, Cancelled, Failed };
inline constexpr std::array<std::string_view, 3> kTestDiskRunStatusWords = {"completed", "cancelled", "failed"};

// The plan a run carries out; UndeleteAll carries a TestDiskUndeleteRequest.
enum class TestDiskPlanKind : std::uint8_t { PartitionList, Analyze, Search, List, UndeleteAll };
inline constexpr std::array<std::string_view, 5> kTestDiskPlanWords = {
    "partitionList", "analyze", "search", "list", "undeleteAll"};

enum class TestDiskPartitionTable : std::uint8_t { Mbr, Gpt, Apple, None, Sun, Xbox, Humax };
inline constexpr std::array<std::string_view, 7> kTestDiskPartitionTableWords = {
    "mbr", "gpt", "apple", "none", "sun", "xbox", "humax"};

// The filesystems an undelete run can work on. The JSON words are
// lower-camel; the names shown in messages are capitalised.
enum class TestDiskUndeleteFilesystem : std::uint8_t { Fat12, Fat16, Fat32, ExFat, Ntfs, Ext2 };
inline constexpr std::array<std::string_view, 6> kTestDiskUndeleteFilesystemWords = {
    "fat12", "fat16", "fat32", "exFat", "ntfs", "ext2"};
inline constexpr std::array<std::string_view, 6> kTestDiskUndeleteFilesystemDisplayNames = {
    "Fat12", "Fat16", "Fat32", "ExFat", "Ntfs", "Ext2"};

constexpr std::string_view word(TestDiskRunStatus v) { return kTestDiskRunStatusWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(TestDiskPlanKind v) { return kTestDiskPlanWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(TestDiskPartitionTable v) {
  return kTestDiskPartitionTableWords[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TestDiskUndeleteFilesystem v) {
  return kTestDiskUndeleteFilesystemWords[static_cast<std::size_t>(v)];
}
constexpr std::string_view display_name(TestDiskUndeleteFilesystem v) {
  return kTestDiskUndeleteFilesystemDisplayNames[static_cast<std::size_t>(v)];
}

// The filesystem and partition of an undelete run.
struct TestDiskUndeleteRequest {
  TestDiskUndeleteFilesystem filesystem = TestDiskUndeleteFilesystem::Fat12;
  std::uint32_t partition_number = 0;  // TestDisk's one-based number

  bool operator==(const TestDiskUndeleteRequest&) const = default;
};

// A plan; the undelete request is present exactly when the kind is
// UndeleteAll (the factories keep it so).
class TestDiskPlan {
 public:
  TestDiskPlan() = default;  // partitionList
  static TestDiskPlan partition_list() { return TestDiskPlan(TestDiskPlanKind::PartitionList); }
  static TestDiskPlan analyze() { return TestDiskPlan(TestDiskPlanKind::Analyze); }
  static TestDiskPlan search() { return TestDiskPlan(TestDiskPlanKind::Search); }
  static TestDiskPlan list() { return TestDiskPlan(TestDiskPlanKind::List); }
  static TestDiskPlan undelete_all(TestDiskUndeleteRequest request) {
    TestDiskPlan plan(TestDiskPlanKind::UndeleteAll);
    plan.undelete_ = request;
    return plan;
  }

  TestDiskPlanKind kind() const { return kind_; }
  // The request of an UndeleteAll plan; null for every other plan.
  const TestDiskUndeleteRequest* undelete_request() const { return undelete_ ? &*undelete_ : nullptr; }

  bool operator==(const TestDiskPlan&) const = default;

 private:
  explicit TestDiskPlan(TestDiskPlanKind kind) : kind_(kind) {}

  TestDiskPlanKind kind_ = TestDiskPlanKind::PartitionList;
  std::optional<TestDiskUndeleteRequest> undelete_;
};

struct TestDiskRunResult {
  TestDiskRunStatus status = TestDiskRunStatus::Completed;
  std::optional<std::int32_t> exit_code;  // the process exit code as signed 32 bits
  TestDiskPlan plan;
  std::string job_directory;  // holds the run's script, log and captured output
  std::optional<std::string> recovery_destination;  // where an undelete run writes
  std::optional<TestDiskPartitionTable> detected_partition_table;
  std::optional<std::uint32_t> sector_size;
  std::vector<TestDiskPartitionCandidate> candidates;  // in the order found
  std::vector<std::string> diagnostics;
  bool capture_truncated = false;  // the captured output was cut at its size limit
  // An undelete's: what TestDisk named its files from, "." in its work
  // folder or the destination's path (work_folder.h). Not in the JSON form.
  std::optional<std::string> names_from;

  bool operator==(const TestDiskRunResult&) const = default;
};

}  // namespace holven::engines
