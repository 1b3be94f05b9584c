/*
 * Finds an engine executable in two separate ways. The search takes candidates from an explicit
 * path, the engine directories or PATH, puts each through check_candidate, and carries a failure
 * as an engine-neutral LocateFailure until convert turns it into the error type of the engine
 * asked for. The packaged lookup joins fixed relative paths to two roots and returns the first
 * file that passes both the ownership judgement and the digest comparison, or nullopt. Both
 * engines share this code and differ only in their name tables, candidate lists, digests and error
 * types.
 */
#include "src/engines/location/engine_location.h"

#include <array>
#include <span>

#include "platform/own_code.h"
#include "platform/sha256.h"
#include "src/engines/packaged_engine_digests.h"
#include "src/json/utf8.h"

namespace holven::engines {
namespace {

using platform::Env;
using platform::IoError;

// What differs between the two engines.
struct EngineNames {
  std::string_view engine;  // "PhotoRec"
  // In an engine directory D both places of the first name come before the second name:
  // D/photorec_win.exe, D/bin/photorec_win.exe, D/photorec.exe, D/bin/photorec.exe.
  std::array<std::string_view, 2> executables;
};
constexpr EngineNames kPhotoRec{"PhotoRec", {"photorec_win.exe", "photorec.exe"}};
constexpr EngineNames kTestDisk{"TestDisk", {"testdisk_win.exe", "testdisk.exe"}};

// A failed search in engine-neutral form; each engine turns it into its error.
struct LocateFailure {
  // Decides which of the fields below are filled; the rest stay empty.
  enum class Kind { InvalidRequest, InvalidInput, Io, NotFound } kind = Kind::NotFound;
  std::string message;  // InvalidRequest
  std::string context;  // Io
  std::string path;     // InvalidInput value, Io path
  IoError source;
  std::vector<std::string> checked;  // NotFound
};

// Each engine's own error for a failed search; both engines name the same kinds.
template <class Error>
Error to_engine_error(LocateFailure f, const EngineNames& names) {
  // Error must offer InvalidRequest, InvalidInput, ExecutableNotFound and io_at under exactly
  // these names, or the template does not compile for it.
  switch (f.kind) {
    case LocateFailure::Kind::InvalidRequest: return typename Error::InvalidRequest{std::move(f.message)};
    case LocateFailure::Kind::InvalidInput:
      return typename Error::InvalidInput{std::string(names.engine) + " executable", std::move(f.path),
                                          "path is not a regular file"};
    case LocateFailure::Kind::Io: return Error::io_at(std::move(f.context), std::move(f.path), f.source);
    case LocateFailure::Kind::NotFound: break;
  }
  return typename Error::ExecutableNotFound{std::move(f.checked)};
}

// The empty test must come first: front() on an empty view is undefined.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

LocateFailure io_failure(std::string context, std::string path, IoError source) {
  LocateFailure f;
  f.kind = LocateFailure::Kind::Io;
  f.context = std::move(context);
  f.path = std::move(path);
  f.source = std::move(source);
  return f;
}

// The type is read from the canonical path, which is also the path returned. A failure to resolve
// names the candidate as given, since no canonical path exists yet; later failures name the
// canonical one.
Result<std::string, LocateFailure> check_candidate(Env& env, const EngineNames& names, const std::string& candidate) {
  auto canonical = env.canonical_path(candidate);
  if (!canonical.ok()) {
    return Err(io_failure("resolve " + std::string(names.engine) + " executable", candidate,
                          std::move(canonical).error()));
  }
  auto info = env.stat_no_follow(*canonical);
  if (!info.ok()) {
    return Err(io_failure("inspect " + std::string(names.engine) + " executable", *canonical,
                          std::move(info).error()));
  }
  if (info->type != platform::FileType::Regular) {
    LocateFailure f;
    f.kind = LocateFailure::Kind::InvalidInput;
    f.path = *canonical;
    return Err(std::move(f));
  }
  return std::move(canonical).value();
}

// A link is inspected itself, not its target, so a link to an executable gives false, as does a
// failed stat. The search then treats such an entry as a directory.
bool is_regular_file(Env& env, const std::string& path) {
  auto info = env.stat_no_follow(path);
  return info.ok() && info->type == platform::FileType::Regular;
}

Result<std::string, LocateFailure> locate(Env& env, const EngineNames& names, const EngineLocateOptions& options) {
  if (options.explicit_path) {
    if (!is_absolute(*options.explicit_path)) {
      LocateFailure f;
      f.kind = LocateFailure::Kind::InvalidRequest;
      f.message = "the explicit " + std::string(names.engine) + " path must be absolute";
      return Err(std::move(f));
    }
    // Returned whether it passed or not: a refused explicit path does not fall back to the
    // directories or PATH.
    return check_candidate(env, names, *options.explicit_path);
  }

  std::vector<std::string> checked;
  // Each candidate is recorded before it is checked, so the not-found error lists them in the
  // order tried. The list gets repaired text, while the check uses the original bytes. The reason
  // for a refusal is dropped here.
  auto try_candidate = [&](std::string candidate) -> std::optional<std::string> {
    checked.push_back(json::to_valid_utf8(candidate));
    auto found = check_candidate(env, names, candidate);
    if (found.ok()) return std::move(found).value();
    return std::nullopt;
  };

  for (const std::string& directory : options.engine_directories) {
    // Judged only when its turn comes: with "/opt/a" and then "b", an engine found in /opt/a is
    // returned and "b" is never refused.
    if (!is_absolute(directory)) {
      LocateFailure f;
      f.kind = LocateFailure::Kind::InvalidRequest;
      f.message = "bundled " + std::string(names.engine) + " directory must be absolute: " +
                  json::to_valid_utf8(directory);
      return Err(std::move(f));
    }
    if (is_regular_file(env, directory)) {
      if (auto found = try_candidate(directory)) return std::move(*found);
      // A file that was refused is not searched as a directory as well.
      continue;
    }
    for (std::string_view name : names.executables) {
      if (auto found = try_candidate(platform::join_path(directory, std::string(name)))) return std::move(*found);
      std::string in_bin = platform::join_path(platform::join_path(directory, "bin"), std::string(name));
      if (auto found = try_candidate(std::move(in_bin))) return std::move(*found);
    }
  }

  if (options.search_path) {
    if (std::optional<std::string> path_variable = env.environment_variable("PATH")) {
      std::string_view rest(*path_variable);
      for (;;) {
        std::size_t colon = rest.find(':');
        // Without a further colon, substr takes the whole remainder, so the last entry is handled
        // too. "/usr/bin::bin:/opt" yields "/usr/bin", "", "bin" and "/opt", of which the first
        // and last are searched.
        std::string entry(rest.substr(0, colon));
        if (is_absolute(entry)) {
          for (std::string_view name : names.executables) {
            if (auto found = try_candidate(platform::join_path(entry, std::string(name)))) return std::move(*found);
          }
        }
        // Must stay before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // last entry would repeat forever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }

  LocateFailure f;
  f.kind = LocateFailure::Kind::NotFound;
  f.checked = std::move(checked);
  return Err(std::move(f));
}

// Whether the SHA-256 of what `file` holds, from its start, is `expected_digest`.
bool digest_matches(Env& env, const platform::Fd& file, std::string_view expected_digest) {
  platform::Sha256 hasher;
  std::vector<char> block(64 * 1024);
  // Short reads are fine, as only the bytes received are hashed and the offset moves by that
  // count. With full blocks, a file of 150000 bytes gives 65536, 65536 and 18928, then 0, which
  // ends the loop.
  for (std::uint64_t offset = 0;;) {
    auto got = env.read_at(file, block.data(), block.size(), offset);
    if (!got.ok()) return false;
    if (*got == 0) break;
    hasher.update(block.data(), *got);
    offset += *got;
  }
  return hasher.finish_hex() == expected_digest;
}

template <class Error>
Result<std::string, Error> convert(Result<std::string, LocateFailure> r, const EngineNames& names) {
  if (r.ok()) return std::move(r).value();
  return Err(to_engine_error<Error>(std::move(r).error(), names));
}

// Candidate order is preference: all resource paths come before the development ones. An absent
// resource directory or an empty development root contributes no candidates.
std::optional<std::string> first_accepted(Env& env, const std::optional<std::string>& resource_directory,
                                          std::span<const std::string_view> resource_candidates,
                                          std::string_view development_root,
                                          std::span<const std::string_view> development_candidates,
                                          std::string_view expected_digest) {
  std::vector<std::string> candidates;
  if (resource_directory) {
    for (std::string_view relative : resource_candidates) {
      candidates.push_back(platform::join_path(*resource_directory, std::string(relative)));
    }
  }
  if (!development_root.empty()) {
    for (std::string_view relative : development_candidates) {
      candidates.push_back(platform::join_path(std::string(development_root), std::string(relative)));
    }
  }
  for (std::string& candidate : candidates) {
    // Judged as our own code first: whoever else may change the file, or a
    // folder above it, could put other bytes there after they were hashed.
    auto code = platform::open_own_code(candidate, env.effective_user_id());
    // Hashing runs only once the judgement succeeded, so fd() is not asked of a failed result. A
    // mismatch moves on to the next candidate.
    if (code.ok() && digest_matches(env, code.value().fd(), expected_digest)) return std::move(candidate);
  }
  return std::nullopt;
}

constexpr std::string_view kPhotoRecResourceCandidates[] = {
    "engines/photorec_win.exe", "engines/windows/photorec_win.exe", "resources/engines/photorec_win.exe",
    "resources/engines/windows/photorec_win.exe"};
constexpr std::string_view kPhotoRecDevelopmentCandidates[] = {"resources/engines/photorec_win.exe",
                                                               "resources/engines/windows/photorec_win.exe"};
// The resources/ layout comes first here, the reverse of the PhotoRec list, and only windows/
// folders are looked in.
constexpr std::string_view kTestDiskResourceCandidates[] = {"resources/engines/windows/testdisk_win.exe",
                                                            "engines/windows/testdisk_win.exe"};
constexpr std::string_view kTestDiskDevelopmentCandidates[] = {"resources/engines/windows/testdisk_win.exe"};

}  // namespace

// The error type is spelt out because convert has it only in its return type, where it cannot be
// deduced.
Result<std::string, PhotoRecError> locate_photorec_executable(Env& env, const EngineLocateOptions& options) {
  return convert<PhotoRecError>(locate(env, kPhotoRec, options), kPhotoRec);
}

Result<std::string, TestDiskError> locate_testdisk_executable(Env& env, const EngineLocateOptions& options) {
  return convert<TestDiskError>(locate(env, kTestDisk, options), kTestDisk);
}

// The same check an explicit path gets, but without the demand that the path be absolute.
Result<std::string, PhotoRecError> check_photorec_candidate(Env& env, const std::string& candidate) {
  return convert<PhotoRecError>(check_candidate(env, kPhotoRec, candidate), kPhotoRec);
}

Result<std::string, TestDiskError> check_testdisk_candidate(Env& env, const std::string& candidate) {
  return convert<TestDiskError>(check_candidate(env, kTestDisk, candidate), kTestDisk);
}

// Compares content only; who may change the file is judged in first_accepted, not here.
bool engine_digest_matches(Env& env, const std::string& path, std::string_view expected_digest) {
  auto file = env.open(path, platform::OpenOptions::inspect());
  return file.ok() && digest_matches(env, *file, expected_digest);
}

// Tries at most six paths, four below the resource directory and two below the development root.
std::optional<std::string> locate_packaged_photorec(Env& env, const std::optional<std::string>& resource_directory,
                                                    std::string_view expected_digest,
                                                    std::string_view development_root) {
  return first_accepted(env, resource_directory, kPhotoRecResourceCandidates, development_root,
                        kPhotoRecDevelopmentCandidates, expected_digest);
}

std::optional<std::string> locate_packaged_testdisk(Env& env, const std::optional<std::string>& resource_directory,
                                                    std::string_view expected_digest,
                                                    std::string_view development_root) {
  return first_accepted(env, resource_directory, kTestDiskResourceCandidates, development_root,
                        kTestDiskDevelopmentCandidates, expected_digest);
}

// An engine file exchanged without its digest constant no longer matches and is passed over, which
// shows only as nullopt when no other candidate fits.
std::optional<std::string> locate_packaged_photorec(Env& env, const std::optional<std::string>& resource_directory) {
  return locate_packaged_photorec(env, resource_directory, kPackagedPhotoRecDigest, kDevelopmentEngineRoot);
}

std::optional<std::string> locate_packaged_testdisk(Env& env, const std::optional<std::string>& resource_directory) {
  return locate_packaged_testdisk(env, resource_directory, kPackagedTestDiskDigest, kDevelopmentEngineRoot);
}

}  // namespace holven::engines
