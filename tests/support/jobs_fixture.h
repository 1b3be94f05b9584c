// A headless host over a made-up machine (fixture inventory, folders standing
// for mounts) for the job commands: calls that wait for their one answer, and
// direct access to the host's catalog and registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/catalog/jobs.h"
#include "app/shell/command_host.h"
#include "src/json/document.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "tests/support/command_host_client.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs::testing {

using holven::testing::Answer;

// Over a data folder of its own. Each call writes out the machine's inventory
// first (a test may have changed it) and reads its answer once every task is idle.
class JobsHost : public holven::testing::CommandHostClient {
 public:
  // A `data_home` of an earlier host is that host's next session.
  explicit JobsHost(storage::fixture::Machine& machine, platform::Env* env = nullptr, std::string data_home = "")
      : CommandHostClient(holven::testing::machine_host_options(machine, std::move(data_home), {}, env),
                          {[&machine] { machine.save(); }, std::chrono::seconds(60)}) {}

  // The rejection text (a plain string, or a CommandError's message) or "".
  std::string rejection(const std::string& command, const std::string& arguments) {
    return holven::testing::rejection_message(call(command, arguments));
  }

  // A job row, as the start command leaves it (status scanning).
  catalog::ScanJob add_job(const std::string& id, const std::string& source_path, const std::string& kind) {
    auto conn = state().catalog->lock();
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(catalog::create_job(**conn, id, source_path, kind).ok());
    EXPECT_TRUE(catalog::update_job_status(**conn, id, JobStatus::Scanning, std::nullopt).ok());
    return *catalog::get_job(**conn, id).value();
  }
  std::optional<catalog::ScanJob> job(const std::string& id) const {
    auto conn = state().catalog->lock();
    EXPECT_TRUE(conn.ok());
    auto got = catalog::get_job(**conn, id);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got.value() : std::nullopt;
  }
};

inline std::string job_args(const std::string& job_id) {
  return "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}";
}

}  // namespace holven::jobs::testing
