#include "app/analysis/undelete_outcome.h"

#include <set>

#include "app/records/command_error.h"
#include "app/storage/destination_checks.h"
#include "src/engines/testdisk/job.h"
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

enum class Fault { Incomplete, NotWritten, Renamed };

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

std::vector<Finding> check_listed(platform::Env& env, const platform::Fd& root,
                                  const engines::TestDiskUndeleteLog& log, std::set<std::string>& accounted) {
  std::vector<Finding> found;
  for (const auto& file : log.listed) {
    // TestDisk runs where its working directory's path is too long to name,
    // so it names each file "." + "/" + the listed path, cut to 255 bytes.
    std::string formed = "./" + file.path;
    if (formed.size() > kEngineNameBytes) {
      std::string cut = formed.substr(0, kEngineNameBytes);
      accounted.insert(inside(cut));
      if (file_at(env, root, cut)) {
        found.push_back({Fault::Renamed, "Written under a shortened name (the path is too long): " + shown(file.path) +
                                             " as " + shown(cut)});
      } else {
        found.push_back({Fault::NotWritten, "Not written (the path is too long): " + shown(file.path)});
      }
      continue;
    }
    accounted.insert(inside(file.path));
    auto opened = file_at(env, root, file.path);
    if (!opened) {
      found.push_back({Fault::NotWritten, "Not written: " + shown(file.path)});
      continue;
    }
    const std::uint64_t size = opened->info.size;
    if (log.write_failures > 0 && size < file.size) {
      // Shorter than listed where a write failed. (The listed length is the
      // largest the file's records name, which a file that shrank once
      // exceeds: without a failed write it is no sign of a short file.)
      found.push_back({Fault::Incomplete, "Incomplete: " + shown(file.path) + " (" + bytes_text(size) + " of " +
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

}  // namespace

std::optional<UndeleteShortfall> check_undelete_output(platform::Env& env, const std::string& output,
                                                       const std::string& log_path) {
  auto read = engines::read_testdisk_capture_bytes(env, log_path, kLogBytes);
  if (!read.ok() || !*read) {
    return UndeleteShortfall{"The undelete's log could not be read, so its files could not be checked: " +
                                 (read.ok() ? std::string("the log is missing") : read.error().text()),
                             {}};
  }
  const engines::TestDiskUndeleteLog log = engines::parse_testdisk_undelete_log((*read)->text);
  auto root = env.open(output, folder_options());
  if (!root.ok()) {
    return UndeleteShortfall{"The undeleted files could not be checked: " + platform::os_error_text(root.error()), {}};
  }
  std::set<std::string> accounted;
  std::vector<Finding> found = check_listed(env, *root, log, accounted);
  for (const std::string& name : log.not_created) {
    if (accounted.insert(inside(name)).second) found.push_back({Fault::NotWritten, "Not written: " + shown(name)});
  }
  const std::size_t tried = std::max<std::size_t>(log.listed.size(), log.tried.value_or(0));
  // Files the count misses that the listing does not name (a log cut at its
  // start, a name with a line break).
  std::size_t unnamed = 0;
  if (log.written && log.tried && *log.written < *log.tried) {
    std::size_t counted = static_cast<std::size_t>(*log.tried - *log.written);
    std::size_t named = 0;
    for (const Finding& f : found) named += f.fault == Fault::Renamed ? 0 : 1;
    if (counted > named) unnamed = counted - named;
  }
  if (found.empty() && unnamed == 0 && log.written) return std::nullopt;

  std::size_t incomplete = 0;
  std::size_t missing = unnamed;
  std::size_t renamed = 0;
  for (const Finding& f : found) {
    (f.fault == Fault::Incomplete ? incomplete : f.fault == Fault::NotWritten ? missing : renamed) += 1;
  }
  UndeleteShortfall out;
  bool full = !storage::ensure_destination_free_space(env, output, 0).ok();
  std::vector<std::string> parts;
  if (incomplete) parts.push_back(count_text(incomplete, "is incomplete", "are incomplete"));
  if (missing) parts.push_back(count_text(missing, "was not written", "were not written"));
  if (renamed) parts.push_back(count_text(renamed, "was written under a shortened name", "were written under a shortened name"));
  std::string summary;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    summary += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  std::string body;
  if (!log.written) {
    body = "TestDisk did not finish the undelete: its log has no final count";
    if (!summary.empty()) body += "; of the files it listed, " + summary;
  } else {
    body = "not every undeleted file was written whole: of " + std::to_string(tried) + " files, " + summary;
  }
  body += ". The files written whole stay in the destination folder";
  if (full) {
    out.error = "The destination ran out of space; " + body +
                ". Free space on the destination, or choose another, and undelete again";
  } else {
    if (body[0] == 'n') body[0] = 'N';
    out.error = std::move(body);
  }
  for (std::size_t i = 0; i < found.size() && i < kUndeleteShortfallWarnings; ++i) {
    out.warnings.push_back(std::move(found[i].line));
  }
  if (found.size() > kUndeleteShortfallWarnings) {
    out.warnings.push_back("… and " + std::to_string(found.size() - kUndeleteShortfallWarnings) + " more files");
  }
  if (unnamed) {
    out.warnings.push_back("TestDisk could not undelete " + count_text(unnamed, "more file", "more files") +
                           " that its log does not name");
  }
  return out;
}

void apply_undelete_check(platform::Env& env, records::FilesystemRecoveryCompleteEvent& event,
                          const engines::TestDiskRunResult& run) {
  std::string log = platform::join_path(run.job_directory, std::string(engines::kTestDiskLogName));
  auto shortfall = check_undelete_output(env, event.destination, log);
  if (!shortfall) return;
  event.warnings = std::move(shortfall->warnings);
  event.error = records::classify_error_message(std::move(shortfall->error));
}

}  // namespace holven::analysis
