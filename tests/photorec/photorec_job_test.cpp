/*
 * Exercises the two stages that turn a PhotoRec request into a run: building the comma-separated
 * script from partition, families and options, and preparing a job, which resolves the paths and
 * makes the output directory. The script tests need only a request, while the preparation tests
 * use the real environment with a temporary directory, so they touch the file system. Both stages
 * are flattened to one string per request, which lets a table row expect either a result or an
 * exact error text. Where a request has several faults, the expected text also pins which check
 * comes first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/engines/photorec/photorec_job.h"
#include "tests/photorec/photorec_test_support.h"

namespace holven::engines {
namespace {

using platform::Env;
using testing::TempDir;

// Folds both outcomes into one string; the "error: " prefix keeps a refusal from being mistaken
// for a script.
std::string script_or_error(const PhotoRecJobRequest& request) {
  auto script = build_photorec_script(request);
  return script.ok() ? *script : "error: " + script.error().text();
}

// Yields f0, f1 and so on, all distinct, so removing duplicates cannot shrink the list and the 256
// limit is met exactly.
std::vector<std::string> families(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("f" + std::to_string(i));
  return out;
}

TEST(PhotoRecScript, TokensFollowTheRequest) {
  struct Row {
    const char* name;
    PhotoRecJobRequest request;
    std::string script;
  };
  PhotoRecJobRequest image;
  // Adds "options,keep_corrupted_file" to the script, after the partition token if there is one;
  // left false, both words are absent.
  image.keep_corrupted = true;
  PhotoRecJobRequest device = image;
  device.partition = PhotoRecPartition::none();
  PhotoRecJobRequest chosen;
  chosen.partition = PhotoRecPartition::numbered(2);
  // Names are trimmed and lowercased before duplicates go, so " JPG" and "jpg" become a single
  // "jpg,enable".
  chosen.families = std::vector<std::string>{" JPG", "png", "jpg"};
  chosen.free_space_only = true;
  PhotoRecJobRequest odd_names;
  // Some words of the script grammar are still valid family names: "wholespace" appears twice in
  // the expected script, once followed by "enable" as a family and once before "search" as the
  // scope. Trimming also covers the tab and the no-break space around "Mp3", and the output is
  // sorted, not in request order.
  odd_names.families = std::vector<std::string>{"wholespace", "keep_corrupted_file", "c++", "x-1", "\tMp3\u00a0"};
  PhotoRecJobRequest at_limit;
  at_limit.families = families(256);
  PhotoRecJobRequest all_but_metadata = device;
  // The disabled list gets the same trimming, lowercasing, sorting and merging: these three
  // entries give "ext,disable,fat,disable".
  all_but_metadata.disabled_families = {" FAT", "ext", "fat"};
  PhotoRecJobRequest chosen_then_disabled = chosen;
  // A family that is both chosen and disabled is not cancelled out. The script enables png first
  // and then disables it, so the order of the two groups matters.
  chosen_then_disabled.disabled_families = {"png"};

  std::vector<Row> rows = {
      {"image", image, "options,keep_corrupted_file,fileopt,everything,enable,wholespace,search"},
      {"device", device, "partition_none,options,keep_corrupted_file,fileopt,everything,enable,wholespace,search"},
      {"chosen families", chosen, "2,fileopt,everything,disable,jpg,enable,png,enable,freespace,search"},
      {"every family but two", all_but_metadata,
       "partition_none,options,keep_corrupted_file,fileopt,everything,enable,ext,disable,fat,disable,wholespace,"
       "search"},
      {"disabled after chosen", chosen_then_disabled,
       "2,fileopt,everything,disable,jpg,enable,png,enable,png,disable,freespace,search"},
      {"identifier-like names", odd_names,
       "fileopt,everything,disable,c++,enable,keep_corrupted_file,enable,mp3,enable,wholespace,enable,x-1,enable,"
       "wholespace,search"},
  };
  for (const Row& row : rows) EXPECT_EQ(script_or_error(row.request), row.script) << row.name;
  std::string limit = script_or_error(at_limit);
  // Sorting is by text, not by number, which is why f10 comes straight after f1. Only the start is
  // compared because the full script names 256 families.
  EXPECT_TRUE(limit.starts_with("fileopt,everything,disable,f0,enable,f1,enable,f10,enable")) << limit;
}

// The partition is checked before the families, and the number of families before their spelling.
// The first row breaks two rules at once, partition 0 and an empty list, and must report only the
// partition.
TEST(PhotoRecScript, RefusalsComeInTheirOrder) {
  struct Row {
    const char* name;
    PhotoRecPartition partition;
    // An unset list and an empty one differ: unset means every family, as the script test shows,
    // while empty is refused.
    std::optional<std::vector<std::string>> families;
    std::string error;
  };
  std::vector<std::string> too_many = families(257);
  too_many.push_back("Everything");  // never looked at: the count fails first
  // Errors quote the name as the caller gave it, untrimmed and in its original case, with quotes
  // and newlines escaped. The reserved-word test ignores case, so "Everything" is refused like
  // "everything". A comma is refused because it separates script tokens.
  std::vector<Row> rows = {
      {"partition 0 before families", PhotoRecPartition::numbered(0), std::vector<std::string>{},
       "error: PhotoRec partition numbers are one-based"},
      {"no family", {}, std::vector<std::string>{}, "error: at least one PhotoRec file family is required"},
      {"257 families", {}, too_many, "error: at most 256 PhotoRec file families are allowed"},
      {"reserved word", {}, std::vector<std::string>{"jpg", "Everything"},
       "error: invalid PhotoRec file-family identifier: \"Everything\""},
      {"33 letters", {}, std::vector<std::string>{std::string(33, 'a')},
       "error: invalid PhotoRec file-family identifier: \"" + std::string(33, 'a') + "\""},
      {"blank", {}, std::vector<std::string>{"  "}, "error: invalid PhotoRec file-family identifier: \"  \""},
      {"bad byte, quoted as given", {}, std::vector<std::string>{" jp\"g\n"},
       "error: invalid PhotoRec file-family identifier: \" jp\\\"g\\n\""},
      {"separator inside", {}, std::vector<std::string>{"jpg,png"},
       "error: invalid PhotoRec file-family identifier: \"jpg,png\""},
      {"non-ASCII letter", {}, std::vector<std::string>{"\u00e9"},
       "error: invalid PhotoRec file-family identifier: \"\u00e9\""},
  };
  for (const Row& row : rows) {
    PhotoRecJobRequest request;
    request.partition = row.partition;
    request.families = row.families;
    EXPECT_EQ(script_or_error(request), row.error) << row.name;
  }
  PhotoRecJobRequest disabled_word;
  // Disabled names obey the same spelling rule and the same limit of 256 as chosen ones; "fat"
  // passes, so the error names the second entry.
  disabled_word.disabled_families = {"fat", "search"};
  EXPECT_EQ(script_or_error(disabled_word), "error: invalid PhotoRec file-family identifier: \"search\"");
  PhotoRecJobRequest disabled_too_many;
  disabled_too_many.disabled_families = families(257);
  EXPECT_EQ(script_or_error(disabled_too_many), "error: at most 256 PhotoRec file families are allowed");
  // 32 characters is the longest accepted name; the table above refuses 33.
  PhotoRecJobRequest exactly32;
  exactly32.families = std::vector<std::string>{std::string(32, 'z')};
  EXPECT_EQ(script_or_error(exactly32), "fileopt,everything,disable," + std::string(32, 'z') + ",enable,wholespace,search");
}

// Gives each test its own temporary directory holding a 4096-byte image of zeros, since googletest
// builds a new fixture object per test.
class PhotoRecPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { image = dir.write("disk.img", std::string(4096, '\0')); }

  // Success is reported with the output directory, so a request accepted by mistake shows up as a
  // readable mismatch. A successful call leaves that directory on disk.
  std::string prepare_error(const PhotoRecJobRequest& request) {
    auto job = prepare_photorec_job(Env::real(), request);
    return job.ok() ? "prepared " + job->output_directory : job.error().text();
  }

  TempDir dir;
  std::string image;
};

TEST_F(PhotoRecPrepareTest, CreatesAPrivateOutputDirectoryAndItsPaths) {
  ASSERT_EQ(::symlink(image.c_str(), dir.file("link.img").c_str()), 0);
  auto job = prepare_photorec_job(Env::real(), photorec_test::image_request(dir.file("link.img"), dir.file("out")));
  ASSERT_TRUE(job.ok()) << job.error().text();
  std::string out = dir.file("out");
  EXPECT_EQ(job->source, image);  // the canonical image, not the link
  EXPECT_EQ(job->output_directory, out);
  EXPECT_EQ(job->output_prefix, out + "/recovered");
  EXPECT_EQ(job->log_path, out + "/photorec.log");
  EXPECT_EQ(job->stdout_path, out + "/photorec.stdout.log");
  EXPECT_EQ(job->stderr_path, out + "/photorec.stderr.log");
  EXPECT_EQ(job->script, "options,keep_corrupted_file,fileopt,everything,enable,wholespace,search");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file-type bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EngineCommand command = build_photorec_command(*job, "/opt/engines/photorec_win.exe");
  EXPECT_EQ(command.program, "/opt/engines/photorec_win.exe");
  // The script travels as one argument after "/cmd" and the image, commas included, so its tokens
  // must not be split into separate arguments.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"/logname", out + "/photorec.log", "/log", "/d",
                                                         out + "/recovered", "/cmd", image, job->script}));
  EXPECT_EQ(command.current_directory, out);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(command.environment,
            (Pairs{{"LC_ALL", "C"}, {"LANG", "C"}, {"__COMPAT_LAYER", "RunAsInvoker"}, {"TERM", "xterm"}}));
  // Changing the flag on the finished job is enough to drop __COMPAT_LAYER, so the environment is
  // decided when the command is built. RunAsInvoker makes Windows start a program without asking
  // for elevation.
  job->raw_device = true;
  EXPECT_EQ(build_photorec_command(*job, "/e").environment, (Pairs{{"LC_ALL", "C"}, {"LANG", "C"}, {"TERM", "xterm"}}));
}

TEST_F(PhotoRecPrepareTest, AnExistingEmptyDirectoryIsAccepted) {
  std::string out = dir.mkdir("empty");
  // The trailing slash is removed from the prepared path.
  EXPECT_EQ(prepare_error(photorec_test::image_request(image, out + "/")), "prepared " + out);
}

TEST_F(PhotoRecPrepareTest, RefusalsCreateNothing) {
  std::string volume = dir.mkdir("data");
  // The parent of "inner/out" has to exist, otherwise that row would fail on a missing parent
  // instead of on the volume rule.
  dir.mkdir("data/inner");
  // Kept empty so that only the volume rule can refuse it as an output.
  std::string empty_volume = dir.mkdir("vol");
  dir.write("hidden/.keep", "x");
  dir.write("plain.txt", "x");
  dir.mkdir("folder");
  struct Row {
    const char* name;
    std::string source;
    std::string output;
    std::vector<std::string> roots;
    bool raw_device;
    std::string error;
  };
  std::string q = "\"";
  // In the "inside a volume" row the first root does not contain the output and the second does,
  // so a match on any root must refuse. The last row uses the same file that passes as an image,
  // refused here because raw_device selects the device rules.
  std::vector<Row> rows = {
      {"relative source", "disk.img", dir.file("o1"), {}, false, "invalid source \"disk.img\": path must be absolute"},
      {"missing image", dir.file("none.img"), dir.file("o1"), {}, false,
       "failed to resolve PhotoRec source image at " + q + dir.file("none.img") + q + ": No such file or directory (os error 2)"},
      {"image is a folder", dir.file("folder"), dir.file("o1"), {}, false,
       "invalid source " + q + dir.file("folder") + q + ": disk-image source must be a regular file"},
      {"image is a character device", "/dev/null", dir.file("o1"), {}, false,
       "invalid source \"/dev/null\": disk-image source must be a regular file"},
      {"relative output", image, "out", {}, false, "invalid output directory \"out\": path must be absolute"},
      {"root output", image, "/", {}, false, "invalid output directory \"/\": directory must be empty for a new PhotoRec job"},
      {"no final name", image, dir.file("gone/.."), {}, false,
       "invalid output directory " + q + dir.file("gone/..") + q + ": path must name a per-job directory"},
      {"missing parent", image, dir.file("no/out"), {}, false,
       "failed to resolve PhotoRec output parent at " + q + dir.file("no") + q + ": No such file or directory (os error 2)"},
      {"output is a file", image, dir.file("plain.txt"), {}, false,
       "invalid output directory " + q + dir.file("plain.txt") + q + ": path is not a directory"},
      {"one hidden file", image, dir.file("hidden"), {}, false,
       "invalid output directory " + q + dir.file("hidden") + q + ": directory must be empty for a new PhotoRec job"},
      {"output is the source", image, image, {}, false,
       "invalid output directory " + q + image + q + ": path is not a directory"},
      {"relative volume root", image, dir.file("o1"), {"data"}, false,
       "invalid source volume root \"data\": path must be absolute"},
      {"missing volume root", image, dir.file("o1"), {dir.file("gone")}, false,
       "failed to resolve source volume root at " + q + dir.file("gone") + q + ": No such file or directory (os error 2)"},
      {"inside a volume", image, volume + "/inner/out", {dir.file("folder"), volume}, false,
       "invalid output directory " + q + volume + "/inner/out" + q + ": output is inside a source volume"},
      {"the volume root itself", image, empty_volume, {empty_volume}, false,
       "invalid output directory " + q + empty_volume + q + ": output is inside a source volume"},
      {"device not under /dev", dir.file("disk.img"), dir.file("o1"), {}, true,
       "invalid source device " + q + dir.file("disk.img") + q +
           ": Windows device paths must be \\\\.\\PhysicalDriveN or \\\\.\\X:"},
  };
  for (const Row& row : rows) {
    PhotoRecJobRequest request = photorec_test::image_request(row.source, row.output);
    request.source_volume_roots = row.roots;
    request.raw_device = row.raw_device;
    EXPECT_EQ(prepare_error(request), row.error) << row.name;
  }
  // Many rows share o1 as their output, so one look after the loop shows that none of them created
  // it.
  EXPECT_NE(::access(dir.file("o1").c_str(), F_OK), 0);
  EXPECT_NE(::access((volume + "/inner/out").c_str(), F_OK), 0);
}

// "data2" begins with the text "data" but is not inside it, so containment must compare whole path
// components. The second root is another spelling of the first and does no harm.
TEST_F(PhotoRecPrepareTest, OutputBesideAVolumeRootIsAccepted) {
  std::string volume = dir.mkdir("data");
  PhotoRecJobRequest request = photorec_test::image_request(image, dir.file("data2"));
  request.source_volume_roots = {volume, dir.file("data/../data")};
  EXPECT_EQ(prepare_error(request), "prepared " + dir.file("data2"));
}

TEST_F(PhotoRecPrepareTest, OutputEqualToADeviceSourceIsRefused) {
  PhotoRecJobRequest request = photorec_test::image_request("/dev/loop0", "/dev/loop0");
  request.raw_device = true;
  // The expected message needs an existing node that is not a directory, and not every machine has
  // this one.
  if (::access("/dev/loop0", F_OK) != 0) GTEST_SKIP() << "no /dev/loop0";
  EXPECT_EQ(prepare_error(request), "invalid output directory \"/dev/loop0\": path is not a directory");
}

TEST(PhotoRecDevicePaths, OnlyABlockDeviceNodeByItsPlainNameIsAccepted) {
  // Which nodes exist differs between machines; the block devices come from sysfs.
  struct Row {
    std::string source;
    bool accepted;
  };
  // The spelling counts as well as the node: "/dev/../dev/loop0" leads to the same place as
  // "/dev/loop0" but is refused.
  std::vector<Row> rows = {
      {"/dev/null", false},        // a character device
      {"/dev/", false},            {"/dev/loop-control", false},
      {"/dev/../dev/loop0", false}, {"/dev/disk/by-id/x", false},
      {"\\\\.\\PhysicalDrive0", false}, {"/dev/nosuchdisk9", false},
  };
  // The only accepted row; without this node the test covers refusals alone.
  if (::access("/dev/loop0", F_OK) == 0) rows.push_back({"/dev/loop0", true});
  TempDir dir;
  for (const Row& row : rows) {
    PhotoRecJobRequest request = photorec_test::image_request(row.source, dir.file("out"));
    request.raw_device = true;
    request.partition = PhotoRecPartition::none();
    auto job = prepare_photorec_job(Env::real(), request);
    EXPECT_EQ(job.ok(), row.accepted) << row.source << (job.ok() ? "" : " " + job.error().text());
    // An accepted device keeps its path as given. Its output directory is removed again so that a
    // later row would start without one.
    if (job.ok()) {
      EXPECT_EQ(job->source, row.source);
      ::rmdir(dir.file("out").c_str());
    } else if (row.source.starts_with("/")) {
      // Only the ending is compared, because the start of the message quotes a different source in
      // each row.
      EXPECT_TRUE(job.error().text().ends_with(
          "Windows device paths must be \\\\.\\PhysicalDriveN or \\\\.\\X:"))
          << job.error().text();
    }
  }
}

// With every path valid, the script's error comes back through preparation unchanged; "error: " is
// absent because only script_or_error adds it.
TEST_F(PhotoRecPrepareTest, ABadFamilyComesAfterTheChecksOfThePaths) {
  PhotoRecJobRequest request = photorec_test::image_request(image, dir.file("late"));
  request.families = std::vector<std::string>{"search"};
  EXPECT_EQ(prepare_error(request), "invalid PhotoRec file-family identifier: \"search\"");
}

}  // namespace
}  // namespace holven::engines
