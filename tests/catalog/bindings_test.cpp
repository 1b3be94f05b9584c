/*
 * Checks what a catalog job may have bound to it and when: its output path and identity, its
 * source media and volume, and the image and map of its acquisition. Tests call the binding
 * functions on the fixture's SQLite connection, then compare the exact error text or the job as
 * read back. An acquisition follows an order: source media first, then the binding, then progress
 * reports, and a resume once the job has stopped. Output and acquisition bindings are write-once
 * but accept an identical repeat, while source identities may be replaced.
 */
#include <gtest/gtest.h>

#include "app/catalog/bindings.h"
#include "tests/catalog/catalog_fixture.h"

namespace holven::catalog {
namespace {

using namespace holven::catalog::testing;

// These constants are already in the stored form, lower-case and untrimmed of nothing, because the
// source and acquisition bindings refuse what the output binding would normalise.
const std::string kMedia(64, 'a');
const std::string kFingerprint(64, 'b');
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";

// Equals the normalised form of the untidy identity used in the first test, so binding it
// afterwards counts as an identical repeat.
OutputIdentity output_identity() { return OutputIdentity{"windows:1a:2b", kMedia, 1000, kUuid, 500}; }

// The capacity is also the sum that later progress reports must reach. The volume UUID stays empty
// because a physical_device scope refuses one.
AcquisitionBinding device_binding(std::uint64_t capacity = 1000) {
  return AcquisitionBinding{"physical_device", "/work/image.img", "/work/image.map", "artifact-1", kFingerprint,
                            capacity, std::nullopt};
}

class Bindings : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    make_job("job-1");
  }
  // Read straight from the column, so a test can plant a value there and see whether a later call
  // wrote to the job.
  std::int64_t updated_at() { return query_int(conn(), "SELECT updated_at_ms FROM jobs WHERE id = 'job-1'"); }
  // bind_acquisition refuses a job without this. The media's 4000 bytes differ from the 1000 in
  // device_binding() and both are accepted together, so the two capacities need not match.
  void bind_media() { must(bind_source_media_identity(conn(), "job-1", kMedia, 4000)); }
};

TEST_F(Bindings, OutputIdentityBindsOnceNormalisedAndAgainOnlyIdentically) {
  // Upper case, outer spaces and a newline are all normalised away before storing; the stored
  // binding below has none of them.
  OutputIdentity loud{"  WINDOWS:1A:2B \n", " " + std::string(64, 'A'), 1000, "123E4567-E89B-12D3-A456-426614174000",
                      500};
  must(bind_output_identity(conn(), "job-1", "/out/work", loud));
  OutputBinding stored = must(read_output_binding(conn(), "job-1"));
  EXPECT_EQ(stored, (OutputBinding{"/out/work", "windows:1a:2b", kMedia, 1000, kUuid, 500}));

  // A planted time of 7 would be overwritten by a write that stamps the job, so finding it again
  // shows that the repeat left the row alone.
  exec(conn(), "UPDATE jobs SET updated_at_ms = 7");
  must(bind_output_identity(conn(), "job-1", "/out/work", output_identity()));
  EXPECT_EQ(updated_at(), 7);  // identical binding writes nothing

  const std::string bound = "invalid catalog argument: output path and identity are already partially or fully bound";
  OutputIdentity other_volume = output_identity();
  // Differs from the bound identity in the first digit only: a single changed field is enough to
  // be refused, just as a changed path is.
  other_volume.volume_uuid = "223e4567-e89b-12d3-a456-426614174000";
  EXPECT_EQ(error_text(bind_output_identity(conn(), "job-1", "/out/work", other_volume)), bound);
  EXPECT_EQ(error_text(bind_output_identity(conn(), "job-1", "/out/other", output_identity())), bound);
  EXPECT_EQ(must(read_output_binding(conn(), "job-1")), stored);
  // Both the early return for an identical binding and the refusals have to end their transaction,
  // or the connection could not begin the next one.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Bindings, VerifiedDestinationBindsItsDirectoryIdentityText) {
  // The two numbers are written as lower-case hex without padding, so 0xABCD and 0x1F give "abcd"
  // and "1f", the same form that the normalised text takes.
  RecoveryDestinationIdentity destination{"/out", DirectoryIdentity{0xABCD, 0x1F}, kMedia, 1000, kUuid, 500};
  must(bind_output_identity(conn(), "job-1", "/out/work", output_identity_of(destination)));
  EXPECT_EQ(must(read_output_binding(conn(), "job-1")).output_directory_identity, "windows:abcd:1f");
}

TEST_F(Bindings, OutputIdentityRefusesAWorkingPathSetBefore) {
  // A working path without an identity counts as a partial binding. It blocks the call even though
  // the path given below is the very same one.
  must(set_output_paths(conn(), "job-1", std::string("/out/work"), std::string("/out/final")));
  EXPECT_EQ(error_text(bind_output_identity(conn(), "job-1", "/out/work", output_identity())),
            "invalid catalog argument: output path and identity are already partially or fully bound");
  // A final path alone does not stand in the way.
  make_job("job-2");
  must(set_output_paths(conn(), "job-2", std::nullopt, std::string("/out/final")));
  must(bind_output_identity(conn(), "job-2", "/out/work", output_identity()));
}

TEST_F(Bindings, OutputIdentityArgumentsAreCheckedInOrder) {
  // Starts from a valid identity and spoils one field, so the message can only come from the check
  // on that field.
  auto with = [](auto change) {
    OutputIdentity identity = output_identity();
    change(identity);
    return identity;
  };
  struct Case {
    std::string path;
    OutputIdentity identity;
    std::string message;
  };
  // A directory identity needs the prefix "windows" or "unix" and exactly two non-empty hex parts,
  // so a third part, an empty one, the letter g and an overlong run of zeros are all refused. The
  // path with a zero byte is built with an explicit length, since a plain literal would end at
  // "/a". Case is forgiven in a UUID, but braces around it are not.
  const Case cases[] = {
      {" ", output_identity(), "working output path is invalid"},
      {std::string("/a\0b", 4), output_identity(), "working output path is invalid"},
      {"/w", with([](auto& i) { i.directory_identity = "windows:1:2:3"; }), "output directory identity is invalid"},
      {"/w", with([](auto& i) { i.directory_identity = "windows::2"; }), "output directory identity is invalid"},
      {"/w", with([](auto& i) { i.directory_identity = "windows:1g:2"; }), "output directory identity is invalid"},
      {"/w", with([](auto& i) { i.directory_identity = "mac:1:2"; }), "output directory identity is invalid"},
      {"/w", with([](auto& i) { i.directory_identity = "windows:\u00e9:2"; }), "output directory identity is invalid"},
      {"/w", with([](auto& i) { i.directory_identity = "unix:1:" + std::string(128, '0'); }),
       "output directory identity is invalid"},
      {"/w", with([](auto& i) { i.media_identity = std::string(63, 'a'); }), "output media identity is invalid"},
      {"/w", with([](auto& i) { i.media_capacity_bytes = 0; }), "output media capacity must be positive"},
      {"/w", with([](auto& i) { i.volume_uuid = "{" + kUuid + "}"; }), "output volume UUID is invalid"},
      {"/w", with([](auto& i) { i.volume_capacity_bytes = 0; }), "output volume capacity must be positive"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(bind_output_identity(conn(), "job-1", c.path, c.identity)),
              "invalid catalog argument: " + c.message)
        << c.identity.directory_identity;
  }
  // 1 << 63 is positive and so passes the check for zero, but is one more than SQLite's largest
  // signed integer, 2^63 - 1. It is refused with its own kind of error rather than stored as a
  // negative number.
  EXPECT_EQ(error_text(bind_output_identity(conn(), "job-1", "/w", with([](auto& i) { i.media_capacity_bytes = 1ull << 63; }))),
            "catalog value does not fit SQLite integer: output media capacity");
  EXPECT_EQ(error_text(bind_output_identity(conn(), "ghost", "/w", output_identity())), "catalog job not found: ghost");
  // After all these refusals the binding still reads as empty, so no field was stored ahead of a
  // failing check.
  EXPECT_EQ(must(read_output_binding(conn(), "job-1")), OutputBinding{});
  // The accepting side of the same rule: the other prefix, upper-case hex and a part that is plain
  // zero are valid.
  EXPECT_TRUE(normalize_directory_identity("unix:ABC:0"));
}

TEST_F(Bindings, OutputPathsRefuseBlankAndBoundChanges) {
  EXPECT_EQ(error_text(set_output_paths(conn(), "job-1", std::string(" "), std::nullopt)),
            "invalid catalog argument: working output path cannot be empty");
  EXPECT_EQ(error_text(set_output_paths(conn(), "job-1", std::nullopt, std::string(""))),
            "invalid catalog argument: final output path cannot be empty");
  must(bind_output_identity(conn(), "job-1", "/out/work", output_identity()));
  // Repeating the bound working path is allowed, and the final path is not part of the write-once
  // binding, so it can still be set afterwards.
  must(set_output_paths(conn(), "job-1", std::string("/out/work"), std::string("/final")));
  auto changed = set_output_paths(conn(), "job-1", std::string("/elsewhere"), std::nullopt);
  EXPECT_NE(error_text(changed).find("output path and identity binding is write-once"), std::string::npos);
  // The refused change to the working path left the final path from the earlier call in place.
  EXPECT_EQ(must(get_job(conn(), "job-1"))->final_output_path, "/final");
}

TEST_F(Bindings, SourceIdentitiesAreTakenAsPassedAndRewritable) {
  // Upper-case text is refused here, whereas the output binding would lower-case it: the caller
  // has to pass the stored form.
  EXPECT_EQ(error_text(bind_source_media_identity(conn(), "job-1", std::string(64, 'A'), 1)),
            "invalid catalog argument: source media identity is invalid");
  // A zero capacity shares the message of a malformed identity; there is no separate text for it
  // as there is for outputs.
  EXPECT_EQ(error_text(bind_source_media_identity(conn(), "job-1", kMedia, 0)),
            "invalid catalog argument: source media identity is invalid");
  EXPECT_EQ(error_text(bind_source_media_identity(conn(), "job-1", kMedia, 1ull << 63)),
            "catalog value does not fit SQLite integer: source media capacity");
  EXPECT_EQ(error_text(bind_source_volume_identity(conn(), "job-1", "123E4567-E89B-12D3-A456-426614174000", 1)),
            "invalid catalog argument: source volume identity is invalid");
  EXPECT_EQ(error_text(bind_source_volume_identity(conn(), "ghost", kUuid, 1)), "catalog job not found: ghost");

  must(bind_source_media_identity(conn(), "job-1", kMedia, 4000));
  must(bind_source_volume_identity(conn(), "job-1", kUuid, 2000));
  // A second, different media identity simply replaces the first. The volume identity bound in
  // between must survive, since the two are written independently.
  must(bind_source_media_identity(conn(), "job-1", std::string(64, 'c'), 5000));
  auto job = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(job.source_media_identity, std::string(64, 'c'));
  EXPECT_EQ(job.source_media_capacity_bytes, 5000u);
  EXPECT_EQ(job.source_volume_uuid, kUuid);
  EXPECT_EQ(job.source_volume_capacity_bytes, 2000u);
}

TEST_F(Bindings, AcquisitionArgumentsAreCheckedBeforeTheTransaction) {
  // Spoils a valid device binding in one respect, so every refusal can be traced to a single
  // check.
  auto with = [](auto change) {
    AcquisitionBinding b = device_binding();
    change(b);
    return b;
  };
  struct Case {
    AcquisitionBinding binding;
    std::string message;
  };
  // Scope and fingerprint are matched as passed, without changing case or trimming. Paths must be
  // absolute, free of zero bytes and different from each other; the long one has 4097 characters.
  // An identity may be neither empty nor 257 characters long, and may hold no control characters,
  // including U+0085 outside ASCII. The last two cases are mirror images: a volume UUID has to be
  // present for logical_volume and absent for physical_device.
  const Case cases[] = {
      {with([](auto& b) { b.scope = "Physical_Device"; }), "acquisition scope is invalid"},
      {with([](auto& b) { b.image_path = "work/image.img"; }), "acquisition artifact path is invalid"},
      {with([](auto& b) { b.map_path = "/" + std::string(4096, 'm'); }), "acquisition artifact path is invalid"},
      {with([](auto& b) { b.map_path = std::string("/a\0b", 4); }), "acquisition artifact path is invalid"},
      {with([](auto& b) { b.map_path = b.image_path; }), "acquisition image and map paths must differ"},
      {with([](auto& b) { b.artifact_identity = ""; }), "acquisition artifact identity is invalid"},
      {with([](auto& b) { b.artifact_identity = "a\tb"; }), "acquisition artifact identity is invalid"},
      {with([](auto& b) { b.artifact_identity = "a\u0085b"; }), "acquisition artifact identity is invalid"},
      {with([](auto& b) { b.artifact_identity = std::string(257, 'x'); }), "acquisition artifact identity is invalid"},
      {with([](auto& b) { b.source_fingerprint = std::string(64, 'B'); }), "acquisition source fingerprint is invalid"},
      {with([](auto& b) { b.source_fingerprint = " " + kFingerprint; }), "acquisition source fingerprint is invalid"},
      {with([](auto& b) { b.source_capacity_bytes = 0; }), "acquisition source capacity must be positive"},
      {with([](auto& b) { b.source_volume_uuid = kUuid; }), "acquisition logical-volume identity is invalid"},
      {with([](auto& b) { b.scope = "logical_volume"; }), "acquisition logical-volume identity is invalid"},
  };
  for (const auto& c : cases) {
    // The job does not even exist: the arguments are refused first.
    EXPECT_EQ(error_text(bind_acquisition(conn(), "ghost", c.binding)), "invalid catalog argument: " + c.message);
  }
  // Text outside ASCII is allowed. U+00A0 comes directly after the control range U+0080 to U+009F,
  // so it passes where U+0085 is refused.
  EXPECT_TRUE(is_acquisition_artifact_identity("caf\u00e9 \u00a0 ok"));
}

TEST_F(Bindings, AcquisitionNeedsTheSourceMediaFirst) {
  EXPECT_EQ(error_text(bind_acquisition(conn(), "job-1", device_binding())),
            "invalid catalog argument: source media identity must be bound before acquisition");
  // An unknown job is reported as such, not as a job whose source media is missing.
  EXPECT_EQ(error_text(bind_acquisition(conn(), "ghost", device_binding())), "catalog job not found: ghost");
  // Bound first so that the missing media can no longer be the reason for the next refusal, which
  // is about the size of the capacity.
  bind_media();
  EXPECT_EQ(error_text(bind_acquisition(conn(), "job-1", device_binding(1ull << 63))),
            "catalog value does not fit SQLite integer: acquisition source capacity");
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Bindings, FreshAcquisitionStartsQueuedWithEverythingPendingAndIsWriteOnce) {
  bind_media();
  must(bind_acquisition(conn(), "job-1", device_binding(1000)));
  auto job = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Queued);
  EXPECT_EQ(job.acquisition_pass, 0);
  EXPECT_EQ(job.acquisition_recovered_bytes, 0u);
  EXPECT_EQ(job.acquisition_unreadable_bytes, 0u);
  // Nothing has been read yet, so the whole source is pending: 0 recovered + 0 unreadable + 1000
  // pending makes up the capacity that progress reports must account for.
  EXPECT_EQ(job.acquisition_pending_bytes, 1000u);
  EXPECT_EQ(job.acquisition_scope, "physical_device");

  must(bind_acquisition(conn(), "job-1", device_binding(1000)));  // same again: accepted
  // Only the map path changes, which is enough to make this a different binding and not a repeat.
  AcquisitionBinding moved = device_binding(1000);
  moved.map_path = "/work/other.map";
  EXPECT_EQ(error_text(bind_acquisition(conn(), "job-1", moved)),
            "invalid catalog argument: acquisition artifacts are already partially or fully bound");
  EXPECT_EQ(must(get_job(conn(), "job-1"))->acquisition_map_path, "/work/image.map");

  // A second job is needed because the acquisition of job-1 is already fixed.
  make_job("volume-job");
  must(bind_source_media_identity(conn(), "volume-job", kMedia, 4000));
  AcquisitionBinding volume{"logical_volume", "/v.img", "/v.map", "a", kFingerprint, 10, kUuid};
  must(bind_acquisition(conn(), "volume-job", volume));
  EXPECT_EQ(must(get_job(conn(), "volume-job"))->acquisition_source_volume_uuid, kUuid);
}

TEST_F(Bindings, ProgressMustAccountForTheWholeSource) {
  EXPECT_EQ(error_text(update_acquisition_progress(conn(), "job-1", {AcquisitionStatus::Acquiring, 1, 0, 999, 0})),
            "catalog job not found: job-1");  // no acquisition bound
  bind_media();
  must(bind_acquisition(conn(), "job-1", device_binding(1000)));

  // 600 recovered + 100 unreadable + 300 pending = 1000, the bound capacity. The three counts are
  // totals for the whole source, not additions to the previous report.
  must(update_acquisition_progress(conn(), "job-1", {AcquisitionStatus::Acquiring, 600, 100, 300, 2}));
  auto job = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Acquiring);
  EXPECT_EQ(job.acquisition_recovered_bytes, 600u);
  EXPECT_EQ(job.acquisition_pass, 2);
  must(update_acquisition_progress(conn(), "job-1", {AcquisitionStatus::Paused, 600, 100, 300, 2}));

  struct Case {
    AcquisitionProgress progress;
    std::string text;
  };
  // Adding 1 to this wraps to 0 in 64 bits. The sum must be caught as too large before it is
  // compared with the capacity, hence the different error from the first case, where 600 + 100 +
  // 200 = 900 falls short.
  const std::uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {{AcquisitionStatus::Acquiring, 600, 100, 200, 2},
       "invalid catalog argument: acquisition progress does not cover the complete source"},
      {{AcquisitionStatus::Acquiring, 600, 100, 300, 17}, "invalid catalog argument: acquisition pass exceeds the safety limit"},
      {{AcquisitionStatus::Acquiring, max, 1, 0, 0}, "catalog value does not fit SQLite integer: acquisition accounted bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(update_acquisition_progress(conn(), "job-1", c.progress)), c.text);
  // The refused reports all carried Acquiring, so a status still at Paused shows that none of them
  // was written.
  EXPECT_EQ(must(get_job(conn(), "job-1"))->acquisition_status, AcquisitionStatus::Paused);
}

TEST_F(Bindings, PausedAcquisitionsListNewestFirst) {
  // "other" gets the same binding but stays queued, so the list has to select by acquisition
  // status and not by the presence of an image.
  for (const char* id : {"p1", "p2", "other"}) {
    make_job(id);
    must(bind_source_media_identity(conn(), id, kMedia, 4000));
    must(bind_acquisition(conn(), id, device_binding()));
  }
  must(update_acquisition_progress(conn(), "p1", {AcquisitionStatus::Paused, 0, 0, 1000, 0}));
  must(update_acquisition_progress(conn(), "p2", {AcquisitionStatus::Paused, 0, 0, 1000, 0}));
  // Times are set by hand because two updates may fall in the same millisecond. p1 was paused
  // first but gets the later time, so the order must follow the column.
  exec(conn(), "UPDATE jobs SET updated_at_ms = CASE id WHEN 'p1' THEN 20 ELSE 10 END");
  auto paused = must(list_paused_acquisitions(conn()));
  ASSERT_EQ(paused.size(), 2u);
  EXPECT_EQ(paused[0].id, "p1");
  EXPECT_EQ(paused[1].id, "p2");
}

TEST_F(Bindings, ResumeOnlyWhereTheImageCanStillBeUsed) {
  bind_media();
  must(bind_acquisition(conn(), "job-1", device_binding()));
  must(update_acquisition_progress(conn(), "job-1", {AcquisitionStatus::Completed, 1000, 0, 0, 1}));
  // The image lies in /work, so /out/work is a real output path and not the image workspace.
  // Together with a completed image it leaves no stage to resume.
  must(set_output_paths(conn(), "job-1", std::string("/out/work"), std::nullopt));
  must(update_job_status(conn(), "job-1", JobStatus::Failed, std::string("engine crashed")));
  EXPECT_EQ(error_text(resume_acquisition_job(conn(), "job-1")),
            "invalid catalog argument: this acquisition has no safely resumable stage");
  EXPECT_EQ(error_text(resume_acquisition_job(conn(), "ghost")), "catalog job not found: ghost");

  make_job("paused");
  must(bind_source_media_identity(conn(), "paused", kMedia, 4000));
  must(bind_acquisition(conn(), "paused", device_binding()));
  // Ten bytes are recovered and 990 are still pending, so imaging itself can go on and the job
  // qualifies although it was cancelled.
  must(update_acquisition_progress(conn(), "paused", {AcquisitionStatus::Paused, 10, 0, 990, 0}));
  must(update_job_status(conn(), "paused", JobStatus::Cancelled, std::string("cancelled by user")));
  // Resuming also has to clear what the stop left behind, the finish time and the error text, or a
  // scanning job would still look ended.
  must(resume_acquisition_job(conn(), "paused"));
  auto job = must(get_job(conn(), "paused")).value();
  EXPECT_EQ(job.status, JobStatus::Scanning);
  EXPECT_FALSE(job.finished_at_ms);
  EXPECT_FALSE(job.error_message);
  // The offer to resume is gone once the job is scanning again.
  EXPECT_FALSE(job.acquisition_resume_available);
}

// A start keeps its image workspace in the working path until the image is
// bound: binding and giving the path back are one commit, so no kill leaves
// a bound job holding it.
TEST_F(Bindings, TheBindingGivesBackTheWorkspacePathInTheSameCommit) {
  bind_media();
  // /work is the folder that holds /work/image.img, so at this point the working path names the
  // workspace and not an output.
  must(set_output_paths(conn(), "job-1", std::string("/work"), std::string("/out/final")));
  // Stands in for a kill at the worst moment: the trigger aborts the update that clears the
  // working path. If the binding had been committed separately, it would still be there
  // afterwards.
  exec(conn(), "CREATE TEMP TRIGGER killed BEFORE UPDATE OF working_output_path ON jobs "
               "WHEN NEW.working_output_path IS NULL BEGIN SELECT RAISE(ABORT, 'killed'); END;");
  // The last argument names the workspace path to be given back along with the binding.
  EXPECT_NE(error_text(bind_acquisition(conn(), "job-1", device_binding(), std::string("/work"))), "");
  ScanJob job = must(get_job(conn(), "job-1")).value();
  EXPECT_FALSE(job.acquisition_image_path) << "the binding went with the failed release";
  EXPECT_EQ(job.working_output_path, "/work");

  exec(conn(), "DROP TRIGGER killed");
  // The same call now succeeds, which also shows that the failed attempt left nothing behind that
  // would count as a partial binding.
  must(bind_acquisition(conn(), "job-1", device_binding(), std::string("/work")));
  job = must(get_job(conn(), "job-1")).value();
  EXPECT_EQ(job.acquisition_image_path, "/work/image.img");
  EXPECT_FALSE(job.working_output_path);
  // Only the working path is released; the final path chosen at the start has to outlive the
  // binding.
  EXPECT_EQ(job.final_output_path, "/out/final");
  EXPECT_FALSE(conn().in_transaction());
}

// An earlier build bound the image and gave the path back in two commits; a
// kill between them left the workspace path beside the bound image. It
// names no output: the job resumes (paused or complete) without it.
TEST_F(Bindings, AWorkspacePathLeftBesideABoundImageDoesNotBlockTheResume) {
  for (AcquisitionStatus status : {AcquisitionStatus::Paused, AcquisitionStatus::Completed}) {
    SCOPED_TRACE(static_cast<int>(status));
    const std::string id = status == AcquisitionStatus::Paused ? "paused" : "complete";
    make_job(id);
    must(bind_source_media_identity(conn(), id, kMedia, 4000));
    must(bind_acquisition(conn(), id, device_binding()));
    // Set after the binding, and the binding was not asked to release anything, which reproduces
    // the state with both the image and the workspace path present.
    must(set_output_paths(conn(), id, std::string("/work"), std::string("/out/final")));
    const bool paused = status == AcquisitionStatus::Paused;
    // Both variants account for the full 1000 bytes: all pending when paused, all recovered when
    // completed.
    must(update_acquisition_progress(conn(), id, {status, paused ? 0u : 1000u, 0, paused ? 1000u : 0u, 1}));
    must(update_job_status(conn(), id, JobStatus::Failed, std::string("stopped")));
    ScanJob job = must(get_job(conn(), id)).value();
    // The path is recognised because /work is the folder of the bound image /work/image.img. That
    // is what separates it from an output path, which would block a completed job.
    EXPECT_TRUE(working_path_is_image_workspace(job));
    EXPECT_TRUE(job.acquisition_resume_available);
    must(resume_acquisition_job(conn(), id));
    job = must(get_job(conn(), id)).value();
    EXPECT_EQ(job.status, JobStatus::Scanning);
    // Resuming drops the leftover path, so the job carries on with no working output while its
    // final path is kept.
    EXPECT_FALSE(job.working_output_path);
    EXPECT_EQ(job.final_output_path, "/out/final");
  }
  // A carving output path is another folder: it keeps the complete job from resuming.
  make_job("carved");
  must(bind_source_media_identity(conn(), "carved", kMedia, 4000));
  must(bind_acquisition(conn(), "carved", device_binding()));
  // This folder lies below /work, so a prefix match would mistake it for the workspace; only the
  // image's own folder may count.
  must(set_output_paths(conn(), "carved", std::string("/work/Holvenmarsh Scan 1-00000001"), std::nullopt));
  must(update_acquisition_progress(conn(), "carved", {AcquisitionStatus::Completed, 1000, 0, 0, 1}));
  must(update_job_status(conn(), "carved", JobStatus::Failed, std::string("stopped")));
  EXPECT_FALSE(must(get_job(conn(), "carved")).value().acquisition_resume_available);
}

}  // namespace
}  // namespace holven::catalog
