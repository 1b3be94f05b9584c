// The closed enumerations that candidate files, jobs and the page share, each
// declared beside the camelCase word that stands for it in JSON. The index is
// internal; the word is what the page sees. The catalog's stored forms of the
// same values live with the catalog.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace holven {

enum class JobStatus : std::uint8_t { Queued, Scanning, Indexing, Ready, Recovering, Completed, Cancelled, Failed };
inline constexpr std::array<std::string_view, 8> kJobStatusWords = {
    "queued", "scanning", "indexing", "ready", "recovering", "completed", "cancelled", "failed"};

enum class AcquisitionStatus : std::uint8_t { Queued, Acquiring, Paused, Completed, CompletedWithUnreadableRegions, Failed };
inline constexpr std::array<std::string_view, 6> kAcquisitionStatusWords = {
    "queued", "acquiring", "paused", "completed", "completedWithUnreadableRegions", "failed"};

enum class RecoveryState : std::uint8_t { NotRequested, Pending, Claimed, Recovered, Failed, Skipped };
inline constexpr std::array<std::string_view, 6> kRecoveryStateWords = {
    "notRequested", "pending", "claimed", "recovered", "failed", "skipped"};

enum class PreviewKind : std::uint8_t { Image, Video, Text, Document, Unsupported };
inline constexpr std::array<std::string_view, 5> kPreviewKindWords = {"image", "video", "text", "document", "unsupported"};

enum class Confidence : std::uint8_t { High, Medium, Low };
inline constexpr std::array<std::string_view, 3> kConfidenceWords = {"high", "medium", "low"};

enum class ResultOrigin : std::uint8_t { ExistingFile, OfficeCheckpoint, Carved, FilesystemUndelete };
inline constexpr std::array<std::string_view, 4> kResultOriginWords = {
    "existingFile", "officeCheckpoint", "carved", "filesystemUndelete"};

enum class TrimRisk : std::uint8_t { Likely, Unlikely, Unknown };
inline constexpr std::array<std::string_view, 3> kTrimRiskWords = {"likely", "unlikely", "unknown"};

// The JSON word of a value.
constexpr std::string_view word(JobStatus v) { return kJobStatusWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(AcquisitionStatus v) { return kAcquisitionStatusWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(RecoveryState v) { return kRecoveryStateWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(PreviewKind v) { return kPreviewKindWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(Confidence v) { return kConfidenceWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(ResultOrigin v) { return kResultOriginWords[static_cast<std::size_t>(v)]; }
constexpr std::string_view word(TrimRisk v) { return kTrimRiskWords[static_cast<std::size_t>(v)]; }

// The value whose JSON word is exactly `text` (case-sensitive), if any.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> from_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace holven
