// Acquisitions that are no longer running:
//
//   load_completed_acquisition   a sealed, complete image whose first scan
//                                has not started, verified again against its
//                                map and the catalog before the scan uses it
//   remove_acquisition_artifacts deletes a job's image and map, but only once
//                                both are proven to be the job's own files;
//                                every check runs before the first deletion;
//                                refused while a broker still writes them;
//                                a journal never saved to needs no match;
//                                ended brokers' control folders go with them,
//                                and every removal is flushed before success
//   sync_acquisition_accounting  at start-up, the catalog's counts of every
//                                paused acquisition recomputed from its map
//
// A map that cannot be read for a passing reason (the workspace disk not
// ready) leaves a paused job as it is; only a map read and found invalid,
// unsupported or belonging to another image marks it failed. Run on the
// caller's thread; the start-up accounting uses the connection start-up owns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "app/catalog/jobs.h"
#include "app/privileged/client/session.h"
#include "app/storage/destination_checks.h"
#include "base/result.h"

namespace holven::acquisition {

struct CompletedAcquisition {
  std::string image_path;
  std::uint64_t unreadable_bytes = 0;
  RecoveryDestinationIdentity workspace;
};

struct VerifiedImage {
  std::string image_path;
  std::uint64_t unreadable_bytes = 0;
};

Result<CompletedAcquisition, std::string> load_completed_acquisition(const storage::DestinationAccess& access,
                                                                     const catalog::ScanJob& job);
// `workspace_volume`: the UUID of the file system that holds the image's
// folder now (is_bound_image).
Result<VerifiedImage, std::string> verify_completed_acquisition(platform::Env& env, const catalog::ScanJob& job,
                                                                const std::string& image_path,
                                                                const std::string& map_path,
                                                                std::string_view workspace_volume);
// For a job without a bound image, `unbound_workspace` (the image workspace
// the job was given, where known) is cleared of what an attempt stopped
// before binding left there (remove_unbound_job_files).
//
// `before_removal` runs once every check has passed and before the first
// bound file goes; its failure removes nothing. The removals are flushed to
// the workspace folder before success: the caller's row may go next, and a
// power cut must not bring back files that no row names.
using BeforeRemoval = std::function<Result<void, std::string>()>;
// A control folder of an ended broker run of this job could not be removed.
inline constexpr std::string_view kControlFolderKept =
    "The control folder of an earlier administrator run of this job in the image workspace could not be removed, so "
    "it stays, and so does the job";
// One that another job's run left and that could not be removed stays, said
// on the diagnostic channel; it keeps no row of another job.
std::string control_folder_left_note(const std::string& workspace, const client::ControlFolderLeft& left);
// What start-up's sweep left in each workspace it swept (by the path it
// swept), so that retention right after it does not list them again.
using SweptWorkspaces = std::map<std::string, std::vector<client::ControlFolderLeft>>;
// The source kind of a live filesystem analysis's job, which is never resumed.
inline constexpr std::string_view kLiveAnalysisSourceKind = "filesystem-image";
// The kind an earlier version gave a live analysis of a whole disk; rows
// that hold it are analyses with a workspace all the same.
inline constexpr std::string_view kDeviceAnalysisSourceKind = "filesystem-device";
// A name of the job's source-mount cleanup record that holds a folder or a
// link: the delete removes nothing.
inline constexpr std::string_view kRestoreRecordNotOurs =
    "Something other than a file lies at this job's source-mount cleanup record name in the image workspace (a "
    "folder or a link). Holvenmarsh did not make it, so it stays, and so does the job with its working image. Move "
    "it away, then delete the job again";
// The control folders of the job's workspace that could not go are said in
// `notes` (another job's) or keep the row (this job's, kControlFolderKept);
// a workspace in `swept` is not listed again.
Result<void, std::string> remove_acquisition_artifacts(const storage::DestinationAccess& access,
                                                       const catalog::ScanJob& job,
                                                       const std::optional<std::string>& unbound_workspace = std::nullopt,
                                                       const BeforeRemoval& before_removal = {},
                                                       std::vector<std::string>* notes = nullptr,
                                                       SweptWorkspaces* swept = nullptr);
// A run killed after making the job's planned output folder and before
// binding it left that folder empty: it goes (a bound output, which holds
// the person's files, and anything not empty stay), flushed to its parent.
// Fails when it is still there, so that the row naming it stays.
inline constexpr std::string_view kUnboundOutputKept = "Could not remove the empty output folder of this scan";
Result<void, std::string> remove_unbound_output_folder(platform::Env& env, const catalog::ScanJob& job);
// A deep scan's own output folder (the one bound to it: at its path, the
// same folder of the volume whose UUID the job bound, whatever device
// number that volume has now) holds what
// the engine carved and what its run wrote beside that. The carved files
// stay, as recovered files do; the run's own files go: the engine's three
// logs and its session file, its report in a result directory, result
// directories left empty, and the folder itself once empty, flushed to its
// parent. Nothing at those names that is not a file (or folder) of this
// user is touched. Answers what
// stays, in the words the person is shown, or nothing when nothing of the
// job's is left there; fails only when a removal could not be flushed, so
// that the row naming the folder stays.
inline constexpr std::string_view kScanOutputStays =
    "The job was deleted. The files it found stay in its folder, with anything else left there: ";
Result<std::optional<std::string>, std::string> remove_scan_output_leftovers(const storage::DestinationAccess& access,
                                                                            const catalog::ScanJob& job);
// The folder an analysis keeps its own files in (its record, the engine's
// logs, the folders of its undelete runs), named by the job in `jobs_root`
// (a disk image's analysis) or in its image workspace (a live disk's), goes
// with all in it, never following a link, flushed to its parent: the row
// goes next. A folder that cannot go (another user's) keeps the row. Other
// jobs have none.
inline constexpr std::string_view kAnalysisFolderKept =
    "Could not remove this analysis's folder, so it stays, and so does the job";
Result<void, std::string> remove_analysis_folder(platform::Env& env, const catalog::ScanJob& job,
                                                 const std::string& jobs_root);
Result<void, catalog::CatalogError> sync_acquisition_accounting(catalog::Connection& conn);
// A job that start-up found imaged by a broker of an earlier session
// (kBrokerStillImaging): accounted again as at start-up, so its counts follow
// the journal while that broker runs, and the text goes once it ended.
// Returns whether the job was such a job (its row may have changed).
Result<bool, catalog::CatalogError> follow_earlier_broker(catalog::Connection& conn, const catalog::ScanJob& job);
// At start-up: catalog::apply_job_retention, each job's unbound start
// leftovers, unbound output folder and analysis folder removed as
// delete_scan_job removes them (a job whose removal fails stays, so its files keep a row that names
// them). The workspaces start-up's sweep listed (`swept`) are not listed
// again; folders that stay are said in `notes`.
Result<std::uint64_t, catalog::CatalogError> apply_retention(catalog::Connection& conn,
                                                            const storage::DestinationAccess& access,
                                                            std::uint64_t cutoff_ms, std::size_t keep,
                                                            const std::string& jobs_root = {},
                                                            SweptWorkspaces* swept = nullptr,
                                                            std::vector<std::string>* notes = nullptr);
// At start-up: the control folders that killed sessions left in the image
// workspaces the catalog knows (see client::sweep_stale_control_folders),
// not flushed (nothing names them). Those that stay are said in `notes`.
Result<SweptWorkspaces, catalog::CatalogError> sweep_broker_leftovers(catalog::Connection& conn,
                                                                     std::vector<std::string>* notes = nullptr);

}  // namespace holven::acquisition
