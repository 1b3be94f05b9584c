#include "platform/planned_path.h"

#include <utility>

namespace holven::platform {
namespace {

// Splits `path` into its nearest ancestor that exists (canonical) and the
// components below it that do not exist yet, innermost last.
struct SplitPath {
  std::string existing;
  std::vector<std::string> missing;
};

Result<SplitPath, IoError> split_at_existing_ancestor(Env& env, std::string path) {
  std::vector<std::string> remembered;
  for (;;) {
    auto canonical = env.canonical_path(path);
    if (canonical.ok()) {
      return SplitPath{std::move(canonical).value(), {remembered.rbegin(), remembered.rend()}};
    }
    std::string name = file_name(path);
    std::string parent = parent_directory(path);
    if (name.empty() || parent == path) {
      return Err(IoError::of(IoErrorKind::InvalidInput, "path has no existing ancestor"));
    }
    remembered.push_back(std::move(name));
    path = std::move(parent);
  }
}

// Appends the missing components to the canonical ancestor, resolving "."
// and ".." by name: the ancestor holds no links, so a ".." that climbs into
// it goes where the OS would go once the missing levels exist.
std::string append_missing_by_name(const SplitPath& split) {
  std::vector<std::string> parts = owned_components(split.existing);
  for (const auto& name : split.missing) {
    if (name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  return path_of_components(parts);
}

}  // namespace

std::vector<std::string> owned_components(std::string_view path) {
  auto parts = path_components(path);
  return {parts.begin(), parts.end()};
}

std::string path_of_components(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Resolving "." and ".." before any check keeps "<out>/missing/../../src"
// from landing inside a folder it seems to avoid. A ".." may climb back into
// existing folders (and onto links among them), so the result is split and
// canonicalised once more; the second pass meets no dot components and
// leaves only levels that do not exist below a canonical ancestor.
Result<std::string, IoError> planned_path(Env& env, std::string absolute) {
  HOLVEN_TRY_ASSIGN(SplitPath first, split_at_existing_ancestor(env, std::move(absolute)));
  HOLVEN_TRY_ASSIGN(SplitPath second, split_at_existing_ancestor(env, append_missing_by_name(first)));
  return append_missing_by_name(second);
}

}  // namespace holven::platform
