// The real broker, launched and followed as root against loop devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "app/privileged/client/follow.h"
#include "tests/support/root_machine.h"
#include "tests/support/root_guard.h"

namespace holven::broker_testing {
namespace {

constexpr uid_t kNobody = 65534;

TEST(RootBrokerEndToEnd, ImagesTheSourceForAnUnprivilegedDesktop) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m;
  ASSERT_TRUE(m.ready);
  const std::string source_before = sha256_of(m.source_image);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  // The desktop's user owns its control folder and its image workspace.
  const std::string journal = platform::join_path(m.workspace_dir(), acquisition::journal_file_name(kRootJobId));
  for (const std::string& path : {session.control_path, m.workspace_dir(), m.image_path(), journal}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }

  std::vector<std::string> payloads;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto result = client::follow_broker_acquisition_run(
      m.destinations(), session, cancel, m.source_bytes,
      [&](std::string_view, const std::string& payload) { payloads.push_back(payload); }, kRootJobId);
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* success = std::get_if<protocol::BrokerTerminal::Success>(&result.value().terminal.value);
  ASSERT_NE(success, nullptr) << protocol::encode_result_frame(result.value());
  const auto& acquired = std::get<protocol::BrokerAcquisitionResult>(success->result.value);
  EXPECT_EQ(acquired.status, protocol::BrokerRunStatus::Completed);
  EXPECT_EQ(acquired.recovered_bytes, m.source_bytes);
  EXPECT_EQ(acquired.pending_bytes, 0u);
  EXPECT_EQ(acquired.image_path, m.image_path());

  // Phases in their order, the bar within its first half.
  const std::vector<std::string> order = {"Validating the source volume", "Preparing the source volume",
                                          "Creating a safe source image"};
  std::size_t last = 0;
  for (const std::string& payload : payloads) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(payload, match, std::regex("\"phase\":\"([^\"]*)\"")));
    auto at = std::find(order.begin(), order.end(), match[1].str());
    ASSERT_NE(at, order.end()) << payload;
    EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last);
    last = static_cast<std::size_t>(at - order.begin());
    if (std::regex_search(payload, match, std::regex("\"fraction\":([0-9]+)"))) {
      EXPECT_LE(std::stoi(match[1].str()), 50);
    }
  }

  // The mounted file system keeps metadata it initialised in memory in the
  // device's cache (never written back on a read-only mount); the device is
  // read around that cache, so the image equals the medium as stored, and
  // the backing file stays unchanged.
  EXPECT_EQ(sha256_of(m.image_path()), source_before);
  EXPECT_EQ(sha256_of(m.source_image), source_before);
  struct stat image {};
  ASSERT_EQ(::stat(m.image_path().c_str(), &image), 0);
  EXPECT_EQ(image.st_mode & 0222, 0u);
  EXPECT_TRUE(mounted_at(m.machine.dir().file("mnt/src")));
  EXPECT_FALSE(platform::Env::real().stat_no_follow(m.restore_record_path()).ok());
  EXPECT_FALSE(platform::Env::real().stat_no_follow(session.request_path).ok());
  for (const char* name : {"status.json", "result.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((session.control_path + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kNobody) << name;
  }
  EXPECT_TRUE(session.verify_directories(m.destinations()).ok());
  session.remove(m.env);
  EXPECT_FALSE(platform::Env::real().stat_no_follow(session.control_path).ok());
}

}  // namespace
}  // namespace holven::broker_testing
