// The real broker imaging a whole disk (a loop device) with one bad 4 KiB in
// the middle of a 1 MiB block, in one uninterrupted run: the bad sector
// costs one last-pass piece, and every other byte of the image equals the
// medium. (A disk whose volume is mounted has the volume's 4 KiB cache
// blocks, where a failed read spoils less; a whole disk shows the loss.)
#include <gtest/gtest.h>

#include "app/acquisition/workspace.h"
#include "app/privileged/client/follow.h"
#include "src/acquisition/map_files.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"
#include "tests/support/temp_dir.h"

namespace holven::broker_testing {
namespace {

constexpr std::uint64_t K = 1024;

TEST(RootBrokerBadSector, OneBadSectorCostsOneLastPassPiece) {
  HOLVEN_REQUIRE_ROOT();
  const std::uint64_t bad = 10 * K * K + 512 * K;
  RootMachine m(16, 512, 0, std::to_string(bad) + ":" + std::to_string(4 * K), "", true);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  ProgramRun run = run_program({HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", session.request_path, session.token_hex});
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  auto result = client::read_broker_result(m.destinations(), session);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* success = std::get_if<protocol::BrokerTerminal::Success>(&result.value().terminal.value);
  ASSERT_NE(success, nullptr) << protocol::encode_result_frame(result.value());
  const auto& acquired = std::get<protocol::BrokerAcquisitionResult>(success->result.value);
  EXPECT_EQ(acquired.status, protocol::BrokerRunStatus::Completed);
  EXPECT_LE(acquired.unreadable_bytes, 128 * K);

  const std::string journal = m.workspace_dir() + "/" + acquisition::journal_file_name(kRootJobId);
  auto loaded = acquisition::load_acquisition_map(platform::Env::real(), journal);
  ASSERT_TRUE(loaded.ok() && loaded.value().has_value());
  std::string expected = holven::testing::read_file(m.source_image);
  ASSERT_EQ(expected.size(), m.source_bytes);
  bool covers_bad = false;
  for (const acquisition::AcquisitionExtent& e : loaded.value()->extents) {
    if (e.state.kind != acquisition::ExtentStateKind::Unreadable) continue;
    covers_bad = covers_bad || (e.offset <= bad && bad + 4 * K <= e.offset + e.length);
    expected.replace(e.offset, e.length, std::string(e.length, '\0'));
  }
  EXPECT_TRUE(covers_bad);
  EXPECT_TRUE(holven::testing::read_file(m.image_path()) == expected);
  session.remove(m.env);
}

}  // namespace
}  // namespace holven::broker_testing
