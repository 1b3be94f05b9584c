// resume_scan through the host: the refusals (each leaves the job as it
// was), the completed route of an image with unreadable regions, which is
// carved without a broker, and two resumes of one job at once; a complete
// image whose carving was killed outlives the job's resume for a disk-image
// scan of it, until the job is deleted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/source_imaging.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/catalog/startup_repair.h"
#include "app/jobs/resume_scan.h"
#include "app/privileged/protocol/validation.h"
#include "app/storage/source_facts.h"
#include "app/storage/source_resolution.h"
#include "platform/fault_env.h"
#include "tests/support/photorec_images.h"
#include "tests/support/scan_commands_support.h"

namespace holven::jobs {
namespace {

using scan_commands_test::ScanMachine;

const std::string kJob = "scan-1765500000000-00000abc-00000009";

struct ResumeMachine : ScanMachine {
  ResumeMachine() { start(); }
  ~ResumeMachine() {
    if (broker_lock >= 0) ::close(broker_lock);
  }
  // Held like a live broker holds its image's journal.
  int broker_lock = -1;

  catalog::ScanJob row() { return *host->job(kJob); }
  std::string resume_refusal(const std::string& id = kJob) {
    return host->rejection("resume_scan", testing::job_args(id));
  }
  template <class Step>
  void in_catalog(Step step) {
    auto conn = host->state().catalog->lock();
    auto done = step(**conn);
    EXPECT_TRUE(done.ok()) << done.error().text();
  }

  // A disk job whose source is the file `source` of `size` bytes, bound to
  // its media as the start command binds it; its facts for the imaging.
  acquisition::AcquisitionSourceFacts device_job(const std::string& source, std::uint64_t size, const std::string& label) {
    acquisition::AcquisitionSourceFacts facts;
    facts.capacity_bytes = size;
    facts.media_identity = std::string(64, 'a');
    facts.media_capacity_bytes = 8'000'000'000;
    facts.backing_device_id = "windows:device:0123456789abcdef0123456789abcdef";
    facts.device_path = source;
    host->add_job(kJob, label, "device");
    in_catalog([&](catalog::Connection& conn) {
      return catalog::bind_source_media_identity(conn, kJob, *facts.media_identity, *facts.media_capacity_bytes);
    });
    return facts;
  }

  // A job whose imaging of volume `letter` stopped part-way, bound to that
  // volume's facts as the start command binds them.
  void paused_job(char letter, const std::string& kind = "device") {
    json::Value listed = volume(letter);
    storage::ResolvedSource source =
        storage::lookup_source_volume(host->host().app().core().storage_override().value(),
                                      listed.find("id")->as_string())
            .value();
    acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
    std::string ws = folder('G', "ws");
    const std::string image = ws + "/.Holvenmarsh Acquisition " + kJob + ".img";
    const std::string journal = ws + "/.Holvenmarsh Acquisition " + kJob + ".map.bin";
    // The files a paused job's resume hands on: the image, which the resume
    // checks is the one bound, and its journal (the broker's to read).
    std::ofstream(image) << "";
    std::ofstream(journal) << "";
    platform::Fd opened = platform::Env::real().open(image, platform::OpenOptions::inspect()).value();
    catalog::AcquisitionBinding binding{std::string(facts.scope()),
                                        image,
                                        journal,
                                        acquisition::image_handle_identity(platform::Env::real(), opened).value(),
                                        std::string(64, 'f'),
                                        *facts.capacity_bytes,
                                        facts.volume_uuid};
    host->add_job(kJob, "Volume " + std::string(1, letter), kind);
    in_catalog([&](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
      HOLVEN_TRY(catalog::bind_source_media_identity(conn, kJob, *facts.media_identity, *facts.media_capacity_bytes));
      HOLVEN_TRY(catalog::bind_acquisition(conn, kJob, binding));
      HOLVEN_TRY(catalog::update_acquisition_progress(
          conn, kJob, {AcquisitionStatus::Paused, 0, 0, *facts.capacity_bytes, 1}));
      return catalog::update_job_status(conn, kJob, JobStatus::Cancelled, std::nullopt);
    });
  }
};

struct ResumeRefusal {
  const char* name;
  std::function<std::string(ResumeMachine&)> setup;  // the id to resume
  std::string text;
};

TEST(ResumeScan, RefusalsLeaveTheJobAsItWas) {
  const std::vector<ResumeRefusal> cases = {
      {"129 bytes", [](ResumeMachine&) { return std::string(129, 'a'); },
       "The paused recovery job identifier is invalid"},
      {"three blanks", [](ResumeMachine&) { return std::string("   "); },
       "The paused recovery job identifier is invalid"},
      {"not found", [](ResumeMachine&) { return kJob; }, "The paused recovery job was not found"},
      // Surrounding blanks are part of the id: no such row.
      {"an id with blanks", [](ResumeMachine& m) { m.paused_job('E'); return " " + kJob; },
       "The paused recovery job was not found"},
      {"running",
       [](ResumeMachine& m) {
         m.paused_job('E');
         auto registry = m.host->state().operations->lock();
         (*registry)->insert(kJob, new_cancel_flag());
         return kJob;
       },
       "This recovery job is already running"},
      {"nothing resumable", [](ResumeMachine& m) { m.host->add_job(kJob, "/x", "folder"); return kJob; },
       "This recovery job has no safely resumable acquisition stage"},
      {"a source that is gone",
       [](ResumeMachine& m) {
         m.paused_job('E');
         m.machine.inventory.volumes[2].volume_uuid = "\\\\?\\Volume{1b2c3d4e-0000-4000-8000-0000000000ff}\\";
         return kJob;
       },
       ""},  // the lookup's own text
      {"a broker of an earlier session still imaging it",
       [](ResumeMachine& m) {
         m.paused_job('E');
         const std::string journal = *m.row().acquisition_map_path;
         std::ofstream(journal) << "journal";
         m.broker_lock = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(::flock(m.broker_lock, LOCK_EX), 0);
         return kJob;
       },
       std::string(acquisition::kResumeWhileImaging)},
      // What a delete stopped half way by an earlier build left, or files
      // removed by hand: the broker would refuse it for a reason of its own.
      {"its image gone",
       [](ResumeMachine& m) {
         m.paused_job('E');
         std::filesystem::remove(*m.row().acquisition_image_path);
         return kJob;
       },
       std::string(kWorkingImageMissing)},
      {"both its files gone",
       [](ResumeMachine& m) {
         m.paused_job('E');
         std::filesystem::remove(*m.row().acquisition_image_path);
         std::filesystem::remove(*m.row().acquisition_map_path);
         return kJob;
       },
       std::string(kWorkingImageMissing)},
      // A live analysis killed while imaging reads paused after a restart.
      {"a paused analysis", [](ResumeMachine& m) { m.paused_job('E', "filesystem-image"); return kJob; },
       std::string(kAnalysisNotResumable)},
      {"the startup disk", [](ResumeMachine& m) { m.paused_job('D'); return kJob; },
       "The paused source is now part of the running startup disk. Attach it to another machine before resuming"},
  };
  for (const ResumeRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeMachine m;
    std::string id = c.setup(m);
    std::optional<catalog::ScanJob> before = m.host->job(kJob);
    std::string got = m.resume_refusal(id);
    if (c.text.empty()) {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.text);
    }
    EXPECT_EQ(m.host->job(kJob), before);
  }
}

// The broker refuses unknown-encryption consent for a volume; an
// unprivileged inventory often cannot tell a disk's encryption state.
TEST(ResumeScan, AVolumeOnADiskOfUnknownEncryptionResumesWithAValidRequest) {
  ResumeMachine m;
  m.machine.inventory.devices[1].lock_inventory_complete = false;
  m.paused_job('E');
  auto plan = plan_resumed_scan(m.host->host().app().core().storage_override().value(), m.row(), kJob);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_TRUE(plan->broker_operation.has_value());
  const auto& op = std::get<protocol::AcquireImageOperation>(plan->broker_operation->value);
  EXPECT_TRUE(op.resume);
  EXPECT_FALSE(op.acknowledge_unknown_encryption_whole_media_carve);
  EXPECT_FALSE(plan->unknown_encryption_warning);
  protocol::BrokerRequestEnvelope envelope;
  envelope.request_id = "request-0123456789abcdef01234567";
  envelope.expires_at_unix_ms = 1'765'000'060'000;
  envelope.auth.token_hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  envelope.operation = *plan->broker_operation;
  auto checked = protocol::validate_request_envelope(envelope, 1'765'000'000'000);
  EXPECT_TRUE(checked.ok()) << checked.error().text();
}

TEST(ResumeScan, APlannedOutputWhoseParentMovedIsRefused) {
  holven::testing::TempDir dir;
  std::string real = dir.mkdir("disk/out");
  std::filesystem::create_directory_symlink(dir.file("disk"), dir.file("moved"));
  catalog::ScanJob job;
  job.final_output_path = dir.file("moved/out/Holvenmarsh Scan 1765500000-00000009");
  storage::fixture::Machine machine;
  storage::DestinationAccess access{&machine.env, [](const std::string&) -> Result<storage::HoldingVolumeFacts, storage::StorageError> {
                                      return storage::HoldingVolumeFacts{"windows:physicaldrive9", std::string(64, 'd'), 1u << 30,
                                                                         "1b2c3d4e-0000-4000-8000-0000000000aa", 1u << 29};
                                    }};
  auto got = resolve_planned_deep_scan_output(access, job, RecoveryDestinationIdentity{}, kJob);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "The planned deep-scan output changed location");

  job.final_output_path = real + "/Holvenmarsh Scan 1765500000-00000009";
  auto kept = resolve_planned_deep_scan_output(access, job, RecoveryDestinationIdentity{}, kJob);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->path, *job.final_output_path);
  EXPECT_EQ(kept->parent.canonical_path, std::filesystem::canonical(real).string());
}

// An image made in-process of a file standing for the source, with one
// failing range: complete with unreadable regions, then the job stopped
// before its carving.
TEST(ResumeScan, ACompletedImageWithUnreadableRegionsIsCarvedWithoutABroker) {
  ResumeMachine m;
  holven::testing::TempDir images;
  const std::string source = holven::testing::build_photorec_image(images, "fat8");
  const std::uint64_t size = std::filesystem::file_size(source);
  const std::string ws = m.folder('G', "ws");

  platform::FaultEnv faults(*m.env);
  storage::DestinationAccess access = storage::destination_access(m.host->host().app().core().storage_override().value());
  access.env = &faults;
  acquisition::AcquisitionSourceFacts facts = m.device_job(source, size, "SanDisk Ultra");
  platform::Fd fd = faults.open(source, platform::OpenOptions::read_only()).value();
  faults.fail_reads(fd, size - 65'536, 4'096, EIO, 0);
  acquisition::ImagingJobContext context{m.host->app(), kJob, storage::capture_destination_identity(access, ws).value(),
                                         std::make_shared<std::atomic<bool>>(false), m.host->state().catalog,
                                         std::nullopt, access};
  auto imaged = acquisition::acquire_source_image(facts, std::move(fd), context);
  ASSERT_TRUE(std::holds_alternative<acquisition::ImageReady>(imaged));
  const std::uint64_t unreadable = std::get<acquisition::ImageReady>(imaged).unreadable_bytes;
  ASSERT_GT(unreadable, 0u);
  m.in_catalog([](catalog::Connection& conn) {
    return catalog::update_job_status(conn, kJob, JobStatus::Failed, std::string("The application stopped"));
  });
  ASSERT_TRUE(m.row().acquisition_resume_available);

  // Two resumes at once: one starts the worker, the other is refused.
  std::uint64_t first = m.host->host().invoke("resume_scan", testing::job_args(kJob));
  std::uint64_t second = m.host->host().invoke("resume_scan", testing::job_args(kJob));
  ASSERT_TRUE(m.host->host().wait_idle());
  int replies = 0;
  int refusals = 0;
  for (const std::string& line : m.host->host().lines()) {
    json::Value v = json::parse_value(line).value();
    const json::Value* id = v.find("id");
    if (id == nullptr) continue;
    std::uint64_t n = id->as_number().as_unsigned();
    if (n != first && n != second) continue;
    if (const json::Value* reply = v.find("reply")) {
      ++replies;
      EXPECT_EQ(reply->as_string(), kJob);
    } else {
      ++refusals;
    }
  }
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(refusals, 1);

  auto done = m.completions();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].find("error")->is_null()) << json::to_text(*done[0].find("error"));
  std::vector<json::Value> warnings = done[0].find("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].as_string(), "The source image contains " + std::to_string(unreadable) +
                                         " unreadable bytes recorded as explicit zero-filled gaps; recovered files "
                                         "that cross those regions may be incomplete");
  catalog::ScanJob job = m.row();
  EXPECT_EQ(job.status, JobStatus::Ready) << job.error_message.value_or("");
  // Unbound, the output lies beside the image.
  EXPECT_EQ(job.working_output_path, std::filesystem::canonical(ws).string() + "/Holvenmarsh Scan " + kJob);
  EXPECT_GE(job.item_count, 1u);
  EXPECT_TRUE(m.registry_empty());
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(ws)) folders.push_back(e.path().filename().string());
  for (const std::string& name : folders) EXPECT_FALSE(name.starts_with(".holvenmarsh-broker-")) << name;
}

// The image is complete and the carving has bound its output when the
// application is killed: the next start fails the job, which can no longer
// resume, but it keeps its image; the page is told where it is, a disk-image
// deep scan of it is accepted and finds the files, and deleting the job
// removes the image and its checkpoint.
TEST(KeptImage, AKillDuringCarvingKeepsTheCompleteImageUntilTheJobIsDeleted) {
  ResumeMachine m;
  holven::testing::TempDir images;
  const std::string source = holven::testing::build_photorec_image(images, "fat8");
  const std::uint64_t size = std::filesystem::file_size(source);
  const std::string ws = m.folder('G', "ws");
  storage::DestinationAccess access = storage::destination_access(m.host->host().app().core().storage_override().value());
  acquisition::AcquisitionSourceFacts facts =
      m.device_job(source, size, "windows:device:0123456789abcdef0123456789abcdef");
  platform::Fd fd = m.env->open(source, platform::OpenOptions::read_only()).value();
  acquisition::ImagingJobContext context{m.host->app(), kJob, storage::capture_destination_identity(access, ws).value(),
                                         std::make_shared<std::atomic<bool>>(false), m.host->state().catalog,
                                         std::nullopt, access};
  ASSERT_TRUE(std::holds_alternative<acquisition::ImageReady>(acquisition::acquire_source_image(facts, std::move(fd), context)));
  const std::string image = *m.row().acquisition_image_path;
  const std::string map = *m.row().acquisition_map_path;
  const std::string image_bytes = holven::testing::read_file(image);

  // Carving had made and bound its output when the process died.
  const std::string output = m.folder('G', "out");
  const std::string carving = output + "/Holvenmarsh Scan 1765500000-00000009";
  std::filesystem::create_directory(carving);
  m.in_catalog([&](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
    HOLVEN_TRY(catalog::set_output_paths(conn, kJob, carving, std::nullopt));
    return catalog::update_job_status(conn, kJob, JobStatus::Scanning, std::nullopt);
  });
  // The next start's repair, accounting, sweep and (most eager) retention.
  m.in_catalog([](catalog::Connection& conn) -> Result<void, catalog::CatalogError> {
    HOLVEN_TRY(catalog::reconcile_interrupted_jobs(conn));
    HOLVEN_TRY(acquisition::sync_acquisition_accounting(conn));
    HOLVEN_TRY(acquisition::sweep_broker_leftovers(conn));
    HOLVEN_TRY(catalog::apply_job_retention(conn, INT64_MAX, 0));
    return {};
  });
  catalog::ScanJob job = m.row();
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
  EXPECT_FALSE(job.acquisition_resume_available);
  EXPECT_EQ(m.resume_refusal(), "This recovery job has no safely resumable acquisition stage");
  ASSERT_TRUE(std::filesystem::exists(image));
  ASSERT_TRUE(std::filesystem::exists(map));

  // What the page reads of the job names the image.
  testing::Answer summary = m.host->call("get_scan_summary", testing::job_args(kJob));
  ASSERT_EQ(summary.kind, "reply") << json::to_text(summary.value);
  ASSERT_TRUE(summary.value.find("savedImagePath")->is_string());
  EXPECT_EQ(summary.value.find("savedImagePath")->as_string(), image);

  testing::Answer started = m.host->call(
      "start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", output));
  ASSERT_EQ(started.kind, "reply") << json::to_text(started.value);
  const std::string rescan = started.value.as_string();
  auto done = m.completions();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].find("error")->is_null()) << json::to_text(*done[0].find("error"));
  std::optional<catalog::ScanJob> scanned = m.host->job(rescan);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->status, JobStatus::Ready);
  EXPECT_GE(scanned->item_count, 1u);
  EXPECT_EQ(holven::testing::read_file(image), image_bytes);
  EXPECT_TRUE(m.host->job(kJob).has_value());

  testing::Answer deleted = m.host->call("delete_scan_job", testing::job_args(kJob));
  ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
  EXPECT_TRUE(deleted.value.as_bool());
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(std::filesystem::exists(map));
  EXPECT_FALSE(m.host->job(kJob).has_value());
  EXPECT_TRUE(m.host->job(rescan).has_value());
}

}  // namespace
}  // namespace holven::jobs
