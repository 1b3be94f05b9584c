/*
 * Checks how a recovery destination is resolved, created or refused. Most tests build a fresh
 * temporary tree, pass prepare_recovery_destination a destination and an optional scanned source,
 * then look at both the returned result and what now exists on disk. The last test hands plain
 * absolute paths to check_destination_outside_source, so the containment rule is also tested
 * without a tree of its own. Both routes must give the same refusal text.
 */
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "src/recover/prepared_destination.h"
#include "tests/support/temp_dir.h"

namespace holven::recover {
namespace {

using platform::Env;
using platform::IoErrorKind;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kInsideSource = "recovery destination cannot be inside the scanned source";

// fs::canonical throws when the path does not exist, so using it for an expected root also proves
// that the directory was created. It resolves links as well, so a temporary folder reached through
// a link still compares equal.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

TEST(RecoveryDestination, CreatesEveryMissingLevel) {
  TempDir dir;
  dir.mkdir("Out");
  auto prepared = prepare_recovery_destination(Env::real(), dir.file("Out/New/Deeper"), std::nullopt);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->root, canonical(dir.file("Out/New/Deeper")));
  EXPECT_TRUE(fs::is_directory(prepared->root));
  EXPECT_TRUE(prepared->used_names.empty());
}

TEST(RecoveryDestination, RelativeDestinationIsTakenFromTheCurrentDirectory) {
  TempDir dir;
  std::string previous = fs::current_path();
  fs::current_path(dir.path());
  auto prepared = prepare_recovery_destination(Env::real(), "rel/out", std::nullopt);
  // The current directory belongs to the whole process. It is restored before the ASSERT because a
  // failed ASSERT returns at once and would leave later tests in the temporary folder.
  fs::current_path(previous);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->root, canonical(dir.file("rel/out")));
}

TEST(RecoveryDestination, DestinationInsideTheSourceIsRefusedBeforeAnythingIsCreated) {
  struct Case {
    std::string destination;  // relative to the temporary folder
    std::string must_not_exist;
  };
  // Rows cover the source itself, folders below it, ".." steps through a folder that does not
  // exist, and a symlink. For example, "out/missing/../../src/x" climbs back to the temporary
  // folder and ends at src/x, which is inside the source.
  const Case cases[] = {
      {"src", ""},
      {"src/", ""},
      {"src/recovered", "src/recovered"},
      {"src/a/b/c", "src/a"},
      {"out/../src/x", "src/x"},
      {"out/missing/../../src/x", "src/x"},
      {"out/missing/./../../src/y/./z", "src/y"},
      {"link-to-src/x", "src/x"},
      {"out/missing/../../link-to-src/x", "src/x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string source = dir.mkdir("src");
    dir.mkdir("out");
    ASSERT_EQ(::symlink(source.c_str(), dir.file("link-to-src").c_str()), 0);

    auto refused = prepare_recovery_destination(Env::real(), dir.file(c.destination), source);

    ASSERT_FALSE(refused.ok()) << c.destination;
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput) << c.destination;
    EXPECT_EQ(refused.error().message, kInsideSource) << c.destination;
    // The first two rows name the source itself, which exists already, so they have no path whose
    // absence could be checked.
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(fs::exists(dir.file(c.must_not_exist))) << c.destination;
    }
    // Creating folders while walking the path would leave out/missing behind even though the call
    // is refused.
    EXPECT_FALSE(fs::exists(dir.file("out/missing"))) << c.destination;
  }
}

TEST(RecoveryDestination, DotDotOutsideTheSourceLeadsWhereTheSystemWould) {
  TempDir dir;
  std::string source = dir.mkdir("src");
  dir.mkdir("out");
  // The two ".." steps cancel "missing" and "out", so the result is other/x beside src, and the
  // cancelled folder must not appear.
  auto prepared = prepare_recovery_destination(Env::real(), dir.file("out/missing/../../other/x"), source);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->root, canonical(dir.file("other/x")));
  EXPECT_FALSE(fs::exists(dir.file("out/missing")));
}

TEST(RecoveryDestination, SiblingWhoseNameExtendsTheSourceNameIsAccepted) {
  TempDir dir;
  std::string source = dir.mkdir("data");
  // "data2/out" begins with the characters of "data", so a plain string prefix test would wrongly
  // refuse it.
  auto prepared = prepare_recovery_destination(Env::real(), dir.file("data2/out"), source);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->root, canonical(dir.file("data2/out")));
}

TEST(RecoveryDestination, AFileIsNoDestination) {
  TempDir dir;
  std::string file = dir.write("plain.txt", "x");
  auto refused = prepare_recovery_destination(Env::real(), file, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message, "recovery destination must be a directory");
}

TEST(RecoveryDestination, MissingScannedSourceIsAnError) {
  TempDir dir;
  auto failed = prepare_recovery_destination(Env::real(), dir.file("out"), dir.file("gone"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, IoErrorKind::NotFound);
  // The source has to be resolved before the destination is created, or this failure would leave
  // an empty folder.
  EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST(RecoveryDestination, ContainmentComparesWholeComponents) {
  struct Case {
    std::optional<std::string> source;
    std::string destination;
    bool refused;
  };
  // A trailing slash changes nothing, the root contains every absolute path, and a destination
  // that is a parent of the source is accepted, as "/a" is for "/a/b".
  const Case cases[] = {
      {std::nullopt, "/data", false},
      {"/data", "/data", true},
      {"/data", "/data/", true},
      {"/data", "/data/x/y", true},
      {"/data", "/data2", false},
      {"/data", "/dat", false},
      {"/", "/anything", true},
      {"/a/b", "/a", false},
  };
  for (const auto& c : cases) {
    auto checked = check_destination_outside_source(c.source, c.destination);
    EXPECT_EQ(!checked.ok(), c.refused) << c.source.value_or("-") << " " << c.destination;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message, kInsideSource);
    }
  }
}

}  // namespace
}  // namespace holven::recover
