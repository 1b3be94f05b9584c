// Carved-file recording: how the files PhotoRec finishes become results of
// a deep scan while it still runs. The sink builds one result per file,
// keeps them in a batch and writes each full batch of 500 in one catalog
// transaction; every 128 files it re-verifies the destination and the
// output directory, so a destination replaced mid-run stops the stream
// within 128 files. A failure loses only the unflushed batch, never a
// stored result.
//
// Runs on the deep scan's worker thread; each flush holds the catalog lock
// for one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/app_state.h"
#include "app/storage/destination_checks.h"
#include "app/storage/output_directories.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/engines/photorec/photorec_results.h"
#include "src/items/recovery_item.h"

namespace holven::jobs {

inline constexpr std::size_t kCarvedBatchSize = 500;
inline constexpr std::uint64_t kCarvedFilesPerVerification = 128;

struct CarvedFileSink;

// What a carved file's extension makes of its result.
struct CarvedFormat {
  std::optional<std::string> format_id;
  std::string format_name;
  std::string kind;
  PreviewKind preview_kind = PreviewKind::Unsupported;
};
CarvedFormat carved_format_of(const std::optional<std::string>& extension);
// The sink keeps this many extensions' formats (PhotoRec names a few dozen).
inline constexpr std::size_t kCarvedFormatsKept = 256;

// The result of one carved file (embedded previews are never recorded).
RecoveryItem recovery_item_from_carved_file(const engines::CarvedFile& file);

// Adds the file to the batch; a failure text stops the stream.
Result<void, std::string> record_carved_file(CarvedFileSink& sink, const engines::CarvedFile& file);

// Stores the batch in one transaction and empties it; on failure it keeps
// its items.
Result<void, std::string> insert_recovery_items(const shell::CatalogHandle& catalog, const std::string& job_id,
                                                std::vector<RecoveryItem>& batch);

// Records the deep scan's output directory in the job, after checking it
// and its destination again.
Result<void, std::string> bind_deep_scan_output(const storage::DestinationAccess& access,
                                                const shell::CatalogHandle& catalog, const std::string& job_id,
                                                const RecoveryDestinationIdentity& destination,
                                                const storage::OutputDirectoryBinding& output);

struct CarvedFileSink {
  platform::Env* env = nullptr;
  shell::CatalogHandle catalog;
  std::string job_id;
  RecoveryDestinationIdentity destination;
  storage::OutputDirectoryBinding output;
  std::vector<RecoveryItem> batch;
  std::uint64_t since_verification = 0;
  // By extension: a scan carves thousands of files of each, and the registry
  // lookup was the sink's largest cost of its own per file.
  std::map<std::string, CarvedFormat, std::less<>> formats;

  // The form the PhotoRec result stream calls.
  Result<void, std::string> operator()(const engines::CarvedFile& file) { return record_carved_file(*this, file); }
};

}  // namespace holven::jobs
