// run_acquisition: copies a source into an image file of the same size, every
// byte at its own offset, keeping the source's extent map current and saving
// it at checkpoints so that an interrupted image resumes where it stopped.
//
// Invariants:
//   - A saved map never claims bytes that are not on stable storage: every
//     checkpoint syncs the image before it raises the generation and saves.
//   - The first map of a new image (generation 0) is saved before the image
//     is extended, so a crash leaves either no map and an empty image, or a
//     map; an all-pending generation-0 map with an empty image is resumed by
//     extending the image.
//   - An image with a map is never truncated or extended; an image with data
//     and no map is never touched.
//   - Only the calling thread reads the source, changes the map, saves it and
//     calls the stop predicate and the observer. During the copy pass only
//     the writer thread touches the image, and, for a sink that may be
//     flushed beside its writes, the flusher thread its sync(); before and
//     after the pass, only the calling thread.
//   - A copy-pass checkpoint is asked for when no write is in flight: its
//     flush covers every block recorded so far, and the map saved for it is
//     the map as it stood then, whatever was copied while the flush ran. The
//     copy goes on during the flush; the next checkpoint, a stop, a fatal
//     read and the end of the pass wait for it and save it first.
//   - A block-device source is read around the page cache (a second, direct
//     descriptor) in every retry piece and in every read after the first
//     failure; the copy pass too unless the options ask for buffered reads.
//     A failed buffered read would fail the good sectors cached beside the
//     bad one for as long as the device stays open. Other sources stay
//     buffered.
//   - A read error that leaves the device present marks the region
//     unreadable and the run goes on; one whose device is gone, or a fatal
//     kind, ends the run after a checkpoint.
//
// States of a run:
//
//   validating -> loading -+-> new image: save map g0 -> extend image -+
//                          +-> resuming: check identities and length --+
//                                                                      v
//        outcome <- final checkpoint <- retry passes 1..n <- copy pass (writer thread)
//
//   A stop request is honoured before the next read, after a checkpoint;
//   a failure ends the run at once (with a checkpoint where it is a source
//   failure).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/env.h"
#include "src/acquisition/acquisition_map.h"
#include "src/acquisition/map_files.h"

namespace holven::acquisition {

// Where the image goes. write_at writes all bytes or fails.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  virtual Result<std::uint64_t, platform::IoError> length() = 0;
  virtual Result<void, platform::IoError> set_length(std::uint64_t length) = 0;
  virtual Result<void, platform::IoError> sync() = 0;
  virtual Result<void, platform::IoError> write_at(std::uint64_t offset, const void* data, std::size_t length) = 0;
  // True when sync() may run on one thread while write_at runs on another:
  // the copy pass then keeps copying while a checkpoint's flush runs.
  virtual bool syncs_beside_writes() const { return false; }
};

// An image file through its descriptor (not owned).
class FileImageSink final : public ImageSink {
 public:
  FileImageSink(platform::Env& env, const platform::Fd& fd) : env_(env), fd_(fd) {}
  Result<std::uint64_t, platform::IoError> length() override;
  Result<void, platform::IoError> set_length(std::uint64_t length) override;
  Result<void, platform::IoError> sync() override;
  Result<void, platform::IoError> write_at(std::uint64_t offset, const void* data, std::size_t length) override;
  bool syncs_beside_writes() const override { return true; }

 private:
  platform::Env& env_;
  const platform::Fd& fd_;
};

// Where the map is saved at checkpoints.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual LoadResult load() = 0;
  virtual MapResult save(const AcquisitionMap& map) = 0;
};

// The plain map file at a path. Its first save clears what killed saves
// left beside it (they would pile up in the person's workspace otherwise).
class MapFileStore final : public CheckpointStore {
 public:
  MapFileStore(platform::Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  LoadResult load() override { return load_acquisition_map(env_, path_); }
  MapResult save(const AcquisitionMap& map) override {
    if (!swept_) {
      swept_ = true;
      (void)remove_stale_map_siblings(env_, path_);
    }
    return persist_acquisition_map(env_, path_, map);
  }

 private:
  platform::Env& env_;
  std::string path_;
  bool swept_ = false;
};

// A bound checkpoint journal.
class JournalStore final : public CheckpointStore {
 public:
  explicit JournalStore(AcquisitionCheckpoint& journal) : journal_(journal) {}
  LoadResult load() override { return journal_.load(); }
  MapResult save(const AcquisitionMap& map) override { return journal_.store(map); }

 private:
  AcquisitionCheckpoint& journal_;
};

enum class AcquisitionRunStatus : std::uint8_t { Completed = 0, CompletedWithUnreadableRegions = 1, Stopped = 2 };

struct AcquisitionOutcome {
  std::uint64_t capacity_bytes = 0;
  std::uint64_t recovered_bytes = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t pending_bytes = 0;
  std::uint8_t pass = 0;
  std::uint64_t generation = 0;
  AcquisitionRunStatus status = AcquisitionRunStatus::Completed;
};

enum class AcquisitionErrorKind : std::uint8_t {
  Map,
  SourceMismatch,
  DestinationMismatch,
  NonEmptyImage,
  ImageLengthChanged,
  SourceUnavailable,
  SourceRead,
  ImageWrite,
};

struct AcquisitionError {
  AcquisitionErrorKind kind = AcquisitionErrorKind::Map;
  AcquisitionMapError map;  // Map
  platform::IoError io;     // SourceUnavailable, SourceRead, ImageWrite
  std::uint64_t expected_length = 0;  // ImageLengthChanged
  std::uint64_t found_length = 0;

  std::string text() const;
};

using StopPredicate = std::function<bool()>;
using ProgressObserver = std::function<void(const AcquisitionSnapshot&)>;

// `env` serves the reads of the source (and the check whether its device is
// still present); the image and the store carry their own.
Result<AcquisitionOutcome, AcquisitionError> run_acquisition(platform::Env& env, const AcquisitionSource& source,
                                                             ImageSink& image,
                                                             const AcquisitionDestinationIdentity& destination,
                                                             CheckpointStore& store, const AcquisitionOptions& options,
                                                             const StopPredicate& should_stop,
                                                             const ProgressObserver& report);

}  // namespace holven::acquisition
