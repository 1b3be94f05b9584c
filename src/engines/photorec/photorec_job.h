// A PhotoRec job: the request of the deep-scan runner, the checks that turn
// it into a prepared job (a source that exists, a fresh private output
// directory that stays out of the source's volumes), the /cmd script, and
// the command line.
//
// Preparation creates nothing until every check on the request has passed;
// after creating the output directory it checks the created directory again
// (canonical, empty, outside the source volumes), since another process may
// have raced it. A failure after the creation leaves the empty directory.
//
// Command line (Linux build of the engine): "/logname" <log> "/log" "/d"
// <output>/recovered "/cmd" <source> <script>; "/log" is needed for any log
// to be written. Environment added to the inherited one: LC_ALL=C, LANG=C,
// __COMPAT_LAYER=RunAsInvoker unless the source is a device, TERM=xterm
// (without a cursor-addressing terminal the engine draws no progress).
//
// Pure apart from the file checks through Env; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/engine_process.h"
#include "src/engines/image_snapshot.h"
#include "src/engines/photorec/photorec_error.h"

namespace holven::engines {

// Which partition of the source the engine carves.
struct PhotoRecPartition {
  enum class Kind : std::uint8_t { Unspecified, None, Numbered };
  Kind kind = Kind::Unspecified;
  std::uint32_t number = 0;  // one-based, for Numbered

  static PhotoRecPartition unspecified() { return {}; }
  static PhotoRecPartition none() { return {Kind::None, 0}; }
  static PhotoRecPartition numbered(std::uint32_t n) { return {Kind::Numbered, n}; }
  bool operator==(const PhotoRecPartition&) const = default;
};

struct PhotoRecJobRequest {
  std::string source;            // an image file, or with raw_device a device node /dev/<name>
  std::string output_directory;  // must not exist yet, or be an empty directory
  std::vector<std::string> source_volume_roots;  // the output may not be or lie below any of them
  std::optional<std::vector<std::string>> families;  // absent: every family
  // Families switched off after the selection above (the file-system
  // metadata families, whose "damaged" files span the whole volume).
  std::vector<std::string> disabled_families;
  PhotoRecPartition partition;
  bool raw_device = false;
  bool free_space_only = false;
  bool keep_corrupted = false;
};

struct PhotoRecPreparedJob {
  std::string source;            // an image: canonical; a device: as given
  std::string output_directory;  // canonical, created or verified empty
  std::string output_prefix;     // <output>/recovered
  std::string log_path;          // <output>/photorec.log
  std::string stdout_path;       // <output>/photorec.stdout.log
  std::string stderr_path;       // <output>/photorec.stderr.log
  std::string script;
  std::optional<ImageSnapshot> source_snapshot;  // an image, as it was when prepared
  bool raw_device = false;

  bool operator==(const PhotoRecPreparedJob&) const = default;
};

inline constexpr std::size_t kMaxPhotoRecFamilies = 256;
// What a run writes in its output folder beside its result directories: the
// engine's own log, what it printed, and the session file the engine saves
// in its working folder when it is stopped.
inline constexpr std::string_view kPhotoRecLogName = "photorec.log";
inline constexpr std::string_view kPhotoRecStdoutName = "photorec.stdout.log";
inline constexpr std::string_view kPhotoRecStderrName = "photorec.stderr.log";
inline constexpr std::string_view kPhotoRecSessionName = "photorec.ses";

Result<PhotoRecPreparedJob, PhotoRecError> prepare_photorec_job(platform::Env& env, const PhotoRecJobRequest& request);

// The comma-joined script tokens: partition, options, families, disabled
// families, space, "search".
Result<std::string, PhotoRecError> build_photorec_script(const PhotoRecJobRequest& request);

// How many passes over the source the engine makes for `request`, at its
// default checks: pass 0 looks for the block size, pass 1 recovers, and
// with keep_corrupted a last pass saves what the others left unclaimed.
// Each reads what is left of the source from its start.
std::uint32_t photorec_pass_count(const PhotoRecJobRequest& request);

EngineCommand build_photorec_command(const PhotoRecPreparedJob& job, const std::string& executable);

// True while the source image keeps the snapshot taken when the job was
// prepared (a device source always does); an image that is gone or cannot
// be inspected has changed.
bool photorec_source_unchanged(platform::Env& env, const PhotoRecPreparedJob& job);

// Refuses a directory that holds any entry (hidden ones included).
Result<void, PhotoRecError> ensure_empty_output_directory(platform::Env& env, const std::string& directory);

}  // namespace holven::engines
