// Finding an engine executable and accepting the packaged engine files.
//
// Search (locate_*_executable): an explicit path is the only candidate when
// given (it must be absolute: it starts with "/"). Otherwise each engine
// directory is tried in order: an entry that is itself a regular file is the
// candidate; else, for each executable name in order, D/<name> then
// D/bin/<name>. Then, when asked, each absolute entry of PATH (split at ":",
// empty and relative entries skipped) with each name. Every candidate is
// canonicalised and must be a regular file; the first one that passes is
// returned as its canonical path. Only the explicit path's own failures and
// the refusal of a relative path are reported as such; the other candidates
// only land in the "checked" list of the not-found error.
//
// Packaged engines (locate_packaged_*): the engine file below the resource
// directory (the folder of the running executable), then below the
// development fallback, accepted only when it is code of our own
// (platform::open_own_code: nobody but the person and root may change it
// or a folder above it, so the bytes hashed are the bytes later run) and
// the SHA-256 of its whole content, read through the descriptor judged, in
// lower-case hexadecimal, equals the expected digest exactly. Every
// failure means only that the candidate is passed over. The returned path is
// the candidate as built, not canonicalised (the search does that). Nothing
// is cached: the file is hashed at each call.
//
// Nothing here writes. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/photorec/photorec_error.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::engines {

struct EngineLocateOptions {
  std::optional<std::string> explicit_path;  // when present, the only candidate
  std::vector<std::string> engine_directories;
  bool search_path = false;  // also search the directories of PATH
};

Result<std::string, PhotoRecError> locate_photorec_executable(platform::Env& env, const EngineLocateOptions& options);
Result<std::string, TestDiskError> locate_testdisk_executable(platform::Env& env, const EngineLocateOptions& options);

// One candidate: canonicalised ("resolve ... executable"), inspected
// ("inspect ... executable") and refused unless a regular file.
Result<std::string, PhotoRecError> check_photorec_candidate(platform::Env& env, const std::string& candidate);
Result<std::string, TestDiskError> check_testdisk_candidate(platform::Env& env, const std::string& candidate);

// Whether the SHA-256 of the file at `path`, read in 64 KiB blocks, written as
// 64 lower-case hexadecimal digits, is exactly `expected_digest`. Any open or
// read failure is false.
bool engine_digest_matches(platform::Env& env, const std::string& path, std::string_view expected_digest);

// The first accepted packaged PhotoRec below `resource_directory` (skipped
// when none is known), then below `development_root`:
//   R/engines/photorec_win.exe, R/engines/windows/photorec_win.exe,
//   R/resources/engines/photorec_win.exe, R/resources/engines/windows/photorec_win.exe,
//   D/resources/engines/photorec_win.exe, D/resources/engines/windows/photorec_win.exe.
std::optional<std::string> locate_packaged_photorec(platform::Env& env,
                                                    const std::optional<std::string>& resource_directory,
                                                    std::string_view expected_digest,
                                                    std::string_view development_root);
// The same for TestDisk:
//   R/resources/engines/windows/testdisk_win.exe, R/engines/windows/testdisk_win.exe,
//   D/resources/engines/windows/testdisk_win.exe.
std::optional<std::string> locate_packaged_testdisk(platform::Env& env,
                                                    const std::optional<std::string>& resource_directory,
                                                    std::string_view expected_digest,
                                                    std::string_view development_root);

// With the digests of the engines packaged in this build and the build
// directory as the development fallback.
std::optional<std::string> locate_packaged_photorec(platform::Env& env,
                                                    const std::optional<std::string>& resource_directory);
std::optional<std::string> locate_packaged_testdisk(platform::Env& env,
                                                    const std::optional<std::string>& resource_directory);

}  // namespace holven::engines
