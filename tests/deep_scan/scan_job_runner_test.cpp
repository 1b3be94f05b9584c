/*
 * Runs scan jobs through run_scan_job with a shell script in place of PhotoRec, and checks which
 * plans may be carved directly. Each test fills in the plan of a DeepScanHost, runs it, and then
 * reads the outcome, the catalog results and the destination folder. The destination doubles as
 * the image workspace, so a broker control folder left behind would show up there.
 */
#include "app/jobs/scan_job_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/deep_scan/deep_scan_support.h"

namespace holven::jobs {
namespace {

using deep_scan_test::DeepScanHost;

constexpr const char* kEncryptionWarning =
    "This explicit-consent scan treated encryption status as unknown because no logical partition was visible. It "
    "read the physical source without writing to it, but encrypted blocks cannot be decrypted and may produce no "
    "useful files or noisy false positives";

std::vector<std::string> control_folders(const std::string& workspace) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(workspace)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".holvenmarsh-broker-")) out.push_back(name);
  }
  return out;
}

TEST(ScanJobRunner, ADiskImageIsCarvedAtOnceAndGetsTheClosingWarnings) {
  DeepScanHost h;
  h.plan.image_workspace = h.plan.destination;
  h.plan.unknown_encryption_warning = true;
  h.plan.image_warning = "image warning";
  h.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; exit 0");
  auto outcome = run_scan_job(h.host->app(), h.job_id, h.plan, h.cancel, h.state());
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  // The order matters as well: the encryption warning comes before the image warning.
  EXPECT_EQ(outcome->warnings, (std::vector<std::string>{kEncryptionWarning, "image warning"}));
  EXPECT_EQ(h.results().size(), 1u);
  EXPECT_TRUE(control_folders(h.destination_path).empty());
}

TEST(ScanJobRunner, OnlyAnImageRequestReachesTheBroker) {
  protocol::BrokerOperation scan{protocol::BrokerOperation::PhotoRecScan{}};
  protocol::BrokerOperation analyze{protocol::BrokerOperation::TestDiskAnalyze{}};
  protocol::BrokerOperation undelete{protocol::BrokerOperation::TestDiskUndelete{}};
  protocol::BrokerOperation cancel{protocol::BrokerOperation::Cancel{"scan-1"}};
  // The last entry is an empty optional: a plan that asks for imaging without a broker operation
  // is refused with the same message as one with the wrong operation.
  for (const std::optional<protocol::BrokerOperation>& operation :
       {std::optional(scan), std::optional(analyze), std::optional(undelete), std::optional(cancel),
        std::optional<protocol::BrokerOperation>()}) {
    // A new host for each operation, since the run removes the operation from the plan.
    DeepScanHost h;
    // This engine would produce a result if it were started, so the empty catalog and the missing
    // output folder below show that the refusal comes before carving.
    h.engine("mkdir recovered.1; printf a > recovered.1/f1.jpg; exit 0");
    h.plan.image_workspace = h.plan.destination;
    h.plan.image_first = true;
    h.plan.broker_operation = operation;
    h.plan.acquisition_capacity = 1 << 20;
    auto outcome = run_scan_job(h.host->app(), h.job_id, h.plan, h.cancel, h.state());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "The privileged request attempted to bypass source imaging");
    // The refused operation is also taken out of the plan, so it cannot be sent later from there.
    EXPECT_FALSE(h.plan.broker_operation.has_value());
    EXPECT_TRUE(control_folders(h.destination_path).empty());
    EXPECT_FALSE(std::filesystem::exists(h.out()));
    EXPECT_TRUE(h.results().empty());
  }
}

}  // namespace
}  // namespace holven::jobs
