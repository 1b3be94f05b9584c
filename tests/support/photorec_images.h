// The PhotoRec test images (photorec_images/build_image.sh): disk images of
// known files that the carving tests build at test time, without root.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace holven::testing {

// Builds image KIND (see photorec_images/build_image.sh) in `dir`, beside the
// original files it holds; returns the image's path. Fails the current test
// when the script fails.
std::string build_photorec_image(const TempDir& dir, const std::string& kind);

// Writes a valid PNG of about `bytes` bytes, its pixels drawn from `seed`.
void write_test_png(const std::string& path, std::uint64_t bytes, int seed);

}  // namespace holven::testing
