#include "src/recover/recovered_name.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string_view>

#include "platform/sha256.h"
#include "src/core/ascii.h"
#include "src/json/utf8.h"

namespace holven::recover {
namespace {

using platform::IoError;
using platform::IoErrorKind;

struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};

// Splits at the last full stop; a name whose only full stop leads it (or
// "..") has no extension.
StemAndExtension split_name(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool occupied(const PreparedDestination& destination, const std::string& name) {
  if (destination.present.contains(name)) return true;
  return destination.folds_case && destination.present_folded.contains(ascii_lower(name));
}

// The chosen name counts as taken from now on, for every name of the run.
std::string take(PreparedDestination& destination, std::string name) {
  if (destination.folds_case) destination.present_folded.insert(ascii_lower(name));
  destination.present.insert(name);
  return name;
}

Result<std::string, IoError> first_free_collision_name(PreparedDestination& destination,
                                                       const std::string& name, std::uint32_t& next) {
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t n = next == 0 ? 1 : next;; ++n) {
    std::string candidate = collision_name(name, n);
    if (!occupied(destination, candidate)) {
      next = n == kLast ? kLast : n + 1;
      return take(destination, std::move(candidate));
    }
    if (n == kLast) break;
  }
  next = kLast;
  return Err(IoError::of(IoErrorKind::AlreadyExists, "no free name is left for the recovered file"));
}

// How many bytes the UTF-8 sequence at `at` takes, 0 where none starts there.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || at + n > text.size() || !json::is_valid_utf8(text.substr(at, n))) return 0;
  return n;
}

// The longest prefix of `text` of at most `max_bytes` bytes that ends between
// two UTF-8 characters (or after a byte that starts none).
std::string_view cut_between_characters(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = std::max<std::size_t>(utf8_sequence_at(text, end), 1);
    if (end + n > max_bytes) break;
    end += n;
  }
  return text.substr(0, end);
}

bool forbidden_in_windows_names(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view(":?*\"<>|\\").find(c) != std::string_view::npos;
}

bool is_device_name(std::string stem) {
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string portable_name(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t n = utf8_sequence_at(name, at);
    if (n == 0 || (n == 1 && forbidden_in_windows_names(name[at]))) {
      out += '_';
      at += n == 0 ? 1 : n;
      continue;
    }
    out.append(name, at, n);
    at += n;
  }
  for (std::size_t end = out.size(); end > 0 && (out[end - 1] == '.' || out[end - 1] == ' '); --end) {
    out[end - 1] = '_';
  }
  const std::size_t stem_end = std::min(out.find('.'), out.size());
  if (is_device_name(out.substr(0, stem_end))) out.insert(stem_end, "_");
  return out;
}

bool refuses_name(const IoError& error) {
  return error.os_code == EINVAL || error.os_code == ENOENT || error.os_code == EPERM || error.os_code == EILSEQ;
}

std::string base_name_for(const std::string& source_path) {
  std::string name = platform::file_name(source_path);
  if (name.empty() || name == "." || name == "..") return kFallbackFileName;
  return name;
}

namespace {

// "{stem}{mark}.{extension}" at most kMaxFileNameBytes bytes, by the rules
// collision_name states.
std::string marked_name(const std::string& name, const std::string& number) {
  StemAndExtension parts = split_name(name);
  std::string stem = json::is_valid_utf8(parts.stem) ? parts.stem : kFallbackFileName;
  std::string extension;
  if (parts.extension.has_value() && json::is_valid_utf8(*parts.extension)) extension = "." + *parts.extension;
  if (stem.size() + number.size() + extension.size() > kMaxFileNameBytes) {
    // A name near the limit has no room for the number: the stem gives way,
    // cut between characters; an extension that would leave no room for a
    // character of the stem goes too.
    if (number.size() + extension.size() + 4 > kMaxFileNameBytes) extension.clear();
    stem = json::utf8_prefix(stem, kMaxFileNameBytes - number.size() - extension.size());
  }
  return stem + number + extension;
}

}  // namespace

std::string collision_name(const std::string& name, std::uint32_t n) {
  return marked_name(name, " (recovered " + std::to_string(n) + ")");
}

std::string incomplete_name(const std::string& name, std::uint32_t n) {
  return marked_name(name, n <= 1 ? std::string(" (incomplete)") : " (incomplete " + std::to_string(n) + ")");
}

std::string shortened_name(const std::string& name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  StemAndExtension parts = split_name(name);
  if (!parts.extension.has_value() || parts.extension->size() + 1 + 4 > max_bytes) {
    return std::string(cut_between_characters(name, max_bytes));
  }
  const std::string extension = "." + *parts.extension;
  return std::string(cut_between_characters(parts.stem, max_bytes - extension.size())) + extension;
}

std::string partial_name_for(const std::string& final_name) {
  constexpr std::string_view kSuffix = ".holven-partial";
  bool valid = json::is_valid_utf8(final_name);
  if (valid && 1 + final_name.size() + kSuffix.size() <= kMaxFileNameBytes) {
    return "." + final_name + std::string(kSuffix);
  }
  // A long name would make its temporary too long to create, and every name
  // that is not UTF-8 would share one: keep what fits of a valid name (or
  // "recovered"), cut between characters, and a digest of the whole name,
  // which keeps temporaries of names alike in their first bytes apart.
  constexpr std::size_t kDigestChars = 16;
  std::string_view prefix = valid ? std::string_view(final_name) : std::string_view("recovered");
  prefix = json::utf8_prefix(prefix, kMaxFileNameBytes - 1 - 1 - kDigestChars - kSuffix.size());
  return "." + std::string(prefix) + "~" + platform::sha256_hex(final_name).substr(0, kDigestChars) +
         std::string(kSuffix);
}

Result<std::string, IoError> reserve_recovery_name(PreparedDestination& destination,
                                                   const std::string& name) {
  std::lock_guard lock(*destination.names_guard);
  std::uint32_t& next = destination.used_names[name];
  if (next == 0 && !occupied(destination, name)) {
    next = 1;
    return take(destination, name);
  }
  return first_free_collision_name(destination, name, next);
}

Result<std::string, IoError> reserve_collision_name(PreparedDestination& destination,
                                                    const std::string& name) {
  std::lock_guard lock(*destination.names_guard);
  return first_free_collision_name(destination, name, destination.used_names[name]);
}

void fold_names_by_case(PreparedDestination& destination) {
  std::lock_guard lock(*destination.names_guard);
  if (destination.folds_case) return;
  destination.folds_case = true;
  destination.present_folded.reserve(destination.present.size());
  for (const std::string& name : destination.present) destination.present_folded.insert(ascii_lower(name));
}

}  // namespace holven::recover
