// A source file, an image file and a map store on real files, and one call
// that runs the engine over them.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "src/acquisition/copy_engine.h"
#include "tests/imaging/imaging_fixtures.h"
#include "tests/support/temp_dir.h"

namespace holven::acquisition::testing {

// Prepares a seeded source, an empty image and a map path in a temporary directory and runs the
// copy engine over them. The source is read through one Env while the image and the map go through
// another, so a test can make either side fail alone. Each run opens the files again but
// EngineFiles keeps them, so a second run meets the image and map that the first one left.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    // Taking bytes out by shifts gives the same content for a seed on any byte order. The bound on
    // i + k cuts the last word short: for n = 10 the second word gives 2 bytes.
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

inline platform::Fd open_file(platform::Env& env, const std::string& path, bool write) {
  platform::OpenOptions o;
  o.access = write ? platform::Access::ReadWrite : platform::Access::ReadOnly;
  auto fd = env.open(path, o);
  EXPECT_TRUE(fd.ok()) << path;
  return std::move(fd).value();
}

struct EngineFiles {
  holven::testing::TempDir dir;
  std::string content;
  std::string source_path;
  std::string image_path;
  std::string map_path;

  explicit EngineFiles(std::size_t size, unsigned seed = 5) : content(random_bytes(size, seed)) {
    source_path = dir.write("source.bin", content);
    // Written empty up front, because open_file() asks only for an access mode and not for a new
    // file.
    image_path = dir.write(".Holvenmarsh Acquisition 1.img", "");
    map_path = dir.file(".Holvenmarsh Acquisition 1.map.json");
  }

  AcquisitionSourceIdentity identity() const { return source_of(content.size()); }
  AcquisitionDestinationIdentity destination() const { return destination_of(content.size()); }

  // A capacity of 0 means the real size; another value makes the identity claim a size the file
  // need not have.
  AcquisitionSource source(platform::Env& env, std::uint64_t capacity = 0) const {
    AcquisitionSourceIdentity id = identity();
    if (capacity != 0) id.capacity_bytes = capacity;
    return std::move(AcquisitionSource::create(open_file(env, source_path, false), id)).value();
  }

  std::string image() const { return holven::testing::read_file(image_path); }
};

struct RunRecord {
  std::vector<AcquisitionSnapshot> snapshots;
};

// Runs the engine with the plain map file; `stop_at` stops before the n-th
// stop check (0: never).
inline Result<AcquisitionOutcome, AcquisitionError> run_engine(EngineFiles& f, platform::Env& source_env,
                                                               platform::Env& image_env, const AcquisitionOptions& options,
                                                               RunRecord* record = nullptr, int stop_at = 0,
                                                               std::uint64_t capacity = 0) {
  AcquisitionSource source = f.source(source_env, capacity);
  platform::Fd image_fd = open_file(image_env, f.image_path, true);
  FileImageSink image(image_env, image_fd);
  MapFileStore store(image_env, f.map_path);
  int checks = 0;
  AcquisitionDestinationIdentity destination = f.destination();
  // Must follow the capacity given to the source above, or the two sides would disagree about the
  // size.
  if (capacity != 0) destination.expected_size_bytes = capacity;
  // With stop_at 3 the first two checks answer false and the third and later ones true; with 0 the
  // checks are not even counted.
  return run_acquisition(
      source_env, source, image, destination, store, options, [&] { return stop_at != 0 && ++checks >= stop_at; },
      [&](const AcquisitionSnapshot& s) {
        if (record) record->snapshots.push_back(s);
      });
}

}  // namespace holven::acquisition::testing
