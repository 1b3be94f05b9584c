// The undelete of a "filesystem-device" analysis (a live disk analysed
// directly; nothing creates such jobs, so the row and its record are seeded):
// the broker client refuses the request, and the page learns it from the
// one completion event.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/analysis/record/durable_record.h"
#include "app/catalog/bindings.h"
#include "app/storage/recovery_sources.h"
#include "tests/filesystem/filesystem_fixture.h"

namespace holven::analysis::testing {
namespace {

// Seeds a finished device analysis as a catalog row plus a record on disk, then sends three
// undelete requests. The first two are rejected in the answer itself; the third is accepted and
// fails later, through its completion event.
TEST(PrivilegedFilesystemUndelete, TheReleaseGateRefusalArrivesAsTheCompletion) {
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  auto disks = storage::collect_recovery_sources(m.machine.access());
  ASSERT_TRUE(disks.ok());
  // Points into `disks`, which therefore has to outlive every use of `source`.
  const storage::ListedDisk* source = nullptr;
  for (const storage::ListedDisk& d : *disks) {
    if (d.platform.device_path.ends_with("/sdc")) source = &d;  // USB disk 2, holding F:
  }
  ASSERT_NE(source, nullptr);
  // Both optionals are dereferenced below, for the fingerprint and for the catalog row.
  ASSERT_TRUE(source->media_identity && source->capacity_bytes);

  // The same id names the catalog row, the folder in the workspace and the job inside the record,
  // so the three must stay in step.
  const std::string job = "filesystem-1765500000000-00000001-00000003";
  CompletedAnalysis analysis;
  // The fingerprint repeats what the machine lists for the disk, apart from the sample hash, which
  // is made up.
  analysis.fingerprint.canonical_path = source->platform.device_path;
  analysis.fingerprint.size = *source->capacity_bytes;
  analysis.fingerprint.sample_sha256 = std::string(64, 'b');
  analysis.fingerprint.source_kind = AnalysisSourceKind::PhysicalDevice;
  analysis.fingerprint.volume_id = source->id;
  analysis.fingerprint.backing_device_id = source->backing_device_id;
  analysis.fingerprint.media_identity = source->media_identity;
  engines::TestDiskPartitionCandidate c;
  // The geometry has to agree with itself: 4096 sectors from 2048 end at 6143 inclusive, which is
  // byte offset 1048576 and length 2097152.
  c.id = engines::testdisk_candidate_id(2048, 4096);
  c.index = 1;
  c.filesystem = engines::TestDiskFilesystem::Ntfs;
  c.start_sector = 2048;
  c.end_sector = 2048 + 4096 - 1;
  c.sector_count = 4096;
  c.sector_size = 512;
  c.byte_offset = 2048 * 512;
  c.byte_length = 4096 * 512;
  c.found_by = engines::TestDiskPass::PartitionList;
  c.virtual_only = true;
  c.description = "NTFS partition";
  analysis.candidates = {c};

  std::string workspace = m.data_volume + "/ws";  // E:, on USB disk 1
  ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((workspace + "/" + job).c_str(), 0700), 0);
  std::string record = workspace + "/" + job + "/" + std::string(kAnalysisRecordName);
  {
    // The inner scope closes the stream, so the whole record is on disk before a request needs it.
    std::ofstream out(record, std::ios::binary);
    out << encode_durable_analysis(build_durable_analysis(job, analysis));
  }
  {
    // The row must exist before the later calls can add to it. The scope gives the catalog lock
    // back before the host is called.
    auto conn = host.state().catalog->lock();
    ASSERT_TRUE(catalog::create_job(**conn, job, source->id, "filesystem-device").ok());
    // Identity and capacity are the same values as in the fingerprint above, so row and record
    // describe one disk.
    ASSERT_TRUE(catalog::bind_source_media_identity(**conn, job, *source->media_identity, *source->capacity_bytes).ok());
    ASSERT_TRUE(catalog::set_output_paths(**conn, job, workspace, std::nullopt).ok());
    ASSERT_TRUE(catalog::update_job_status(**conn, job, JobStatus::Ready, std::nullopt).ok());
  }
  // The destination shares USB disk 1 with the workspace, which is allowed: it just has to be off
  // the source disk.
  std::string destination = m.data_volume + "/out";
  ASSERT_EQ(::mkdir(destination.c_str(), 0700), 0);

  // A reselected relative workspace is the workspace's fault, retryable.
  Answer relative = host.call("start_filesystem_undelete",
                              "{\"request\":{\"analysisJobId\":" + json_text(job) +
                                  ",\"candidateId\":\"x\",\"destinationPath\":" + json_text(destination) +
                                  ",\"workspacePath\":\"ws\"}}");
  // The candidate "x" is not in the record either, yet the answer is about the workspace, so that
  // path is judged first.
  EXPECT_EQ(rejection_code(relative), "workspaceUnavailable");
  EXPECT_EQ(rejection_message(relative), "The reselected analysis workspace path must be absolute");

  // F: lies on the source disk itself, and this too is refused before the unknown candidate
  // matters.
  Answer on_source = host.call("start_filesystem_undelete", undelete_request(job, "x", m.other_volume));
  EXPECT_EQ(rejection_message(on_source), "Choose a recovery destination on another physical drive from the source");

  Answer a = host.call("start_filesystem_undelete", undelete_request(job, "not-looked-up", destination));
  // A reply here means just that the undelete was started under its own id; the refusal follows in
  // the event.
  ASSERT_EQ(a.kind, "reply") << rejection_message(a);
  std::string id = a.value.as_string();
  json::Value done = host.completion("filesystem-recovery-complete", id);
  // The event's jobId is the undelete's id, and analysisJobId leads back to the seeded analysis.
  EXPECT_EQ(done.find("analysisJobId")->as_string(), job);
  EXPECT_EQ(done.find("destination")->as_string(), destination);
  EXPECT_FALSE(done.find("cancelled")->as_bool());
  EXPECT_TRUE(done.find("warnings")->as_array().empty());
  const json::Value* error = done.find("error");
  ASSERT_TRUE(error != nullptr && !error->is_null());
  EXPECT_EQ(error->find("code")->as_string(), "io");
  EXPECT_EQ(error->find("message")->as_string(),
            "privileged recovery is disabled until the restricted Windows worker release gate passes");
  EXPECT_TRUE(error->find("retryable")->as_bool());
  EXPECT_TRUE(host.events("filesystem-progress").empty()) << "no broker ran";
  // The seeded job folder is the one entry that may remain in the workspace.
  for (const auto& entry : std::filesystem::directory_iterator(workspace)) {
    EXPECT_EQ(entry.path().filename().string(), job) << "the broker control folder is removed";
  }
  // No engine ran for this route, so nothing waits to be judged or named.
  EXPECT_TRUE(std::filesystem::is_empty(destination)) << "nothing was written to the destination";
  Answer cancel = host.call("cancel_filesystem_operation", "{\"jobId\":" + json_text(id) + "}");
  // The undelete has already ended, so there is nothing left to cancel.
  EXPECT_FALSE(cancel.value.as_bool());
}

}  // namespace
}  // namespace holven::analysis::testing
