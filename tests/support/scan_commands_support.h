// A headless application over a made-up machine for the scan commands: the
// startup disk (C: system, D:), a USB source disk (E:, F:), a USB disk for
// destination and workspace (G:), folders standing for their mounts; the
// listings through the host's own commands (which fill its source cache),
// and what a test needs to read back: rows, registry, events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "app/catalog/jobs.h"
#include "platform/forwarding_env.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/jobs_fixture.h"
#include "tests/support/source_fixture.h"

namespace holven::jobs::scan_commands_test {

// Free space a test sets (below 0: the real figure).
class SpaceEnv final : public platform::ForwardingEnv {
 public:
  explicit SpaceEnv(platform::Env& base) : ForwardingEnv(base) {}
  std::atomic<std::int64_t> free_bytes{-1};
  Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
    auto real = base_.free_space(path);
    if (real.ok() && free_bytes.load() >= 0) real.value().free_bytes = static_cast<std::uint64_t>(free_bytes.load());
    return real;
  }
};

inline std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

struct ScanMachine {
  storage::fixture::Machine machine;
  std::unique_ptr<SpaceEnv> env;
  std::unique_ptr<testing::JobsHost> host;

  ScanMachine() {
    machine.add_startup_disk(0);
    machine.add_startup_volume('C', true);
    machine.add_startup_volume('D', false);
    machine.add_usb_disk(1);
    machine.add_usb_volume('E');
    machine.add_usb_volume('F');
    machine.add_usb_disk(2, "Backup Stick");
    machine.add_usb_volume('G');
  }
  // Starts the host; the inventory may be changed before (and, for the
  // next listing, after).
  void start() {
    env = std::make_unique<SpaceEnv>(machine.env);
    env->free_bytes = std::int64_t{1} << 50;
    host = std::make_unique<testing::JobsHost>(machine, env.get());
  }
  std::string mount(char letter) const { return machine.dir().file(std::string("mnt/") + char(letter - 'A' + 'a')); }
  std::string folder(char letter, const std::string& name) {
    return std::filesystem::canonical(machine.dir().mkdir(std::string("mnt/") + char(letter - 'A' + 'a') + "/" + name))
        .string();
  }

  // The listed page entries (this also fills the host's source cache).
  std::vector<json::Value> volumes() { return entries("list_source_volumes"); }
  std::vector<json::Value> disks() { return entries("list_recovery_sources"); }
  // The volume whose label is "Volume <letter>", and the disk of `label`.
  json::Value volume(char letter) { return find(volumes(), std::string("Volume ") + letter); }
  json::Value disk(const std::string& label) { return find(disks(), label); }

  std::string logical_volume(char letter) {
    json::Value v = volume(letter);
    return "{\"kind\":\"logicalVolume\",\"volumeId\":" + quoted(v.find("id")->as_string()) +
           ",\"selectionToken\":" + quoted(v.find("selectionToken")->as_string()) + "}";
  }
  std::string physical_device(const std::string& label) {
    json::Value d = disk(label);
    return "{\"kind\":\"physicalDevice\",\"deviceId\":" + quoted(d.find("id")->as_string()) +
           ",\"selectionToken\":" + quoted(d.find("selectionToken")->as_string()) + "}";
  }
  std::string folder_source(const std::string& path, char letter) {
    json::Value v = volume(letter);
    return "{\"kind\":\"folder\",\"path\":" + quoted(path) + ",\"expectedVolumeId\":" + quoted(v.find("id")->as_string()) +
           ",\"expectedSelectionToken\":" + quoted(v.find("selectionToken")->as_string()) + "}";
  }
  static std::string disk_image(const std::string& path) { return "{\"kind\":\"diskImage\",\"path\":" + quoted(path) + "}"; }

  // The "request" argument of start_scan.
  static std::string request(const std::string& source, const std::string& kind, const std::string& output = "",
                             const std::string& workspace = "", bool consent = false) {
    return "{\"request\":{\"source\":" + source + ",\"scanKind\":" + quoted(kind) +
           ",\"outputPath\":" + (output.empty() ? "null" : quoted(output)) +
           ",\"imageWorkspacePath\":" + (workspace.empty() ? "null" : quoted(workspace)) +
           ",\"acknowledgeSystemVolumeRisk\":false,\"acknowledgeUnknownEncryptionWholeMediaCarve\":" +
           (consent ? "true" : "false") + "}}";
  }

  std::vector<catalog::ScanJob> jobs() const {
    auto conn = host->state().catalog->lock();
    auto listed = catalog::list_jobs(**conn, 100);
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? listed.value() : std::vector<catalog::ScanJob>{};
  }
  bool registry_empty() const {
    auto registry = host->state().operations->lock();
    return registry.ok() && (*registry)->empty();
  }
  // The payloads of every "scan-complete" event so far.
  std::vector<json::Value> completions() const { return host->events("scan-complete"); }

 private:
  std::vector<json::Value> entries(const std::string& command) {
    testing::Answer a = host->call(command);
    EXPECT_EQ(a.kind, "reply") << command;
    return a.kind == "reply" ? a.value.as_array() : std::vector<json::Value>{};
  }
  static json::Value find(const std::vector<json::Value>& list, const std::string& label) {
    for (const json::Value& v : list) {
      if (v.find("label") != nullptr && v.find("label")->as_string() == label) return v;
    }
    ADD_FAILURE() << "no source labelled " << label;
    return json::Value(nullptr);
  }
};

// Every entry below `dir`, relative, for "nothing was written" checks.
inline std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace holven::jobs::scan_commands_test
