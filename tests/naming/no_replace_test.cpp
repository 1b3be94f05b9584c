#include "src/naming/no_replace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crash_env.h"
#include "platform/fault_env.h"
#include "tests/support/temp_dir.h"

namespace holven::naming {
namespace {

using holven::testing::read_file;
using holven::testing::TempDir;
using platform::Env;
using platform::FaultEnv;
using platform::FaultOp;
using platform::Fd;
using platform::FileInfo;
using platform::IoErrorKind;
using platform::OpenOptions;

Fd open_folder(Env& env, const std::string& path) {
  OpenOptions folder;
  folder.directory = true;
  return env.open(path, folder).value();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NoReplace, APathMoveKeepsTheExistingTarget) {
  TempDir dir;
  std::string from = dir.write("from", "new");
  std::string to = dir.write("to", "old");
  auto renamed = rename_no_replace(Env::real(), from, to);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_EQ(renamed.error().message, "rename " + from + ": File exists");
  EXPECT_EQ(read_file(to), "old");
  ASSERT_TRUE(rename_no_replace(Env::real(), from, dir.file("free")).ok());
  EXPECT_EQ(read_file(dir.file("free")), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
}

// A move over a reservation takes the name only while the reservation is
// still the empty file made for it: a file another program put there since
// (the reservation removed and the name taken again, or written into) is
// never replaced, and the moved file stays where it was.
TEST(NoReplace, AMoveOverAReservationReplacesOnlyThatEmptyFile) {
  TempDir dir;
  Env& env = Env::real();
  Fd held = open_folder(env, dir.path());
  auto reserve = [&](const std::string& name) {
    auto fd = env.open_at(held, name, OpenOptions::new_private_file());
    EXPECT_TRUE(fd.ok());
    return fd.ok() ? env.stat(*fd).value() : FileInfo{};
  };
  struct Row {
    const char* what;
    std::function<void(const std::string& name)> meanwhile;
    bool named;
  };
  const std::vector<Row> rows{
      {"untouched", [](const std::string&) {}, true},
      {"taken again", [&](const std::string& name) {
         ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
         dir.write(name, "theirs");
       }, false},
      {"a folder there", [&](const std::string& name) {
         ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
         dir.mkdir(name);
       }, false},
      {"written into", [&](const std::string& name) { dir.write(name, "theirs"); }, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "photo" + std::to_string(++n) + ".jpg";
    const std::string partial = "." + name + ".holven-partial";
    dir.write(partial, "ours");
    FileInfo reserved = reserve(name);
    row.meanwhile(name);
    const bool folder = std::filesystem::is_directory(dir.file(name));
    const std::string before = folder ? "" : read_file(dir.file(name));
    auto moved = rename_over_reservation_unflushed_at(env, held, partial, name, reserved);
    if (row.named) {
      ASSERT_TRUE(moved.ok()) << moved.error().message;
      EXPECT_EQ(read_file(dir.file(name)), "ours");
      EXPECT_FALSE(std::filesystem::exists(dir.file(partial)));
    } else {
      ASSERT_FALSE(moved.ok());
      EXPECT_EQ(moved.error().kind, IoErrorKind::AlreadyExists);
      if (!folder) {
        EXPECT_EQ(read_file(dir.file(name)), before);
      }
      EXPECT_EQ(folder, std::filesystem::is_directory(dir.file(name)));
      EXPECT_EQ(read_file(dir.file(partial)), "ours");
    }
  }
  // Asking how names are taken leaves nothing behind; this file system takes the flag.
  auto way = no_replace_way_at(env, held, ".ask.holven-partial", ".ask-to.holven-partial");
  ASSERT_TRUE(way.ok()) << way.error().message;
  EXPECT_EQ(*way, NoReplaceWay::RenameFlag);
  EXPECT_FALSE(std::filesystem::exists(dir.file(".ask.holven-partial")));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".ask-to.holven-partial")));
}

// What the drive refuses, as FaultEnv makes it refuse it: the rename flag
// (EINVAL, as FUSE does), hard links (EPERM, as exFAT through FUSE does),
// every rename, the plain one onto a taken name too (as an SFTP server
// behind sshfs does).
struct Refusals {
  bool flag = false;
  bool link = false;
  bool every_rename = false;
};

void refuse(FaultEnv& env, const Refusals& r) {
  if (r.flag) env.fail_nth(FaultOp::Rename, 1, EINVAL);
  if (r.every_rename) env.fail_from(FaultOp::Rename, 1, EINVAL);
  if (r.link) env.fail_from(FaultOp::Link, 1, EPERM);
}

// The probe answers the first way the drive allows, or Unsupported with the
// refused move's errno where none is left; it leaves nothing behind.
TEST(NoReplace, TheProbeAnswersTheFirstWayTheDriveAllows) {
  struct Row {
    const char* what;
    Refusals refused;
    std::optional<NoReplaceWay> way;  // none: Unsupported
  } rows[] = {
      {"the flag taken", {}, NoReplaceWay::RenameFlag},
      {"the flag refused", {true, false, false}, NoReplaceWay::HardLink},
      {"the flag and links refused", {true, true, false}, NoReplaceWay::Reservation},
      {"every way refused", {false, true, true}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    FaultEnv env(Env::real());
    Fd held = open_folder(env, dir.path());
    refuse(env, row.refused);
    auto way = no_replace_way_at(env, held, ".ask.holven-partial", ".ask-to.holven-partial");
    if (row.way) {
      ASSERT_TRUE(way.ok()) << way.error().message;
      EXPECT_EQ(*way, *row.way);
    } else {
      ASSERT_FALSE(way.ok());
      EXPECT_EQ(way.error().kind, IoErrorKind::Unsupported);
      EXPECT_EQ(way.error().os_code, EINVAL);
      EXPECT_EQ(way.error().message, "rename .ask.holven-partial: Invalid argument");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
}

// Each way, forced by what the drive refuses, cut by a power cut after each
// of its steps: after the crash model's replay the file (or folder) is at
// exactly one of its two names, whole, and what held the target name before
// still holds it. The reservation way may leave its empty file at the
// target. A naming that ran to its end is durable: the replay keeps it.
TEST(NoReplace, APowerCutAfterAnyStepOfAnyWayLeavesTheFileAtOneName) {
  struct Way {
    const char* what;
    Refusals refused;
    bool folder;
    int steps;  // the mutating calls of a naming that runs to its end
  } ways[] = {
      {"the rename flag", {}, false, 2},                         // rename, flush
      {"a hard link", {true, false, false}, false, 3},           // link, unlink, flush
      {"a reservation", {true, true, false}, false, 3},          // create, rename, flush
      {"a folder seen free", {true, false, false}, true, 2},     // rename, flush
  };
  for (const Way& way : ways) {
    for (bool taken : {false, true}) {
      for (int cut_after = 0;; ++cut_after) {
        SCOPED_TRACE(std::string(way.what) + (taken ? ", the name taken" : ", the name free") + ", cut after step " +
                     std::to_string(cut_after));
        TempDir dir;
        if (way.folder) {
          dir.mkdir("from");
          dir.write("from/inner", "ours");
        } else {
          dir.write("from", "ours");
        }
        if (taken) dir.write("to", "theirs");
        platform::CrashEnv crash(Env::real());
        FaultEnv env(crash);
        Fd held = open_folder(env, dir.path());
        refuse(env, way.refused);
        crash.stop_after(static_cast<std::uint64_t>(cut_after) + 1);
        auto named = rename_no_replace_at(env, held, "from", held, "to");
        const bool ran_to_end = !crash.stopped();
        ASSERT_TRUE(crash.crash().ok());

        const std::string at_from = way.folder ? dir.file("from/inner") : dir.file("from");
        const std::string at_to = way.folder ? dir.file("to/inner") : dir.file("to");
        const bool is_at_from = std::filesystem::exists(at_from) && read_file(at_from) == "ours";
        const bool is_at_to = std::filesystem::exists(at_to) && read_file(at_to) == "ours";
        EXPECT_NE(is_at_from, is_at_to) << "the file at exactly one of its names, whole";
        if (taken) {
          ASSERT_FALSE(named.ok());
          if (ran_to_end) {
            EXPECT_EQ(named.error().kind, IoErrorKind::AlreadyExists);
          }
          EXPECT_EQ(read_file(dir.file("to")), "theirs");
          EXPECT_TRUE(is_at_from);
        } else if (ran_to_end) {
          ASSERT_TRUE(named.ok()) << named.error().message;
          EXPECT_TRUE(is_at_to) << "a naming that ended is durable";
          EXPECT_EQ(cut_after, way.steps) << "its steps";
        } else if (is_at_from && std::filesystem::exists(dir.file("to"))) {
          // The reservation, left empty.
          EXPECT_EQ(std::string(way.what), "a reservation");
          EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("to")));
          EXPECT_EQ(std::filesystem::file_size(dir.file("to")), 0u);
        }
        if (ran_to_end || ::testing::Test::HasFailure()) break;
      }
    }
  }
}

}  // namespace
}  // namespace holven::naming
