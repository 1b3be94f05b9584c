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

// The longest file name, in bytes, that the destination's file systems take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// "{stem} (recovered {n})" or "{stem} (recovered {n}).{extension}", at most
// kMaxFileNameBytes bytes. The stem is "Recovered file" and the extension
// left out when not valid UTF-8; "archive.tar.gz" splits into "archive.tar"
// and "gz", ".profile" has no extension. A stem too long for the number is
// cut between characters; an extension that leaves no room for the stem's
// first character is left out.
std::string collision_name(const std::string& name, std::uint32_t n);

// `name` cut to at most `max_bytes` bytes, for a drive that holds no longer
// name: the stem gives way between characters (a byte that is not part of
// UTF-8 counts as one) and the extension is kept, split as collision_name
// splits it; a name whose extension leaves no room for four bytes of its
// stem is cut as a whole. `name` itself when it fits. REQUIRES max_bytes >= 8.
std::string shortened_name(const std::string& name, std::size_t max_bytes);

// A file known to hold less than it should, by the same rules:
// "{stem} (incomplete).{extension}" for n 1, "(incomplete {n})" after it.
std::string incomplete_name(const std::string& name, std::uint32_t n);

// ".{name}.holven-partial" for a UTF-8 name that fits. Otherwise (a longer
// name, or one that is not UTF-8) ".{prefix}~{digest}.holven-partial": the
// prefix the name's first whole characters (at most 222 bytes), or
// "recovered" for a name that is not UTF-8, and the digest the first 16
// hexadecimal digits of the name's SHA-256; 255 bytes at most, and apart for
// every name of a run. The sweep (is_partial_name) knows both forms.
std::string partial_name_for(const std::string& final_name);

// `name` as drives that keep Windows' naming rules hold it (exFAT, FAT,
// NTFS mounted with windows_names): each of : ? * " < > | \ and of the
// controls below U+0020, each byte that is not part of UTF-8, and each full
// stop or space that ends the name becomes "_"; a device name of Windows
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case, alone or
// before a full stop) gets "_" after it. `name` itself when nothing needs it.
std::string portable_name(const std::string& name);

// Whether a create or a naming failed because the destination will not hold
// that name: ntfs-3g with windows_names says EINVAL, exfat-fuse ENOENT,
// fusefat EPERM, and a name that is not UTF-8 EILSEQ. Callers retry with
// portable_name only where it differs, so the same errors for other causes
// (a folder gone) end as they came.
bool refuses_name(const platform::IoError& error);

// Chooses the name under which the next copy of `name` goes into
// `destination.root` and reserves it in `used_names`: `name` itself the first
// time when it is free, else the first free collision name from the
// remembered number on. Free: neither in the directory's listing nor chosen
// earlier in the run (the chosen name joins `present`). Fails with AlreadyExists only
// when every number up to 4,294,967,295 is taken.
Result<std::string, platform::IoError> reserve_recovery_name(PreparedDestination& destination,
                                                             const std::string& name);

// Like reserve_recovery_name, but never `name` itself: for a target that was
// taken after it was chosen.
Result<std::string, platform::IoError> reserve_collision_name(PreparedDestination& destination,
                                                              const std::string& name);

// From now on a name of `destination` counts as taken when one taken
// differs from it only by the case of ASCII letters (PreparedDestination::
// folds_case): "photo.jpg" after "Photo.JPG" is given "photo (recovered 1).jpg"
// when it is reserved, not when its copy is named.
void fold_names_by_case(PreparedDestination& destination);

}  // namespace holven::recover
