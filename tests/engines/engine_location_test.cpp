/*
 * Checks how the engine executables are found and accepted. One search works from an explicit
 * path, a list of engine directories and PATH, and reports what it tried when it fails. The lookup
 * of packaged engines walks fixed places below a resource or development root and accepts a file
 * by its digest and by who may change it. The tests build small folder trees for both, then run
 * the engines this build packaged, and finally check how paths are rewritten for an engine's
 * command line.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/sha256.h"
#include "src/core/ascii.h"
#include "src/engines/engine_argument_path.h"
#include "src/engines/engine_process.h"
#include "src/engines/location/engine_location.h"
#include "src/engines/packaged_engine_digests.h"
#include "tests/support/fake_engine.h"

namespace holven::engines {
namespace {

using platform::Env;
using testing::read_file;
using testing::ScopedPath;
using testing::TempDir;
using testing::write_script;

// Flattens a result into one string, so a single comparison covers success and failure. The test
// of the build's own copies cuts the path out again after these six characters, so the prefix
// cannot change alone.
std::string located(const Result<std::string, PhotoRecError>& r) { return r.ok() ? "found " + *r : r.error().text(); }
std::string located(const Result<std::string, TestDiskError>& r) { return r.ok() ? "found " + *r : r.error().text(); }

// GoogleTest creates a new fixture object for each test, so each one starts with an empty folder.
class EngineSearchTest : public ::testing::Test {
 protected:
  std::string photorec(EngineLocateOptions options) {
    return located(locate_photorec_executable(Env::real(), options));
  }

  TempDir dir;
};

TEST_F(EngineSearchTest, AnExplicitPathIsTheOnlyCandidate) {
  std::string engine = write_script(dir, "engines/photorec_win.exe", "exit 0");
  std::string other = write_script(dir, "other/photorec_win.exe", "exit 0");
  dir.mkdir("engines/dir.exe");
  ASSERT_EQ(::symlink(engine.c_str(), dir.file("link.exe").c_str()), 0);
  // The error for an existing path names the resolved path. These comparisons need the temporary
  // folder's own path to be free of symbolic links.
  const std::string canonical_dir = dir.path() + "/engines/dir.exe";
  struct Row {
    std::string explicit_path;
    std::string expected;
  };
  // The order of the checks shows in the texts: first that the path is absolute, then that it can
  // be resolved, then that it is a regular file. A link and a path with ".." are accepted, and the
  // resolved target is what comes back.
  const Row rows[] = {
      {"engines/photorec_win.exe", "the explicit PhotoRec path must be absolute"},
      {"", "the explicit PhotoRec path must be absolute"},
      {dir.file("engines/dir.exe"),
       "invalid PhotoRec executable \"" + canonical_dir + "\": path is not a regular file"},
      {dir.file("missing.exe"), "failed to resolve PhotoRec executable at \"" + dir.file("missing.exe") +
                                    "\": No such file or directory (os error 2)"},
      {dir.file("link.exe"), "found " + engine},
      {dir.file("other/../engines/./photorec_win.exe"), "found " + engine},
      {"/dev/null", "invalid PhotoRec executable \"/dev/null\": path is not a regular file"},
  };
  for (const Row& row : rows) {
    // Engine directories and PATH would find another engine; they are not consulted.
    ScopedPath path(dir.file("other"));
    // The fields are the explicit path, the engine directories and whether PATH is searched. With
    // an explicit path, a failure is final even though the other two would succeed.
    EngineLocateOptions options{row.explicit_path, {dir.file("other")}, true};
    EXPECT_EQ(photorec(options), row.expected) << row.explicit_path;
  }
}

TEST_F(EngineSearchTest, EngineDirectoriesInOrder) {
  std::string empty = dir.mkdir("empty");
  std::string later = write_script(dir, "later/photorec.exe", "exit 0");
  std::string fourth = write_script(dir, "fourth/bin/photorec.exe", "exit 0");
  dir.mkdir("fourth/photorec_win.exe");  // a directory at the first candidate is passed over
  std::string file_entry = write_script(dir, "direct/engine", "exit 0");

  // A relative entry ends the search with an error, although the directory after it holds an
  // engine. The next check leaves that entry out and finds it.
  EXPECT_EQ(photorec({std::nullopt, {empty, "relative/dir", dir.file("later")}, false}),
            "bundled PhotoRec directory must be absolute: relative/dir");
  EXPECT_EQ(photorec({std::nullopt, {empty, dir.file("later")}, false}), "found " + later);
  // Four names are tried in each directory. Here the first is a directory, the second and third do
  // not exist, and the fourth, bin/photorec.exe, is taken.
  EXPECT_EQ(photorec({std::nullopt, {dir.file("fourth")}, false}), "found " + fourth);
  // An entry that is itself a regular file is taken directly, whatever its name.
  EXPECT_EQ(photorec({std::nullopt, {file_entry, empty}, false}), "found " + file_entry);
  // Fixes the order of the names: photorec_win.exe comes before photorec.exe, and each is looked
  // for in the directory itself before its bin folder.
  EXPECT_EQ(photorec({std::nullopt, {empty}, false}),
            "PhotoRec executable was not found (checked " + empty + "/photorec_win.exe, " + empty +
                "/bin/photorec_win.exe, " + empty + "/photorec.exe, " + empty + "/bin/photorec.exe)");
  // An entry that is neither a directory nor a regular file: its names are tried inside it.
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(photorec({std::nullopt, {fifo}, false}), "PhotoRec executable was not found (checked " + fifo +
                                                         "/photorec_win.exe, " + fifo + "/bin/photorec_win.exe, " +
                                                         fifo + "/photorec.exe, " + fifo + "/bin/photorec.exe)");
  // With nowhere to look, the message has no "checked" list at all.
  EXPECT_EQ(photorec({std::nullopt, {}, false}), "PhotoRec executable was not found");
}

TEST_F(EngineSearchTest, PathEntries) {
  std::string first = dir.mkdir("first");
  std::string second = write_script(dir, "second/photorec.exe", "exit 0");
  {
    // Empty and relative PATH entries are skipped silently, unlike a relative engine directory,
    // which is an error. The search goes past them and past the empty first folder to the second.
    ScopedPath path("::relative:" + first + "::" + dir.file("second"));
    EXPECT_EQ(photorec({std::nullopt, {}, true}), "found " + second);
    EXPECT_EQ(photorec({std::nullopt, {}, false}), "PhotoRec executable was not found");
  }
  {
    ScopedPath path(":relative::" + first + ":");
    // An engine directory contributes four names and a PATH entry two, since bin is not tried
    // there. The same folder is given both ways and listed both times, 4 + 2 = 6 paths, without
    // removing duplicates.
    EXPECT_EQ(photorec({std::nullopt, {first}, true}),
              "PhotoRec executable was not found (checked " + first + "/photorec_win.exe, " + first +
                  "/bin/photorec_win.exe, " + first + "/photorec.exe, " + first + "/bin/photorec.exe, " + first +
                  "/photorec_win.exe, " + first + "/photorec.exe)");
  }
}

TEST_F(EngineSearchTest, TestDiskNamesAndTexts) {
  // The PhotoRec file placed next to it must not satisfy a search for TestDisk.
  std::string engine = write_script(dir, "td/bin/testdisk_win.exe", "exit 0");
  write_script(dir, "td/photorec_win.exe", "exit 0");
  auto testdisk = [&](EngineLocateOptions options) {
    return located(locate_testdisk_executable(Env::real(), options));
  };
  EXPECT_EQ(testdisk({"td/testdisk.exe", {}, false}), "the explicit TestDisk path must be absolute");
  EXPECT_EQ(testdisk({std::nullopt, {"td"}, false}), "bundled TestDisk directory must be absolute: td");
  EXPECT_EQ(testdisk({std::nullopt, {dir.file("td")}, false}), "found " + engine);
  // The same folder is refused as an explicit path, which has to be the program itself, but is a
  // valid engine directory in the next check.
  EXPECT_EQ(testdisk({dir.path(), {}, false}),
            "invalid TestDisk executable \"" + dir.path() + "\": path is not a regular file");
  EXPECT_EQ(testdisk({std::nullopt, {dir.path()}, false}),
            "TestDisk executable was not found (checked " + dir.path() + "/testdisk_win.exe, " + dir.path() +
                "/bin/testdisk_win.exe, " + dir.path() + "/testdisk.exe, " + dir.path() + "/bin/testdisk.exe)");
  // Checking one candidate alone reports a missing file as an error, where the directory search
  // moves on to the next name.
  EXPECT_EQ(located(check_testdisk_candidate(Env::real(), dir.file("none"))),
            "failed to resolve TestDisk executable at \"" + dir.file("none") +
                "\": No such file or directory (os error 2)");
}

// The engines here are plain bytes that could not be run: the lookup judges a file without
// starting it. resources and development stand for the two roots under which it looks.
class PackagedEngineTest : public ::testing::Test {
 protected:
  TempDir resources;
  TempDir development;
  const std::string kEngine = "engine bytes";
  const std::string kDigest = platform::sha256_hex("engine bytes");
};

TEST_F(PackagedEngineTest, TheFirstCandidateWithTheRightDigestWins) {
  // Each earlier place is given a different reason to be passed over: wrong bytes, an empty file
  // and a directory. The fourth place holds the right bytes and wins, ahead of the equally good
  // copy below the development root.
  resources.write("engines/photorec_win.exe", "another build");
  resources.write("engines/windows/photorec_win.exe", "");
  resources.mkdir("resources/engines/photorec_win.exe");
  std::string right = resources.write("resources/engines/windows/photorec_win.exe", kEngine);
  development.write("resources/engines/photorec_win.exe", kEngine);

  EXPECT_EQ(locate_packaged_photorec(Env::real(), resources.path(), kDigest, development.path()), right);
  // The empty file was passed over for its digest, not for being empty.
  EXPECT_EQ(locate_packaged_photorec(Env::real(), resources.path(), platform::sha256_hex(""), ""),
            resources.file("engines/windows/photorec_win.exe"));
  // The digest is compared as text in lower case; the same digest in upper case matches nothing.
  EXPECT_EQ(locate_packaged_photorec(Env::real(), resources.path(), ascii_upper(kDigest), development.path()),
            std::nullopt);
  // Without a resource directory only the development fallback is tried.
  EXPECT_EQ(locate_packaged_photorec(Env::real(), std::nullopt, kDigest, development.path()),
            development.file("resources/engines/photorec_win.exe"));
  EXPECT_EQ(locate_packaged_photorec(Env::real(), std::nullopt, kDigest, ""), std::nullopt);
}

TEST_F(PackagedEngineTest, TestDiskCandidates) {
  resources.write("engines/testdisk_win.exe", kEngine);  // never a candidate
  EXPECT_EQ(locate_packaged_testdisk(Env::real(), resources.path(), kDigest, development.path()), std::nullopt);
  // The files are added in reverse order of preference. Once the copy below
  // resources/engines/windows exists, it wins over this one, although both have the right digest.
  std::string second = resources.write("engines/windows/testdisk_win.exe", kEngine);
  EXPECT_EQ(locate_packaged_testdisk(Env::real(), resources.path(), kDigest, development.path()), second);
  std::string first = resources.write("resources/engines/windows/testdisk_win.exe", kEngine);
  EXPECT_EQ(locate_packaged_testdisk(Env::real(), resources.path(), kDigest, development.path()), first);
}

TEST_F(PackagedEngineTest, DigestsAreExactAndLinksAreNotCandidates) {
  std::string file = resources.write("f", kEngine);
  EXPECT_TRUE(engine_digest_matches(Env::real(), file, kDigest));
  // A digest has 64 hex characters. One character fewer or one more has to fail, so a comparison
  // of prefixes would not do.
  EXPECT_FALSE(engine_digest_matches(Env::real(), file, kDigest.substr(0, 63)));
  EXPECT_FALSE(engine_digest_matches(Env::real(), file, kDigest + "0"));
  // A file that cannot be read, or a directory in the next line, counts as no match and not as an
  // error.
  EXPECT_FALSE(engine_digest_matches(Env::real(), resources.file("missing"), kDigest));
  EXPECT_FALSE(engine_digest_matches(Env::real(), resources.path(), kDigest));
  // More than one 64 KiB block.
  std::string big(200 * 1024 + 7, 'x');
  // 204807 bytes make three full blocks of 65536 and a last one of 8199, so both the loop over
  // blocks and a short final read are covered.
  std::string big_file = resources.write("big", big);
  EXPECT_TRUE(engine_digest_matches(Env::real(), big_file, platform::sha256_hex(big)));

  resources.mkdir("resources/engines/windows");
  // The link points to a file with the right digest, so being a link is the only reason left to
  // pass it over.
  ASSERT_EQ(::symlink(file.c_str(), resources.file("resources/engines/windows/photorec_win.exe").c_str()), 0);
  EXPECT_EQ(locate_packaged_photorec(Env::real(), resources.path(), kDigest, ""), std::nullopt);
}

// A packaged engine that someone else may change, or that lies below a
// folder they may change, is passed over whatever its digest: the bytes
// hashed must be the bytes run. Root's and the person's own are taken.
TEST_F(PackagedEngineTest, AnEngineAnotherUserMayChangeIsPassedOver) {
  const std::string engine = resources.write("resources/engines/windows/photorec_win.exe", kEngine);
  const std::string folder = resources.file("resources/engines/windows");
  // path is the file or folder whose mode the row changes, and taken says whether the engine may
  // still be used with that mode.
  struct Row {
    const char* name;
    std::string path;
    mode_t mode;
    bool taken;
  };
  // In a folder others may write, they could replace the engine after it was hashed. The sticky
  // bit prevents that, because only a file's owner, the folder's owner or root may then rename or
  // remove the file; hence 01777 is accepted and 0777 is not.
  const Row rows[] = {
      {"the person's own", engine, 0755, true},
      {"others may write it", engine, 0757, false},
      {"its group may write it", engine, 0775, false},
      {"others may write the folder holding it", folder, 0777, false},
      {"a sticky folder others may write holds it", folder, 01777, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::chmod(engine.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    // Both paths were set back to 0755 just before, so the row's mode is the only difference.
    // chmod also ignores the umask, which the modes given at creation do not.
    ASSERT_EQ(::chmod(row.path.c_str(), row.mode), 0);
    EXPECT_EQ(locate_packaged_photorec(Env::real(), resources.path(), kDigest, ""),
              row.taken ? std::optional<std::string>(engine) : std::nullopt);
  }
  // Giving a file to another user takes root, so this part is skipped otherwise. The folder still
  // has the sticky mode of the last row and is reset first; the engine is at 0755 already. Its
  // owner is then the only reason for a refusal.
  if (::geteuid() == 0) {
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(::chown(engine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(locate_packaged_photorec(Env::real(), resources.path(), kDigest, ""), std::nullopt)
        << "another user's engine was taken";
  }
}

// The copies this build packaged are found, accepted and run.
TEST(PackagedEngines, TheBuildsOwnCopiesAreFoundAcceptedAndRun) {
  auto photorec = locate_packaged_photorec(Env::real(), std::nullopt);
  auto testdisk = locate_packaged_testdisk(Env::real(), std::nullopt);
  ASSERT_TRUE(photorec.has_value());
  ASSERT_TRUE(testdisk.has_value());
  // No resource directory is passed, so the copies have to come from the development root.
  EXPECT_EQ(*photorec, std::string(kDevelopmentEngineRoot) + "/resources/engines/windows/photorec_win.exe");
  EXPECT_EQ(*testdisk, std::string(kDevelopmentEngineRoot) + "/resources/engines/windows/testdisk_win.exe");

  TempDir work;
  struct Row {
    std::string located;
    std::string banner;
  };
  const Row rows[] = {
      {located(locate_photorec_executable(Env::real(), {*photorec, {}, false})), "PhotoRec 7"},
      {located(locate_testdisk_executable(Env::real(), {*testdisk, {}, false})), "TestDisk 7"},
  };
  for (const Row& row : rows) {
    // Stops here on a failure, because substr(6) below would otherwise cut a piece out of an error
    // message and run it as a path.
    ASSERT_EQ(row.located.rfind("found ", 0), 0u) << row.located;
    // The C locale keeps the output independent of the language settings of the machine.
    EngineCommand command{row.located.substr(6), {"/version"}, work.path(), {{"LC_ALL", "C"}, {"LANG", "C"}}};
    auto process = EngineProcess::launch(Env::real(), command, work.file("out.log"), work.file("err.log"),
                                         kPhotoRecProcessTexts);
    ASSERT_TRUE(process.ok());
    // Waiting comes before reading the log, so the output is complete by then.
    EXPECT_EQ(*process->wait(), 0);
    EXPECT_NE(read_file(work.file("out.log")).find(row.banner), std::string::npos) << read_file(work.file("out.log"));
  }
}

TEST(EngineArgumentPath, VerbatimPrefixesGoAndEverythingElseStays) {
  struct Row {
    std::string path;
    std::string argument;
  };
  const Row rows[] = {
      {R"(\\?\C:\jobs\photorec.log)", R"(C:\jobs\photorec.log)"},
      {R"(\\?\d:\x)", R"(d:\x)"},
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\unc\server\share)", R"(\\?\unc\server\share)"},
      {R"(\\?\C:)", R"(C:)"},
      {R"(\\?\C)", R"(\\?\C)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(\\?\Volume{0b3c4f0e-1a2b-4c5d-8e9f-001122334455}\)", R"(\\?\Volume{0b3c4f0e-1a2b-4c5d-8e9f-001122334455}\)"},
      {R"(\\.\PhysicalDrive1)", R"(\\.\PhysicalDrive1)"},
      {R"(C:\plain)", R"(C:\plain)"},
      {"/tmp/job 1/photorec.log", "/tmp/job 1/photorec.log"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(engine_argument_path(row.path), row.argument) << row.path;
}

}  // namespace
}  // namespace holven::engines
