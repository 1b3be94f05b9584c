/*
 * Replays each stored fuzz seed through check_analysis_record and then counts how many the decoder
 * and the validator both accept.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/analysis/record/durable_record.h"
#include "tests/analysis/record/fuzz_properties.h"

namespace holven::analysis::fuzzing {
namespace {

namespace fs = std::filesystem;

// Climbs from this file through record, analysis and tests to the root, so moving the file means
// changing the number of steps.
const fs::path kSeeds =
    fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "fuzz" / "corpus" / "analysis_record";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fuzz target's checked-in seeds, replayed in the ordinary builds.
TEST(AnalysisFuzzCorpus, SeedsKeepEveryProperty) {
  ASSERT_TRUE(fs::is_directory(kSeeds)) << kSeeds;
  int accepted = 0;
  int seeds = 0;
  for (const auto& entry : fs::directory_iterator(kSeeds)) {
    const std::string bytes = read_all(entry.path());
    EXPECT_EQ(check_analysis_record(bytes), "") << entry.path();
    auto decoded = decode_durable_analysis(bytes);
    // Counted separately because a refused seed also keeps every property; without a minimum, a
    // reader that refuses everything would pass.
    if (decoded.ok() && validate_durable_analysis(*decoded, decoded->job_id).ok()) ++accepted;
    ++seeds;
  }
  EXPECT_GE(seeds, 5);
  EXPECT_GE(accepted, 4) << "most seeds are records the reader accepts";
}

}  // namespace
}  // namespace holven::analysis::fuzzing
