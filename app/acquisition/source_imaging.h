// acquire_source_image: makes or resumes the read-only image of a live volume
// or disk inside the desktop process, the first stage of an image-first deep
// scan. It prepares the image and its plain map file in the workspace (new)
// or re-checks a paused acquisition against the source, the image and the map
// (resumed), runs the copy engine, keeps the catalog's accounting, emits
// "scan-progress" events and seals a finished image read-only.
//
//   new:     checks -> fingerprint -> create image -> bind in catalog --+
//   resumed: checks -> binding, image identity, map, free space --------+
//                                                                       v
//        ImageReady (sealed) | ImagePaused | ImagingFailed  <-  run_acquisition
//
// Invariants:
//   - the source handle is closed on every path (it is owned from the call on);
//   - nothing is bound in the catalog before the new image exists with its
//     identity; a resumed image must be the very file that was bound;
//   - during the run the catalog is written at most once a second and events
//     go out at most every 200 ms (a retry-heavy run would otherwise write
//     for every piece); the end of the run writes the final accounting;
//   - every image write, length change and flush re-checks the workspace at
//     most every 2 seconds, and a failed check pauses the acquisition.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/catalog/jobs.h"
#include "app/records/events.h"
#include "app/runtime/app_state.h"
#include "app/runtime/application.h"
#include "app/storage/destination_cadence.h"
#include "app/storage/source_facts.h"
#include "src/acquisition/copy_engine.h"
#include "src/acquisition/report_gate.h"

namespace holven::acquisition {

inline constexpr std::string_view kImagingPhase = "Creating a safe, resumable source image";
inline constexpr std::string_view kCatalogUnavailable = "Recovery catalog is unavailable";
inline constexpr std::uint64_t kCatalogReportIntervalMs = 1'000;
inline constexpr std::uint64_t kEventReportIntervalMs = 200;

// The settings of every desktop run.
AcquisitionOptions desktop_acquisition_options();

struct ImagingJobContext {
  shell::ApplicationHandle app;
  std::string job_id;
  RecoveryDestinationIdentity workspace;
  std::shared_ptr<std::atomic<bool>> stop;
  shell::CatalogHandle catalog;
  std::optional<catalog::ScanJob> paused_job;  // present when resuming
  storage::DestinationAccess access;          // how workspace checks reach the machine
};

struct ImageReady {
  std::string image_path;
  std::uint64_t unreadable_bytes = 0;
  bool operator==(const ImageReady&) const = default;
};
struct ImagePaused {
  bool operator==(const ImagePaused&) const = default;
};
struct ImagingFailed {
  std::string message;
  bool operator==(const ImagingFailed&) const = default;
};
using DesktopImagingResult = std::variant<ImageReady, ImagePaused, ImagingFailed>;

DesktopImagingResult acquire_source_image(const AcquisitionSourceFacts& source, platform::Fd source_handle,
                                          const ImagingJobContext& context);

// The "scan-progress" event of an imaging snapshot, and sending it (a failed
// send is ignored).
records::ScanProgressEvent acquisition_progress_event(std::string_view job_id, const AcquisitionSnapshot& snapshot);
void emit_acquisition_progress(const shell::ApplicationHandle& app, std::string_view job_id,
                               const AcquisitionSnapshot& snapshot);

// Counts by state (saturating); pass = completedRetryPasses.
AcquisitionSnapshot summarize_acquisition_map(AcquisitionMap map);

// The image sink of a desktop run: the image file behind the workspace's
// cadence check, which runs before every write, length change and flush.
class CadenceImageSink final : public ImageSink {
 public:
  CadenceImageSink(platform::Env& env, storage::DestinationCadence cadence) : env_(env), cadence_(std::move(cadence)) {}
  Result<std::uint64_t, platform::IoError> length() override;
  Result<void, platform::IoError> set_length(std::uint64_t length) override;
  Result<void, platform::IoError> sync() override;
  Result<void, platform::IoError> write_at(std::uint64_t offset, const void* data, std::size_t length) override;

 private:
  platform::Env& env_;
  storage::DestinationCadence cadence_;
};

// The progress observer of a desktop run: keeps the latest snapshot, writes
// the catalog and emits events through one ReportGate each.
class DesktopProgressObserver {
 public:
  DesktopProgressObserver(platform::Env& env, shell::ApplicationHandle app, std::string job_id,
                          shell::CatalogHandle catalog, std::uint64_t capacity);
  void report(const AcquisitionSnapshot& snapshot);
  const AcquisitionSnapshot& latest() const { return latest_; }

 private:
  platform::Env& env_;
  shell::ApplicationHandle app_;
  std::string job_id_;
  shell::CatalogHandle catalog_;
  AcquisitionSnapshot latest_;
  ReportGate catalog_gate_{kCatalogReportIntervalMs};
  ReportGate event_gate_{kEventReportIntervalMs};
};

// Reopens the finished image at `path` without following a link and seals it.
Result<void, std::string> reopen_and_seal_image(platform::Env& env, const std::string& path);

}  // namespace holven::acquisition
