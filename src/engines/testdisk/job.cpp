/*
 * Checks a request to run TestDisk, turns it into a prepared job and then into a command, and can
 * compare the source with its snapshot again later. Preparation goes from the script, which needs
 * no file access, to the source and then the directories, and creates directories only once those
 * checks have passed. The two recheck functions rely on the source path and snapshot that
 * preparation stored in the job, so they need a job that came from it. The command builder only
 * translates the job's fields and touches no file. Failures come back as TestDiskError values, and
 * the first one ends the work.
 */
#include "src/engines/testdisk/job.h"

#include "platform/read_only_mark.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <limits>

#include "src/engines/engine_argument_path.h"

namespace holven::engines {
namespace {

using platform::Env;
using platform::FileInfo;
using platform::IoErrorKind;

// A word that table_token or testdisk_script emits must be listed here, or the finished script is
// refused. The array size has to match the list: a larger one would leave empty entries, and
// is_safe_testdisk_token would then accept an empty token.
constexpr std::array<std::string_view, 13> kScriptWords = {
    "list",           "search",        "analyze",       "advanced",       "undelete",
    "allundelete",    "partition_i386", "partition_gpt", "partition_mac", "partition_none",
    "partition_sun",  "partition_xbox", "partition_humax"};

constexpr std::string_view kWholeDiskReason = "Windows TestDisk sources must be whole disks named \\\\.\\PhysicalDriveN";
constexpr std::string_view kWritableImageReason =
    "the image is writable. To protect the source, make a separate image copy and mark that copy Read-only in "
    "File Explorer Properties (or run `attrib +R \"C:\\path\\to\\image.img\"`), then retry. Holvenmarsh will not "
    "change source permissions automatically";
constexpr std::string_view kUndeleteReason =
    "TestDisk documents undelete for this filesystem only through interactive file and destination selection; "
    "Holvenmarsh will not synthesize terminal input";
constexpr std::string_view kOnSourceReason = "directory is on the live source device; choose storage on another physical disk";
constexpr std::string_view kNestedReason = "recovery destination and job directory must be separate and non-nested";

// The empty string after the switch is reached only by a value outside the listed cases;
// is_safe_testdisk_token then refuses it, so it cannot end up in a script.
std::string_view table_token(TestDiskPartitionTable table) {
  switch (table) {
    case TestDiskPartitionTable::Mbr: return "partition_i386";
    case TestDiskPartitionTable::Gpt: return "partition_gpt";
    case TestDiskPartitionTable::Apple: return "partition_mac";
    case TestDiskPartitionTable::None: return "partition_none";
    case TestDiskPartitionTable::Sun: return "partition_sun";
    case TestDiskPartitionTable::Xbox: return "partition_xbox";
    case TestDiskPartitionTable::Humax: return "partition_humax";
  }
  return "";
}

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// A directory TestDisk must write into: no write bits at all refuses it.
bool is_read_only(const FileInfo& info) { return (info.mode & platform::kWriteBits) == 0; }

// `inner` equals `outer` or lies below it, compared component by component.
bool is_at_or_under(const std::string& inner, const std::string& outer) {
  auto a = platform::path_components(inner);
  auto b = platform::path_components(outer);
  // The size test comes first because std::equal walks all of `b` and would otherwise run past the
  // end of a shorter `a`. Whole components are compared, so "/a/bc" is not under "/a/b". Links are
  // not resolved here; callers pass canonical paths.
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

bool same_path(const std::string& a, const std::string& b) {
  return platform::path_components(a) == platform::path_components(b);
}

TestDiskError invalid_input(std::string_view label, const std::string& path, std::string_view reason) {
  return TestDiskError::InvalidInput{std::string(label), path, std::string(reason)};
}

TestDiskError invalid_request(std::string message) { return TestDiskError::InvalidRequest{std::move(message)}; }

TestDiskError io(std::string_view context, const std::string& path, platform::IoError error) {
  return TestDiskError::io_at(std::string(context), path, std::move(error));
}

// A path without trailing slashes ("/a/b/" -> "/a/b"; "/" stays).
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The isolated directory a job may use: empty and writable when it exists,
// else a new name directly inside a writable directory. Returns its
// canonical path.
Result<std::string, TestDiskError> resolve_isolated_directory(Env& env, const std::string& requested,
                                                              std::string_view label) {
  if (!is_absolute(requested)) return Err(invalid_input(label, requested, "path must be absolute"));
  // In a POSIX lookup a trailing slash follows a symlink, so "/a/link/" could get past the symlink
  // check below if the slash were kept.
  std::string path = without_trailing_slashes(requested);
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    // Only a path that does not exist counts as a new directory. Another failure, such as a denied
    // lookup, says nothing about what is there and is returned as an error.
    if (info.error().kind != IoErrorKind::NotFound) {
      return Err(io("inspect TestDisk isolated directory link", requested, info.error()));
    }
    if (path == "/") return Err(invalid_input(label, requested, "path must have an existing parent directory"));
    std::string name = platform::file_name(path);
    // Joined to the parent, "." or ".." would name the parent itself or the directory above it,
    // not a new child.
    if (name.empty() || name == "." || name == "..") {
      return Err(invalid_input(label, requested, "path must name an isolated directory"));
    }
    // A missing path cannot be canonicalized itself, so its parent is and the name is added back.
    // If "/mnt/link" leads to "/data", a request for "/mnt/link/job" gives "/data/job". That form
    // is what the nesting and volume checks compare. The directory is not created here.
    std::string parent = platform::parent_directory(path);
    auto canonical_parent = env.canonical_path(parent);
    if (!canonical_parent.ok()) {
      return Err(io("resolve TestDisk isolated directory parent", parent, canonical_parent.error()));
    }
    auto parent_info = env.stat_no_follow(*canonical_parent);
    if (!parent_info.ok()) {
      return Err(io("inspect TestDisk isolated directory parent", *canonical_parent, parent_info.error()));
    }
    if (!parent_info->is_directory() || is_read_only(*parent_info)) {
      return Err(invalid_input(label, *canonical_parent, "parent must be a writable directory"));
    }
    return platform::join_path(*canonical_parent, name);
  }
  // Only a link in the last component is refused; links further up are resolved by canonical_path
  // below.
  if (info->is_symlink()) return Err(invalid_input(label, requested, "symlink directories are not allowed"));
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) return Err(io("resolve TestDisk isolated directory", requested, canonical.error()));
  auto resolved = env.stat_no_follow(*canonical);
  if (!resolved.ok()) return Err(io("inspect TestDisk isolated directory", *canonical, resolved.error()));
  if (!resolved->is_directory()) return Err(invalid_input(label, *canonical, "path is not a directory"));
  if (is_read_only(*resolved)) return Err(invalid_input(label, *canonical, "directory permissions are not writable"));
  auto entries = env.list_directory(*canonical);
  if (!entries.ok()) return Err(io("inspect TestDisk isolated directory contents", *canonical, entries.error()));
  // The log and output names are fixed, so leftovers of an earlier run would collide with them.
  // The same rule applies when create_isolated_directory calls this again after creating the
  // directory.
  if (!entries->empty()) {
    return Err(invalid_input(label, *canonical, "directory must be empty for a new TestDisk operation"));
  }
  return *canonical;
}

// "/dev/<name>" of a block device that is a whole disk (sysfs gives
// partitions a "partition" attribute).
bool is_whole_disk_device(Env& env, const std::string& path) {
  static constexpr std::string_view kPrefix = "/dev/";
  if (!path.starts_with(kPrefix)) return false;
  std::string name = path.substr(kPrefix.size());
  // The name becomes part of a sysfs path below, so it must be a single plain component. This also
  // refuses names deeper in /dev, such as those under "/dev/disk/".
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  // The link itself is examined, so a symlink in /dev is refused even when it leads to a whole
  // disk.
  auto info = env.stat_no_follow(path);
  if (!info.ok() || info->type != platform::FileType::BlockDevice) return false;
  auto partition = env.stat_no_follow("/sys/class/block/" + name + "/partition");
  // "/dev/sda" passes because sysfs has no "partition" entry for it, while "/dev/sda1" has one and
  // fails. An error other than NotFound leaves the question open and counts as not a whole disk.
  return !partition.ok() && partition.error().kind == IoErrorKind::NotFound;
}

// Requires a regular file that carries the read-only mark and returns its metadata snapshot.
// `canonical_out` is set only on success, after the last check, so a failed call leaves the
// caller's path as it was.
Result<TestDiskImageSnapshot, TestDiskError> inspect_image(Env& env, const std::string& requested,
                                                           std::string& canonical_out) {
  auto canonical = env.canonical_path(requested);
  if (!canonical.ok()) return Err(io("resolve TestDisk source image", requested, canonical.error()));
  auto info = env.stat_no_follow(*canonical);
  if (!info.ok()) return Err(io("inspect TestDisk source image", *canonical, info.error()));
  if (!info->is_regular()) return Err(invalid_input("source image", *canonical, "source must be a regular file"));
  auto opened = env.open(*canonical, platform::OpenOptions::inspect());
  if (!opened.ok()) return Err(io("open TestDisk source image read-only", *canonical, opened.error()));
  // The mark is read from the open file: on ntfs-3g it is the NTFS bit.
  auto marked = platform::has_read_only_mark(env, *opened, *info);
  if (!marked.ok()) return Err(io("inspect TestDisk source image", *canonical, marked.error()));
  if (!*marked) return Err(invalid_input("source image", *canonical, kWritableImageReason));
  canonical_out = *canonical;
  return image_snapshot_of(*info);
}

// Checks the volume roots of a live source; returns them canonical, each once.
Result<std::vector<std::string>, TestDiskError> resolve_volume_roots(Env& env, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (!is_absolute(root)) return Err(invalid_input("source volume root", root, "path must be absolute"));
    auto canonical = env.canonical_path(root);
    if (!canonical.ok()) return Err(io("resolve TestDisk source volume root", root, canonical.error()));
    auto info = env.stat_no_follow(*canonical);
    if (!info.ok()) return Err(io("inspect TestDisk source volume root", *canonical, info.error()));
    if (!info->is_directory()) return Err(invalid_input("source volume root", *canonical, "path is not a directory"));
    if (std::find(out.begin(), out.end(), *canonical) == out.end()) out.push_back(*canonical);
  }
  return out;
}

// Compares canonical paths, not devices, so it knows only the volume roots the caller listed; with
// none, every directory passes. A root itself is refused as well as what lies below it.
Result<void, TestDiskError> check_off_source(const std::string& dir, std::string_view label,
                                             const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (is_at_or_under(dir, root)) return Err(invalid_input(label, dir, kOnSourceReason));
  }
  return {};
}

Result<void, TestDiskError> check_not_nested(const std::string& destination, const std::string& job_directory) {
  // Tested in both directions, because either directory may be the outer one: "/r" with "/r/job"
  // fails whichever of them is the destination. Equal paths fail too.
  if (is_at_or_under(destination, job_directory) || is_at_or_under(job_directory, destination)) {
    return Err(invalid_input("recovery destination", destination, kNestedReason));
  }
  return {};
}

// Creates a missing isolated directory, then checks it again.
Result<std::string, TestDiskError> create_isolated_directory(Env& env, const std::string& path, std::string_view label,
                                                             std::string_view create_context) {
  if (!env.stat_no_follow(path).ok()) {
    if (auto made = env.create_directory(path, 0700); !made.ok()) return Err(io(create_context, path, made.error()));
  }
  // The full check runs again, whether the directory was just made or already there. Something
  // else that took the name since the first check, or files that appeared in it, are caught here,
  // and the caller gets the path as it resolves now.
  return resolve_isolated_directory(env, path, label);
}

}  // namespace

bool is_safe_testdisk_token(std::string_view token) {
  if (std::find(kScriptWords.begin(), kScriptWords.end(), token) != kScriptWords.end()) return true;
  // Accepting digits alone keeps out signs, spaces and, above all, commas, which would split one
  // token into several commands in the joined script.
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // For a token of zeros only, find_first_not_of returns npos; the min turns that into the token's
  // length, so substr gives an empty view instead of throwing. "007" becomes "7" and "000" becomes
  // empty.
  std::string_view digits = token.substr(std::min(token.find_first_not_of('0'), token.size()));
  if (digits.empty() || digits.size() > 10) return false;  // zero, or more than ten significant digits
  std::uint64_t value = 0;
  // At most ten digits remain, so the value is at most 9,999,999,999 and fits 64 bits; from_chars
  // cannot overflow and its result needs no check. The limit is applied below: 4294967295 passes,
  // 4294967296 does not.
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value <= std::numeric_limits<std::uint32_t>::max();
}

Result<std::optional<std::string>, TestDiskError> testdisk_script(
    const TestDiskPlan& plan, const std::optional<TestDiskPartitionTable>& partition_table) {
  // A listing has no script, and build_testdisk_command takes the absent value as the sign to use
  // its other argument form. A requested table would have nowhere to go, so it is refused rather
  // than dropped.
  if (plan.kind() == TestDiskPlanKind::PartitionList) {
    if (partition_table) {
      return Err(invalid_request("partition-list mode always uses TestDisk auto-detection"));
    }
    return std::optional<std::string>();
  }
  std::vector<std::string> tokens;
  // The table word has to come before the operation. Gpt with a search gives
  // "partition_gpt,analyze,search"; without a table the script starts at "analyze".
  if (partition_table) tokens.emplace_back(table_token(*partition_table));
  switch (plan.kind()) {
    case TestDiskPlanKind::Analyze: tokens.emplace_back("analyze"); break;
    case TestDiskPlanKind::Search:
      tokens.emplace_back("analyze");
      tokens.emplace_back("search");
      break;
    case TestDiskPlanKind::List: tokens.emplace_back("list"); break;
    case TestDiskPlanKind::UndeleteAll: {
      // The dereference relies on a plan of this kind carrying its undelete request.
      const TestDiskUndeleteRequest& undelete = *plan.undelete_request();
      if (undelete.filesystem != TestDiskUndeleteFilesystem::Ntfs) {
        return Err(TestDiskError(TestDiskError::UndeleteUnavailable{undelete.filesystem, std::string(kUndeleteReason)}));
      }
      // The token check below would refuse "0" as well, but with table None the number never
      // becomes a token, so this is the only place that catches it there.
      if (undelete.partition_number == 0) {
        return Err(invalid_request("TestDisk undelete partition numbers are one-based"));
      }
      tokens.emplace_back("advanced");
      // Table None leaves the number out: "partition_none,advanced,undelete,allundelete". Mbr with
      // partition 2 gives "partition_i386,advanced,2,undelete,allundelete". An absent table is not
      // equal to None, so the number is kept then too.
      if (partition_table != TestDiskPartitionTable::None) tokens.push_back(std::to_string(undelete.partition_number));
      tokens.emplace_back("undelete");
      tokens.emplace_back("allundelete");
      break;
    }
    case TestDiskPlanKind::PartitionList: break;
  }
  std::string script;
  for (const std::string& token : tokens) {
    // Each token passes this gate, including those written in the switch above, so a new word
    // there fails here until kScriptWords lists it.
    if (!is_safe_testdisk_token(token)) {
      return Err(invalid_request("unsafe or unsupported TestDisk command token: " + token));
    }
    if (!script.empty()) script.push_back(',');
    script += token;
  }
  return std::optional<std::string>(std::move(script));
}

Result<std::vector<std::uint8_t>, TestDiskError> read_source_device_identity(Env& env, const std::string& device) {
  // Denied access, on opening or on reading, gets its own error so that a caller can tell missing
  // rights from a failing device.
  auto denied = [](const platform::IoError& e) { return e.kind == IoErrorKind::PermissionDenied; };
  auto opened = env.open(device, platform::OpenOptions::read_only());
  if (!opened.ok()) {
    if (denied(opened.error())) return Err(TestDiskError(TestDiskError::AdministratorRequired{device}));
    return Err(io("open TestDisk source device read-only", device, opened.error()));
  }
  std::vector<std::uint8_t> identity(kTestDiskDeviceIdentityBytes, 0);
  auto read = platform::read_fully(env, *opened, identity.data(), identity.size());
  if (!read.ok()) {
    if (denied(read.error())) return Err(TestDiskError(TestDiskError::AdministratorRequired{device}));
    return Err(io("read TestDisk source-device identity", device, read.error()));
  }
  // An empty identity is refused because two empty ones would compare equal, and the later
  // comparison would prove nothing.
  if (*read == 0) {
    return Err(invalid_input("source device", device, "device returned no data while its identity was checked"));
  }
  // Cuts the buffer to what was read. A device that gives 512 bytes gets a 512-byte identity, not
  // one padded with zeros it never returned.
  identity.resize(*read);
  return identity;
}

// With `create_missing_directories` false this is a check without side effects on the directories:
// a missing one is accepted if its parent is writable, and the job then names a path that does not
// exist yet.
Result<TestDiskPreparedJob, TestDiskError> prepare_testdisk_job(Env& env, const TestDiskJobRequest& request,
                                                                bool create_missing_directories) {
  // Built first, so a plan that cannot be run is refused before the source is opened or a
  // directory looked at.
  auto script = testdisk_script(request.plan, request.partition_table);
  if (!script.ok()) return Err(script.error());

  TestDiskPreparedJob job;
  job.plan = request.plan;
  job.raw_device = request.raw_device;
  job.script = *script;
  if (!is_absolute(request.source)) return Err(invalid_input("source", request.source, "path must be absolute"));
  if (request.raw_device) {
    if (!is_whole_disk_device(env, request.source)) {
      return Err(invalid_input("source device", request.source, kWholeDiskReason));
    }
    auto identity = read_source_device_identity(env, request.source);
    if (!identity.ok()) return Err(identity.error());
    job.source = request.source;
    job.source_snapshot = TestDiskDeviceSnapshot{std::move(*identity)};
  } else {
    // Also fills job.source with the canonical path, which the directory comparisons below and the
    // later rechecks use. The device branch has to set it itself.
    auto snapshot = inspect_image(env, request.source, job.source);
    if (!snapshot.ok()) return Err(snapshot.error());
    job.source_snapshot = *snapshot;
  }

  auto job_directory = resolve_isolated_directory(env, request.job_directory, "job directory");
  if (!job_directory.ok()) return Err(job_directory.error());
  bool undelete = request.plan.kind() == TestDiskPlanKind::UndeleteAll;
  if (!undelete && request.recovery_destination) {
    return Err(invalid_request("a recovery destination is valid only for TestDisk undelete"));
  }
  if (undelete && !request.recovery_destination) {
    return Err(invalid_request("TestDisk undelete requires a separate recovery destination"));
  }
  std::optional<std::string> destination;
  if (request.recovery_destination) {
    auto resolved = resolve_isolated_directory(env, *request.recovery_destination, "recovery destination");
    if (!resolved.ok()) return Err(resolved.error());
    destination = *resolved;
  }

  if (same_path(*job_directory, job.source)) {
    return Err(invalid_input("job directory", *job_directory, "directory cannot be the source image"));
  }
  if (destination && same_path(*destination, job.source)) {
    return Err(invalid_input("recovery destination", *destination, "directory cannot be the source image"));
  }
  if (destination) {
    if (auto nested = check_not_nested(*destination, *job_directory); !nested.ok()) return Err(nested.error());
  }

  // Refused rather than ignored, so a caller cannot take the roots as having been checked for an
  // image. Past this point an image has an empty list, and the off-source checks below pass for
  // it.
  if (!request.raw_device && !request.source_volume_roots.empty()) {
    return Err(invalid_request("source-volume roots are valid only for a live TestDisk device"));
  }
  auto roots = resolve_volume_roots(env, request.source_volume_roots);
  if (!roots.ok()) return Err(roots.error());
  if (auto r = check_off_source(*job_directory, "job directory", *roots); !r.ok()) return Err(r.error());
  if (destination) {
    if (auto r = check_off_source(*destination, "recovery destination", *roots); !r.ok()) return Err(r.error());
  }

  // Creation waits until both directories have passed the checks above. The paths are then
  // resolved and compared again, because a link or directory further up may have changed in
  // between and led the new directory elsewhere. There is no rollback: if the destination fails, a
  // job directory already made stays behind.
  if (create_missing_directories) {
    auto made = create_isolated_directory(env, *job_directory, "job directory", "create TestDisk job directory");
    if (!made.ok()) return Err(made.error());
    job_directory = *made;
    if (destination) {
      auto made_destination = create_isolated_directory(env, *destination, "recovery destination",
                                                        "create TestDisk recovery destination");
      if (!made_destination.ok()) return Err(made_destination.error());
      destination = *made_destination;
      if (auto nested = check_not_nested(*destination, *job_directory); !nested.ok()) return Err(nested.error());
      if (auto r = check_off_source(*destination, "recovery destination", *roots); !r.ok()) return Err(r.error());
    }
    if (auto r = check_off_source(*job_directory, "job directory", *roots); !r.ok()) return Err(r.error());
  }

  job.job_directory = *job_directory;
  job.recovery_destination = destination;
  // These paths are only put together here; the files themselves are not created. They derive from
  // the job directory after its last resolution, so this must stay below the creation step.
  job.log_path = platform::join_path(job.job_directory, std::string(kTestDiskLogName));
  job.stdout_path = platform::join_path(job.job_directory, std::string(kTestDiskStdoutName));
  job.stderr_path = platform::join_path(job.job_directory, std::string(kTestDiskStderrName));
  return job;
}

namespace {

TestDiskError image_changed() {
  return TestDiskError(TestDiskError::StateChanged{"the source image metadata changed during TestDisk access"});
}

}  // namespace

Result<void, TestDiskError> check_opened_testdisk_image(Env& env, const TestDiskPreparedJob& job,
                                                        const platform::Fd& opened) {
  const auto* image = std::get_if<TestDiskImageSnapshot>(&job.source_snapshot);
  if (image == nullptr) return {};
  // The descriptor is examined, not the path, so the result holds for the very file the descriptor
  // refers to, whatever the path names by now.
  auto info = env.stat(opened);
  if (!info.ok()) return Err(io("inspect TestDisk source image", job.source, info.error()));
  if (!info->is_regular() || image_snapshot_of(*info) != *image) return Err(image_changed());
  return {};
}

Result<void, TestDiskError> verify_testdisk_source(Env& env, const TestDiskPreparedJob& job) {
  if (const auto* device = std::get_if<TestDiskDeviceSnapshot>(&job.source_snapshot)) {
    auto identity = read_source_device_identity(env, job.source);
    if (!identity.ok()) return Err(identity.error());
    // The vectors compare by length as well as content, so a device that now returns fewer bytes
    // counts as changed.
    if (*identity != device->identity) {
      return Err(TestDiskError(TestDiskError::StateChanged{
          "the physical source device changed during TestDisk access; reconnect it and run analysis again"}));
    }
    return {};
  }
  const auto& image = std::get<TestDiskImageSnapshot>(job.source_snapshot);
  // Looks the source up by path again without following a link, so a file or symlink put in its
  // place is noticed. A source that is gone gives an I/O error, not StateChanged.
  auto info = env.stat_no_follow(job.source);
  if (!info.ok()) return Err(io("reinspect TestDisk source image", job.source, info.error()));
  TestDiskImageSnapshot now = image_snapshot_of(*info);
  bool marked = false;
  // Anything but a regular file is not opened; `marked` stays false and the test below reports the
  // change.
  if (info->is_regular()) {
    auto opened = env.open(job.source, platform::OpenOptions::inspect());
    if (!opened.ok()) return Err(io("reinspect TestDisk source image", job.source, opened.error()));
    auto mark = platform::has_read_only_mark(env, *opened, *info);
    if (!mark.ok()) return Err(io("reinspect TestDisk source image", job.source, mark.error()));
    marked = *mark;
  }
  // Losing the read-only mark counts as a change even if the snapshot still matches.
  if (!info->is_regular() || !marked || now != image) {
    return Err(image_changed());
  }
  return {};
}

// /proc/self refers to the process that looks it up, so "/proc/self/fd/7" works only where
// descriptor 7 is open under that number. That is why build_testdisk_command also sets
// kept_descriptor.
std::string testdisk_source_alias(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

EngineCommand build_testdisk_command(const TestDiskPreparedJob& job, const std::string& executable,
                                     std::optional<int> source_descriptor) {
  EngineCommand command;
  command.program = executable;
  std::string source = engine_argument_path(job.source);
  if (source_descriptor) {
    source = testdisk_source_alias(*source_descriptor);
    command.kept_descriptor = *source_descriptor;
  }
  // The listing form passes neither a script nor a log name, so log_path goes unused for it.
  if (!job.script) {
    command.arguments = {"-lu", std::move(source)};
  } else {
    command.arguments = {"/logname", engine_argument_path(job.log_path), "/log", "/cmd", std::move(source),
                         *job.script};
  }
  // An undelete runs inside its recovery destination, every other plan in the job directory. The
  // log is named separately through log_path and does not depend on this choice.
  command.current_directory = job.recovery_destination.value_or(job.job_directory);
  // LC_ALL overrides the other locale variables, so the output does not vary with the user's
  // language settings.
  command.environment = {{"LC_ALL", "C"}, {"LANG", "C"}};
  // On Windows this setting starts a program with the caller's own rights instead of asking for
  // elevation. Image runs get it; live device runs do not.
  if (!job.raw_device) command.environment.emplace_back("__COMPAT_LAYER", "RunAsInvoker");
  std::string name = platform::file_name(executable);
  // TERMINFO tells ncurses where to look for terminal descriptions, here the program's own
  // directory: "/opt/td/testdisk" gives "/opt/td". A bare "testdisk" names no directory, so the
  // variable is left out.
  if (executable.find('/') != std::string::npos && !name.empty()) {
    command.environment.emplace_back("TERMINFO", engine_argument_path(platform::parent_directory(executable)));
  }
  // ncurses needs a terminal with cursor addressing to draw TestDisk's screens.
  command.environment.emplace_back("TERM", "xterm");
  return command;
}

}  // namespace holven::engines
