// The names a recovered file may take in the destination: its own name when
// that is free, otherwise "{stem} (recovered {n}).{extension}", and the hidden
// temporary ".{name}.holven-partial" it is written under first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/recover/prepared_destination.h"

namespace holven::recover {

inline constexpr const char* kFallbackFileName = "Recovered file";

// The name a copy of `source_path` starts from: its last component, or
// "Recovered file" when it has none ("/", "", ".", "..").
std::string base_name_for(const std::string& source_path);

// "{stem} (recovered {n})" or "{stem} (recovered {n}).{extension}". The stem
// is "Recovered file" and the extension left out when not valid UTF-8;
// "archive.tar.gz" splits into "archive.tar" and "gz", ".profile" has no
// extension.
std::string collision_name(const std::string& name, std::uint32_t n);

// The longest file name, in bytes, that the destination's file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// ".{name}.holven-partial", with "recovered" for a name that is not UTF-8.
// When that is longer than kMaxFileNameBytes: ".{prefix}~{digest}.holven-partial",
// the prefix the name's first whole characters (at most 222 bytes) and the
// digest the first 16 hexadecimal digits of the name's SHA-256, 255 bytes at
// most. The sweep (is_partial_name) knows both forms.
std::string partial_name_for(const std::string& final_name);

// Chooses the name under which the next copy of `name` goes into
// `destination.root` and reserves it in `used_names`: `name` itself the first
// time when the directory's listing lacks it, else the first collision name,
// from the remembered number on, that the listing lacks. Fails with AlreadyExists only
// when every number up to 4,294,967,295 is taken.
Result<std::string, platform::IoError> reserve_recovery_name(PreparedDestination& destination,
                                                             const std::string& name);

// Like reserve_recovery_name, but never `name` itself: for a target that was
// taken after it was chosen.
Result<std::string, platform::IoError> reserve_collision_name(PreparedDestination& destination,
                                                              const std::string& name);

}  // namespace holven::recover
