/*
 * Replays the stored seeds through the fuzz checks, so an ordinary test run covers them too. Each
 * check returns an empty string when its properties hold, or else a description of the one that
 * broke.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/privileged/protocol/violation.h"
#include "tests/broker/fuzz_properties.h"

namespace holven::protocol::fuzzing {
namespace {

namespace fs = std::filesystem;

// Three steps up from this source file: broker, tests, then the root that holds fuzz.
const fs::path kCorpus = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The checked-in seeds of each fuzz target, replayed through the same
// entry points in the ordinary builds.
TEST(BrokerFuzzCorpus, SeedsKeepEveryProperty) {
  struct Target {
    const char* name;
    std::string (*check)(std::string_view);
  };
  const Target targets[] = {{"request_frame", check_request_frame},
                            {"event_frame", check_event_frame},
                            {"result_frame", check_result_frame},
                            {"text_rules", check_text_rules}};
  for (const Target& target : targets) {
    const fs::path dir = kCorpus / target.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int seeds = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(target.check(read_all(entry.path())), "") << entry.path();
      ++seeds;
    }
    // Without a minimum, an emptied directory would pass unnoticed.
    EXPECT_GE(seeds, 3) << target.name;
  }
}

TEST(BrokerFuzzCorpus, OversizedInputsAreRefusedBeforeParsing) {
  // The braces are not valid JSON either, so the check passes only if the size is reported first.
  const std::string over(kMaxProtocolFrameBytes + 1, '{');
  EXPECT_EQ(check_request_frame(over), "");
  EXPECT_EQ(check_event_frame(over), "");
}

}  // namespace
}  // namespace holven::protocol::fuzzing
