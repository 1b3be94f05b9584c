#include "src/recover/prepared_destination.h"

#include <vector>

namespace holven::recover {
namespace {

using platform::Env;
using platform::IoError;
using platform::IoErrorKind;

// The non-empty components of an absolute path, "." dropped.
std::vector<std::string> components_of(const std::string& path) {
  auto parts = platform::path_components(path);
  return {parts.begin(), parts.end()};
}

std::string path_of(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

Result<std::string, IoError> make_absolute(Env& env, const std::string& destination) {
  if (!destination.empty() && destination.front() == '/') return destination;
  HOLVEN_TRY_ASSIGN(std::string cwd, env.canonical_path("."));
  return platform::join_path(cwd, destination);
}

// Splits `path` into its nearest ancestor that exists (canonical) and the
// components below it that do not exist yet, innermost last.
struct SplitDestination {
  std::string existing;
  std::vector<std::string> missing;
};

Result<SplitDestination, IoError> split_at_existing_ancestor(Env& env, std::string path) {
  std::vector<std::string> remembered;
  for (;;) {
    auto canonical = env.canonical_path(path);
    if (canonical.ok()) {
      return SplitDestination{std::move(canonical).value(), {remembered.rbegin(), remembered.rend()}};
    }
    std::string name = platform::file_name(path);
    std::string parent = platform::parent_directory(path);
    if (name.empty() || parent == path) {
      return Err(IoError::of(IoErrorKind::InvalidInput, "destination has no existing ancestor"));
    }
    remembered.push_back(std::move(name));
    path = std::move(parent);
  }
}

// Appends the missing components to the canonical ancestor, resolving "."
// and ".." by name: the ancestor holds no links, so a ".." that climbs into
// it goes where the OS would go once the missing levels exist.
std::string append_missing_by_name(const SplitDestination& split) {
  std::vector<std::string> parts = components_of(split.existing);
  for (const auto& name : split.missing) {
    if (name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  return path_of(parts);
}

// The directory `absolute` will be once created: canonical where it exists,
// with "." and ".." resolved below that. Resolving them before the first
// containment check keeps "<out>/missing/../../src" from creating anything
// inside the source. A ".." may climb back into existing folders (and onto
// links among them), so the result is split and canonicalised once more;
// the second pass meets no dot components and leaves only levels that do
// not exist below a canonical ancestor.
Result<std::string, IoError> planned_destination(Env& env, std::string absolute) {
  HOLVEN_TRY_ASSIGN(SplitDestination first, split_at_existing_ancestor(env, std::move(absolute)));
  HOLVEN_TRY_ASSIGN(SplitDestination second, split_at_existing_ancestor(env, append_missing_by_name(first)));
  return append_missing_by_name(second);
}

// mkdir -p over a path free of "." and "..": every level that does not
// resolve yet is created; one that appears meanwhile is fine.
Result<void, IoError> create_missing_levels(Env& env, const std::string& path) {
  std::string prefix;
  for (const auto& part : components_of(path)) {
    prefix += "/" + part;
    if (env.canonical_path(prefix).ok()) continue;
    auto made = env.create_directory(prefix, 0777);
    if (!made.ok() && made.error().kind != IoErrorKind::AlreadyExists) return made;
  }
  return {};
}

Result<std::string, IoError> canonical_directory(Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(std::string canonical, env.canonical_path(path));
  HOLVEN_TRY_ASSIGN(platform::FileInfo info, env.stat_no_follow(canonical));
  if (!info.is_directory()) {
    return Err(IoError::of(IoErrorKind::InvalidInput, "recovery destination must be a directory"));
  }
  return canonical;
}

}  // namespace

Result<void, IoError> check_destination_outside_source(const std::optional<std::string>& canonical_source,
                                                       const std::string& destination) {
  if (!canonical_source.has_value()) return {};
  std::vector<std::string> source = components_of(*canonical_source);
  std::vector<std::string> target = components_of(destination);
  bool inside = target.size() >= source.size();
  for (std::size_t i = 0; inside && i < source.size(); ++i) inside = source[i] == target[i];
  if (inside) {
    return Err(IoError::of(IoErrorKind::InvalidInput, "recovery destination cannot be inside the scanned source"));
  }
  return {};
}

Result<PreparedDestination, IoError> prepare_recovery_destination(Env& env, const std::string& destination,
                                                                  const std::optional<std::string>& scanned_source) {
  std::optional<std::string> source;
  if (scanned_source.has_value()) {
    HOLVEN_TRY_ASSIGN(source, env.canonical_path(*scanned_source));
  }
  HOLVEN_TRY_ASSIGN(std::string absolute, make_absolute(env, destination));
  HOLVEN_TRY_ASSIGN(std::string planned, planned_destination(env, std::move(absolute)));
  HOLVEN_TRY(check_destination_outside_source(source, planned));
  HOLVEN_TRY(create_missing_levels(env, planned));
  HOLVEN_TRY_ASSIGN(std::string root, canonical_directory(env, planned));
  HOLVEN_TRY(check_destination_outside_source(source, root));
  return PreparedDestination{std::move(root), {}};
}

}  // namespace holven::recover
