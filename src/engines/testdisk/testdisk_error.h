// TestDiskError: why an operation of the TestDisk driver failed (locating the
// executable, preparing the job, launching, polling, waiting for and
// cancelling the process, reading its output). Its text() is what the
// filesystem analysis shows the person, so the texts are fixed:
//
//   InvalidRequest         <message>
//   UndeleteUnavailable    noninteractive TestDisk undelete is unavailable for <Fat12|...>: <reason>
//   InvalidInput           invalid <label> <quoted path>: <reason>
//   ExecutableNotFound     TestDisk executable was not found[ (checked a, b)]
//   AdministratorRequired  administrator permission is required to read physical device <quoted path>; ...
//   Io                     failed to <context>[ at <quoted path>]: <os text> (os error N)
//   StateChanged           <message>
//
// Paths are shown with invalid UTF-8 replaced by U+FFFD; the quoted form
// escapes backslash, quote, tab, CR and LF with a backslash and other control
// characters as \u{hex}. The OS error of Io keeps its errno for the caller.
//
// A plain value. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/io_error.h"
#include "src/engines/engine_failure.h"
#include "src/engines/testdisk/run_result.h"

namespace holven::engines {

class TestDiskError {
 public:
  struct InvalidRequest {
    std::string message;
    bool operator==(const InvalidRequest&) const = default;
  };
  struct UndeleteUnavailable {
    TestDiskUndeleteFilesystem filesystem = TestDiskUndeleteFilesystem::Fat12;
    std::string reason;
    bool operator==(const UndeleteUnavailable&) const = default;
  };
  struct InvalidInput {
    std::string label;  // fixed text naming what was refused: "TestDisk executable"
    std::string path;
    std::string reason;
    bool operator==(const InvalidInput&) const = default;
  };
  struct ExecutableNotFound {
    std::vector<std::string> checked;  // in the order tried
    bool operator==(const ExecutableNotFound&) const = default;
  };
  struct AdministratorRequired {
    std::string device_path;
    bool operator==(const AdministratorRequired&) const = default;
  };
  struct Io {
    std::string context;  // fixed lower-case phrase: "read TestDisk capture"
    std::optional<std::string> path;
    platform::IoError source;
    bool operator==(const Io&) const = default;
  };
  struct StateChanged {
    std::string message;
    bool operator==(const StateChanged&) const = default;
  };
  using Kind = std::variant<InvalidRequest, UndeleteUnavailable, InvalidInput, ExecutableNotFound,
                            AdministratorRequired, Io, StateChanged>;

  TestDiskError(InvalidRequest e) : kind_(std::move(e)) {}
  TestDiskError(UndeleteUnavailable e) : kind_(std::move(e)) {}
  TestDiskError(InvalidInput e) : kind_(std::move(e)) {}
  TestDiskError(ExecutableNotFound e) : kind_(std::move(e)) {}
  TestDiskError(AdministratorRequired e) : kind_(std::move(e)) {}
  TestDiskError(Io e) : kind_(std::move(e)) {}
  TestDiskError(StateChanged e) : kind_(std::move(e)) {}

  static TestDiskError io(std::string context, platform::IoError source) {
    return Io{std::move(context), std::nullopt, std::move(source)};
  }
  static TestDiskError io_at(std::string context, std::string path, platform::IoError source) {
    return Io{std::move(context), std::move(path), std::move(source)};
  }

  // A failed process step: StateChanged for a closed child, Io otherwise.
  static TestDiskError from_engine_failure(EngineFailure failure) {
    if (failure.step == EngineStep::HandleLost) return StateChanged{std::move(failure.context)};
    return Io{std::move(failure.context), std::move(failure.path), std::move(failure.source)};
  }

  const Kind& kind() const { return kind_; }
  template <class K>
  const K* as() const { return std::get_if<K>(&kind_); }
  // The OS error of an Io failure; null for the other kinds.
  const platform::IoError* os_error() const;

  // The display text, without a trailing line break.
  std::string text() const;

  bool operator==(const TestDiskError&) const = default;

 private:
  Kind kind_;
};

}  // namespace holven::engines
