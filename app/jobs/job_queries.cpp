/*
 * Answers the page's requests about recorded scans from the job catalog and, for previews and Keep
 * Everything, checks the disk around those reads. A command function hands run_blocking_command an
 * argument reader, a body and a serializer; the body calls the matching plain function, which
 * knows nothing of invocations. The plain functions copy what they need out of the catalog inside
 * with_catalog, and source checks, file reads and flushes then work on the copies. The job list
 * and the job summary also bring jobs imaged by an earlier broker up to date before returning
 * them.
 */
#include "app/jobs/job_queries.h"

#include <set>

#include "app/acquisition/completed_images.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/results.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/cut_undeletes.h"
#include "app/jobs/source_rechecks.h"
#include "app/runtime/blocking_command.h"
#include "app/storage/destination_checks.h"
#include "app/storage/storage_error.h"
#include "platform/filesystem_flush.h"
#include "src/preview/inline_preview.h"

namespace holven::jobs {
namespace {

// The two stored kinds whose results lie in a bound output directory. It decides both which check
// a preview gets and whether Keep Everything applies, so a new deep kind must be added here.
bool is_deep_kind(std::string_view kind) { return kind == "device" || kind == "disk_image"; }

// Returns a snapshot: the catalog call is over when the caller gets the job, so the stored row may
// move on while the caller works. A missing row becomes kJobNotFound, while a catalog failure
// keeps its own text.
Result<catalog::ScanJob, std::string> found_job(const shell::AppState& state, const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> job,
                    with_catalog(state.catalog, [&](catalog::Connection& conn) { return catalog::get_job(conn, job_id); }));
  if (!job) return Err(std::string(kJobNotFound));
  return std::move(*job);
}

// The file the preview may read, after the check its job's kind asks for.
struct PreviewTarget {
  std::string path;
  // Being set is also the signal for preview_recovery_file to repeat the output checks after its
  // read.
  std::optional<RecoveryDestinationIdentity> output;  // deep jobs: the verified output
};

// Runs before any byte of the file is read. A folder job is checked against its bound medium and
// volume and keeps the stored path; a deep job's path is replaced by the one resolve_carved_file
// returns for the verified output.
Result<PreviewTarget, std::string> preview_target(const storage::StorageAccess& access, const catalog::ScanJob& job,
                                                  const std::string& source_path) {
  if (job.source_kind == "folder") {
    HOLVEN_TRY_ASSIGN(auto media, bound_source_media_identity(job));
    HOLVEN_TRY_ASSIGN(auto volume, bound_source_volume_identity(job));
    // The initializer is positional and interleaves the two pairs: both first halves, medium then
    // volume, and then both second halves in the same order.
    HOLVEN_TRY(check_scanned_source(
        access, ScannedSourceCheck{job.source_path, media.first, volume.first, media.second, volume.second}));
    return PreviewTarget{source_path, std::nullopt};
  }
  if (is_deep_kind(job.source_kind)) {
    HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity output,
                      verify_deep_scan_output(storage::destination_access(access), job));
    // Resolving reads the output identity, so it has to come before the return below moves that
    // identity away.
    HOLVEN_TRY_ASSIGN(std::string file, resolve_carved_file(*access.env, output, source_path));
    return PreviewTarget{std::move(file), std::move(output)};
  }
  return PreviewTarget{source_path, std::nullopt};
}

// Reads the state and "jobId" of an invocation.
struct JobArgs {
  shell::AppState state;
  std::string job_id;
  storage::StorageAccess access;
};

// Argument reader shared by the commands that name a job. The state is looked up first, so its
// error is reported ahead of a bad job id. The result owns its values, so the body needs neither
// the invocation nor the application handle.
Result<JobArgs, std::string> read_job_args(const shell::Invocation& call, const shell::ApplicationHandle& app) {
  HOLVEN_TRY_ASSIGN(shell::AppState state, app.state(call.command));
  HOLVEN_TRY_ASSIGN(std::string job_id, shell::read_job_id(call));
  return JobArgs{std::move(state), std::move(job_id), shell::storage_access(app)};
}

// Reads the state and the "request" record of an invocation.
template <class Request>
struct RequestArgs {
  shell::AppState state;
  Request request;
};

// The request type is taken from the deserializer's own return type, so a command names only the
// deserializer. As the return type is deduced, each return must build the same Out; a bare Err
// would deduce a different type and not compile, which is why the errors are passed on by hand
// here.
template <auto Deserialize>
auto read_request_args(const shell::Invocation& call, const shell::ApplicationHandle& app) {
  using Request = typename decltype(Deserialize(call.args))::value_type;
  using Out = Result<RequestArgs<Request>, std::string>;
  auto state = app.state(call.command);
  if (!state.ok()) return Out(Err(std::move(state).error()));
  auto request = Deserialize(call.args);
  if (!request.ok()) return Out(Err(std::move(request).error()));
  return Out(RequestArgs<Request>{std::move(state).value(), std::move(request).value()});
}

// A job imaged by a broker of an earlier session is read as that broker
// stands now: its counts from the journal, its "still imaging" text gone once
// the broker ended (start-up alone would leave it until the next start).
Result<void, catalog::CatalogError> follow_earlier_broker(catalog::Connection& conn, catalog::ScanJob& job) {
  // True means the job in hand is out of date, so the row is read again on the same connection. If
  // that read finds no row, the caller keeps the job it already had.
  HOLVEN_TRY_ASSIGN(bool followed, acquisition::follow_earlier_broker(conn, job));
  if (!followed) return {};
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> fresh, catalog::get_job(conn, job.id));
  if (fresh) job = std::move(*fresh);
  return {};
}

// The newest `limit` jobs, then every older one that still holds an image:
// a job whose image, journal and folder take room on disk never drops out
// of sight behind newer ones, or its files could neither be seen nor deleted.
Result<std::vector<catalog::ScanJob>, catalog::CatalogError> followed_jobs(catalog::Connection& conn,
                                                                            std::size_t limit) {
  HOLVEN_TRY_ASSIGN(std::vector<catalog::ScanJob> jobs, catalog::list_jobs(conn, limit));
  // A list shorter than the limit already holds every job, so the second query is needed only when
  // the list came back full. With a limit of 20, 7 jobs skip it; 20 jobs plus 3 that hold images,
  // one of them already listed, give 22. The reply can therefore be longer than the limit.
  if (jobs.size() == limit) {
    std::set<std::string> listed;
    for (const catalog::ScanJob& job : jobs) listed.insert(job.id);
    HOLVEN_TRY_ASSIGN(std::vector<catalog::ScanJob> holding, catalog::list_jobs_with_images(conn));
    for (catalog::ScanJob& job : holding) {
      if (listed.count(job.id) == 0) jobs.push_back(std::move(job));
    }
  }
  // Runs after the merge so that the older, image-holding jobs are followed too. One failure fails
  // the whole list.
  for (catalog::ScanJob& job : jobs) HOLVEN_TRY(follow_earlier_broker(conn, job));
  return jobs;
}

// An unknown id is not an error at this level: the empty optional goes back to get_scan_summary,
// which words it.
Result<std::optional<catalog::ScanJob>, catalog::CatalogError> followed_job(catalog::Connection& conn,
                                                                             const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> job, catalog::get_job(conn, job_id));
  if (job) HOLVEN_TRY(follow_earlier_broker(conn, *job));
  return job;
}

}  // namespace

Result<std::vector<catalog::ScanJob>, std::string> list_scan_jobs(const shell::AppState& state,
                                                                  std::optional<std::uint64_t> limit) {
  // An absent limit means kDefaultJobListLimit, so a page that sends none gets the newest 20 jobs
  // plus the older ones that still hold images.
  std::uint64_t wanted = limit.value_or(kDefaultJobListLimit);
  return with_catalog(state.catalog,
                      [&](catalog::Connection& conn) { return followed_jobs(conn, static_cast<std::size_t>(wanted)); });
}

Result<records::JobSummary, std::string> get_scan_summary(platform::Env* env, const shell::AppState& state,
                                                          const std::string& job_id) {
  // The catalog call ends before the undelete notes are read through env, so that reading does not
  // hold up other catalog users.
  HOLVEN_TRY_ASSIGN(std::optional<catalog::ScanJob> job,
                    with_catalog(state.catalog, [&](catalog::Connection& conn) { return followed_job(conn, job_id); }));
  if (!job) return Err(std::string(kJobNotFound));
  // Stays empty when there is no env, and the summary then carries the job alone.
  CutUndeleteNotes notes;
  if (env != nullptr) notes = analysis_cut_undelete_notes(*env, *job, state.jobs_root ? *state.jobs_root : std::string());
  // Moves the job out, so the notes above must be taken from it first.
  return records::JobSummary{std::move(*job), std::move(notes.incomplete), std::move(notes.staying)};
}

// Does not look the job up first, so kJobNotFound never comes from here; an unknown id gets
// whatever the catalog query returns for it.
Result<catalog::ResultPage, std::string> list_scan_results(const shell::AppState& state,
                                                           const records::ListScanResultsRequest& request) {
  return with_catalog(state.catalog, [&](catalog::Connection& conn) {
    return catalog::list_results_page(conn, request.job_id, request.filter, request.cursor,
                                      static_cast<std::size_t>(request.limit));
  });
}

// Takes the filter but no cursor or limit, so the figures do not depend on which page of results
// is being shown.
Result<catalog::ResultSummary, std::string> summarize_scan_results(const shell::AppState& state,
                                                                   const records::SummarizeScanResultsRequest& request) {
  return with_catalog(state.catalog, [&](catalog::Connection& conn) {
    return catalog::summarize_filtered_results(conn, request.job_id, request.filter);
  });
}

// Works in four steps: copy the job and item from the catalog, check the source or output, build
// the preview, then for deep jobs check the output again. The steps after the first run without
// the catalog lock.
Result<preview::FilePreview, std::string> preview_recovery_file(const storage::StorageAccess& access,
                                                                const shell::AppState& state,
                                                                const std::string& job_id, const std::string& item_id) {
  struct Found {
    catalog::ScanJob job;
    std::string source_path;
    std::optional<std::string> carved_format;  // what the deep scan recorded of a carved file
  };
  // Job and item are read in one catalog call, so they belong to the same moment. The lambda names
  // its return type because it mixes catalog errors, turned into text here, with this module's own
  // messages.
  HOLVEN_TRY_ASSIGN(Found found, with_catalog(state.catalog, [&](catalog::Connection& conn) -> Result<Found, std::string> {
                      auto job = catalog::get_job(conn, job_id);
                      if (!job.ok()) return Err(job.error().text());
                      // Tested before the item lookup so that an unknown job is reported as such
                      // and not as a missing item.
                      if (!job.value()) return Err(std::string(kJobNotFound));
                      auto entry = catalog::get_result_by_item_id(conn, job_id, item_id);
                      if (!entry.ok()) return Err(entry.error().text());
                      if (!entry.value()) return Err(std::string(kItemNotInScan));
                      RecoveryItem& item = entry.value()->item;
                      std::optional<std::string> carved;
                      // For other origins the format stays empty, so the preview builder is told
                      // of no recorded format.
                      if (item.origin == ResultOrigin::Carved) carved = std::move(item.format_id);
                      return Found{std::move(*job.value()), std::move(item.source_path), std::move(carved)};
                    }));
  HOLVEN_TRY_ASSIGN(PreviewTarget target, preview_target(access, found.job, found.source_path));
  auto built = preview::build_inline_preview(*access.env, target.path, found.carved_format);
  if (target.output) {
    // The read is proven only if the output is still the bound one afterwards.
    HOLVEN_TRY(storage::verify_recovery_destination(storage::destination_access(access), *target.output, std::nullopt));
    // Resolves the stored path again, not the already resolved target path. Only success matters;
    // the returned path is dropped.
    HOLVEN_TRY(resolve_carved_file(*access.env, *target.output, found.source_path));
  }
  // A read error is looked at only now, so when the output no longer verifies, that message is
  // reported in place of the read's own error.
  if (!built.ok()) return Err(platform::os_error_text(built.error()));
  return std::move(built).value();
}

// The order carries the guarantee: verify the output, record its path, verify again, flush, and
// only then set the status. A failure at any earlier step returns before this call marks the job
// Completed.
Result<records::KeepEverythingResult, std::string> keep_everything(const storage::StorageAccess& access,
                                                                   const shell::AppState& state,
                                                                   const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(catalog::ScanJob job, found_job(state, job_id));
  if (!is_deep_kind(job.source_kind)) return Err(std::string(kKeepEverythingDeepOnly));
  storage::DestinationAccess destinations = storage::destination_access(access);
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity output, verify_deep_scan_output(destinations, job));
  // Refers into the local job and is used down to the reply, so the job must not be moved from or
  // reassigned below. Dereferencing needs a set path, and the job has passed
  // verify_deep_scan_output by this point.
  const std::string& working = *job.working_output_path;
  HOLVEN_TRY(with_catalog(state.catalog, [&](catalog::Connection& conn) {
    return catalog::set_output_paths(conn, job_id, working, working);
  }));
  // Compares against the identity obtained before the paths were written, so a destination that
  // changed in between stops the run before the flush.
  HOLVEN_TRY(storage::verify_recovery_destination(destinations, output, std::nullopt));
  // The kept files stay where the scan wrote them; they and their folder are
  // on the disk before the job says it is done with them.
  if (auto flushed = platform::flush_tree_to_disk(*destinations.env, working); !flushed.ok()) {
    return Err(std::string(kKeptFilesNotFlushed) + platform::os_error_text(flushed.error()));
  }
  // A separate catalog call, so the lock is not held during the flush, which can be long for a
  // large tree. If power fails between flush and update, the files are on disk and the job is
  // merely not completed; the reverse order could leave a completed job whose files were lost.
  HOLVEN_TRY(with_catalog(state.catalog, [&](catalog::Connection& conn) {
    return catalog::durably(conn, [&] {
      return catalog::update_job_status(conn, job_id, JobStatus::Completed, std::nullopt);
    });
  }));
  // The count and total come from the job as read at the start; the row is not read again.
  return records::KeepEverythingResult{job_id, working, job.recoverable_count, job.total_bytes};
}

void list_scan_jobs_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  struct Args {
    shell::AppState state;
    std::optional<std::uint64_t> limit;
  };
  shell::run_blocking_command(
      app, std::move(call),
      [](const shell::Invocation& c, const shell::ApplicationHandle& a) -> Result<Args, std::string> {
        HOLVEN_TRY_ASSIGN(shell::AppState state, a.state(c.command));
        // An absent limit is not a failure: it travels on as an empty optional, and list_scan_jobs
        // picks the default.
        HOLVEN_TRY_ASSIGN(std::optional<std::uint64_t> limit, shell::read_limit(c));
        return Args{std::move(state), limit};
      },
      [](Args args) { return list_scan_jobs(args.state, args.limit); }, records::serialize_scan_job_list,
      shell::RejectionForm::Plain, shell::kJobHistoryWorkerStopped);
}

void get_scan_summary_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  shell::run_blocking_command(
      app, std::move(call), read_job_args,
      [](JobArgs args) { return get_scan_summary(args.access.env, args.state, args.job_id); },
      records::serialize_job_summary, shell::RejectionForm::Plain, shell::kCatalogWorkerStopped);
}

// The body takes auto because the argument type follows from the deserializer given to
// read_request_args.
void list_scan_results_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  shell::run_blocking_command(
      app, std::move(call), read_request_args<records::deserialize_list_scan_results_request>,
      [](auto args) { return list_scan_results(args.state, args.request); }, records::serialize_result_page,
      shell::RejectionForm::Plain, shell::kResultPageWorkerStopped);
}

void summarize_scan_results_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  shell::run_blocking_command(
      app, std::move(call), read_request_args<records::deserialize_summarize_scan_results_request>,
      [](auto args) { return summarize_scan_results(args.state, args.request); }, records::serialize_result_summary,
      shell::RejectionForm::Plain, shell::kResultSummaryWorkerStopped);
}

// The one command here that rejects in the Classified form; the others use Plain. The reader takes
// state and job id before the item id, so their errors come first.
void preview_recovery_file_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  struct Args {
    JobArgs job;
    std::string item_id;
  };
  shell::run_blocking_command(
      app, std::move(call),
      [](const shell::Invocation& c, const shell::ApplicationHandle& a) -> Result<Args, std::string> {
        HOLVEN_TRY_ASSIGN(JobArgs job, read_job_args(c, a));
        HOLVEN_TRY_ASSIGN(std::string item_id, shell::read_item_id(c));
        return Args{std::move(job), std::move(item_id)};
      },
      [](Args args) { return preview_recovery_file(args.job.access, args.job.state, args.job.job_id, args.item_id); },
      records::serialize_file_preview, shell::RejectionForm::Classified, shell::kPreviewWorkerStopped);
}

// The page supplies only the job id; the directory that is kept comes from the job's catalog row,
// not from the request.
void keep_everything_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  shell::run_blocking_command(
      app, std::move(call), read_job_args,
      [](JobArgs args) { return keep_everything(args.access, args.state, args.job_id); },
      records::serialize_keep_everything_result, shell::RejectionForm::Plain, shell::kFinalizationWorkerStopped);
}

}  // namespace holven::jobs
