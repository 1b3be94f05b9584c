/*
 * Tests the life of a TestDisk job up to the point of running it, without starting TestDisk. A
 * plan and partition table become a script, a request is checked and turned into a prepared job,
 * and that job is turned into a command line with its environment. The last tests cover what
 * guards the source: the bytes read to identify a device, and the check that an image has not
 * changed since it was prepared. Most tests walk a table of cases and compare complete error
 * texts, so rewording a message means changing it here too.
 */
#include "src/engines/testdisk/job.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "tests/support/temp_dir.h"

namespace holven::engines {
namespace {

using platform::Env;

// Numbers are judged by value and not by length: "0004294967295" passes as the largest 32-bit
// value, while "4294967296" is one too high and the 23-digit number would not fit 64 bits either.
// "2,3" has to fail because the comma separates script steps, so it would count as two. Signs,
// capitals and a trailing space are refused as well.
TEST(TestDiskTokens, OnlyScriptWordsAndPartitionNumbers) {
  struct Case {
    std::string token;
    bool safe;
  } cases[] = {
      {"list", true},           {"search", true},          {"analyze", true},        {"advanced", true},
      {"undelete", true},       {"allundelete", true},     {"partition_i386", true}, {"partition_gpt", true},
      {"partition_mac", true},  {"partition_none", true},  {"partition_sun", true},  {"partition_xbox", true},
      {"partition_humax", true}, {"1", true},               {"007", true},            {"4294967295", true},
      {"0004294967295", true},  {"", false},               {"Analyze", false},       {"+1", false},
      {"-1", false},            {"0", false},              {"000", false},           {"4294967296", false},
      {"99999999999999999999999", false}, {"2,3", false},  {"analyze ", false},      {"quit", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_testdisk_token(c.token), c.safe) << "[" << c.token << "]";
}

TEST(TestDiskScript, TokensPerPlanAndTable) {
  // Shortens the NTFS undelete plans below; `n` is the partition number, counted from one.
  const auto ntfs = [](std::uint32_t n) {
    return TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, n});
  };
  using T = TestDiskPartitionTable;
  struct Case {
    TestDiskPlan plan;
    std::optional<T> table;
    // An accepted plan can still have no script, as the plain partition listing shows. That
    // outcome differs from a refusal, so a case with no script and an empty `error` expects
    // success.
    std::optional<std::string> script;  // absent: no script
    std::string error;                  // the refusal's text instead
  } cases[] = {
      {TestDiskPlan::partition_list(), std::nullopt, std::nullopt, ""},
      {TestDiskPlan::partition_list(), T::Mbr, std::nullopt, "partition-list mode always uses TestDisk auto-detection"},
      {TestDiskPlan::analyze(), std::nullopt, "analyze", ""},
      {TestDiskPlan::analyze(), T::Mbr, "partition_i386,analyze", ""},
      {TestDiskPlan::search(), T::Gpt, "partition_gpt,analyze,search", ""},
      {TestDiskPlan::list(), T::Humax, "partition_humax,list", ""},
      {TestDiskPlan::analyze(), T::Apple, "partition_mac,analyze", ""},
      {TestDiskPlan::analyze(), T::Sun, "partition_sun,analyze", ""},
      {TestDiskPlan::analyze(), T::Xbox, "partition_xbox,analyze", ""},
      {ntfs(2), std::nullopt, "advanced,2,undelete,allundelete", ""},
      {ntfs(2), T::Mbr, "partition_i386,advanced,2,undelete,allundelete", ""},
      {ntfs(5), std::nullopt, "advanced,5,undelete,allundelete", ""},
      {ntfs(1), T::None, "partition_none,advanced,undelete,allundelete", ""},
      {ntfs(0), std::nullopt, std::nullopt, "TestDisk undelete partition numbers are one-based"},
      {TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::ExFat, 1}), std::nullopt, std::nullopt,
       "noninteractive TestDisk undelete is unavailable for ExFat: TestDisk documents undelete for this filesystem "
       "only through interactive file and destination selection; Holvenmarsh will not synthesize terminal input"},
      {TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Fat32, 1}), std::nullopt, std::nullopt,
       "noninteractive TestDisk undelete is unavailable for Fat32: TestDisk documents undelete for this filesystem "
       "only through interactive file and destination selection; Holvenmarsh will not synthesize terminal input"},
  };
  // The table shows the order of a script: the partition table word comes first when one is given,
  // then the action. Partition 2 with Mbr gives "partition_i386,advanced,2,undelete,allundelete".
  // With None the partition number is left out altogether.
  for (const Case& c : cases) {
    auto got = testdisk_script(c.plan, c.table);
    // An empty `error` marks a case that must succeed. The ASSERT forms stop before the result or
    // the error is read from the wrong side.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.script);
    } else {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// A scratch tree: a read-only image, a writable one, and room for job
// directories and destinations.
struct Scratch {
  // Must stay the first member: members are initialized in the order declared, and both image
  // paths are written through `dir`.
  testing::TempDir dir;
  std::string image = dir.write("disk.img", std::string(4096, 'x'));
  std::string writable = dir.write("copy.img", std::string(4096, 'y'));
  // Preparing a job refuses a writable image, so the default source needs its write bits removed.
  // The other file keeps them to provoke that refusal.
  Scratch() { ::chmod(image.c_str(), 0444); }
};

// A request that is valid as it stands, which the tests then alter in one place or more. Its job
// directory is only a path and does not exist yet, so preparation has to create it.
TestDiskJobRequest analyze_request(const Scratch& s) {
  TestDiskJobRequest r;
  r.source = s.image;
  r.job_directory = s.dir.file("job");
  r.plan = TestDiskPlan::analyze();
  return r;
}

// Adds quotes without escaping, which is enough for the temporary paths used here; the case with
// backslashes spells out its expected text instead.
std::string in_quotes(const std::string& path) { return "\"" + path + "\""; }

// Each case changes the valid request and expects one exact message. Where a request breaks more
// than one rule, the message also fixes which check comes first.
TEST(TestDiskPrepare, RefusalsInOrder) {
  Scratch s;
  const std::string root = s.dir.path();
  // The only entry is a dot file, so the emptiness check has to count hidden names too.
  s.dir.write("full/.hidden", "");
  s.dir.mkdir("sealed");
  ::chmod((root + "/sealed").c_str(), 0555);
  s.dir.mkdir("real-job");
  // The link points to an existing empty directory that would do as a job directory, so being a
  // link is the only ground for refusal.
  ASSERT_EQ(::symlink((root + "/real-job").c_str(), (root + "/link-job").c_str()), 0);
  s.dir.mkdir("volume");
  const std::string writable_text =
      "the image is writable. To protect the source, make a separate image copy and mark that copy Read-only in "
      "File Explorer Properties (or run `attrib +R \"C:\\path\\to\\image.img\"`), then retry. Holvenmarsh will not "
      "change source permissions automatically";
  // In the message itself this reads \\.\PhysicalDriveN; each backslash is doubled in the source
  // text.
  const std::string whole_disk = "Windows TestDisk sources must be whole disks named \\\\.\\PhysicalDriveN";

  struct Case {
    std::string name;
    // Changes a fresh copy of the valid request in place, so nothing carries over from one case to
    // the next.
    std::function<void(TestDiskJobRequest&)> change;
    std::string text;
  } cases[] = {
      {"table with a listing, before the source",
       [](TestDiskJobRequest& r) {
         r.plan = TestDiskPlan::partition_list();
         r.partition_table = TestDiskPartitionTable::Mbr;
         // Breaks a second rule on purpose: a relative source is refused as well, so getting the
         // partition table message proves the plan is checked earlier.
         r.source = "relative.img";
       },
       "partition-list mode always uses TestDisk auto-detection"},
      {"relative source", [](TestDiskJobRequest& r) { r.source = "disk.img"; },
       "invalid source \"disk.img\": path must be absolute"},
      {"writable image", [&](TestDiskJobRequest& r) { r.source = s.writable; },
       "invalid source image " + in_quotes(s.writable) + ": " + writable_text},
      {"directory as image", [&](TestDiskJobRequest& r) { r.source = root + "/volume"; },
       "invalid source image " + in_quotes(root + "/volume") + ": source must be a regular file"},
      {"device not under /dev",
       [&](TestDiskJobRequest& r) {
         // The image is a regular file with an absolute path, so it gets past the path check and
         // is refused as a device only for its name.
         r.source = s.image;
         r.raw_device = true;
       },
       "invalid source device " + in_quotes(s.image) + ": " + whole_disk},
      {"character device",
       [](TestDiskJobRequest& r) {
         // A real character device is still refused, so the decision does not rest on the file
         // type alone.
         r.source = "/dev/null";
         r.raw_device = true;
       },
       "invalid source device \"/dev/null\": " + whole_disk},
      {"Windows device path",
       [](TestDiskJobRequest& r) {
         // Even the form the other message asks for fails here, since it does not start with a
         // slash and counts as relative. The expected text shows the path with each backslash
         // doubled, as the message prints it escaped.
         r.source = "\\\\.\\PhysicalDrive1";
         r.raw_device = true;
       },
       "invalid source \"\\\\\\\\.\\\\PhysicalDrive1\": path must be absolute"},
      {"nested device path",
       [](TestDiskJobRequest& r) {
         r.source = "/dev/disk/by-id/x";
         r.raw_device = true;
       },
       "invalid source device \"/dev/disk/by-id/x\": " + whole_disk},
      {"relative job directory", [](TestDiskJobRequest& r) { r.job_directory = "job"; },
       "invalid job directory \"job\": path must be absolute"},
      {"symbolic-link job directory", [&](TestDiskJobRequest& r) { r.job_directory = root + "/link-job"; },
       "invalid job directory " + in_quotes(root + "/link-job") + ": symlink directories are not allowed"},
      {"job directory with a hidden file", [&](TestDiskJobRequest& r) { r.job_directory = root + "/full"; },
       "invalid job directory " + in_quotes(root + "/full") + ": directory must be empty for a new TestDisk operation"},
      {"job directory is a file", [&](TestDiskJobRequest& r) { r.job_directory = s.image; },
       "invalid job directory " + in_quotes(s.image) + ": path is not a directory"},
      {"read-only job directory", [&](TestDiskJobRequest& r) { r.job_directory = root + "/sealed"; },
       "invalid job directory " + in_quotes(root + "/sealed") + ": directory permissions are not writable"},
      {"new job directory in a read-only parent", [&](TestDiskJobRequest& r) { r.job_directory = root + "/sealed/job"; },
       "invalid job directory " + in_quotes(root + "/sealed") + ": parent must be a writable directory"},
      {"new job directory without a parent", [&](TestDiskJobRequest& r) { r.job_directory = root + "/none/job"; },
       "failed to resolve TestDisk isolated directory parent at " + in_quotes(root + "/none") +
           ": No such file or directory (os error 2)"},
      {"destination for an analysis", [&](TestDiskJobRequest& r) { r.recovery_destination = root + "/out"; },
       "a recovery destination is valid only for TestDisk undelete"},
      {"undelete without destination",
       [](TestDiskJobRequest& r) { r.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 2}); },
       "TestDisk undelete requires a separate recovery destination"},
      {"destination inside the job directory",
       [&](TestDiskJobRequest& r) {
         r.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 2});
         // Uses a directory that already exists and is empty, so the job directory passes its own
         // checks and only the nesting is left to object to.
         r.job_directory = root + "/real-job";
         r.recovery_destination = root + "/real-job/out";
       },
       "invalid recovery destination " + in_quotes(root + "/real-job/out") +
           ": recovery destination and job directory must be separate and non-nested"},
      {"job directory equal to the destination",
       [&](TestDiskJobRequest& r) {
         r.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 2});
         r.job_directory = root + "/real-job";
         // The trailing slash makes the two strings differ although they name the same directory.
         // The expected message has no slash, so the path is put into plain form before it is
         // compared and reported.
         r.recovery_destination = root + "/real-job/";
       },
       "invalid recovery destination " + in_quotes(root + "/real-job") +
           ": recovery destination and job directory must be separate and non-nested"},
      {"volume roots with an image", [&](TestDiskJobRequest& r) { r.source_volume_roots = {"/elsewhere"}; },
       "source-volume roots are valid only for a live TestDisk device"},
  };
  for (const Case& c : cases) {
    // Built anew for each case from the shared scratch tree, which stays usable because refused
    // requests must leave nothing behind.
    TestDiskJobRequest request = analyze_request(s);
    c.change(request);
    auto job = prepare_testdisk_job(Env::real(), request, true);
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_EQ(job.error().text(), c.text) << c.name;
    // Nothing was created by a refused request.
    EXPECT_FALSE(Env::real().stat_no_follow(root + "/job").ok()) << c.name;
    // Covers the destination as well as the job directory, so a request refused late must not have
    // made either on the way.
    EXPECT_FALSE(Env::real().stat_no_follow(root + "/out").ok()) << c.name;
  }
}

// The nesting the other way round from the refusal table: here the destination is the outer
// directory. The message still names the destination and not the job directory.
TEST(TestDiskPrepare, JobDirectoryInsideTheDestination) {
  Scratch s;
  TestDiskJobRequest r = analyze_request(s);
  r.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 2});
  // The destination exists and the job directory inside it does not, so the final check can tell
  // whether the refusal came before anything was created.
  std::string destination = s.dir.mkdir("out");
  r.recovery_destination = destination;
  r.job_directory = destination + "/job";
  auto job = prepare_testdisk_job(Env::real(), r, true);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().text(), "invalid recovery destination " + in_quotes(destination) +
                                    ": recovery destination and job directory must be separate and non-nested");
  EXPECT_FALSE(Env::real().stat_no_follow(destination + "/job").ok());
}

// Follows a request the whole way for three plans: preparation fills in the paths and creates the
// job directory, then the command is built twice, once naming the source by path and once by
// descriptor.
TEST(TestDiskPrepare, PreparedJobAndCommandPerPlan) {
  Scratch s;
  const std::string root = s.dir.path();
  // An empty file is enough because the program is never run; its path is compared, and its folder
  // turns up again as TERMINFO.
  std::string exe = s.dir.write("engines/testdisk_win.exe", "");
  struct Case {
    std::string name;
    TestDiskPlan plan;
    std::optional<TestDiskPartitionTable> table;
    bool destination;
    std::vector<std::string> arguments;  // with JOB and SRC standing for the paths
  } cases[] = {
      {"listing", TestDiskPlan::partition_list(), std::nullopt, false, {"-lu", "SRC"}},
      {"analysis", TestDiskPlan::analyze(), std::nullopt, false,
       {"/logname", "JOB/testdisk.log", "/log", "/cmd", "SRC", "analyze"}},
      {"undelete", TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 1}), TestDiskPartitionTable::None,
       true, {"/logname", "JOB/testdisk.log", "/log", "/cmd", "SRC", "partition_none,advanced,undelete,allundelete"}},
  };
  // Numbers the folders so that each case gets its own. A shared job directory would already exist
  // for the second case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDiskJobRequest r = analyze_request(s);
    r.plan = c.plan;
    r.partition_table = c.table;
    // A link among the parent components is resolved, not refused.
    std::string parent = s.dir.mkdir("jobs" + std::to_string(n));
    ASSERT_EQ(::symlink(parent.c_str(), (parent + "-link").c_str()), 0);
    // Both the link and the trailing slash must disappear: for the first case "jobs0-link/run/"
    // has to come back as "jobs0/run". Only a link as the last component is refused.
    r.job_directory = parent + "-link/run/";
    if (c.destination) r.recovery_destination = s.dir.file("dest" + std::to_string(n));
    ++n;
    auto job = prepare_testdisk_job(Env::real(), r, true);
    ASSERT_TRUE(job.ok()) << job.error().text();
    const std::string job_dir = parent + "/run";
    EXPECT_EQ(job->job_directory, job_dir);
    EXPECT_EQ(job->source, s.image);
    EXPECT_EQ(job->log_path, job_dir + "/testdisk.log");
    EXPECT_EQ(job->stdout_path, job_dir + "/testdisk.stdout.log");
    EXPECT_EQ(job->stderr_path, job_dir + "/testdisk.stderr.log");
    // Compares two optionals, so a plan without a destination must leave this empty.
    EXPECT_EQ(job->recovery_destination, r.recovery_destination);
    EXPECT_EQ(job->plan, c.plan);
    auto dir_info = Env::real().stat_no_follow(job_dir);
    ASSERT_TRUE(dir_info.ok());
    // The request named a directory that did not exist, so finding one here shows that a
    // successful preparation creates it.
    EXPECT_TRUE(dir_info->is_directory());
    // The snapshot is a variant, and an image source has to fill the image alternative. Its size
    // is the 4096 bytes the scratch image was written with.
    const auto* snapshot = std::get_if<TestDiskImageSnapshot>(&job->source_snapshot);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->size, 4096u);

    EngineCommand command = build_testdisk_command(*job, exe);
    std::vector<std::string> want;
    // Taken by value so that filling in the real paths leaves the case table alone.
    // "JOB/testdisk.log" loses its first three characters and becomes the job directory followed
    // by "/testdisk.log".
    for (std::string a : c.arguments) {
      if (a == "SRC") a = s.image;
      if (a.starts_with("JOB")) a = job_dir + a.substr(3);
      want.push_back(a);
    }
    EXPECT_EQ(command.program, exe);
    EXPECT_EQ(command.arguments, want);
    // An undelete starts in the recovery destination, the other plans in the job directory.
    EXPECT_EQ(command.current_directory, c.destination ? *r.recovery_destination : job_dir);
    // Compared as a list of pairs, so the order counts as well as the contents. TERMINFO is the
    // folder that holds the program.
    std::vector<std::pair<std::string, std::string>> env = {
        {"LC_ALL", "C"}, {"LANG", "C"}, {"__COMPAT_LAYER", "RunAsInvoker"}, {"TERMINFO", root + "/engines"},
        {"TERM", "xterm"}};
    EXPECT_EQ(command.environment, env);
    EXPECT_FALSE(command.kept_descriptor.has_value());

    // Handed over by descriptor, the source's own argument (and only it)
    // names the descriptor, and the child keeps exactly that one.
    EngineCommand by_descriptor = build_testdisk_command(*job, exe, 7);
    for (std::string& a : want) {
      // Matches the whole argument, so the log path and the script must come out the same as
      // before. The alias goes through /proc/self, which means the process that opens it has to
      // hold the descriptor.
      if (a == s.image) a = "/proc/self/fd/7";
    }
    EXPECT_EQ(by_descriptor.arguments, want);
    EXPECT_EQ(by_descriptor.kept_descriptor, 7);
    EXPECT_EQ(testdisk_source_alias(7), "/proc/self/fd/7");
  }
}

// The job is filled in by hand instead of being prepared, so no device has to exist.
TEST(TestDiskPrepare, DeviceJobEnvironmentAndBareProgram) {
  TestDiskPreparedJob job;
  job.source = "/dev/sdz";
  job.raw_device = true;
  job.job_directory = "/work/job";
  job.log_path = "/work/job/testdisk.log";
  job.script = "analyze";
  // A bare name has no folder to point TERMINFO at, and the expected environment also leaves out
  // __COMPAT_LAYER, unlike the .exe case above.
  EngineCommand command = build_testdisk_command(job, "testdisk");
  std::vector<std::pair<std::string, std::string>> env = {{"LC_ALL", "C"}, {"LANG", "C"}, {"TERM", "xterm"}};
  EXPECT_EQ(command.environment, env);
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"/logname", "/work/job/testdisk.log", "/log", "/cmd", "/dev/sdz", "analyze"}));
}

// The identity of a device is the data at its start, at most 4096 bytes. Regular files stand in
// for devices, since the reader is given only a path.
TEST(TestDiskDeviceIdentity, ShortReadsEmptyAndMissing) {
  testing::TempDir dir;
  auto hundred = read_source_device_identity(Env::real(), dir.write("hundred", std::string(100, '\x07')));
  ASSERT_TRUE(hundred.ok());
  // Less than a full block is accepted and keeps its real length; it is not padded to 4096.
  EXPECT_EQ(hundred->size(), 100u);
  auto big = read_source_device_identity(Env::real(), dir.write("big", std::string(10000, 'z')));
  ASSERT_TRUE(big.ok());
  // The 10000-byte file is cut at the limit.
  EXPECT_EQ(big->size(), 4096u);

  std::string empty = dir.write("empty", "");
  auto none = read_source_device_identity(Env::real(), empty);
  // No data at all is refused, because an empty identity would have nothing to compare later.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(),
            "invalid source device " + in_quotes(empty) + ": device returned no data while its identity was checked");
  auto missing = read_source_device_identity(Env::real(), dir.file("gone"));
  ASSERT_FALSE(missing.ok());
  // A path that cannot be opened gives the Io kind of error, unlike the empty source, whose
  // refusal is checked by its text.
  ASSERT_NE(missing.error().as<TestDiskError::Io>(), nullptr);
  EXPECT_EQ(missing.error().as<TestDiskError::Io>()->context, "open TestDisk source device read-only");
}

// Prepares a job, alters the image, and checks whether verification against the snapshot taken at
// preparation notices.
TEST(TestDiskVerify, ImageChangesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    // Whether verification must refuse. The two false cases guard against a check so strict that
    // it rejects an image whose content and identity are the same.
    bool changed;
  } cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"read-only mark cleared", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, true},
      {"modified time", [](const std::string& p) {
         // UTIME_OMIT leaves the access time alone; only the modification time moves, to
         // 1,000,000,000 seconds and 5 nanoseconds.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }, true},
      {"grown", [](const std::string& p) { ::truncate(p.c_str(), 8192); }, true},
      {"replaced", [](const std::string& p) {
         // The second hard link keeps the file alive while its first name is removed, then takes
         // that name back. Inode, size, mode and modification time stay the same. These calls do
         // update the inode's change time, so the comparison must not depend on that.
         std::string tmp = p + ".new";
         ::link(p.c_str(), tmp.c_str());
         ::unlink(p.c_str());
         ::rename(tmp.c_str(), p.c_str());
       }, false},  // the same file under the same name
  };
  for (const Case& c : cases) {
    // A new tree for each case, because the changes alter the image itself and would spoil the
    // next preparation.
    Scratch s;
    auto job = prepare_testdisk_job(Env::real(), analyze_request(s), true);
    ASSERT_TRUE(job.ok()) << job.error().text();
    // Has to come after preparation, which records the state that verification compares with.
    c.change(s.image);
    auto verified = verify_testdisk_source(Env::real(), *job);
    EXPECT_EQ(!verified.ok(), c.changed) << c.name;
    if (!verified.ok()) {
      EXPECT_EQ(verified.error().text(), "the source image metadata changed during TestDisk access") << c.name;
    }
  }
  // Deletion stands apart from the table because it ends in another kind of error: there is no
  // metadata left to compare, so the failed inspection is reported as Io with its own context.
  Scratch s;
  auto job = prepare_testdisk_job(Env::real(), analyze_request(s), true);
  ASSERT_TRUE(job.ok());
  ::unlink(s.image.c_str());
  auto gone = verify_testdisk_source(Env::real(), *job);
  ASSERT_FALSE(gone.ok());
  ASSERT_NE(gone.error().as<TestDiskError::Io>(), nullptr);
  EXPECT_EQ(gone.error().as<TestDiskError::Io>()->context, "reinspect TestDisk source image");
}

}  // namespace
}  // namespace holven::engines
