// The container check of files whose extension names an Office Open XML
// type (docx, xlsx, pptx and their kin): is it a ZIP, does its central
// directory close at the end of the file, and does its package type agree
// with the extension. Reads at most one tail of 65,557 bytes besides the
// prefix already read, plus the checkpoint sniffer's bounded reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/io_error.h"
#include "src/items/enumerations.h"

namespace holven::scan {

// The end-of-central-directory record plus the longest possible comment.
inline constexpr std::uint64_t kZipTailWindow = 65'557;

enum class CentralDirectoryCheck { Closes, CannotValidate, Inconsistent };

// Whether the ZIP's central directory, located through the end record at the
// very end of `tail` (the last bytes of a file of `file_size` bytes), walks
// header by header to exactly its declared end with its declared entry count.
// The directory is read from `prefix` (the file's first bytes) when the end
// record starts inside the prefix, else from the tail.
CentralDirectoryCheck check_zip_central_directory(std::span<const std::uint8_t> prefix,
                                                  std::span<const std::uint8_t> tail, std::uint64_t file_size);

// Appends the container's evidence texts to `evidence` and returns the
// confidence. `file` is the open candidate (the sniff reads it again
// rather than reopening its path), `size` its length, `prefix` its first
// bytes. Errors of the tail read and of the checkpoint sniff are returned
// unchanged.
Result<Confidence, platform::IoError> classify_office_container(platform::Env& env, const platform::Fd& file,
                                                                std::uint64_t size,
                                                                std::span<const std::uint8_t> prefix,
                                                                std::string_view extension,
                                                                std::vector<std::string>& evidence);

}  // namespace holven::scan
