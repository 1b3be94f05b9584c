// The Sources screen's offers held against the commands behind them: each
// disk, volume and folder of a made-up machine is listed through the headless
// host, the page's own rules (ui/js/offers.js, run under node) say what it
// offers, and start_scan and start_filesystem_analysis say whether they take
// the same source; recover_selected says whether it takes a folder of each
// volume as its destination. An offer the command refuses, or a route the
// command takes that the page hides, fails here. Where the page forms cannot
// tell (a disk whose listed state has an earlier cause than its missing
// serial number), the refusal must say what to do instead of "refresh".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/jobs/start_scan.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/scan_commands_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace holven::page_testing {
namespace {

std::string q(const std::string& text) { return jobs::scan_commands_test::quoted(text); }
using jobs::scan_commands_test::ScanMachine;

// The refusals that come right after a command's source checks: reaching
// them means the command took the source.
constexpr const char* kScanTookSource = "Choose a separate image workspace before starting an image-first deep scan";
constexpr const char* kAnalysisTookSource = "Choose an image workspace on another physical disk before filesystem analysis";
constexpr const char* kConsentNeeded =
    "Confirm that encryption status is unknown before acquiring and carving this entire physical device";
// recover_selected checks its destination before it looks the job up.
constexpr const char* kRecoveryTookDestination = "Recovery job was not found";
constexpr const char* kDestinationWithoutIdentity =
    "The recovery destination's physical-media identity could not be verified";

struct Listed {
  std::string kind;  // disk, volume or folder
  std::string name;
  json::Value form;
  std::string ref;   // the RecoverySourceRef the page would send
  json::Value disk;  // the listed disk holding a volume or folder, or null
  std::string destination;  // a folder on the volume, for recover_selected
};

struct Verdict {
  bool quick = false, deep = false, analysis = false, consent = false, destination = false;
  std::string quick_refusal, destination_refusal;
  std::string refusals;  // the commands' texts, for a failure message
};

std::string text_of(const json::Value& v, const char* key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : "";
}

std::vector<Listed> listed_sources(ScanMachine& m) {
  std::vector<Listed> out;
  std::vector<json::Value> disks = m.disks();
  auto disk_of = [&](const json::Value& v) {
    for (const json::Value& d : disks) {
      if (text_of(d, "id") == text_of(v, "physicalDeviceId")) return d;
    }
    return json::Value(nullptr);
  };
  for (const json::Value& d : disks) {
    out.push_back({"disk", text_of(d, "label"), d,
                   "{\"kind\":\"physicalDevice\",\"deviceId\":" + q(text_of(d, "id")) +
                       ",\"selectionToken\":" + q(text_of(d, "selectionToken")) + "}",
                   json::Value(nullptr), ""});
  }
  for (const json::Value& v : m.volumes()) {
    std::string root = text_of(v, "mountPoint");
    out.push_back({"volume", text_of(v, "label"), v,
                   "{\"kind\":\"logicalVolume\",\"volumeId\":" + q(text_of(v, "id")) +
                       ",\"selectionToken\":" + q(text_of(v, "selectionToken")) + "}",
                   disk_of(v), root.empty() ? "" : m.folder(root[0], "recovered")});
  }
  // A folder on E: as resolve_source_volume hands it to the page.
  std::string folder = m.folder('E', "photos");
  jobs::testing::Answer a = m.host->call("resolve_source_volume", "{\"request\":{\"sourcePath\":" + q(folder) + "}}");
  if (a.kind == "reply" && a.value.find("volume") != nullptr) {
    const json::Value& v = *a.value.find("volume");
    out.push_back({"folder", folder, v,
                   "{\"kind\":\"folder\",\"path\":" + q(folder) + ",\"expectedVolumeId\":" + q(text_of(v, "id")) +
                       ",\"expectedSelectionToken\":" + q(text_of(v, "selectionToken")) + "}",
                   disk_of(v), m.folder('E', "recovered")});
  }
  return out;
}

Verdict command_verdict(ScanMachine& m, const Listed& s, const std::string& output) {
  auto scan = [&](bool consent) {
    return m.host->rejection("start_scan", ScanMachine::request(s.ref, "deep", output, "", consent));
  };
  Verdict v;
  if (s.kind != "disk") {
    // An accepted quick scan starts a job: the reply is its id.
    v.quick_refusal = m.host->rejection("start_scan", ScanMachine::request(s.ref, "quick"));
    v.quick = v.quick_refusal.empty();
    v.destination_refusal = m.host->rejection(
        "recover_selected", "{\"request\":{\"jobId\":\"scan-none\",\"selection\":{\"kind\":\"explicit\","
                            "\"ids\":[]},\"destinationPath\":" + q(s.destination) + "}}");
    v.destination = v.destination_refusal == kRecoveryTookDestination;
  }
  std::string with_consent = scan(s.kind == "disk");
  v.deep = with_consent == kScanTookSource;
  v.consent = v.deep && s.kind == "disk" && scan(false) == kConsentNeeded;
  std::string analysis = m.host->rejection("start_filesystem_analysis",
                                           "{\"request\":{\"source\":" + s.ref + ",\"thorough\":true}}");
  v.analysis = analysis == kAnalysisTookSource;
  v.refusals = "start_scan: " + with_consent + "\nstart_filesystem_analysis: " + analysis +
               "\nquick start_scan: " + v.quick_refusal + "\nrecover_selected: " + v.destination_refusal;
  return v;
}

std::vector<Verdict> page_verdicts(const std::vector<Listed>& sources) {
  std::string input = "[";
  for (const Listed& s : sources) {
    if (input.size() > 1) input += ",";
    input += "{\"kind\":" + q(s.kind) + ",\"form\":" + json::to_text(s.form) + ",\"disk\":" + json::to_text(s.disk) +
             "}";
  }
  input += "]";
  testing::TempDir dir;
  std::string file = dir.write("forms.json", input);
  auto [status, output] = testing::run_program({HOLVEN_NODE, HOLVEN_PAGE_NODE_DIR "/offer-check.mjs", file});
  EXPECT_EQ(status, 0) << output;
  std::vector<Verdict> out;
  auto parsed = json::parse_value(output);
  if (!parsed.ok() || !parsed.value().is_array()) {
    ADD_FAILURE() << "offer-check printed: " << output;
    return out;
  }
  for (const json::Value& o : parsed.value().as_array()) {
    Verdict v;
    v.quick = o.find("quick")->as_bool();
    v.deep = o.find("deep")->as_bool();
    v.analysis = o.find("analysis")->as_bool();
    v.consent = o.find("consent")->as_bool();
    v.destination = o.find("destination")->as_bool();
    out.push_back(v);
  }
  return out;
}

std::string describe(const Verdict& v, const std::string& kind) {
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::string out = std::string("deep ") + yes(v.deep) + (v.consent ? " (with consent)" : "") + ", analysis " +
                    yes(v.analysis);
  if (kind != "disk") out += std::string(", quick ") + yes(v.quick) + ", destination " + yes(v.destination);
  return out;
}

// Disk 1 (the USB stick "SanDisk Ultra" with E: and F:) in each state the
// page form can show; the startup disk and the second stick are listed beside.
// `hidden_identity`: the disk lacks a serial number behind another state, so
// the page offers a quick scan and a destination that the commands refuse.
struct MachineCase {
  const char* name;
  std::function<void(storage::fixture::Machine&)> change;
  bool hidden_identity = false;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class SourceOffers : public ::testing::TestWithParam<MachineCase> {};

TEST_P(SourceOffers, ThePageOffersExactlyWhatTheCommandsAccept) {
  if (std::string_view(HOLVEN_NODE).ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
  ScanMachine m;
  // A disk of its own for the destination, so no source is refused for holding it.
  m.machine.add_usb_disk(3, "Rescue Disk");
  m.machine.add_usb_volume('H');
  GetParam().change(m.machine);
  m.start();
  std::string output = m.folder('H', "out");
  std::vector<Listed> sources = listed_sources(m);
  ASSERT_GE(sources.size(), 9u);
  std::vector<Verdict> page = page_verdicts(sources);
  ASSERT_EQ(page.size(), sources.size());
  int offered = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The destination's own disk is refused for holding it, not for its state.
    if (sources[i].name == "Rescue Disk" || sources[i].name == "Volume H") continue;
    Verdict command = command_verdict(m, sources[i], output);
    Verdict shown = page[i];
    // Where the page cannot tell, the refusal says why and what to do.
    if (GetParam().hidden_identity && shown.quick && !command.quick) {
      EXPECT_EQ(command.quick_refusal, jobs::kSourceWithoutMediaIdentity) << sources[i].name;
      shown.quick = false;
    }
    if (GetParam().hidden_identity && shown.destination && !command.destination) {
      EXPECT_EQ(command.destination_refusal, kDestinationWithoutIdentity) << sources[i].name;
      shown.destination = false;
    }
    EXPECT_EQ(describe(shown, sources[i].kind), describe(command, sources[i].kind))
        << sources[i].kind << " " << sources[i].name << ": " << json::to_text(sources[i].form) << "\n"
        << command.refusals;
    EXPECT_EQ(command.quick_refusal.find("efresh"), std::string::npos) << command.quick_refusal;
    offered += page[i].deep + page[i].analysis;
  }
  // The startup disk and its volumes offer nothing; the sticks offer routes.
  EXPECT_GT(offered, 0);
}

INSTANTIATE_TEST_SUITE_P(
    DiskStates, SourceOffers,
    ::testing::Values(
        MachineCase{"Ready", [](storage::fixture::Machine&) {}},
        MachineCase{"EncryptionUnknown", [](storage::fixture::Machine& m) { m.inventory.devices[1].lock_inventory_complete = false; }},
        MachineCase{"Encrypted", [](storage::fixture::Machine& m) { m.inventory.devices[1].contains_encrypted_volume = true; }},
        MachineCase{"EncryptionUnknownButReported",
                    [](storage::fixture::Machine& m) {
                      m.inventory.devices[1].lock_inventory_complete = false;
                      m.inventory.devices[1].contains_encrypted_volume = true;
                    }},
        MachineCase{"FailingHealth", [](storage::fixture::Machine& m) { m.inventory.devices[1].health_status = "Warning"; }},
        MachineCase{"Degraded", [](storage::fixture::Machine& m) { m.inventory.devices[1].operational_status = "Degraded"; }},
        MachineCase{"Offline", [](storage::fixture::Machine& m) { m.inventory.devices[1].is_offline = true; }},
        MachineCase{"NoMediaIdentity",
                    [](storage::fixture::Machine& m) {
                      m.inventory.devices[1].unique_id.clear();
                      m.inventory.volumes[2].disk_unique_id.clear();
                      m.inventory.volumes[3].disk_unique_id.clear();
                    }},
        // A file-backed disk (a loop device) without a serial is listed as
        // virtual storage, which hides its missing identity from the page.
        MachineCase{"VirtualWithoutIdentity",
                    [](storage::fixture::Machine& m) {
                      m.inventory.devices[1].unique_id.clear();
                      m.inventory.devices[1].bus_type = "File Backed Virtual";
                      for (int i : {2, 3}) {
                        m.inventory.volumes[i].disk_unique_id.clear();
                        m.inventory.volumes[i].bus_type = "File Backed Virtual";
                      }
                    },
                    true},
        MachineCase{"ChangedMedia", [](storage::fixture::Machine& m) { m.inventory.volumes[2].disk_unique_id = "USBSTOR\\OTHER\\99"; }},
        MachineCase{"LockedVolume", [](storage::fixture::Machine& m) { m.inventory.devices[1].has_locked_volume = true; }}),
    [](const ::testing::TestParamInfo<MachineCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace holven::page_testing
