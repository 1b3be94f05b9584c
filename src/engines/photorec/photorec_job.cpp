/*
 * Turns a deep-scan request into a prepared job and then into the engine's command line.
 * prepare_photorec_job checks the source, resolves the output path, tests it for emptiness and
 * against the source's volumes, creates the directory and repeats both tests on the canonical
 * path. The prepared job then carries everything that later steps need: build_photorec_command
 * assembles its arguments from it, and photorec_source_unchanged compares the image with the
 * snapshot stored in it. No state is kept between calls, and failures come back as PhotoRecError
 * values.
 */
#include "src/engines/photorec/photorec_job.h"

#include <algorithm>
#include <set>

#include "src/core/ascii.h"
#include "src/core/white_space.h"
#include "src/engines/engine_argument_path.h"
#include "src/json/messages.h"

namespace holven::engines {
namespace {

using platform::Env;

constexpr std::string_view kDeviceRefusal = "Windows device paths must be \\\\.\\PhysicalDriveN or \\\\.\\X:";

PhotoRecError invalid(std::string what, std::string value, std::string reason) {
  return PhotoRecError::InvalidInput{std::move(what), std::move(value), std::move(reason)};
}

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// True when the components of `root` are a leading part of those of `path`.
bool starts_with_components(const std::string& path, const std::string& root) {
  auto p = platform::path_components(path);
  auto r = platform::path_components(root);
  // Whole components are compared, so /mnt/data2 does not lie below /mnt/data, while a path does
  // count as below itself. The size test comes first because std::equal would otherwise read past
  // the end of p.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool same_components(const std::string& a, const std::string& b) {
  return platform::path_components(a) == platform::path_components(b);
}

// "/dev/" and one name of ASCII letters and digits: the device forms the
// engine is given on this platform.
bool is_device_path_form(const std::string& path) {
  constexpr std::string_view kDev = "/dev/";
  // The bare prefix is refused here because all_of accepts an empty range. With the test below,
  // /dev/sda1 passes and /dev/mapper/x fails on its second slash.
  if (!path.starts_with(kDev) || path.size() == kDev.size()) return false;
  return std::all_of(path.begin() + kDev.size(), path.end(),
                     [](char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); });
}

// Only an image file gets a snapshot. A device has none, which photorec_source_unchanged takes as
// unchanged.
struct PreparedSource {
  std::string path;
  std::optional<ImageSnapshot> snapshot;
};

Result<PreparedSource, PhotoRecError> prepare_source(Env& env, const PhotoRecJobRequest& request) {
  if (!is_absolute(request.source)) return Err(invalid("source", request.source, "path must be absolute"));
  if (request.raw_device) {
    // The entry itself is inspected, not what it points to, so a symbolic link under /dev is
    // refused even when its target is a block device.
    auto info = env.stat_no_follow(request.source);
    if (!is_device_path_form(request.source) || !info.ok() || info->type != platform::FileType::BlockDevice) {
      return Err(invalid("source device", request.source, std::string(kDeviceRefusal)));
    }
    return PreparedSource{request.source, std::nullopt};
  }
  auto canonical = env.canonical_path(request.source);
  if (!canonical.ok()) {
    return Err(PhotoRecError::io_at("resolve PhotoRec source image", request.source, std::move(canonical).error()));
  }
  // Inspecting the canonical path without following links means that a link put there after the
  // resolution is refused as not regular.
  auto info = env.stat_no_follow(*canonical);
  if (!info.ok()) return Err(PhotoRecError::io_at("inspect PhotoRec source image", *canonical, std::move(info).error()));
  // A FIFO or a character device would hang or mislead the engine as surely
  // as a directory would.
  if (!info->is_regular()) return Err(invalid("source", *canonical, "disk-image source must be a regular file"));
  // The snapshot comes from the same stat that showed a regular file, so the type check and the
  // snapshot describe one moment.
  return PreparedSource{std::move(canonical).value(), image_snapshot_of(*info)};
}

// The output path with its parent resolved, and whether it exists.
struct ResolvedOutput {
  std::string path;
  bool exists = false;
};

// Resolves an existing directory as a whole. For one that is not there yet it resolves the parent
// and appends the last name, since a missing path has no canonical form. With /data a link to
// /mnt/d and a missing /data/jobs/7, the result is /mnt/d/jobs/7.
Result<ResolvedOutput, PhotoRecError> resolve_output(Env& env, const std::string& output) {
  if (!is_absolute(output)) return Err(invalid("output directory", output, "path must be absolute"));
  if (!env.stat_no_follow(output).ok()) {
    auto components = platform::path_components(output);
    if (components.empty()) {
      return Err(invalid("output directory", output, "path must have an existing parent directory"));
    }
    // The last component is appended without being resolved, so ".." here would name a directory
    // above the resolved parent.
    if (components.back() == "..") return Err(invalid("output directory", output, "path must name a per-job directory"));
    std::string parent = "/";
    // Stops one short of the last component: of data, jobs and 7 it joins /data/jobs.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) parent = platform::join_path(parent, std::string(components[i]));
    auto canonical_parent = env.canonical_path(parent);
    if (!canonical_parent.ok()) {
      return Err(PhotoRecError::io_at("resolve PhotoRec output parent", parent, std::move(canonical_parent).error()));
    }
    std::string resolved = platform::join_path(*canonical_parent, std::string(components.back()));
    // The resolved spelling is inspected again, since this answer decides whether the caller tests
    // the directory for emptiness before going on.
    return ResolvedOutput{resolved, env.stat_no_follow(resolved).ok()};
  }
  auto canonical = env.canonical_path(output);
  if (!canonical.ok()) {
    return Err(PhotoRecError::io_at("resolve PhotoRec output directory", output, std::move(canonical).error()));
  }
  auto info = env.stat_no_follow(*canonical);
  if (!info.ok()) {
    return Err(PhotoRecError::io_at("inspect PhotoRec output directory", *canonical, std::move(info).error()));
  }
  if (!info->is_directory()) return Err(invalid("output directory", *canonical, "path is not a directory"));
  return ResolvedOutput{std::move(canonical).value(), true};
}

// Resolves each root before comparing, so a root given through a link still matches the canonical
// output path. A root that cannot be resolved fails the job instead of being skipped, because the
// output could not be shown to lie outside it. An empty list passes.
Result<void, PhotoRecError> check_outside_volumes(Env& env, const std::string& output,
                                                  const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (!is_absolute(root)) return Err(invalid("source volume root", root, "path must be absolute"));
    auto canonical = env.canonical_path(root);
    if (!canonical.ok()) return Err(PhotoRecError::io_at("resolve source volume root", root, std::move(canonical).error()));
    if (starts_with_components(output, *canonical)) {
      return Err(invalid("output directory", output, "output is inside a source volume"));
    }
  }
  return {};
}

bool is_family_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' || c == '_';
}

// The reserved words are tokens that build_photorec_script writes itself; taken as a family name,
// one of them would change the meaning of the tokens around it. The byte test also keeps out the
// comma, which separates tokens.
bool is_valid_family(const std::string& family) {
  static constexpr std::string_view kReserved[] = {"enable", "search", "disable", "fileopt", "options", "everything"};
  if (family.empty() || family.size() > 32) return false;
  if (!std::all_of(family.begin(), family.end(), is_family_byte)) return false;
  return std::find(std::begin(kReserved), std::end(kReserved), family) == std::end(kReserved);
}

// The families as script identifiers: trimmed, lowered, unique, sorted.
Result<std::set<std::string>, PhotoRecError> checked_families(const std::vector<std::string>& families) {
  // The limit applies to the names as given, before duplicates are merged.
  if (families.size() > kMaxPhotoRecFamilies) {
    return Err(PhotoRecError::InvalidRequest{"at most " + std::to_string(kMaxPhotoRecFamilies) +
                                             " PhotoRec file families are allowed"});
  }
  std::set<std::string> checked;
  for (const std::string& family : families) {
    // Normalising comes before the test and the insert, so " JPG " and "jpg" end up as one entry.
    // The error below still quotes the name as the caller wrote it.
    std::string normal = ascii_lower(trim_white_space(family));
    if (!is_valid_family(normal)) {
      return Err(PhotoRecError::InvalidRequest{"invalid PhotoRec file-family identifier: " + json::debug_quoted(family)});
    }
    checked.insert(std::move(normal));
  }
  return checked;
}

}  // namespace

Result<void, PhotoRecError> ensure_empty_output_directory(Env& env, const std::string& directory) {
  auto entries = env.list_directory(directory);
  // A directory that cannot be listed is an error, so it is not taken for an empty one.
  if (!entries.ok()) {
    return Err(PhotoRecError::io_at("inspect PhotoRec output contents", directory, std::move(entries).error()));
  }
  if (!entries->empty()) {
    return Err(invalid("output directory", directory, "directory must be empty for a new PhotoRec job"));
  }
  return {};
}

// The order of the tokens matters, as each family name is followed by the word that applies to it.
// For families png and jpg, disabled family ext2, no partition and the whole space, the script is
// "fileopt,everything,disable,jpg,enable,png,enable,ext2,disable,wholespace,search".
Result<std::string, PhotoRecError> build_photorec_script(const PhotoRecJobRequest& request) {
  std::vector<std::string> tokens;
  switch (request.partition.kind) {
    case PhotoRecPartition::Kind::Unspecified:
      break;
    case PhotoRecPartition::Kind::None:
      tokens.push_back("partition_none");
      break;
    case PhotoRecPartition::Kind::Numbered:
      // Zero is also the default of the number field, so this catches a Numbered request whose
      // number was not set.
      if (request.partition.number == 0) return Err(PhotoRecError::InvalidRequest{"PhotoRec partition numbers are one-based"});
      tokens.push_back(std::to_string(request.partition.number));
      break;
  }
  if (request.keep_corrupted) {
    tokens.push_back("options");
    tokens.push_back("keep_corrupted_file");
  }
  tokens.push_back("fileopt");
  tokens.push_back("everything");
  // With a family list everything is switched off first and the chosen names are switched on after
  // it; without a list everything stays on.
  tokens.push_back(request.families ? "disable" : "enable");
  if (request.families) {
    // An empty list is not the same as an absent one: it would switch everything off and nothing
    // back on.
    if (request.families->empty()) {
      return Err(PhotoRecError::InvalidRequest{"at least one PhotoRec file family is required"});
    }
    HOLVEN_TRY_ASSIGN(std::set<std::string> chosen, checked_families(*request.families));
    for (const std::string& family : chosen) {
      tokens.push_back(family);
      tokens.push_back("enable");
    }
  }
  // These tokens follow the selection, so they apply on top of either form of it.
  HOLVEN_TRY_ASSIGN(std::set<std::string> disabled, checked_families(request.disabled_families));
  for (const std::string& family : disabled) {
    tokens.push_back(family);
    tokens.push_back("disable");
  }
  tokens.push_back(request.free_space_only ? "freespace" : "wholespace");
  tokens.push_back("search");
  std::string script;
  for (const std::string& token : tokens) {
    // No token is empty, so an empty script can only mean that the first token is due and needs no
    // comma.
    if (!script.empty()) script += ',';
    script += token;
  }
  return script;
}

std::uint32_t photorec_pass_count(const PhotoRecJobRequest& request) { return request.keep_corrupted ? 3 : 2; }

Result<PhotoRecPreparedJob, PhotoRecError> prepare_photorec_job(Env& env, const PhotoRecJobRequest& request) {
  HOLVEN_TRY_ASSIGN(PreparedSource source, prepare_source(env, request));
  HOLVEN_TRY_ASSIGN(ResolvedOutput resolved, resolve_output(env, request.output_directory));
  if (resolved.exists) HOLVEN_TRY(ensure_empty_output_directory(env, resolved.path));
  if (same_components(resolved.path, source.path)) {
    return Err(invalid("output directory", resolved.path, "output cannot be the PhotoRec source"));
  }
  HOLVEN_TRY(check_outside_volumes(env, resolved.path, request.source_volume_roots));

  // The path is looked at again just before creation, and mode 0700 leaves the new directory open
  // to its owner only.
  if (!env.stat_no_follow(resolved.path).ok()) {
    auto created = env.create_directory(resolved.path, 0700);
    if (!created.ok()) {
      return Err(PhotoRecError::io_at("create PhotoRec output directory", resolved.path, std::move(created).error()));
    }
  }
  // From here on this canonical path replaces the resolved one, and each output path in the job is
  // built from it.
  auto output = env.canonical_path(resolved.path);
  if (!output.ok()) {
    return Err(PhotoRecError::io_at("resolve created PhotoRec output directory", resolved.path,
                                    std::move(output).error()));
  }
  HOLVEN_TRY(ensure_empty_output_directory(env, *output));
  HOLVEN_TRY(check_outside_volumes(env, *output, request.source_volume_roots));

  HOLVEN_TRY_ASSIGN(std::string script, build_photorec_script(request));
  PhotoRecPreparedJob job;
  job.source = std::move(source.path);
  job.source_snapshot = source.snapshot;
  job.output_directory = std::move(output).value();
  // The engine adds a dot and an index to this prefix. The code in photorec_process.cpp looks for
  // "recovered.<n>" by the same word, so both must change together.
  job.output_prefix = platform::join_path(job.output_directory, "recovered");
  job.log_path = platform::join_path(job.output_directory, std::string(kPhotoRecLogName));
  job.stdout_path = platform::join_path(job.output_directory, std::string(kPhotoRecStdoutName));
  job.stderr_path = platform::join_path(job.output_directory, std::string(kPhotoRecStderrName));
  job.script = std::move(script);
  job.raw_device = request.raw_device;
  return job;
}

bool photorec_source_unchanged(Env& env, const PhotoRecPreparedJob& job) {
  if (!job.source_snapshot) return true;
  auto info = env.stat_no_follow(job.source);
  // Links are not followed here either, so an image replaced by a link counts as changed even when
  // the link leads to the same data.
  return info.ok() && info->is_regular() && image_snapshot_of(*info) == *job.source_snapshot;
}

EngineCommand build_photorec_command(const PhotoRecPreparedJob& job, const std::string& executable) {
  EngineCommand command;
  command.program = executable;
  command.arguments = {"/logname", engine_argument_path(job.log_path),    "/log",
                       "/d",       engine_argument_path(job.output_prefix), "/cmd",
                       engine_argument_path(job.source), job.script};
  // The engine saves its session file in its working directory, so this keeps that file inside the
  // job's own folder.
  command.current_directory = job.output_directory;
  // The C locale asks for untranslated messages, which the reading of progress lines and of the
  // log relies on.
  command.environment = {{"LC_ALL", "C"}, {"LANG", "C"}};
  if (!job.raw_device) command.environment.emplace_back("__COMPAT_LAYER", "RunAsInvoker");
  command.environment.emplace_back("TERM", "xterm");
  return command;
}

}  // namespace holven::engines
