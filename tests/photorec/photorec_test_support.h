// Helpers for the PhotoRec driver tests: the fixture folder, the packaged
// engine, images built by the fixture scripts, fake engines and sinks.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "src/engines/location/engine_location.h"
#include "src/engines/photorec/photorec_process.h"
#include "tests/support/fake_engine.h"
#include "tests/support/photorec_images.h"
#include "tests/support/temp_dir.h"

namespace holven::engines::photorec_test {

inline std::string fixture_dir() {
  std::string source = __FILE__;
  return source.substr(0, source.rfind('/')) + "/fixtures";
}

inline std::string fixture(const std::string& name) { return testing::read_file(fixture_dir() + "/" + name); }

// Builds image KIND (see tests/support/photorec_images/build_image.sh).
inline std::string build_image(const testing::TempDir& dir, const std::string& kind) {
  return testing::build_photorec_image(dir, kind);
}

// The engine packaged in this build.
inline std::string packaged_photorec() {
  auto found = locate_packaged_photorec(platform::Env::real(), std::nullopt);
  EXPECT_TRUE(found.has_value()) << "no packaged PhotoRec in the build";
  return found.value_or("/nonexistent");
}

// A sink that keeps every file it is offered and accepts it.
struct CollectingSink {
  std::vector<CarvedFile>* files;
  Result<void, std::string> operator()(const CarvedFile& file) const {
    files->push_back(file);
    return {};
  }
};

// A job over `source` (an image) into dir/out, every family, keep corrupted.
inline PhotoRecJobRequest image_request(const std::string& source, const std::string& output) {
  PhotoRecJobRequest request;
  request.source = source;
  request.output_directory = output;
  request.keep_corrupted = true;
  return request;
}

}  // namespace holven::engines::photorec_test
