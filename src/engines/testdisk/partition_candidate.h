// TestDiskPartitionCandidate: one partition that a TestDisk run reported,
// with the enumerations it carries. The values of each enumeration are
// declared in their fixed order, beside the word that stands for each in the
// engine's JSON form. The filesystem analysis turns a candidate into the
// page's view, whose display words (app/records/events.h) follow these orders.
//
// A plain value; copies are deep. Safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holven::engines {

enum class TestDiskPartitionStatus : std::uint8_t { Bootable, Primary, Logical, Extended, Deleted, Other };
inline constexpr std::array<std::string_view, 6> kTestDiskPartitionStatusWords = {
    "bootable", "primary", "logical", "extended", "deleted", "other"};

enum class TestDiskFilesystem : std::uint8_t {
  Ntfs, ExFat, Fat12, Fat16, Fat32, Ext2, Ext3, Ext4, Hfs, HfsPlus, Apfs, Btrfs, Xfs, ReiserFs, LinuxSwap, Unknown,
};
inline constexpr std::array<std::string_view, 16> kTestDiskFilesystemWords = {
    "ntfs", "exFat", "fat12", "fat16", "fat32", "ext2", "ext3", "ext4",
    "hfs",  "hfsPlus", "apfs", "btrfs", "xfs", "reiserFs", "linuxSwap", "unknown"};
// What a person calls each file system, in the same order: the page's words
// for a partition and the status line's.
inline constexpr std::array<std::string_view, 16> kTestDiskFilesystemNames = {
    "NTFS", "exFAT", "FAT12", "FAT16", "FAT32", "ext2", "ext3", "ext4",
    "HFS", "HFS+", "APFS", "Btrfs", "XFS", "ReiserFS", "Linux swap", "Unknown filesystem"};

enum class TestDiskConfidence : std::uint8_t { Low, Medium, High };
inline constexpr std::array<std::string_view, 3> kTestDiskConfidenceWords = {"low", "medium", "high"};

// The pass whose output named a candidate.
enum class TestDiskPass : std::uint8_t { PartitionList, Analyze, Search, List, Undelete };
inline constexpr std::array<std::string_view, 5> kTestDiskPassWords = {
    "partitionList", "analyze", "search", "list", "undelete"};

constexpr std::string_view word(TestDiskPartitionStatus v) {
  return kTestDiskPartitionStatusWords[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TestDiskFilesystem v) { return kTestDiskFilesystemWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view display_name(TestDiskFilesystem v) {
  return kTestDiskFilesystemNames[static_cast<std::size_t>(v)];
}
constexpr std::string_view word(TestDiskConfidence v) { return kTestDiskConfidenceWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(TestDiskPass v) { return kTestDiskPassWords[static_cast<std::size_t>(v)]; }

// The id of a candidate: "testdisk:<start sector>:<sector count>".
inline std::string testdisk_candidate_id(std::uint64_t start_sector, std::uint64_t sector_count) {
  return "testdisk:" + std::to_string(start_sector) + ":" + std::to_string(sector_count);
}

struct TestDiskPartitionCandidate {
  std::string id;                       // "testdisk:<start sector>:<sector count>"
  std::optional<std::uint32_t> index;   // one-based partition number, when known
  TestDiskPartitionStatus status = TestDiskPartitionStatus::Other;
  TestDiskFilesystem filesystem = TestDiskFilesystem::Unknown;
  std::optional<std::string> label;
  std::uint64_t start_sector = 0;
  std::uint64_t end_sector = 0;         // inclusive
  std::uint64_t sector_count = 0;       // end_sector - start_sector + 1
  std::optional<std::uint32_t> sector_size;
  std::optional<std::uint64_t> byte_offset;  // none when unknown or beyond 64 bits
  std::optional<std::uint64_t> byte_length;  // none when unknown or beyond 64 bits
  TestDiskConfidence confidence = TestDiskConfidence::Low;
  TestDiskPass found_by = TestDiskPass::PartitionList;
  bool virtual_only = false;
  std::string description;

  bool operator==(const TestDiskPartitionCandidate&) const = default;
};

}  // namespace holven::engines
