// PhotoRecError: why an operation of the PhotoRec driver failed (locating the
// executable, preparing and launching the job, waiting for, polling and
// cancelling the process, reading progress, draining results). Its text()
// is what the deep-scan job shows as its error, so the texts are fixed:
//
//   InvalidRequest       <message>
//   InvalidInput         invalid <what> <quoted value>: <reason>
//   ExecutableNotFound   PhotoRec executable was not found[ (checked a, b)]
//   Io                   failed to <context>[ at <quoted path>]: <os text> (os error N)
//   Process              <message>
//
// The quoted form escapes backslash, quote, tab, CR and LF with a backslash
// and other control characters as \u{hex}. The OS error of Io keeps its
// errno for the caller.
//
// A plain value. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/io_error.h"
#include "src/engines/engine_failure.h"

namespace holven::engines {

class PhotoRecError {
 public:
  // A request the caller got wrong (a drain limit of 0).
  struct InvalidRequest {
    std::string message;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct InvalidInput {
    std::string what;    // fixed text naming what was refused: "source"
    std::string value;   // the refused value, usually a path
    std::string reason;
    bool operator==(const InvalidInput&) const = default;
  };
  struct ExecutableNotFound {
    std::vector<std::string> checked;  // in the order tried
    bool operator==(const ExecutableNotFound&) const = default;
  };
  struct Io {
    std::string context;  // fixed lower-case phrase: "wait for PhotoRec process"
    std::optional<std::string> path;
    platform::IoError source;
    bool operator==(const Io&) const = default;
  };
  // The state of the engine or its output (a lost process handle, a counter
  // overflow, a result outside the output directory).
  struct Process {
    std::string message;
    bool operator==(const Process&) const = default;
  };
  using Kind = std::variant<InvalidRequest, InvalidInput, ExecutableNotFound, Io, Process>;

  PhotoRecError(InvalidRequest e) : kind_(std::move(e)) {}
  PhotoRecError(InvalidInput e) : kind_(std::move(e)) {}
  PhotoRecError(ExecutableNotFound e) : kind_(std::move(e)) {}
  PhotoRecError(Io e) : kind_(std::move(e)) {}
  PhotoRecError(Process e) : kind_(std::move(e)) {}

  static PhotoRecError io(std::string context, platform::IoError source) {
    return Io{std::move(context), std::nullopt, std::move(source)};
  }
  static PhotoRecError io_at(std::string context, std::string path, platform::IoError source) {
    return Io{std::move(context), std::move(path), std::move(source)};
  }
  static PhotoRecError process(std::string message) { return Process{std::move(message)}; }

  // A failed process step: Process for a closed child, Io otherwise.
  static PhotoRecError from_engine_failure(EngineFailure failure) {
    if (failure.step == EngineStep::HandleLost) return Process{std::move(failure.context)};
    return Io{std::move(failure.context), std::move(failure.path), std::move(failure.source)};
  }

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* as() const { return std::get_if<K>(&kind_); }
  // The OS error of an Io failure; null for the other kinds.
  const platform::IoError* os_error() const;

  // The display text, without a trailing line break.
  std::string text() const;

  bool operator==(const PhotoRecError&) const = default;

 private:
  Kind kind_;
};

}  // namespace holven::engines
