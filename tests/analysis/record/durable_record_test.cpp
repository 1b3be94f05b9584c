/*
 * Follows a finished analysis through its durable record: built from memory, encoded as JSON,
 * written to a temporary file, renamed into the job's directory, then opened, decoded and
 * validated back into the same analysis. The fixture prepares a read-only image, its fingerprint
 * and two candidates, which tests alter before saving. Substituted environments make single steps
 * fail, let a rival record appear or stop the write midway. After each such run the tests look at
 * the final name and at what else lies in the directory, since a save must leave a whole record or
 * nothing of its own.
 */
#include "app/analysis/record/durable_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/crash_env.h"
#include "platform/fault_env.h"
#include "platform/forwarding_env.h"
#include "tests/analysis/analysis_test_support.h"

namespace holven::analysis {
namespace {

using holven::testing::read_file;
using holven::testing::TempDir;
using test::candidate;

// The id names the directory and is also stored in the record, and validation compares the two.
constexpr const char* kJob = "filesystem-0001733000000000-000004d2-00000001";

// The stream is a temporary, so the file is closed when the statement ends and a read on the next
// line sees the bytes. Binary mode keeps them as given.
void write_over(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Loading the inventory fails on purpose: saving the analysis of an image file has to work without
// it. The environment is held by pointer and must outlive the returned access.
storage::StorageAccess image_access(platform::Env& env) {
  storage::StorageAccess access;
  access.env = &env;
  access.load_inventory = []() -> Result<storage::StorageInventory, std::string> { return Err(std::string("none")); };
  return access;
}

// A work root with the job's directory and a sealed 1 MiB image.
class DurableRecord : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can rely on the
  // fingerprint being there.
  void SetUp() override {
    root = dir.mkdir("work");
    job_dir = dir.mkdir("work/" + std::string(kJob));
    image = test::sealed_image(dir, "disk.img", 1'048'576);
    auto fingerprint = fingerprint_disk_image(platform::Env::real(), image);
    ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
    analysis.fingerprint = *fingerprint;
    // The first candidate ends exactly at the image end, (1024 + 1024) * 512 = 1,048,576. The
    // second has a label but no index, so between them both fields are written once as null and
    // once as a value.
    analysis.candidates = {candidate(1024, 1024, 1), candidate(64, 512)};
    analysis.candidates[1].found_by = engines::TestDiskPass::Search;
    analysis.candidates[1].filesystem = engines::TestDiskFilesystem::Fat32;
    analysis.candidates[1].label = "STICK";
  }

  // Reads the analysis member at the time of the call, so a test changes that member first and
  // then saves. Another environment replaces the real one for the whole save.
  Result<void, std::string> persist(platform::Env& env = platform::Env::real()) {
    return persist_filesystem_analysis(image_access(env), root, kJob, analysis);
  }
  std::string record_path() const { return job_dir + "/filesystem-analysis-v1.json"; }
  // Entries of the job directory other than the published record.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // The published name is skipped, so a temporary file left by a save is what would show up
    // here.
    for (const auto& entry : std::filesystem::directory_iterator(job_dir)) {
      if (entry.path().filename() != "filesystem-analysis-v1.json") out.push_back(entry.path().filename());
    }
    return out;
  }

  TempDir dir;
  std::string root;
  std::string job_dir;
  std::string image;
  CompletedAnalysis analysis;
};

TEST_F(DurableRecord, WritesGoldenBytesAndReadsThemBack) {
  ASSERT_TRUE(persist().ok());
  // Pins key order, the absence of spaces, nulls written out and the time as a string, since old
  // records must stay readable. The image path is pasted in unescaped, which works as long as it
  // holds no character that JSON escapes. For the second candidate, 64 + 512 - 1 = 575, 64 * 512 =
  // 32,768 and 512 * 512 = 262,144.
  const std::string expected =
      R"({"version":1,"job_id":")" + std::string(kJob) + R"(","source":{"canonical_path":")" + image +
      R"(","size":1048576,"modified_unix_nanos":")" + unix_nanos_text(analysis.fingerprint.modified_unix_nanos) +
      R"(","sample_sha256":")" + analysis.fingerprint.sample_sha256 +
      R"(","source_kind":null,"volume_id":null,"backing_device_id":null,"media_identity":null},"candidates":[)"
      R"({"id":"testdisk:1024:1024","index":1,"status":"primary","filesystem":"ntfs","label":null,)"
      R"("start_sector":1024,"end_sector":2047,"sector_count":1024,"sector_size":512,"byte_offset":524288,)"
      R"("byte_length":524288,"confidence":"high","found_by":"partition-list","virtual_only":true,)"
      R"("description":"NTFS partition"},)"
      R"({"id":"testdisk:64:512","index":null,"status":"primary","filesystem":"fat32","label":"STICK",)"
      R"("start_sector":64,"end_sector":575,"sector_count":512,"sector_size":512,"byte_offset":32768,)"
      R"("byte_length":262144,"confidence":"high","found_by":"deep-search","virtual_only":true,)"
      R"("description":"NTFS partition"}]})";
  EXPECT_EQ(read_file(record_path()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(record_path().c_str(), &st), 0);
  // The mask drops the file type bits. The owner alone may read and write the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());

  auto reopened = open_durable_analysis(platform::Env::real(), root, kJob);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(*reopened, analysis);
}

TEST_F(DurableRecord, LiveSourceRecordsRoundTrip) {
  // Starts from the image's record and fills in what a live source needs: a kind, both ids, a
  // media identity and the time "0", since validation refuses another time for such a source.
  DurableFilesystemAnalysis record = build_durable_analysis(kJob, analysis);
  record.source.source_kind = AnalysisSourceKind::LogicalVolume;
  record.source.volume_id = "windows:volume:00112233445566778899aabbccddeeff";
  record.source.backing_device_id = "windows:physicaldrive1";
  record.source.media_identity = std::string(64, 'e');
  record.source.modified_unix_nanos = "0";
  const std::string bytes = encode_durable_analysis(record);
  EXPECT_NE(bytes.find(R"("source_kind":"logicalVolume")"), std::string::npos);
  auto decoded = decode_durable_analysis(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, record);
  auto validated = validate_durable_analysis(*decoded, kJob);
  ASSERT_TRUE(validated.ok()) << validated.error();
  EXPECT_EQ(validated->fingerprint.source_kind, AnalysisSourceKind::LogicalVolume);
  // Going from text to an analysis and back must give the same bytes, so nothing is lost in either
  // conversion.
  EXPECT_EQ(encode_durable_analysis(build_durable_analysis(kJob, *validated)), bytes);
}

TEST_F(DurableRecord, Decoder) {
  const std::string good = encode_durable_analysis(build_durable_analysis(kJob, analysis));
  // Changes the first occurrence. A pattern that is not found fails the test, as the row would
  // otherwise run on unchanged bytes.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Replacing at npos would throw, so the bytes are returned as they were and the failed
    // expectation above reports the row.
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // The eight values stand in the order of the keys in the encoded source object.
  const std::string source_array =
      R"(["/img",1048576,"7",")" + analysis.fingerprint.sample_sha256 + R"(",null,null,null,null])";
  struct Row {
    const char* name;
    std::string bytes;
    const char* refusal;  // a part of the decoder's text; nullptr: accepted
  };
  // These rows test the form of the JSON and not its sense: the path "/img" is accepted here.
  // Whole numbers written as 1e3 or 4096.0 are refused as the wrong type, while -1 and 4294967296,
  // which is 2^32, have the right type but do not fit. The row with the time as a number moves the
  // old text to a key "x" so that the JSON stays well-formed. The source-as-array row cuts from
  // the opening brace to the closing one, hence the + 1.
  const Row rows[] = {
      {"as written", good, nullptr},
      {"trailing line feed", good + "\n", nullptr},
      {"trailing whitespace", good + " \t\r\n", nullptr},
      {"optional keys left out", replaced(R"("source_kind":null,"volume_id":null,)", ""), nullptr},
      {"source as an array", replaced(good.substr(good.find("{\"canonical_path"), good.find("},\"candidates") -
                                                  good.find("{\"canonical_path") + 1), source_array), nullptr},
      {"record as an array", R"([1,")" + std::string(kJob) + R"(",)" + source_array + ",[]]", nullptr},
      {"extra top-level key", replaced(R"({"version":1,)", R"({"version":1,"extra":0,)"), "unknown field `extra`"},
      {"extra candidate key", replaced(R"("virtual_only":true,)", R"("virtual_only":true,"x":1,)"),
       "unknown field `x`"},
      {"repeated key", replaced(R"("size":1048576,)", R"("size":1048576,"size":1048576,)"), "duplicate field `size`"},
      {"missing description", replaced(R"(,"description":"NTFS partition"})", "}"), "missing field `description`"},
      {"negative size", replaced(R"("size":1048576)", R"("size":-1)"), "invalid value"},
      {"exponent", replaced(R"("size":1048576)", R"("size":1e3)"), "invalid type"},
      {"fraction", replaced(R"("sector_count":1024,"sector_size":512)", R"("sector_count":1024,"sector_size":4096.0)"),
       "invalid type"},
      {"index beyond 32 bits", replaced(R"("index":1,)", R"("index":4294967296,)"), "invalid value"},
      {"nanos as a number", replaced(R"("modified_unix_nanos":")", R"("modified_unix_nanos":7,"x":")"),
       "invalid type"},
      {"unknown source kind", replaced(R"("source_kind":null)", R"("source_kind":"folder")"), "unknown variant"},
      {"trailing comma", replaced(R"("description":"NTFS partition"}]})", R"("description":"NTFS partition"},]})"),
       "trailing comma"},
      {"text after the object", good + "x", "trailing characters"},
  };
  for (const Row& row : rows) {
    auto decoded = decode_durable_analysis(row.bytes);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(decoded.ok()) << row.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok()) << row.name;
      EXPECT_NE(decoded.error().find(row.refusal), std::string::npos) << row.name << ": " << decoded.error();
      EXPECT_NE(decoded.error().find(" at line 1 column "), std::string::npos) << row.name << ": " << decoded.error();
    }
  }
}

TEST_F(DurableRecord, AnInvalidFileIsReportedWithTheDecodersText) {
  dir.write("work/" + std::string(kJob) + "/filesystem-analysis-v1.json", R"({"version":1,"extra":true})");
  auto opened = open_durable_analysis(platform::Env::real(), root, kJob);
  ASSERT_FALSE(opened.ok());
  // The column is that of the closing quote of the unknown key: {"version":1, takes 13 characters
  // and "extra" the next 7, which gives 20. Opening puts its own sentence in front of the
  // decoder's text.
  EXPECT_EQ(opened.error(),
            "The filesystem-analysis record is invalid: unknown field `extra`, expected one of `version`, `job_id`, "
            "`source`, `candidates` at line 1 column 20");
}

TEST_F(DurableRecord, Validation) {
  using Patch = std::function<void(DurableFilesystemAnalysis&)>;
  // Gives a complete live source that passes, so that a row adding one more change tests that
  // change alone.
  auto live = [](DurableFilesystemAnalysis& r) {
    r.source.source_kind = AnalysisSourceKind::PhysicalDevice;
    r.source.volume_id = "windows:device:00112233445566778899aabbccddeeff";
    r.source.backing_device_id = "windows:physicaldrive1";
    r.source.media_identity = std::string(64, 'e');
    r.source.modified_unix_nanos = "0";
  };
  // Runs the first patch and then the second, which can thus undo part of what the first set. Both
  // are captured by copy because the combined patch outlives the arguments.
  auto then = [](Patch a, Patch b) -> Patch { return [a, b](DurableFilesystemAnalysis& r) { a(r); b(r); }; };
  struct Row {
    const char* name;
    Patch patch;
    const char* message;  // nullptr: accepted
  };
  // The time is read as an unsigned 128-bit number: 2^128 - 1 passes, 2^128 does not, and a plus
  // sign is allowed before digits. For a live source its value counts and not its spelling, so
  // "000" passes as zero. "search" is an unknown word for the origin, whereas "file-list" is known
  // and is refused later, by the candidate rules. An image of 1,000,000 bytes is 48,576 too short
  // for the first candidate, which ends at 1,048,576.
  const Row rows[] = {
      {"as built", [](auto&) {}, nullptr},
      {"version 2", [](auto& r) { r.version = 2; }, "Unsupported filesystem-analysis record version 2"},
      {"another job", [](auto& r) { r.job_id = "filesystem-other"; },
       "The filesystem-analysis record belongs to a different job"},
      {"empty path", [](auto& r) { r.source.canonical_path.clear(); }, "The persisted disk-image path is invalid"},
      {"NUL in path", [](auto& r) { r.source.canonical_path = std::string("/a\0b", 4); },
       "The persisted disk-image path is invalid"},
      {"path of 32,769 bytes", [](auto& r) { r.source.canonical_path = "/" + std::string(32'768, 'p'); },
       "The persisted disk-image path is invalid"},
      {"size 0", [](auto& r) { r.source.size = 0; }, "The persisted disk-image size is invalid"},
      {"empty time", [](auto& r) { r.source.modified_unix_nanos = ""; },
       "The persisted disk-image modification time is invalid"},
      {"negative time", [](auto& r) { r.source.modified_unix_nanos = "-1"; },
       "The persisted disk-image modification time is invalid"},
      {"plus sign only", [](auto& r) { r.source.modified_unix_nanos = "+"; },
       "The persisted disk-image modification time is invalid"},
      {"2^128", [](auto& r) { r.source.modified_unix_nanos = "340282366920938463463374607431768211456"; },
       "The persisted disk-image modification time is invalid"},
      {"2^128 - 1", [](auto& r) { r.source.modified_unix_nanos = "340282366920938463463374607431768211455"; },
       nullptr},
      {"+5", [](auto& r) { r.source.modified_unix_nanos = "+5"; }, nullptr},
      {"upper-case digest", [](auto& r) { r.source.sample_sha256 = std::string(64, 'A'); },
       "The persisted disk-image fingerprint is invalid"},
      {"short digest", [](auto& r) { r.source.sample_sha256 = std::string(63, 'a'); },
       "The persisted disk-image fingerprint is invalid"},
      {"volume id without backing id", [](auto& r) { r.source.volume_id = "v"; },
       "The persisted physical-device identity is incomplete"},
      {"kind on an image", [](auto& r) { r.source.source_kind = AnalysisSourceKind::PhysicalDevice; },
       "The persisted physical-device source kind is incomplete"},
      {"ids without media", then(live, [](auto& r) { r.source.media_identity.reset(); }),
       "The persisted physical-device media identity is incomplete; run analysis again"},
      {"live without kind", then(live, [](auto& r) { r.source.source_kind.reset(); }), nullptr},
      {"device id of 161 bytes", then(live, [](auto& r) { r.source.backing_device_id = std::string(161, 'd'); }),
       "The persisted physical-device identity is invalid"},
      {"upper-case media", then(live, [](auto& r) { r.source.media_identity = std::string(64, 'E'); }),
       "The persisted physical-device identity is invalid"},
      {"live time 5", then(live, [](auto& r) { r.source.modified_unix_nanos = "5"; }),
       "The persisted physical-device timestamp is invalid"},
      {"live time 000", then(live, [](auto& r) { r.source.modified_unix_nanos = "000"; }), nullptr},
      {"4,097 candidates, the first unconvertible", [](auto& r) {
         // The first status is unreadable and the others are copies of one candidate, yet the
         // count is what gets reported, so it is checked before the candidates are converted or
         // compared.
         r.candidates.resize(4097, r.candidates.front());
         r.candidates.front().status = "Primary";
       }, "The filesystem-analysis record has too many candidates"},
      {"status Primary", [](auto& r) { r.candidates[0].status = "Primary"; }, "The persisted candidate status is invalid"},
      {"filesystem NTFS", [](auto& r) { r.candidates[0].filesystem = "NTFS"; },
       "The persisted candidate filesystem is invalid"},
      {"filesystem exFat", [](auto& r) { r.candidates[0].filesystem = "exFat"; },
       "The persisted candidate filesystem is invalid"},
      {"confidence", [](auto& r) { r.candidates[0].confidence = "certain"; },
       "The persisted candidate confidence is invalid"},
      {"found by search", [](auto& r) { r.candidates[0].found_by = "search"; },
       "The persisted candidate source is invalid"},
      {"found by file-list", [](auto& r) { r.candidates[0].found_by = "file-list"; },
       "A filesystem candidate came from an unexpected operation"},
      {"past the image end", [](auto& r) { r.source.size = 1'000'000; },
       "A filesystem candidate has an invalid byte range for this image"},
  };
  for (const Row& row : rows) {
    // A row changes its own record, built from the unchanged analysis.
    DurableFilesystemAnalysis record = build_durable_analysis(kJob, analysis);
    row.patch(record);
    auto validated = validate_durable_analysis(record, kJob);
    if (row.message == nullptr) {
      EXPECT_TRUE(validated.ok()) << row.name << ": " << validated.error();
    } else {
      ASSERT_FALSE(validated.ok()) << row.name;
      EXPECT_EQ(validated.error(), row.message) << row.name;
    }
  }
  // The id asked for is checked before it is compared, otherwise the message would speak of a
  // different job.
  EXPECT_EQ(validate_durable_analysis(build_durable_analysis(kJob, analysis), "bad.id").error(),
            "The filesystem analysis job id is invalid");
}

TEST_F(DurableRecord, JobIdsAndDirectories) {
  // Separators, dots, an empty id and a letter outside ASCII are refused from the id alone, before
  // it can become part of a path.
  for (const char* bad : {"", "a.b", "a\\b", "a/b", "..", "\xc3\xa9"}) {
    EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), root, bad).error(),
              "The filesystem analysis job id is invalid")
        << bad;
  }
  // With 128 characters the id is accepted and the lookup fails because no such directory exists.
  // One more character and the id itself is refused.
  EXPECT_TRUE(resolve_analysis_directory(platform::Env::real(), root, std::string(128, 'j')).error().starts_with(
      "Could not inspect the filesystem-analysis directory: "));
  EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), root, std::string(129, 'j')).error(),
            "The filesystem analysis job id is invalid");

  std::string elsewhere = dir.mkdir("elsewhere");
  // The link leads to a real directory, so the refusal shows that links are not followed at the
  // job's name.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/linked").c_str()), 0);
  EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), root, "linked").error(),
            "The filesystem-analysis directory is not a safe directory");
  dir.write("work/plain", "x");
  EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), root, "plain").error(),
            "The filesystem-analysis directory is not a safe directory");
  EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), dir.file("nowhere"), kJob).error(),
            "Could not resolve the recovery work directory: No such file or directory (os error 2)");
  // The image is a plain file, which exists but cannot serve as a root.
  EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), image, kJob).error(),
            "The recovery work root is not a directory");
  // A trailing slash on the root does not show up in the resolved path.
  EXPECT_EQ(resolve_analysis_directory(platform::Env::real(), root + "/", kJob).value(), job_dir);
}

TEST_F(DurableRecord, AnythingAtTheFinalPathIsNeverReplaced) {
  // Saves again over whatever is at the final name. A failed assertion leaves this lambda only, so
  // the label tells which case it was.
  auto check = [&](const char* what) {
    auto second = persist();
    ASSERT_FALSE(second.ok()) << what;
    EXPECT_EQ(second.error(), "A filesystem-analysis record already exists for this job") << what;
    EXPECT_TRUE(leftovers().empty()) << what;
  };
  ASSERT_TRUE(persist().ok());
  const std::string first = read_file(record_path());
  check("a record");
  EXPECT_EQ(read_file(record_path()), first);

  // The name has to be freed before the next kind of entry can take it.
  std::filesystem::remove(record_path());
  std::filesystem::create_directory(record_path());
  check("a directory");
  std::filesystem::remove(record_path());
  // A check that follows links would find nothing here, so the save has to look at the entry
  // itself.
  ASSERT_EQ(::symlink("/nonexistent", record_path().c_str()), 0);
  check("a dangling link");
}

// A record appears at the final name just before the publishing rename.
class RacingEnv final : public platform::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  // Runs after the save has looked for an existing record and just before the real rename, which
  // then has to refuse by itself. The rival file is placed through the source directory's handle,
  // which is the job's directory as well.
  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    write_over(platform::join_path(base_.final_path(dir).value(), to), "someone else's record");
    return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
  }
};

TEST_F(DurableRecord, ARecordThatAppearsBeforeThePublishIsKept) {
  RacingEnv env(platform::Env::real());
  auto persisted = persist(env);
  ASSERT_FALSE(persisted.ok());
  // The error is that of the rename, not the message about an existing record, because the name
  // was still free when the save looked at it.
  EXPECT_EQ(persisted.error(), "Could not publish the analysis record: File exists (os error 17)");
  EXPECT_EQ(read_file(record_path()), "someone else's record");
  EXPECT_TRUE(leftovers().empty()) << "the temporary file is removed";
}

TEST_F(DurableRecord, FailedStepsLeaveNothingBehind) {
  struct Row {
    // The step to fail and which of its occurrences, counted from 1 within one save.
    platform::FaultOp op;
    int nth;
    const char* message;
  };
  // The first open re-reads the image; the second opens the job folder, the
  // third creates the temporary file. The second flush is the folder's,
  // after the rename: a save whose name a power cut could still take fails,
  // and its record goes.
  const Row rows[] = {
      {platform::FaultOp::Open, 2,
       "Could not open the filesystem-analysis directory: No space left on device (os error 28)"},
      {platform::FaultOp::Open, 3, "Could not create the analysis record: No space left on device (os error 28)"},
      {platform::FaultOp::Write, 1, "Could not write the analysis record: No space left on device (os error 28)"},
      {platform::FaultOp::Flush, 1, "Could not synchronize the analysis record: No space left on device (os error 28)"},
      {platform::FaultOp::Rename, 1, "Could not publish the analysis record: No space left on device (os error 28)"},
      {platform::FaultOp::Flush, 2,
       "Could not synchronize the analysis record's folder: No space left on device (os error 28)"},
  };
  for (const Row& row : rows) {
    // A new environment per row starts the counting again.
    platform::FaultEnv env(platform::Env::real());
    env.fail_nth(row.op, row.nth, ENOSPC);
    auto persisted = persist(env);
    ASSERT_FALSE(persisted.ok()) << row.message;
    EXPECT_EQ(persisted.error(), row.message);
    // In the last row the record already had its final name when the flush failed, so this shows
    // that it was taken away again.
    EXPECT_FALSE(std::filesystem::exists(record_path())) << row.message;
    EXPECT_TRUE(leftovers().empty()) << row.message;
  }
  EXPECT_TRUE(persist().ok()) << "nothing was left in the way";
}

TEST_F(DurableRecord, EveryCrashPointLeavesTheWholeRecordOrNone) {
  ASSERT_TRUE(persist().ok());
  // An uninterrupted save gives the bytes that a surviving record must match. It is removed
  // because a second save refuses an existing record.
  const std::string whole = read_file(record_path());
  std::filesystem::remove(record_path());
  // The stop point moves one step further with each round. The loop has no bound of its own and
  // ends at the return below, once a save is no longer cut short.
  for (std::uint64_t stop = 1;; ++stop) {
    // A stop point is tried twice, once without a seed and once with the stop number as the seed,
    // so that a failure can be repeated.
    for (std::optional<std::uint64_t> seed : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(stop)}) {
      platform::CrashEnv env(platform::Env::real());
      env.stop_after(stop);
      auto persisted = persist(env);
      ASSERT_TRUE(env.crash(seed).ok());
      // The real environment is used to read, as after a restart: it sees what the crash left on
      // disk.
      auto reopened = open_durable_analysis(platform::Env::real(), root, kJob);
      // A record that opens must be complete even if the save reported failure. One that does not
      // open is allowed only if the save had not claimed success.
      if (reopened.ok()) {
        EXPECT_EQ(*reopened, analysis) << stop;
        EXPECT_EQ(read_file(record_path()), whole) << stop;
      } else {
        EXPECT_FALSE(persisted.ok()) << stop;
        EXPECT_TRUE(reopened.error().starts_with("The completed filesystem analysis could not be reopened: "))
            << stop << ": " << reopened.error();
      }
      // Wiping the directory removes both a surviving record and a stray temporary file, either of
      // which would distort the next round.
      std::filesystem::remove_all(job_dir);
      std::filesystem::create_directory(job_dir);
      // The condition holds in the pass without a seed, so the finished save is not repeated with
      // one.
      if (!env.stopped() && !seed) return;  // the write ran to its end
    }
  }
}

// An analysis whose encoding is exactly `size` bytes: full candidates of
// 256 four-byte characters in description and label, then two fillers whose
// texts take up the rest to the byte. Ids have seven digits throughout, so
// every full candidate costs the same.
CompletedAnalysis analysis_of_size(const CompletedAnalysis& base, std::size_t size) {
  const std::string four = "\xF0\x9F\x98\x80";
  // Start 1,000,000 is far past the 2,048 sectors of the image. It is still accepted because
  // without a sector size there is no byte range to check. The description is "d" because an empty
  // one is refused, while the empty label is allowed.
  auto plain = [](std::uint64_t i) {
    auto c = candidate(1'000'000 + i, 1);
    c.sector_size.reset();
    c.byte_offset.reset();
    c.byte_length.reset();
    c.description = "d";
    c.label = "";
    return c;
  };
  // Both texts hold 256 characters, the most allowed, which makes 2,048 bytes of text.
  auto full = [&](std::uint64_t i) {
    auto c = plain(i);
    c.description.clear();
    for (int k = 0; k < 256; ++k) c.description += four, *c.label += four;
    return c;
  };
  // Adds `bytes` (at most 2,044) to a filler: 255 more characters after
  // its "d", up to 256 in its label.
  auto fill = [&](engines::TestDiskPartitionCandidate& c, std::size_t bytes) {
    // Indexed by the bytes left over after whole groups of four: one character of 1, 2 or 3 bytes.
    const std::string shorter[] = {"", "a", "\xC3\xA9", "\xE2\x82\xAC"};
    std::vector<std::string> chars(bytes / 4, four);
    if (bytes % 4 != 0) chars.push_back(shorter[bytes % 4]);
    // The first 255 characters bring the description to its limit of 256, and the rest go to the
    // label. 2,044 bytes are 511 characters of four bytes, 255 + 256, so neither text overflows.
    for (std::size_t k = 0; k < chars.size(); ++k) (k < 255 ? c.description : *c.label) += chars[k];
  };
  auto length = [](const CompletedAnalysis& a) { return encode_durable_analysis(build_durable_analysis(kJob, a)).size(); };
  // The two fillers come first and stay, so a full candidate added after them costs its own bytes
  // and one comma.
  CompletedAnalysis out{base.fingerprint, {plain(0), plain(1)}};
  const std::size_t fillers_only = length(out);
  out.candidates.push_back(full(2));
  const std::size_t per_full = length(out) - fillers_only;
  // The size asked for must be at least that of the fillers alone, or the unsigned subtraction
  // would wrap.
  const std::size_t count = (size - fillers_only) / per_full;
  // Drops the candidate added for measuring, so the loop can add them from 2 upwards again.
  out.candidates.resize(2);
  for (std::size_t i = 0; i < count; ++i) out.candidates.push_back(full(2 + i));
  // Less than one full candidate is left. That can be more than 2,044 bytes, because a full one
  // costs some 300 bytes of keys and numbers besides its text, so the second filler takes what the
  // first cannot.
  std::size_t rest = size - length(out);
  fill(out.candidates[0], std::min<std::size_t>(rest, 2044));
  fill(out.candidates[1], rest - std::min<std::size_t>(rest, 2044));
  return out;
}

TEST_F(DurableRecord, TheSizeLimitHoldsForWriterAndReader) {
  analysis = analysis_of_size(analysis, kMaxAnalysisRecordBytes);
  // Checks the builder itself: if it missed by a byte, the limit would not be tested.
  ASSERT_EQ(encode_durable_analysis(build_durable_analysis(kJob, analysis)).size(), kMaxAnalysisRecordBytes);
  ASSERT_TRUE(persist().ok());
  auto reopened = open_durable_analysis(platform::Env::real(), root, kJob);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  EXPECT_EQ(*reopened, analysis);

  // With the old record still there the save would complain about that instead of the size.
  std::filesystem::remove(record_path());
  // Only the fingerprint is taken from the analysis passed in, so building on the large one gives
  // the same result as starting afresh.
  analysis = analysis_of_size(analysis, kMaxAnalysisRecordBytes + 1);
  ASSERT_EQ(encode_durable_analysis(build_durable_analysis(kJob, analysis)).size(), kMaxAnalysisRecordBytes + 1);
  EXPECT_EQ(persist().error(), "The filesystem-analysis record exceeds the safe size limit");
  EXPECT_FALSE(std::filesystem::exists(record_path()));

  // The file holds nothing but spaces, which the decoder would refuse in other words, so this
  // message shows that the size is checked before the content is decoded.
  for (std::size_t size : {kMaxAnalysisRecordBytes + 1, std::size_t{0}}) {
    write_over(record_path(), std::string(size, ' '));
    EXPECT_EQ(open_durable_analysis(platform::Env::real(), root, kJob).error(),
              "The persisted filesystem-analysis record is not a safe file")
        << size;
  }
}

TEST_F(DurableRecord, ASourcePathThatIsNotUtf8IsNotWritten) {
  // The byte 0xFF cannot occur in UTF-8, though the file system takes it in a name. The
  // fingerprint succeeds, and it is the save that refuses, as JSON text has to be Unicode.
  const std::string odd = test::sealed_image(dir, "disk\xff.img", 4096);
  auto fingerprint = fingerprint_disk_image(platform::Env::real(), odd);
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error();
  // An empty list of candidates is valid, so the path is left as the one reason to fail.
  analysis = CompletedAnalysis{*fingerprint, {}};
  EXPECT_EQ(persist().error(), "The disk-image path is not valid Unicode");
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(DurableRecord, TheWriterChecksTheSourceAndCandidatesFirst) {
  auto wrong = analysis;
  // An exact copy of the first candidate has the same start and count. The image is still
  // read-only here, so the candidates are the cause.
  wrong.candidates.push_back(wrong.candidates.front());
  EXPECT_EQ(persist_filesystem_analysis(image_access(platform::Env::real()), root, kJob, wrong).error(),
            "The filesystem analysis contains duplicate candidates");
  ::chmod(image.c_str(), 0644);
  // The analysis is the valid one again, and the image's new write permission alone stops the
  // save.
  EXPECT_EQ(persist().error(), "Make the disk image read-only before filesystem analysis or recovery");
  // Holds for both attempts: neither got as far as publishing a record.
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

}  // namespace
}  // namespace holven::analysis
