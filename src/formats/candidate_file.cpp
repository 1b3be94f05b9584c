#include "src/formats/candidate_file.h"

#include <cerrno>

namespace holven::formats {
namespace {

platform::IoError refusal(std::string_view text) {
  return platform::IoError::of(platform::IoErrorKind::InvalidInput, std::string(text));
}

}  // namespace

Result<platform::OpenedFile, platform::IoError> open_regular_candidate(platform::Env& env, const std::string& path,
                                                                       const CandidateRefusals& refusals) {
  HOLVEN_TRY_ASSIGN(platform::FileInfo own, env.stat_no_follow(path));
  if (own.is_symlink()) return Err(refusal(refusals.symbolic_link));
  if (!own.is_regular()) return Err(refusal(refusals.not_regular));
  auto opened = platform::open_and_stat(env, path);
  if (!opened.ok()) {
    // O_NOFOLLOW reports a link that replaced the file since it was inspected.
    if (opened.error().os_code == ELOOP) return Err(refusal(refusals.symbolic_link));
    return Err(std::move(opened).error());
  }
  if (!opened->info.is_regular()) return Err(refusal(refusals.not_regular));
  return std::move(opened).value();
}

}  // namespace holven::formats
