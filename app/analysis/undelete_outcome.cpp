#include "app/analysis/undelete_outcome.h"

#include <map>
#include <set>

#include "app/jobs/cut_undeletes.h"
#include "app/records/command_error.h"
#include "app/storage/destination_checks.h"
#include "platform/planned_path.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/work_folder.h"
#include "src/engines/testdisk/capture.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/core/ascii.h"
#include "src/json/utf8.h"
#include "src/naming/no_replace.h"
#include "src/recover/recovered_name.h"
#include "src/recover/staged_copy.h"
#include "src/recover/zero_tail.h"

namespace holven::analysis {
namespace {

// The whole log of a run of a very large volume is not kept in memory: its
// tail still holds the count.
constexpr std::uint64_t kLogBytes = 64ULL * 1024 * 1024;
// TestDisk forms each name in a 256-byte buffer.
constexpr std::size_t kEngineNameBytes = 255;

// Incomplete: written with holes (the engine counted it written). Short:
// shorter than listed where a write failed (the engine counted it failed).
// Stranded: under an entry that could not move out of the work folder.
// Overwritten: TestDisk wrote another listed file over it (their names are
// one on this drive). Renamed: whole, under a name this drive needed.
// Unchecked: in the folder, but past where the engine's log ends (a log cut
// short names no length to judge it by).
// Whole: brought back whole at its listed path by the second pass.
enum class Fault { Incomplete, Short, NotWritten, Renamed, Stranded, Overwritten, Unchecked, Whole };

struct Finding {
  Fault fault;
  std::string line;
};

platform::OpenOptions folder_options() {
  platform::OpenOptions o;
  o.directory = true;
  return o;
}

// The regular file at `path` below `root`, opened without following links.
std::optional<platform::OpenedFile> file_at(platform::Env& env, const platform::Fd& root, std::string_view path) {
  std::vector<std::string> parts = platform::owned_components(path);
  if (parts.empty()) return std::nullopt;
  std::optional<platform::Fd> held;
  const platform::Fd* dir = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = env.open_at(*dir, parts[i], folder_options());
    if (!next.ok()) return std::nullopt;
    held = std::move(next).value();
    dir = &*held;
  }
  auto opened = platform::open_and_stat_at(env, *dir, parts.back());
  if (!opened.ok() || !opened->info.is_regular()) return std::nullopt;
  return std::move(opened).value();
}

// A path TestDisk formed, inside the volume: without its "./" and empty parts.
std::string inside(std::string_view listed) {
  std::string out;
  for (const std::string& part : platform::owned_components(listed)) out += (out.empty() ? "" : "/") + part;
  return out.empty() ? std::string(listed) : out;
}

// The listed path as a person reads it.
std::string shown(std::string_view listed) { return json::to_valid_utf8(inside(listed)); }

std::string bytes_text(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A name TestDisk formed (`names_from`, "/", the listed path) as a path
// inside the output folder.
std::string relative_to_output(std::string_view formed, std::string_view names_from) {
  if (names_from != "." && formed.size() > names_from.size() && formed.starts_with(names_from) &&
      formed[names_from.size()] == '/') {
    formed.remove_prefix(names_from.size() + 1);
  }
  return inside(formed);
}

// What TestDisk lists, where it put it on this drive. TestDisk names each
// file from its working directory ("." in its work folder), "/" and the
// listed path, cut to 255 bytes, and creates it over any file of that name:
// listed files whose names come out as one (a cut that drops what sets them
// apart, names that differ only by case on a drive that takes them as one)
// leave one file, the last one it wrote.
struct Placed {
  const engines::TestDiskUndeleteLog::Listed* file;
  std::string slot;  // inside the output folder
  bool cut = false;
};

// A listed file the first pass lost to a name the drive made one or refused,
// with its finding; `group` numbers the case variants that share a slot.
struct Lost {
  std::size_t finding;
  const engines::TestDiskUndeleteLog::Listed* file;
  std::optional<std::size_t> group;
};

struct CaseGroup {
  std::string slot;
  std::size_t members = 0;
};

struct LostFiles {
  std::vector<Lost> files;
  std::vector<CaseGroup> case_groups;
};

// Whether a second pass, run where TestDisk names files from ".", writes the
// file under its own listed path (a path TestDisk does not cut).
bool second_pass_can_name(const std::string& path) { return 2 + inside(path).size() <= kEngineNameBytes; }

bool refused_name(std::string_view listed) {
  for (const std::string& part : platform::owned_components(listed)) {
    if (recover::portable_name(part) != part) return true;
  }
  return false;
}

bool folds_case(platform::Env& env, const platform::Fd& root) {
  return recover::names_fold_case(env, root, ".holvenmarsh-case-probe");
}

std::string case_key(std::string_view slot, bool fold) { return fold ? ascii_lower(slot) : std::string(slot); }

// Why a file TestDisk did not write was not written, where its name says.
std::string not_written_line(std::string_view listed, std::uint64_t name_max) {
  for (const std::string& part : platform::owned_components(listed)) {
    if (part.size() > name_max) return "Not written (the name is longer than this drive takes): " + shown(listed);
  }
  for (const std::string& part : platform::owned_components(listed)) {
    if (recover::portable_name(part) != part) {
      return "Not written (the drive refuses this name: it holds characters or a device name that Windows "
             "drives do not take): " +
             shown(listed);
    }
  }
  return "Not written: " + shown(listed);
}

// Gives the file at `slot` (a name TestDisk cut) the listed path, each
// folder made as needed and each name fitted to the drive; a name taken
// already gets " (recovered N)". The path it now has, or none when it stays
// at `slot`.
std::optional<std::string> name_as_listed(platform::Env& env, const platform::Fd& root, const std::string& slot,
                                          std::string_view listed, std::uint64_t name_max) {
  std::vector<std::string> from_parts = platform::owned_components(slot);
  std::vector<std::string> to_parts = platform::owned_components(listed);
  if (from_parts.empty() || to_parts.empty()) return std::nullopt;
  std::optional<platform::Fd> from_dir_held;
  const platform::Fd* from_dir = &root;
  for (std::size_t i = 0; i + 1 < from_parts.size(); ++i) {
    auto next = env.open_at(*from_dir, from_parts[i], folder_options());
    if (!next.ok()) return std::nullopt;
    from_dir_held = std::move(next).value();
    from_dir = &*from_dir_held;
  }
  // Out of the way first: the cut name may be that of a folder on its path.
  const std::string aside(jobs::kUndeleteNamingAsideName);
  if (!naming::rename_no_replace_at(env, *from_dir, from_parts.back(), *from_dir, aside).ok()) return std::nullopt;
  auto back = [&]() { (void)naming::rename_no_replace_at(env, *from_dir, aside, *from_dir, from_parts.back()); };

  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(name_max, kEngineNameBytes));
  std::optional<platform::Fd> to_dir_held;
  const platform::Fd* to_dir = &root;
  std::string placed;
  for (std::size_t i = 0; i + 1 < to_parts.size(); ++i) {
    // The folder's own name, or its portable form where the drive refuses it.
    std::string part = recover::shortened_name(to_parts[i], limit);
    auto made = env.create_directory_at(*to_dir, part, 0755);
    if (!made.ok() && made.error().kind != platform::IoErrorKind::AlreadyExists &&
        recover::refuses_name(made.error())) {
      part = recover::shortened_name(recover::portable_name(to_parts[i]), limit);
      (void)env.create_directory_at(*to_dir, part, 0755);
    }
    auto next = env.open_at(*to_dir, part, folder_options());
    if (!next.ok()) {
      back();
      return std::nullopt;
    }
    to_dir_held = std::move(next).value();
    to_dir = &*to_dir_held;
    placed += part + "/";
  }
  const std::string own = to_parts.back();
  for (std::uint32_t n = 0; n < 1000; ++n) {
    std::string name = recover::shortened_name(n == 0 ? own : recover::collision_name(own, n), limit);
    auto moved = naming::rename_no_replace_at(env, *from_dir, aside, *to_dir, name);
    if (moved.ok()) return placed + name;
    if (moved.error().kind == platform::IoErrorKind::AlreadyExists) continue;
    if (recover::refuses_name(moved.error()) && recover::portable_name(name) != name) {
      const std::string portable = recover::shortened_name(recover::portable_name(own), limit);
      if (naming::rename_no_replace_at(env, *from_dir, aside, *to_dir, portable).ok()) return placed + portable;
    }
    break;
  }
  back();
  return std::nullopt;
}

std::vector<Finding> check_listed(platform::Env& env, const platform::Fd& root, const UndeleteOutput& output,
                                  const engines::TestDiskUndeleteLog& log, bool low_space, std::uint64_t name_max,
                                  std::set<std::string>& accounted, LostFiles& lost) {
  // Only where TestDisk named files from the absolute path is a name's loss
  // the drive's: in its own work folder every name is its own.
  const bool absolute = output.names_from != ".";
  auto lose = [&](std::vector<Finding>& found, const Placed& p, std::optional<std::size_t> group) {
    if (absolute && second_pass_can_name(p.file->path)) lost.files.push_back({found.size() - 1, p.file, group});
  };
  std::set<std::string> stranded;
  for (const auto& entry : output.stranded) stranded.insert(entry.name);

  std::vector<Placed> placed;
  placed.reserve(log.listed.size());
  for (const auto& file : log.listed) {
    const std::string formed = output.names_from + "/" + file.path;
    Placed p{&file, "", formed.size() > kEngineNameBytes};
    p.slot = p.cut ? relative_to_output(formed.substr(0, kEngineNameBytes), output.names_from) : inside(file.path);
    accounted.insert(p.slot);
    placed.push_back(std::move(p));
  }
  // The drive is asked whether it folds case only when two slots differ by
  // case alone.
  bool fold = false;
  {
    std::map<std::string, std::string> seen;
    for (const Placed& p : placed) {
      auto [at, fresh] = seen.emplace(ascii_lower(p.slot), p.slot);
      if (!fresh && at->second != p.slot) {
        fold = folds_case(env, root);
        break;
      }
    }
  }
  std::map<std::string, std::vector<std::size_t>> groups;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    auto& members = groups[case_key(placed[i].slot, fold)];
    if (members.empty()) order.push_back(case_key(placed[i].slot, fold));
    members.push_back(i);
  }

  std::vector<Finding> found;
  for (const std::string& key : order) {
    const std::vector<std::size_t>& members = groups[key];
    const std::string& slot = placed[members.front()].slot;
    if (stranded.contains(slot.substr(0, slot.find('/')))) {
      for (std::size_t k = 0; k < members.size(); ++k) found.push_back({Fault::Stranded, ""});
      continue;
    }
    auto opened = file_at(env, root, slot);
    if (!opened) {
      for (std::size_t i : members) {
        const auto& file = *placed[i].file;
        found.push_back({Fault::NotWritten, placed[i].cut ? "Not written (the path is too long): " + shown(file.path)
                                                          : not_written_line(file.path, name_max)});
        if (placed[i].cut || refused_name(file.path)) lose(found, placed[i], std::nullopt);
      }
      continue;
    }
    // Names that differ only by case reach a FUSE drive as files of their
    // own to the kernel, each with its own cache, while the drive writes
    // one: what is left there is none of them for sure (seen on exfat-fuse:
    // the length of one, the bytes of another).
    bool case_variants = false;
    for (std::size_t i : members) case_variants = case_variants || placed[i].slot != slot;
    if (case_variants) {
      std::optional<std::size_t> group;
      if (absolute) {
        group = lost.case_groups.size();
        lost.case_groups.push_back({slot, members.size()});
      }
      for (std::size_t i : members) {
        found.push_back({Fault::Overwritten, "Not written (this drive takes its name and " +
                                                 count_text(members.size() - 1, "other", "others") +
                                                 " that differ only by case as one, and TestDisk wrote them one over "
                                                 "another): " +
                                                 shown(placed[i].file->path)});
        lose(found, placed[i], group);
      }
      continue;
    }
    const std::uint64_t size = opened->info.size;
    // The file there is the last of them TestDisk wrote, unless its length
    // is that of another of them only.
    std::size_t holder = members.back();
    if (placed[holder].file->size != size) {
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (placed[*it].file->size == size) {
          holder = *it;
          break;
        }
      }
    }
    const Placed& held = placed[holder];
    for (std::size_t i : members) {
      if (i == holder) continue;
      // Two deleted files of one name (one deleted, made again and deleted)
      // are one name on every drive.
      const bool same_name = placed[i].file->path == held.file->path;
      found.push_back({Fault::Overwritten,
                       same_name ? "Not written (TestDisk wrote another deleted file of the same name over it): " +
                                       shown(placed[i].file->path)
                                 : "Not written (TestDisk wrote " + shown(held.file->path) +
                                       " over it: this drive takes both names as one): " +
                                       shown(placed[i].file->path)});
      if (!same_name) lose(found, placed[i], std::nullopt);
    }
    const auto& file = *held.file;
    if ((log.write_failures > 0 || low_space) && size < file.size) {
      // Shorter than listed where a write failed or the drive filled. (The
      // listed length is the largest the file's records name, which a file
      // that shrank once exceeds: on a roomy drive without a failed write it
      // is no sign of a short file.)
      found.push_back({Fault::Short, "Incomplete: " + shown(file.path) + " (" + bytes_text(size) + " of " +
                                         bytes_text(file.size) + " bytes)"});
      continue;
    }
    // TestDisk writes every byte of a file, zeros included, and never seeks
    // past one: a hole is bytes the disk never took (a destination that
    // filled after accepting the write). Blocks are no measure: compressed
    // and FUSE file systems hold whole files in fewer than their length.
    auto holes = platform::bytes_in_holes(env, opened->fd, size);
    if (holes.ok() && *holes > 0) {
      found.push_back({Fault::Incomplete, "Incomplete: " + shown(file.path) + " (" + bytes_text(*holes) + " of its " +
                                              bytes_text(size) + " bytes were never written and read as zeros)"});
      continue;
    }
    if (low_space) {
      if (auto from = recover::zeros_from(env, opened->fd, size)) {
        found.push_back({Fault::Incomplete, "Incomplete: " + shown(file.path) + " (zeros from byte " +
                                                bytes_text(*from) + " of its " + bytes_text(size) +
                                                " on: the drive ran out of room)"});
        continue;
      }
    }
    opened.reset();
    // Whole: under its own name, or under a name the product gives it.
    if (held.cut) {
      if (auto named = name_as_listed(env, root, slot, file.path, name_max)) {
        accounted.insert(*named);
        if (*named != inside(file.path)) {
          found.push_back({Fault::Renamed, "Renamed for this drive: " + shown(file.path) + " as " +
                                               json::to_valid_utf8(*named)});
        }
      } else {
        found.push_back({Fault::Renamed, "Renamed for this drive (the path is too long): " + shown(file.path) +
                                             " as " + json::to_valid_utf8(slot)});
      }
    }
  }
  return found;
}

// Copies the open file `source` into a new file `name` of `dir`, by kernel
// copy where the two file systems allow it, else by read and write. Its
// bytes reach the disk with the output's flush. Nothing is left on failure.
Result<void, platform::IoError> copy_into(platform::Env& env, const platform::OpenedFile& source,
                                          const platform::Fd& dir, const std::string& name) {
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  options.create_new = true;
  options.mode = 0666;  // an ordinary user file; the umask applies
  HOLVEN_TRY_ASSIGN(platform::Fd out, env.open_at(dir, name, options));
  auto copied = [&]() -> Result<void, platform::IoError> {
    HOLVEN_TRY_ASSIGN(std::uint64_t written,
                      recover::copy_file_chunks(env, source.fd, out, source.info.size, 0, recover::ChunkCopyOptions{}));
    if (written != source.info.size) {
      return Err(platform::IoError::of(platform::IoErrorKind::InvalidData, "staged file changed while copied"));
    }
    return {};
  }();
  if (!copied.ok()) (void)env.remove_file_at(dir, name);
  return copied;
}

// " (…; why): path" for a line "Reason (…): path" or "Reason: path".
std::string with_second_pass(const std::string& line, std::string_view why) {
  const std::size_t close = line.find("): ");
  if (close != std::string::npos) return line.substr(0, close) + "; " + std::string(why) + line.substr(close);
  const std::size_t colon = line.find(": ");
  if (colon == std::string::npos) return line;
  return line.substr(0, colon) + " (" + std::string(why) + ")" + line.substr(colon);
}

// The lost files, undeleted again into staging, each copied into the output
// under a name of its own (name_as_listed: never replacing). What the first
// pass left at a slot of case variants goes once every one of them is placed.
// The count of those placed that TestDisk's first pass counted as failed.
std::size_t bring_back_lost(platform::Env& env, const platform::Fd& root, const UndeleteOutput& output,
                     std::uint64_t name_max, const LostFiles& lost, std::vector<Finding>& found,
                     std::set<std::string>& accounted) {
  std::vector<SecondPassFile> wanted;
  wanted.reserve(lost.files.size());
  for (const Lost& l : lost.files) wanted.push_back({l.file->path, l.file->size});
  auto staged = output.second_pass(wanted);
  std::optional<platform::Fd> staging;
  std::string failed;
  if (!staged.ok()) {
    failed = "a second undelete for it could not run: " + staged.error();
  } else if (auto opened = env.open(staged->folder, folder_options()); opened.ok()) {
    staging = std::move(opened).value();
  } else {
    failed = "a second undelete for it could not be read: " + platform::os_error_text(opened.error());
  }
  // Kept before any name is set aside or copied in: a run cut while it
  // places leaves nothing hidden that the next bring-out does not find.
  const bool recorded = staging && !staged->placing_record.empty();
  if (recorded) {
    std::vector<jobs::PlacingAside> slots;
    for (std::size_t g = 0; g < lost.case_groups.size(); ++g) slots.push_back({lost.case_groups[g].slot, g});
    if (auto kept = jobs::record_placing(env, staged->placing_record, root, output.folder, staged->folder, slots);
        !kept.ok()) {
      staging.reset();
      failed = "a second undelete brought it back, but its placing here could not be recorded: " +
               platform::os_error_text(kept.error());
    }
  }
  // The slots of case variants out of the way first, so that the first of
  // them to be placed takes its own name.
  struct Aside {
    platform::Fd dir;
    std::string name;
    std::string aside;
  };
  std::vector<std::optional<Aside>> asides(lost.case_groups.size());
  if (staging) {
    for (std::size_t g = 0; g < lost.case_groups.size(); ++g) {
      std::vector<std::string> parts = platform::owned_components(lost.case_groups[g].slot);
      auto dir = env.open(output.folder, folder_options());
      for (std::size_t i = 0; dir.ok() && i + 1 < parts.size(); ++i) dir = env.open_at(*dir, parts[i], folder_options());
      if (!dir.ok()) continue;
      Aside a{std::move(dir).value(), parts.back(), jobs::collided_name(g)};
      if (naming::rename_no_replace_at(env, a.dir, a.name, a.dir, a.aside).ok()) asides[g] = std::move(a);
    }
  }
  std::vector<std::size_t> placed_in_group(lost.case_groups.size(), 0);
  std::size_t failed_first = 0;
  for (const Lost& l : lost.files) {
    Finding& f = found[l.finding];
    if (!staging) {
      f.line = with_second_pass(f.line, failed);
      continue;
    }
    const auto& file = *l.file;
    auto source = file_at(env, *staging, inside(file.path));
    bool whole = source && source->info.size == file.size;
    if (whole) {
      auto holes = platform::bytes_in_holes(env, source->fd, file.size);
      whole = !holes.ok() || *holes == 0;
    }
    if (!whole) {
      f.line = with_second_pass(f.line, "a second undelete into the workspace did not bring it back whole");
      continue;
    }
    // Opened afresh: the look for holes moved the file's offset.
    source = file_at(env, *staging, inside(file.path));
    const std::string temp(jobs::kUndeletePlacingTempName);
    auto copied = source ? copy_into(env, *source, root, temp)
                         : Result<void, platform::IoError>(Err(platform::IoError::of(
                               platform::IoErrorKind::NotFound, "staged file gone")));
    source.reset();
    if (!copied.ok()) {
      f.line = with_second_pass(f.line, "brought back whole by a second undelete, it could not be copied here: " +
                                            platform::os_error_text(copied.error()));
      continue;
    }
    auto named = name_as_listed(env, root, temp, file.path, name_max);
    if (!named) {
      (void)env.remove_file_at(root, temp);
      f.line = with_second_pass(f.line, "brought back whole by a second undelete, it could not be named here");
      continue;
    }
    accounted.insert(*named);
    if (l.group) ++placed_in_group[*l.group];
    if (f.fault == Fault::NotWritten) ++failed_first;
    if (*named == inside(file.path)) {
      f = {Fault::Whole, ""};
    } else {
      f = {Fault::Renamed, "Renamed for this drive: " + shown(file.path) + " as " + json::to_valid_utf8(*named)};
    }
  }
  // A slot whose group is all placed held none of them for sure: it goes.
  // Otherwise it is put back where its lines name it.
  for (std::size_t g = 0; g < asides.size(); ++g) {
    if (!asides[g]) continue;
    const Aside& a = *asides[g];
    if (placed_in_group[g] == lost.case_groups[g].members ||
        !naming::rename_no_replace_at(env, a.dir, a.aside, a.dir, a.name).ok()) {
      (void)env.remove_file_at(a.dir, a.aside);
    }
  }
  if (recorded) (void)jobs::end_placing(env, staged->placing_record);
  std::erase_if(found, [](const Finding& f) { return f.fault == Fault::Whole; });
  return failed_first;
}

// The files below `dir` (relative paths from `prefix`) that no listed file
// accounts for; the folders are walked, the work folder's top and entries
// of other kinds passed over.
// (Compared without case too: a drive that folds case may keep another.)
void unaccounted_files(platform::Env& env, const platform::Fd& dir, const std::string& prefix,
                       const std::set<std::string>& accounted, std::size_t depth, std::vector<std::string>& out) {
  if (depth > 64) return;
  auto entries = env.list_open_directory(dir);
  if (!entries.ok()) return;
  for (const auto& entry : *entries) {
    if (entry.name == "." || entry.name == ".." || entry.name == engines::kTestDiskWorkFolderName) continue;
    const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    auto facts = env.entry_facts_at(dir, entry.name);
    if (!facts.ok()) continue;
    if (facts->type == platform::FileType::Directory) {
      auto next = env.open_at(dir, entry.name, folder_options());
      if (next.ok()) unaccounted_files(env, *next, path, accounted, depth + 1, out);
    } else if (facts->type == platform::FileType::Regular && !accounted.contains(path) &&
               !accounted.contains(ascii_lower(path))) {
      out.push_back(path);
    }
  }
}

std::string joined_counts(const std::vector<std::string>& parts) {
  std::string summary;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    summary += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return summary;
}

}  // namespace

bool at_listed_length(platform::Env& env, const platform::Fd& folder, const SecondPassFile& file) {
  auto opened = file_at(env, folder, inside(file.path));
  return opened && opened->info.size == file.size;
}

std::optional<UndeleteShortfall> check_undelete_output(platform::Env& env, const UndeleteOutput& output,
                                                       const std::string& log_path) {
  auto read = engines::read_testdisk_capture_bytes(env, log_path, kLogBytes);
  if (!read.ok() || !*read) {
    return UndeleteShortfall{"The undelete's log could not be read, so its files could not be checked: " +
                                 (read.ok() ? std::string("the log is missing") : read.error().text()),
                             {}};
  }
  const engines::TestDiskUndeleteLog log = engines::parse_testdisk_undelete_log((*read)->text);
  auto root = env.open(output.folder, folder_options());
  if (!root.ok()) {
    return UndeleteShortfall{"The undeleted files could not be checked: " + platform::os_error_text(root.error()), {}};
  }
  // A run that stopped for space, a drive below the reserve or a failed
  // write: a file may be short of its listed length, or zeros past where
  // the drive ran out.
  const bool full = !storage::ensure_destination_free_space(env, output.folder, 0).ok();
  const bool low_space = output.low_space || full || log.write_failures > 0;
  auto max = env.name_max(*root);
  const std::uint64_t name_max = max.ok() && *max > 0 ? *max : kEngineNameBytes;
  std::set<std::string> accounted;
  LostFiles lost;
  std::vector<Finding> found = check_listed(env, *root, output, log, low_space, name_max, accounted, lost);
  // Files the engine counted as failed that the second pass brought back.
  std::size_t brought_back = 0;
  // A drive that filled has no room for them either.
  if (!lost.files.empty() && output.second_pass && !low_space) {
    brought_back = bring_back_lost(env, *root, output, name_max, lost, found, accounted);
  }
  for (const std::string& name : log.not_created) {
    const std::string relative = relative_to_output(name, output.names_from);
    if (accounted.insert(relative).second) found.push_back({Fault::NotWritten, not_written_line(relative, name_max)});
  }
  // A log that ends before its count (the run stopped, or the log's own
  // drive filled) lists only the files it reached: any other file in the
  // folder is named as one that could not be checked, never passed as whole.
  if (!log.written) {
    std::set<std::string> known = accounted;
    for (const std::string& path : accounted) known.insert(ascii_lower(path));
    std::vector<std::string> others;
    unaccounted_files(env, *root, "", known, 0, others);
    for (const std::string& path : others) {
      found.push_back({Fault::Unchecked, "Not checked (TestDisk's log ends before it, so its length is not known): " +
                                             json::to_valid_utf8(path)});
    }
  }
  std::size_t count[8] = {};
  for (const Finding& f : found) ++count[static_cast<int>(f.fault)];
  const std::size_t incomplete = count[static_cast<int>(Fault::Incomplete)] + count[static_cast<int>(Fault::Short)];
  const std::size_t renamed = count[static_cast<int>(Fault::Renamed)];
  const std::size_t stranded = count[static_cast<int>(Fault::Stranded)];
  const std::size_t overwritten = count[static_cast<int>(Fault::Overwritten)];
  const std::size_t unchecked = count[static_cast<int>(Fault::Unchecked)];
  // The engine counts as not written the files it could not create or
  // write; those its log does not name (a log cut at its start) are counted
  // from its "done" line. A file it wrote with holes, or wrote and then
  // wrote another over, is among its written.
  std::size_t unnamed = 0;
  if (log.written && log.tried && *log.written < *log.tried) {
    const std::size_t failed = static_cast<std::size_t>(*log.tried - *log.written);
    const std::size_t named =
        count[static_cast<int>(Fault::NotWritten)] + count[static_cast<int>(Fault::Short)] + brought_back;
    if (failed > named) unnamed = failed - named;
  }
  const std::size_t missing = count[static_cast<int>(Fault::NotWritten)] + overwritten + unnamed;
  if (found.empty() && unnamed == 0 && log.written && output.stranded.empty()) return std::nullopt;
  if (found.size() == renamed && unnamed == 0 && log.written && output.stranded.empty()) {
    // Every file whole, some under a name this drive needed: said, no fault.
    UndeleteShortfall renamed_only;
    std::size_t named = 0;
    for (Finding& f : found) {
      if (named++ < kUndeleteShortfallWarnings) renamed_only.warnings.push_back(std::move(f.line));
    }
    if (named > kUndeleteShortfallWarnings) {
      renamed_only.warnings.push_back("… and " + std::to_string(named - kUndeleteShortfallWarnings) + " more files");
    }
    return renamed_only;
  }

  const std::size_t tried = std::max<std::size_t>(log.listed.size(), log.tried.value_or(0));
  const std::size_t short_of_whole = incomplete + missing + stranded;
  const bool some_whole = tried > short_of_whole;
  std::vector<std::string> parts;
  if (incomplete) parts.push_back(count_text(incomplete, "is incomplete", "are incomplete"));
  if (missing) parts.push_back(count_text(missing, "was not written", "were not written"));
  if (unchecked) {
    parts.push_back(count_text(unchecked, "more in the folder could not be checked",
                               "more in the folder could not be checked"));
  }
  if (renamed) parts.push_back(count_text(renamed, "was renamed for this drive", "were renamed for this drive"));
  if (stranded || !output.stranded.empty()) {
    parts.push_back(count_text(std::max<std::size_t>(stranded, 1), "is still in the undelete's hidden work folder",
                               "are still in the undelete's hidden work folder"));
  }
  const std::string summary = joined_counts(parts);
  std::string body;
  if (!log.written) {
    body = "TestDisk did not finish the undelete: its log has no final count";
    if (!summary.empty()) body += "; of the files it listed, " + summary;
  } else {
    body = "not every undeleted file was written whole: of " + std::to_string(tried) + " files, " + summary;
  }
  body += some_whole ? ". The files written whole stay in the destination folder" : ". No file was written whole";
  if (!output.stranded.empty()) {
    body += ". Holvenmarsh moves what is left in its hidden work folder (" + std::string(engines::kTestDiskWorkFolderName) +
            ") into the destination folder when it next starts with room there";
  }
  UndeleteShortfall out;
  if (full) {
    out.error = "The destination ran out of space; " + body +
                ". Free space on the destination, or choose another, and undelete again";
  } else {
    if (body[0] == 'n') body[0] = 'N';
    out.error = std::move(body);
  }
  for (const auto& entry : output.stranded) {
    out.warnings.push_back("Still in the undelete's hidden work folder (" + platform::os_error_text(entry.error) +
                           "): " + json::to_valid_utf8(entry.name));
  }
  std::size_t named = 0;
  for (Finding& f : found) {
    if (f.line.empty()) continue;
    if (named++ < kUndeleteShortfallWarnings) out.warnings.push_back(std::move(f.line));
  }
  if (named > kUndeleteShortfallWarnings) {
    out.warnings.push_back("… and " + std::to_string(named - kUndeleteShortfallWarnings) + " more files");
  }
  if (unnamed) {
    out.warnings.push_back("TestDisk could not undelete " + count_text(unnamed, "more file", "more files") +
                           " that its log does not name");
  }
  return out;
}

void apply_undelete_check(platform::Env& env, records::FilesystemRecoveryCompleteEvent& event,
                          const engines::TestDiskRunResult& run,
                          std::vector<engines::TestDiskStrandedEntry> stranded, bool low_space,
                          SecondPass second_pass) {
  std::string log = platform::join_path(run.job_directory, std::string(engines::kTestDiskLogName));
  UndeleteOutput output{event.destination, run.names_from.value_or("."), std::move(stranded), low_space,
                        std::move(second_pass)};
  auto shortfall = check_undelete_output(env, output, log);
  if (!shortfall) return;
  event.warnings = std::move(shortfall->warnings);
  if (shortfall->error.empty()) return;
  event.error = records::classify_error_message(std::move(shortfall->error));
  event.incomplete = true;
}

}  // namespace holven::analysis
