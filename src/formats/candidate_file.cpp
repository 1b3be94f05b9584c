/*
 * Opens a candidate by path or by name within an open directory. Both ways read the name's
 * metadata first, then pass it with the open's result to one shared check, which picks the error
 * the caller sees. A path too long for one call is turned into a directory and a name, and goes on
 * by the second way.
 */
#include "src/formats/candidate_file.h"

#include <cerrno>

namespace holven::formats {
namespace {

platform::IoError refusal(std::string_view text) {
  return platform::IoError::of(platform::IoErrorKind::InvalidInput, std::string(text));
}

// The checks after the open, whichever way the file was reached.
Result<platform::OpenedFile, platform::IoError> checked(const platform::FileInfo& own,
                                                        Result<platform::OpenedFile, platform::IoError> opened,
                                                        const CandidateRefusals& refusals) {
  // The name's own type is judged before the open's result, so a symbolic link gets its own text
  // even though the callers pass a not-regular error along with it.
  if (own.is_symlink()) return Err(refusal(refusals.symbolic_link));
  if (!own.is_regular()) return Err(refusal(refusals.not_regular));
  if (!opened.ok()) {
    // O_NOFOLLOW reports a link that replaced the file since it was inspected.
    if (opened.error().os_code == ELOOP) return Err(refusal(refusals.symbolic_link));
    return Err(std::move(opened).error());
  }
  if (!opened->info.is_regular()) return Err(refusal(refusals.not_regular));
  return std::move(opened).value();
}

// The directory of a path too long for one call, reached one component at
// a time.
Result<platform::Fd, platform::IoError> open_directory_of(platform::Env& env, const std::string& path) {
  platform::OpenOptions directory;
  directory.directory = true;
  HOLVEN_TRY_ASSIGN(platform::Fd dir, env.open(path.starts_with('/') ? "/" : ".", directory));
  const std::string parent = platform::parent_directory(path);
  // Each call gets a single component, relative to the directory opened just before, so the whole
  // path's length no longer counts: for /a/b/c.jpg it opens "/", then "a", then "b". The first
  // failure ends the walk with that error.
  for (std::string_view part : platform::path_components(parent)) {
    HOLVEN_TRY_ASSIGN(dir, env.open_at(dir, std::string(part), directory));
  }
  return dir;
}

}  // namespace

Result<platform::OpenedFile, platform::IoError> open_regular_candidate(platform::Env& env, const std::string& path,
                                                                       const CandidateRefusals& refusals) {
  auto own = env.stat_no_follow(path);
  // A single overlong component gives this error too; the walk does not cure that, and the error
  // comes from the step that meets the name.
  if (!own.ok() && own.error().os_code == ENAMETOOLONG) {
    HOLVEN_TRY_ASSIGN(platform::Fd dir, open_directory_of(env, path));
    return open_regular_candidate_at(env, dir, platform::file_name(path), refusals);
  }
  if (!own.ok()) return Err(std::move(own).error());
  // Nothing is opened here: the error only fills the argument, and the check returns before
  // looking at it.
  if (!own->is_regular()) return checked(*own, Err(refusal(refusals.not_regular)), refusals);
  return checked(*own, platform::open_and_stat(env, path), refusals);
}

Result<platform::OpenedFile, platform::IoError> open_regular_candidate_at(platform::Env& env, const platform::Fd& dir,
                                                                          const std::string& name,
                                                                          const CandidateRefusals& refusals) {
  HOLVEN_TRY_ASSIGN(platform::FileInfo own, env.stat_at(dir, name));
  if (!own.is_regular()) return checked(own, Err(refusal(refusals.not_regular)), refusals);
  return checked(own, platform::open_and_stat_at(env, dir, name), refusals);
}

}  // namespace holven::formats
