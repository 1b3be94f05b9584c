// The files the engine recovers, read from its numbered result directories
// (<output>/recovered.1, recovered.2, ...) while it runs and after it ends.
//
// Invariants:
//   - A file in directory n is handed out only once directory n + 1 exists
//     or the engine has exited: the engine never writes a directory again
//     once it has made the next one, so no half-written file goes out.
//   - A directory is listed completely before any of its files goes out,
//     and read once: directory numbers only move forward.
//   - Links are never followed nor handed out; files named "report.xml"
//     are never handed out nor counted.
//   - A record the sink refuses stays pending and is offered again by the
//     next call; counters move only when the sink accepts.
//
// Stream states:
//
//   NoDirectory --ready directory found--> DirectoryOpen --file--> Pending
//        ^                                   |   ^                    |
//        +---- walk over (next = open + 1) --+   +--- sink accepted --+
//                                                 (sink failed: stays Pending)
//
// Listings come from readdir plus one lstat per entry (size, mtime, link or
// not) and are sorted by the bytes of the names.
//
// One thread at a time (the run's worker).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/photorec/photorec_error.h"

namespace holven::engines {

enum class CarvedFileMarker : std::uint8_t {
  Complete = 0,         // name starts with f or F
  Damaged = 1,          // b or B
  EmbeddedPreview = 2,  // t or T
  Unknown = 3,
};

// One recovered file.
struct CarvedFile {
  std::optional<std::uint64_t> modified;  // whole seconds since 1970; absent before 1970
  std::string id;                         // "photorec:recovered.3/f0012345.jpg"
  std::string path;                       // the full path, its bytes as on disk
  std::string file_name;
  std::optional<std::string> extension;   // after the last dot, ASCII-lowered
  std::uint64_t size = 0;
  CarvedFileMarker marker = CarvedFileMarker::Unknown;

  bool operator==(const CarvedFile&) const = default;
};

CarvedFileMarker carved_file_marker(std::string_view name);
// The part after the last dot, lowered; none when there is no dot (a leading
// dot does not count), nothing after it, or it is not valid UTF-8.
std::optional<std::string> carved_file_extension(std::string_view name);

struct PhotoRecDirectoryCount {
  std::string directory;
  std::uint64_t files = 0;
  bool complete = true;  // false when the count stopped early or entries vanished
  bool operator==(const PhotoRecDirectoryCount&) const = default;
};

inline constexpr std::uint64_t kMaxCountedEntries = 2048;
// The engine's report in a result directory: never a recovered file.
inline constexpr std::string_view kPhotoRecReportName = "report.xml";
// The number of a "recovered.<digits>" name that fits in 64 bits.
std::optional<std::uint64_t> result_directory_number(std::string_view name);

// Files below `path` at any depth, links and "report.xml" skipped; stops
// after 2048 entries of any kind (incomplete). A missing directory or a
// vanished entry makes the count incomplete, never an error.
Result<PhotoRecDirectoryCount, PhotoRecError> count_result_directory(platform::Env& env, const std::string& path);

enum class PhotoRecRunStatus : std::uint8_t { Completed = 0, Cancelled = 1, Failed = 2 };

struct PhotoRecRunOutcome {
  std::string output_directory;
  std::vector<std::string> diagnostics;
  std::optional<std::int32_t> exit_code;
  std::uint64_t recovered_files = 0;
  std::uint64_t recovered_bytes = 0;
  // Files the engine was still writing when the run stopped it, handed out
  // marked damaged.
  std::uint64_t cut_short_files = 0;
  PhotoRecRunStatus status = PhotoRecRunStatus::Completed;
};

// The last 20 non-empty lines of the last 64 KiB of each file, oldest first,
// labelled "PhotoRec: ", "stdout: ", "stderr: " and cut to 512 characters;
// a missing file contributes nothing.
Result<std::vector<std::string>, PhotoRecError> collect_photorec_diagnostics(platform::Env& env,
                                                                             const std::string& log_path,
                                                                             const std::string& stdout_path,
                                                                             const std::string& stderr_path);

// Whether the engine's log holds a line starting "Syntax error in command
// line": the engine refused its script, recovered nothing and still exited
// 0. A missing log holds none.
Result<bool, PhotoRecError> photorec_log_reports_syntax_error(platform::Env& env, const std::string& log_path);

// "recovered.<n>" in `output_directory` when it is a directory and not a link.
Result<std::optional<std::string>, PhotoRecError> inspect_result_directory(platform::Env& env,
                                                                           const std::string& output_directory,
                                                                           std::uint64_t n);

// The walk over one result directory: depth-first, each directory's entries
// in name byte order, a subdirectory's files before its parent's later ones.
class ResultWalker {
 public:
  static Result<ResultWalker, PhotoRecError> open(platform::Env& env, const std::string& output_directory,
                                                  std::uint64_t index, const std::string& directory);
  // The next file, or none when the walk is over.
  Result<std::optional<CarvedFile>, PhotoRecError> next(platform::Env& env);

  struct Entry {
    std::string name;
    platform::FileInfo info;
  };

 private:
  struct Listing {
    std::string path;      // the directory listed
    std::string relative;  // its path below the output directory, "/"-joined, valid UTF-8
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  ResultWalker() = default;

  std::string output_directory_;
  std::vector<Listing> stack_;
};

// What the sink said of one offered file: true when accepted. A refusing
// sink keeps its own error for its caller (see photorec_process.h).
using CarvedFileOffer = std::function<bool(const CarvedFile&)>;

enum class StreamStop : std::uint8_t {
  Exhausted,     // fewer than the limit were handed out: nothing more is ready now
  LimitReached,  // the limit was handed out
  SinkRefused,   // the sink refused the pending record
};

class PhotoRecResultStream {
 public:
  enum class State : std::uint8_t { NoDirectory, DirectoryOpen, Pending };

  // Hands out at most `limit` ready files to `offer`.
  Result<StreamStop, PhotoRecError> stream(platform::Env& env, const std::string& output_directory,
                                           bool engine_exited, std::uint64_t limit, const CarvedFileOffer& offer);

  State state() const { return state_; }
  std::uint64_t delivered_files() const { return delivered_files_; }
  std::uint64_t delivered_bytes() const { return delivered_bytes_; }
  std::uint64_t next_index() const { return next_index_; }

 private:
  // The number and path of the next directory whose files are complete.
  struct Ready {
    std::uint64_t index;
    std::string path;
  };
  Result<std::optional<Ready>, PhotoRecError> find_ready(platform::Env& env, const std::string& output_directory,
                                                         bool engine_exited) const;

  State state_ = State::NoDirectory;
  std::optional<ResultWalker> walker_;
  std::optional<CarvedFile> pending_;
  std::uint64_t open_index_ = 0;
  std::uint64_t next_index_ = 1;
  std::uint64_t delivered_files_ = 0;
  std::uint64_t delivered_bytes_ = 0;
};

}  // namespace holven::engines
