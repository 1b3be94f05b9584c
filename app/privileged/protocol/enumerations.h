// The enumerations of the broker protocol, each declared beside its words in
// declared order. The word is a value's only external form (case-sensitive,
// no aliases); the position orders the list that an unknown-word refusal
// quotes. The error codes live with the error record (broker_error.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/engines/testdisk/run_result.h"

namespace holven::protocol {

enum class BrokerSourceKind : std::uint8_t { LogicalVolume, PhysicalDevice };
inline constexpr std::array<std::string_view, 2> kBrokerSourceKindWords = {"logicalVolume", "physicalDevice"};

enum class BrokerScanScope : std::uint8_t { WholeVolume, WholeMedia, DeletedSpace };
inline constexpr std::array<std::string_view, 3> kBrokerScanScopeWords = {"wholeVolume", "wholeMedia", "deletedSpace"};

enum class BrokerJobState : std::uint8_t { Pending, Running, Cancelling, Cancelled, Completed, Failed };
inline constexpr std::array<std::string_view, 6> kBrokerJobStateWords = {
    "pending", "running", "cancelling", "cancelled", "completed", "failed"};

enum class BrokerJobPhase : std::uint8_t {
  Authorizing,
  ValidatingSource,
  PreparingWorkspace,
  QuiescingSource,
  AcquiringImage,
  Scanning,
  AnalyzingPartitions,
  Recovering,
  WritingManifest,
  RemountingSource,
  Finalizing,
};
inline constexpr std::array<std::string_view, 11> kBrokerJobPhaseWords = {
    "authorizing",         "validatingSource", "preparingWorkspace", "quiescingSource",
    "acquiringImage",      "scanning",         "analyzingPartitions", "recovering",
    "writingManifest",     "remountingSource", "finalizing"};

enum class BrokerArtifactKind : std::uint8_t { RecoveryManifest, FilesystemAnalysis, UndeleteManifest };
inline constexpr std::array<std::string_view, 3> kBrokerArtifactKindWords = {
    "recoveryManifest", "filesystemAnalysis", "undeleteManifest"};

// How an imaging or PhotoRec run ended: the same three words, in the same
// order, as the status of a TestDisk run, so one table serves all three.
using BrokerRunStatus = engines::TestDiskRunStatus;
inline constexpr const auto& kBrokerRunStatusWords = engines::kTestDiskRunStatusWords;

constexpr std::string_view word(BrokerSourceKind v) { return kBrokerSourceKindWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(BrokerScanScope v) { return kBrokerScanScopeWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(BrokerJobState v) { return kBrokerJobStateWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(BrokerJobPhase v) { return kBrokerJobPhaseWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(BrokerArtifactKind v) { return kBrokerArtifactKindWords[static_cast<std::size_t>(v)]; }

}  // namespace holven::protocol
