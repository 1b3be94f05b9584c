// The checkpoint sniffer: decides from bytes alone what an Office checkpoint
// (auto-recovery copy, temporary save, unsaved file) really is: a typed or
// untyped Office Open XML package, another ZIP, a compound document, RTF, PDF,
// or UTF-8 / UTF-16 text. Byte-level problems never fail; only opening and
// reading a file do. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/checkpoints/sniffed_content.h"

namespace holven::checkpoints {

// The limits the container classification passes: a 256 KiB head and the
// largest ZIP comment plus the 22-byte end record as tail.
inline constexpr std::uint64_t kCheckpointHeadLimit = 262144;
inline constexpr std::uint64_t kCheckpointTailLimit = 65557;
// The text decision looks at no more than this many bytes of the head.
inline constexpr std::size_t kTextWindowBytes = 16384;

inline constexpr const char* kRefusingSymbolicLink = "refusing to inspect a symbolic link";
inline constexpr const char* kCandidateNotRegular = "checkpoint candidate is not a regular file";

// Decides on bytes already read. The head decides everything except ZIP entry
// names, which come from the head and the tail (pass an empty tail when only a
// prefix was read).
std::optional<SniffedContent> sniff_ooxml_package(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> tail);

// Opens `path` (never following a link, never blocking on special files),
// reads at most `head_limit` bytes from its start and, when the head did not
// reach the end and `tail_limit` is non-zero, at most `tail_limit` bytes from
// its end, then sniffs them. Errors (kind invalid input): a symbolic link,
// kRefusingSymbolicLink; anything else that is not a regular file,
// kCandidateNotRegular. Open, metadata and read errors are returned unchanged.
Result<std::optional<SniffedContent>, platform::IoError> sniff_checkpoint_candidate(platform::Env& env,
                                                                                    const std::string& path,
                                                                                    std::uint64_t head_limit,
                                                                                    std::uint64_t tail_limit);

// The same on a regular file already open (`size` its length): for a file
// whose path is too long to open again.
Result<std::optional<SniffedContent>, platform::IoError> sniff_open_checkpoint_candidate(platform::Env& env,
                                                                                         const platform::Fd& file,
                                                                                         std::uint64_t size,
                                                                                         std::uint64_t head_limit,
                                                                                         std::uint64_t tail_limit);

}  // namespace holven::checkpoints
