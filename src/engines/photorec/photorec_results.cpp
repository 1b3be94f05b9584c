/*
 * Finds the numbered result directories under an output directory, walks them in ascending order
 * and offers their files one at a time to a callback. PhotoRecResultStream::stream asks find_ready
 * for the next directory, opens a ResultWalker on it and offers what next returns. The state, the
 * open walker and the pending file live in the stream between calls, so a call can stop at its
 * limit or at a refusal and the following one resumes there. Beside this path, free functions
 * count files for progress and read the logs, sharing no state with the stream.
 */
#include "src/engines/photorec/photorec_results.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "src/core/ascii.h"
#include "src/core/saturating.h"
#include "src/core/white_space.h"
#include "src/engines/terminal_line.h"
#include "src/json/utf8.h"

namespace holven::engines {
namespace {

using platform::Env;
using platform::FileType;
using platform::IoErrorKind;

constexpr std::string_view kReport = kPhotoRecReportName;
constexpr std::string_view kIndexExceeded = "PhotoRec result-directory index exceeded its supported range";

// Not a full inverse of result_directory_number: "recovered.007" parses as 7, but 7 is written
// "recovered.7". Only the directory scan in find_ready can reach a name with leading zeros.
std::string result_directory_name(std::uint64_t n) { return "recovered." + std::to_string(n); }

// Every entry of `path` with its own metadata (links not followed), sorted
// by the bytes of the names. Entries are read relative to the opened folder:
// the kernel resolves the full path once, not once per file.
Result<std::vector<ResultWalker::Entry>, PhotoRecError> list_result_directory(Env& env, const std::string& path) {
  constexpr std::string_view kContext = "enumerate PhotoRec result directory";
  platform::OpenOptions as_directory;
  as_directory.directory = true;
  auto folder = env.open(path, as_directory);
  if (!folder.ok()) return Err(PhotoRecError::io_at(std::string(kContext), path, std::move(folder).error()));
  auto names = env.list_open_directory(*folder);
  if (!names.ok()) return Err(PhotoRecError::io_at(std::string(kContext), path, std::move(names).error()));
  std::vector<ResultWalker::Entry> entries;
  entries.reserve(names->size());
  for (platform::DirEntry& entry : *names) {
    // An entry that disappears between the listing and this call fails the whole listing, whereas
    // count_result_directory tolerates it.
    auto info = env.stat_at(*folder, entry.name);
    if (!info.ok()) return Err(PhotoRecError::io_at(std::string(kContext), path, std::move(info).error()));
    entries.push_back(ResultWalker::Entry{std::move(entry.name), *info});
  }
  // Gives the walk a repeatable order that does not depend on the file system. It is byte order,
  // not numeric: "f10" comes before "f9".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ResultWalker::Entry& a, const ResultWalker::Entry& b) { return a.name < b.name; });
  return entries;
}

// Reads `path` from `offset` to its end.
Result<std::string, platform::IoError> read_from(Env& env, const platform::Fd& fd, std::uint64_t offset) {
  // A read may return less than the buffer holds, so only a zero-byte read counts as the end.
  // Bytes appended to the file meanwhile are included, so the result can be longer than the size
  // seen earlier.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    auto n = env.read_at(fd, buffer, sizeof buffer, offset);
    if (!n.ok()) return Err(std::move(n).error());
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
    offset += *n;
  }
}

// The first `limit` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  // Counts code points, not bytes: each round takes a lead byte and then its continuation bytes
  // (10xxxxxx), so the cut never splits a character. With limit 1, a text starting with a two-byte
  // character yields both bytes.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

constexpr std::uint64_t kDiagnosticTailBytes = 65536;
constexpr std::size_t kDiagnosticLines = 20;
constexpr std::size_t kDiagnosticLineChars = 512;

// Adds the last readable lines of one log to `out`, each prefixed with `label`. A log that does
// not exist adds nothing and is no error; other failures are returned.
Result<void, PhotoRecError> append_diagnostics(Env& env, const std::string& path, std::string_view label,
                                               std::vector<std::string>& out) {
  auto fd = env.open(path, platform::OpenOptions::read_only());
  if (!fd.ok()) {
    if (fd.error().kind == IoErrorKind::NotFound) return {};
    return Err(PhotoRecError::io_at("read PhotoRec log", path, std::move(fd).error()));
  }
  auto info = env.stat(*fd);
  if (!info.ok()) return Err(PhotoRecError::io_at("inspect PhotoRec log", path, std::move(info).error()));
  // A file of 100000 bytes is read from offset 34464. The start can fall inside a line or a
  // character, so the first line may be partial; to_valid_utf8 below must run before
  // first_characters, which relies on valid text.
  std::uint64_t start = info->size > kDiagnosticTailBytes ? info->size - kDiagnosticTailBytes : 0;
  auto bytes = read_from(env, *fd, start);
  if (!bytes.ok()) return Err(PhotoRecError::io_at("read PhotoRec log", path, std::move(bytes).error()));
  std::string text = json::to_valid_utf8(*bytes);
  // A carriage return redraws a terminal line; as a line break it makes each redraw a line of its
  // own.
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // Without a further newline `end` is npos and substr takes the whole rest, so an unterminated
    // last line is kept too.
    std::string line(trim_white_space(clean_terminal_line(rest.substr(0, end))));
    if (!line.empty() && !is_engine_screen_furniture(line)) lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The limit applies after blank and furniture lines are dropped: with 25 lines left, output
  // starts at index 5.
  std::size_t first = lines.size() > kDiagnosticLines ? lines.size() - kDiagnosticLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.push_back(std::string(label) + ": " + first_characters(lines[i], kDiagnosticLineChars));
  }
  return {};
}

}  // namespace

// Accepts the prefix followed by decimal digits alone: "recovered.12" gives 12, while
// "recovered.", "recovered.12a" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> result_directory_number(std::string_view name) {
  constexpr std::string_view kPrefix = "recovered.";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The first letter alone decides, in either case: "t123.jpg" is an embedded preview. The result
// reflects the name, not the engine's report.
CarvedFileMarker carved_file_marker(std::string_view name) {
  if (name.empty()) return CarvedFileMarker::Unknown;
  switch (name.front()) {
    case 'f':
    case 'F':
      return CarvedFileMarker::Complete;
    case 'b':
    case 'B':
      return CarvedFileMarker::Damaged;
    case 't':
    case 'T':
      return CarvedFileMarker::EmbeddedPreview;
    default:
      return CarvedFileMarker::Unknown;
  }
}

// Takes what follows the last dot, in lower case: "a.tar.GZ" gives "gz". "name", "name." and
// ".jpg" have no extension, and one that is not valid UTF-8 is dropped rather than repaired.
std::optional<std::string> carved_file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

// Walks the tree with an explicit stack instead of recursion. When `complete` comes back false,
// entries were missed and `files` covers just what was reached.
Result<PhotoRecDirectoryCount, PhotoRecError> count_result_directory(Env& env, const std::string& path) {
  constexpr std::string_view kContext = "enumerate PhotoRec progress directory";
  PhotoRecDirectoryCount count{path, 0, true};
  std::uint64_t examined = 0;
  std::vector<std::string> stack{path};
  // A directory or entry that vanished makes the count incomplete; any other
  // failure ends it.
  auto vanished = [&count](const platform::IoError& error) {
    if (error.kind != IoErrorKind::NotFound) return false;
    count.complete = false;
    return true;
  };
  while (!stack.empty()) {
    std::string directory = std::move(stack.back());
    stack.pop_back();
    auto entries = env.list_directory(directory);
    if (!entries.ok()) {
      if (vanished(entries.error())) continue;
      return Err(PhotoRecError::io_at(std::string(kContext), directory, std::move(entries).error()));
    }
    for (const platform::DirEntry& entry : *entries) {
      // The budget covers every entry in the whole tree, links and directories included. It is
      // tested before an entry is taken, so a tree of exactly kMaxCountedEntries entries still
      // counts as complete.
      if (examined == kMaxCountedEntries) {
        count.complete = false;
        return count;
      }
      ++examined;
      FileType type = entry.type;
      std::string entry_path = platform::join_path(directory, entry.name);
      if (type == FileType::Other) {
        // The file system did not say; ask the entry itself.
        auto info = env.stat_no_follow(entry_path);
        if (!info.ok()) {
          if (vanished(info.error())) continue;
          return Err(PhotoRecError::io_at(std::string(kContext), directory, std::move(info).error()));
        }
        type = info->type;
      }
      // Links are neither counted nor followed, so a link to a parent cannot cause a loop.
      // ResultWalker::next skips links and the report as well, which keeps the count comparable
      // with what is delivered.
      if (type == FileType::Symlink) continue;
      if (type == FileType::Directory) {
        stack.push_back(std::move(entry_path));
        continue;
      }
      if (entry.name == kReport) continue;
      if (count.files == kMaxU64) return Err(PhotoRecError::process("recovered-file count overflowed"));
      ++count.files;
    }
  }
  return count;
}

// The order is fixed: engine log, stdout, stderr, with at most 20 lines from each. The first
// failure discards what was gathered.
Result<std::vector<std::string>, PhotoRecError> collect_photorec_diagnostics(Env& env, const std::string& log_path,
                                                                             const std::string& stdout_path,
                                                                             const std::string& stderr_path) {
  std::vector<std::string> diagnostics;
  HOLVEN_TRY(append_diagnostics(env, log_path, "PhotoRec", diagnostics));
  HOLVEN_TRY(append_diagnostics(env, stdout_path, "stdout", diagnostics));
  HOLVEN_TRY(append_diagnostics(env, stderr_path, "stderr", diagnostics));
  return diagnostics;
}

// Looks for the marker at the very start of a line; text after it does not matter, but a leading
// space prevents a match. A missing log means false.
Result<bool, PhotoRecError> photorec_log_reports_syntax_error(Env& env, const std::string& log_path) {
  constexpr std::string_view kSyntaxError = "Syntax error in command line";
  auto fd = env.open(log_path, platform::OpenOptions::read_only());
  if (!fd.ok()) {
    if (fd.error().kind == IoErrorKind::NotFound) return false;
    return Err(PhotoRecError::io_at("read PhotoRec log", log_path, std::move(fd).error()));
  }
  // Streamed in blocks: a long run's log can be large. `line` holds the
  // start of the current line, up to the length of the marker.
  std::string line;
  bool line_open = true;  // still collecting the start of this line
  char buffer[65536];
  std::uint64_t offset = 0;
  for (;;) {
    auto n = env.read_at(*fd, buffer, sizeof buffer, offset);
    if (!n.ok()) return Err(PhotoRecError::io_at("read PhotoRec log", log_path, std::move(n).error()));
    if (*n == 0) return false;
    offset += *n;
    for (std::size_t i = 0; i < *n; ++i) {
      char c = buffer[i];
      if (c == '\n' || c == '\r') {
        // `line` and `line_open` outlive the block, so a marker split across two reads is still
        // found; only a line break resets them.
        line.clear();
        line_open = true;
        continue;
      }
      if (!line_open) continue;
      line.push_back(c);
      // `line` stays a prefix of the marker, so it never outgrows it. The first differing
      // character closes the line, and its remaining bytes are skipped without being stored.
      if (!kSyntaxError.starts_with(line)) {
        line_open = false;
      } else if (line.size() == kSyntaxError.size()) {
        return true;
      }
    }
  }
}

// Returns the path only for a real directory. A missing entry, a plain file and a symbolic link,
// even one to a directory, all give an empty optional.
Result<std::optional<std::string>, PhotoRecError> inspect_result_directory(Env& env,
                                                                           const std::string& output_directory,
                                                                           std::uint64_t n) {
  std::string path = platform::join_path(output_directory, result_directory_name(n));
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    if (info.error().kind == IoErrorKind::NotFound) return std::optional<std::string>();
    return Err(PhotoRecError::io_at("inspect PhotoRec result directory", path, std::move(info).error()));
  }
  if (!info->is_directory()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(path));
}

// The top directory is listed once, here; files added to it later are not seen by this walker. The
// relative path starts at the directory's name, so file ids do not contain the output directory's
// location.
Result<ResultWalker, PhotoRecError> ResultWalker::open(Env& env, const std::string& output_directory,
                                                       std::uint64_t index, const std::string& directory) {
  HOLVEN_TRY_ASSIGN(std::vector<Entry> entries, list_result_directory(env, directory));
  ResultWalker walker;
  walker.output_directory_ = output_directory;
  walker.stack_.push_back(Listing{directory, result_directory_name(index), std::move(entries), 0});
  return walker;
}

// Depth-first: a subdirectory's files come at its place in the sorted order, before the entries
// that follow it. Its listing is read only when the walk reaches it. An empty optional means the
// stack has run out.
Result<std::optional<CarvedFile>, PhotoRecError> ResultWalker::next(Env& env) {
  while (!stack_.empty()) {
    Listing& top = stack_.back();
    if (top.next == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    // The entry is moved out and the index advanced in one step, so no entry is visited twice.
    // `top` must not be used after the push_back below, which can relocate the stack's elements.
    Entry entry = std::move(top.entries[top.next++]);
    if (entry.info.is_symlink()) continue;
    std::string path = platform::join_path(top.path, entry.name);
    std::string name = json::to_valid_utf8(entry.name);
    std::string relative = top.relative + "/" + name;
    // Such a name could make the joined path point elsewhere than into this directory, so the walk
    // ends before the path is listed or handed out.
    if (entry.name.empty() || entry.name == "." || entry.name == ".." || entry.name.find('/') != std::string::npos) {
      return Err(PhotoRecError::process("PhotoRec result escaped output directory: " + json::to_valid_utf8(path)));
    }
    if (entry.info.is_directory()) {
      HOLVEN_TRY_ASSIGN(std::vector<Entry> entries, list_result_directory(env, path));
      stack_.push_back(Listing{std::move(path), std::move(relative), std::move(entries), 0});
      continue;
    }
    if (entry.name == kReport) continue;
    CarvedFile file;
    // Milliseconds become whole seconds: 1999 gives 1. A time before 1970 leaves `modified` unset.
    if (entry.info.modified_unix_ms >= 0) file.modified = static_cast<std::uint64_t>(entry.info.modified_unix_ms) / 1000;
    // The id uses the valid UTF-8 form, as in "photorec:recovered.1/f123.jpg", while `path` keeps
    // the raw bytes needed to open the file.
    file.id = "photorec:" + relative;
    file.path = std::move(path);
    file.extension = carved_file_extension(entry.name);
    file.marker = carved_file_marker(entry.name);
    file.file_name = std::move(name);
    file.size = entry.info.size;
    return std::optional<CarvedFile>(std::move(file));
  }
  return std::optional<CarvedFile>();
}

// Chooses the next directory without changing the stream. While the engine runs, directory 4 is
// ready only once directory 5 exists, because the engine may still be writing to the newest one.
// After the exit that wait is dropped.
Result<std::optional<PhotoRecResultStream::Ready>, PhotoRecError> PhotoRecResultStream::find_ready(
    Env& env, const std::string& output_directory, bool engine_exited) const {
  using Found = std::optional<Ready>;
  std::uint64_t index = next_index_;
  HOLVEN_TRY_ASSIGN(std::optional<std::string> directory, inspect_result_directory(env, output_directory, index));
  if (directory) {
    if (engine_exited) return Found(Ready{index, std::move(*directory)});
    if (index == kMaxU64) return Err(PhotoRecError::process(std::string(kIndexExceeded)));
    HOLVEN_TRY_ASSIGN(std::optional<std::string> after, inspect_result_directory(env, output_directory, index + 1));
    if (after) return Found(Ready{index, std::move(*directory)});
    return Found();
  }
  if (!engine_exited) return Found();
  // The engine is done: skip any gap in the numbering.
  auto entries = env.list_directory(output_directory);
  if (!entries.ok()) {
    return Err(PhotoRecError::io_at("enumerate PhotoRec output directory", output_directory, std::move(entries).error()));
  }
  Found best;
  for (const platform::DirEntry& entry : *entries) {
    auto number = result_directory_number(json::to_valid_utf8(entry.name));
    // Keeps the lowest number not below `index`, since the listing has no promised order: looking
    // for 3 among 7, 5 and 9 picks 5. The cheap tests come before the metadata call.
    if (!number || *number < index || (best && best->index <= *number)) continue;
    std::string path = platform::join_path(output_directory, entry.name);
    auto info = env.stat_no_follow(path);
    if (!info.ok()) {
      if (info.error().kind == IoErrorKind::NotFound) continue;
      return Err(PhotoRecError::io_at("enumerate PhotoRec output directory", output_directory, std::move(info).error()));
    }
    if (info->is_directory()) best = Ready{*number, std::move(path)};
  }
  return best;
}

// Each round opens a directory if none is open, fetches a file if none is pending, then offers it.
// Errors and refusals leave the state as it stands for the next call.
Result<StreamStop, PhotoRecError> PhotoRecResultStream::stream(Env& env, const std::string& output_directory,
                                                               bool engine_exited, std::uint64_t limit,
                                                               const CarvedFileOffer& offer) {
  std::uint64_t delivered = 0;
  while (delivered < limit) {
    if (state_ == State::NoDirectory) {
      HOLVEN_TRY_ASSIGN(std::optional<Ready> ready, find_ready(env, output_directory, engine_exited));
      if (!ready) break;
      HOLVEN_TRY_ASSIGN(ResultWalker walker, ResultWalker::open(env, output_directory, ready->index, ready->path));
      walker_ = std::move(walker);
      open_index_ = ready->index;
      state_ = State::DirectoryOpen;
    }
    if (state_ == State::DirectoryOpen) {
      HOLVEN_TRY_ASSIGN(std::optional<CarvedFile> file, walker_->next(env));
      if (!file) {
        // Checked before the increment, which would wrap to 0 and start the numbering again.
        if (open_index_ == kMaxU64) return Err(PhotoRecError::process(std::string(kIndexExceeded)));
        next_index_ = open_index_ + 1;
        walker_.reset();
        state_ = State::NoDirectory;
        continue;
      }
      // The file is stored before it is offered. If the offer is refused, the state stays Pending,
      // and the next call skips both steps above and offers the same file again.
      pending_ = std::move(file);
      state_ = State::Pending;
    }
    if (delivered_files_ == kMaxU64) return Err(PhotoRecError::process("streamed recovered-file count overflowed"));
    // Compared by subtraction because the sum itself could wrap. Both totals are checked before
    // the offer, so a file that was accepted can be counted.
    if (pending_->size > kMaxU64 - delivered_bytes_) {
      return Err(PhotoRecError::process("streamed recovered-byte count overflowed"));
    }
    if (!offer(*pending_)) return StreamStop::SinkRefused;
    // Totals move only after acceptance, so a refused file is not counted twice when it is offered
    // again.
    delivered_files_ += 1;
    delivered_bytes_ += pending_->size;
    pending_.reset();
    state_ = State::DirectoryOpen;
    ++delivered;
  }
  // With limit 3 and exactly 3 files left this reports LimitReached; the next call delivers none
  // and reports Exhausted. A limit of 0 gives LimitReached without looking at anything.
  return delivered < limit ? StreamStop::Exhausted : StreamStop::LimitReached;
}

}  // namespace holven::engines
