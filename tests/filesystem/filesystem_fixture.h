// A headless host for the filesystem-analysis commands over a made-up
// machine: its data folder lies on one listed USB volume, and destinations
// can be made on another, so the destination checks see listed volumes.
// Calls wait for their one answer; events are read back from the host's lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/catalog/jobs.h"
#include "app/shell/command_host.h"
#include "src/json/document.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "tests/support/command_host_client.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::analysis::testing {

using holven::testing::Answer;
using holven::testing::rejection_code;
using holven::testing::rejection_message;

// A machine whose USB disk 2 (F:) is a real drive of the given kind, mounted
// on a loop device; disk 1 (E:) holds the data folder.
struct DriveMachine {
  storage::fixture::Machine machine;
  std::string data_volume;
  std::unique_ptr<holven::testing::MountedDrive> drive;

  DriveMachine(holven::testing::DriveKind kind, const std::string& dir, unsigned mib = 320) {
    machine.add_usb_disk(1);
    data_volume = machine.add_usb_volume('E').platform.mount_path;
    machine.add_usb_disk(2);
    storage::WindowsVolumeRecord& f = machine.add_usb_volume('F');
    drive = std::make_unique<holven::testing::MountedDrive>(kind, dir, mib);
    if (!drive->ok()) return;
    f.platform.mount_path = drive->mount_point();
    for (auto& v : machine.inventory.volumes) machine.measure(v);
  }
};

// A machine with a USB disk 1 (E:, holding the data folder) and USB disk 2 (F:).
struct TwoUsbMachine {
  storage::fixture::Machine machine;
  std::string data_volume;  // E:'s mount folder
  std::string other_volume;  // F:'s mount folder

  TwoUsbMachine() {
    machine.add_usb_disk(1);
    data_volume = machine.add_usb_volume('E').platform.mount_path;
    machine.add_usb_disk(2);
    other_volume = machine.add_usb_volume('F').platform.mount_path;
    // Analyses and undeletes re-check their folders' volume against the machine.
    for (auto& v : machine.inventory.volumes) machine.measure(v);
  }
};

// A call reads its answer at once (a sync command answers before invoke
// returns) and leaves the inventory files alone: a running worker may be
// reading them.
class FilesystemHost : public holven::testing::CommandHostClient {
 public:
  // `env`, when given, stands between the host and the machine's Env.
  explicit FilesystemHost(storage::fixture::Machine& machine, const std::string& data_home,
                          shell::EngineLookup engines = {}, platform::Env* env = nullptr)
      : CommandHostClient(holven::testing::machine_host_options(machine, data_home, std::move(engines), env)) {}
  explicit FilesystemHost(shell::CommandHost::Options options) : CommandHostClient(std::move(options)) {}

  // Waits for the one completion event `name` of `job_id` and for every worker.
  json::Value completion(const std::string& name, const std::string& job_id) {
    EXPECT_TRUE(host().wait_idle(std::chrono::seconds(120)));
    json::Value found;
    int count = 0;
    for (const json::Value& payload : events(name)) {
      const json::Value* id = payload.find("jobId");
      if (id != nullptr && id->as_string() == job_id) {
        found = payload;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << name << " for " << job_id;
    return found;
  }

  std::optional<catalog::ScanJob> job(const std::string& id) const {
    auto conn = state().catalog->lock();
    auto got = catalog::get_job(**conn, id);
    return got.ok() ? got.value() : std::nullopt;
  }
};

inline std::string json_text(const std::string& text) { return json::to_text(json::Value(text)); }

inline std::string image_request(const std::string& path, const std::string& extra = "") {
  return "{\"request\":{\"source\":{\"kind\":\"diskImage\",\"path\":" + json_text(path) + "}" + extra + "}}";
}

inline std::string undelete_request(const std::string& job, const std::string& candidate,
                                    const std::string& destination) {
  return "{\"request\":{\"analysisJobId\":" + json_text(job) + ",\"candidateId\":" + json_text(candidate) +
         ",\"destinationPath\":" + json_text(destination) + "}}";
}

}  // namespace holven::analysis::testing
