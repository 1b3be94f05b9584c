#include "app/analysis/undelete_outcome.h"

#include <set>

#include "app/records/command_error.h"
#include "app/storage/destination_checks.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/work_folder.h"
#include "src/engines/testdisk/capture.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/json/utf8.h"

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
enum class Fault { Incomplete, Short, NotWritten, Renamed, Stranded };

struct Finding {
  Fault fault;
  std::string line;
};

platform::OpenOptions folder_options() {
  platform::OpenOptions o;
  o.directory = true;
  return o;
}

// The components of a path TestDisk formed under its working directory.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// The regular file at `path` below `root`, opened without following links.
std::optional<platform::OpenedFile> file_at(platform::Env& env, const platform::Fd& root, std::string_view path) {
  std::vector<std::string> parts = components(path);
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
  for (const std::string& part : components(listed)) out += (out.empty() ? "" : "/") + part;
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

std::vector<Finding> check_listed(platform::Env& env, const platform::Fd& root, const UndeleteOutput& output,
                                  const engines::TestDiskUndeleteLog& log, std::set<std::string>& accounted) {
  std::set<std::string> stranded;
  for (const auto& entry : output.stranded) stranded.insert(entry.name);
  std::vector<Finding> found;
  for (const auto& file : log.listed) {
    // TestDisk names each file from its working directory ("." in its work
    // folder), "/" and the listed path, cut to 255 bytes.
    const std::string formed = output.names_from + "/" + file.path;
    if (formed.size() > kEngineNameBytes) {
      const std::string cut = relative_to_output(formed.substr(0, kEngineNameBytes), output.names_from);
      accounted.insert(cut);
      if (file_at(env, root, cut)) {
        found.push_back({Fault::Renamed, "Written under a shortened name (the path is too long): " + shown(file.path) +
                                             " as " + json::to_valid_utf8(cut)});
      } else {
        found.push_back({Fault::NotWritten, "Not written (the path is too long): " + shown(file.path)});
      }
      continue;
    }
    const std::string path = inside(file.path);
    accounted.insert(path);
    if (stranded.contains(path.substr(0, path.find('/')))) {
      found.push_back({Fault::Stranded, ""});
      continue;
    }
    auto opened = file_at(env, root, path);
    if (!opened) {
      found.push_back({Fault::NotWritten, "Not written: " + shown(file.path)});
      continue;
    }
    const std::uint64_t size = opened->info.size;
    if (log.write_failures > 0 && size < file.size) {
      // Shorter than listed where a write failed. (The listed length is the
      // largest the file's records name, which a file that shrank once
      // exceeds: without a failed write it is no sign of a short file.)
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
    }
  }
  return found;
}

std::string joined_counts(const std::vector<std::string>& parts) {
  std::string summary;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    summary += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return summary;
}

}  // namespace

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
  std::set<std::string> accounted;
  std::vector<Finding> found = check_listed(env, *root, output, log, accounted);
  for (const std::string& name : log.not_created) {
    if (accounted.insert(relative_to_output(name, output.names_from)).second) {
      found.push_back({Fault::NotWritten, "Not written: " + shown(relative_to_output(name, output.names_from))});
    }
  }
  std::size_t count[5] = {};
  for (const Finding& f : found) ++count[static_cast<int>(f.fault)];
  const std::size_t incomplete = count[static_cast<int>(Fault::Incomplete)] + count[static_cast<int>(Fault::Short)];
  const std::size_t renamed = count[static_cast<int>(Fault::Renamed)];
  const std::size_t stranded = count[static_cast<int>(Fault::Stranded)];
  // The engine counts as not written the files it could not create or
  // write; those its log does not name (a log cut at its start) are counted
  // from its "done" line. A file it wrote with holes is among its written.
  std::size_t unnamed = 0;
  if (log.written && log.tried && *log.written < *log.tried) {
    const std::size_t failed = static_cast<std::size_t>(*log.tried - *log.written);
    const std::size_t named = count[static_cast<int>(Fault::NotWritten)] + count[static_cast<int>(Fault::Short)];
    if (failed > named) unnamed = failed - named;
  }
  const std::size_t missing = count[static_cast<int>(Fault::NotWritten)] + unnamed;
  if (found.empty() && unnamed == 0 && log.written && output.stranded.empty()) return std::nullopt;

  const std::size_t tried = std::max<std::size_t>(log.listed.size(), log.tried.value_or(0));
  const std::size_t short_of_whole = incomplete + missing + stranded;
  const bool some_whole = tried > short_of_whole;
  std::vector<std::string> parts;
  if (incomplete) parts.push_back(count_text(incomplete, "is incomplete", "are incomplete"));
  if (missing) parts.push_back(count_text(missing, "was not written", "were not written"));
  if (renamed) parts.push_back(count_text(renamed, "was written under a shortened name", "were written under a shortened name"));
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
  const bool full = !storage::ensure_destination_free_space(env, output.folder, 0).ok();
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
                          std::vector<engines::TestDiskStrandedEntry> stranded) {
  std::string log = platform::join_path(run.job_directory, std::string(engines::kTestDiskLogName));
  UndeleteOutput output{event.destination, run.names_from.value_or("."), std::move(stranded)};
  auto shortfall = check_undelete_output(env, output, log);
  if (!shortfall) return;
  event.warnings = std::move(shortfall->warnings);
  event.error = records::classify_error_message(std::move(shortfall->error));
}

}  // namespace holven::analysis
