// The three source commands through the headless host: the exact replies,
// the source cache they refresh (and leave alone on failure or when its lock
// is poisoned), the elevation requirement and the free space of a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/shell/command_host.h"
#include "app/sources/source_commands.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

using fixture::Machine;

// Drives the source listing and resolving commands end to end against a scripted machine, and
// compares what a caller receives with what the host keeps in its source cache. A test describes
// disks and volumes on a Machine, the host wrapper saves that description and sends a command, and
// the answer comes back either as raw text or as parsed JSON. The cache is read beside the
// commands, through its own lock, so a test can tell a refreshed entry from one left over.
// Randomness and elevation are set before a host starts. The last test swaps the scripted machine
// for the real one.
struct Answer {
  std::string kind;  // "reply" or "reject"
  std::string json;  // the answer's JSON text as written
};

// Holds the Machine by reference, so what a test changes between two calls reaches the second one;
// the Machine must be declared before the host and so outlive it. Among the members `data_` comes
// before `host_`, which destroys the host first and removes its temporary folder afterwards.
class SourceHost {
 public:
  // A failed start throws because GoogleTest's ASSERT macros return from the function and cannot
  // be used in a constructor. The exception fails the test at once, where carrying on would leave
  // `host_` null for the next call.
  explicit SourceHost(Machine& m) : machine_(m) {
    auto started = shell::CommandHost::start({data_.path(), &m.env, {}, {}, m.access()});
    if (!started.ok()) throw std::runtime_error(started.error());
    host_ = std::move(started).value();
  }

  // Calls `command` and returns its one answer.
  Answer call(const std::string& command, const std::string& arguments = "{}") {
    // The description is written out before each command, so a test that pops a disk from the
    // inventory needs no step of its own to make the next listing see it.
    machine_.save();
    std::uint64_t id = host_->invoke(command, arguments);
    // The id is part of the prefix, so when the same command has been called before on this host,
    // its earlier answers still in the list are passed over. The prefix ends with the quote that
    // opens the next key.
    std::string head = "{\"id\":" + std::to_string(id) + ",\"command\":\"" + command + "\",\"";
    // The lines are read once, with no waiting: the answer has to be there by the time invoke()
    // returns.
    for (const std::string& line : host_->lines()) {
      // With a start position of 0, rfind can match at the front of the line and nowhere else,
      // which makes this a plain prefix test.
      if (line.rfind(head, 0) != 0) continue;
      std::string rest = line.substr(head.size());
      // What is left starts with the answer's kind. For `reply":[1]}` the length is 11 and `colon`
      // is 5, so the kind is the first 5 characters and the JSON starts at 7 with 11 - 5 - 3 = 3
      // characters, `[1]`. The 3 covers the quote, the colon and the closing brace of the whole
      // line.
      std::size_t colon = rest.find("\":");
      return Answer{rest.substr(0, colon), rest.substr(colon + 2, rest.size() - colon - 3)};
    }
    // A non-fatal failure: the test goes on with an empty Answer, whose kind equals neither
    // "reply" nor "reject".
    ADD_FAILURE() << command << " did not answer";
    return {};
  }
  // For commands that are expected to succeed. A reject is reported together with its text, but
  // does not stop the test; text that cannot be parsed yields a default Value, so later checks on
  // it fail too.
  json::Value reply(const std::string& command, const std::string& arguments = "{}") {
    Answer a = call(command, arguments);
    EXPECT_EQ(a.kind, "reply") << a.json;
    auto parsed = json::parse_value(a.json);
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed.value() : json::Value();
  }

  // The state comes back by value, yet the tests reach the cache through its `sources` pointer, in
  // the same way as the code that takes a guard from a temporary state below.
  shell::AppState state() { return host_->app().state("test").value(); }
  // The cached ids by kind: "volume:<id>" or "disk:<id>".
  std::vector<std::string> cached() {
    // Entries are listed in the cache's own iteration order. Two results can therefore be compared
    // whole, as the failure tests do with a list taken before and one taken after.
    std::vector<std::string> out;
    auto guard = state().sources->lock();
    // A refused lock gives one marker word in place of ids, so a poisoned cache cannot be mistaken
    // for an empty one.
    if (!guard.ok()) return {"poisoned"};
    for (const auto& [id, source] : guard.value()->entries) out.push_back((source.volume() ? "volume:" : "disk:") + id);
    return out;
  }

 private:
  Machine& machine_;
  holven::testing::TempDir data_;
  std::unique_ptr<shell::CommandHost> host_;
};

std::string resolve_args(const std::string& path) {
  // The path goes through the JSON writer, which adds the quotes and escapes what needs it; the
  // surrounding object is fixed text.
  return "{\"request\":{\"sourcePath\":" + json::to_text(json::Value(path)) + "}}";
}

// The startup disk with C and D, and a USB stick with E.
void two_disks(Machine& m) {
  m.add_startup_disk(0);
  m.add_startup_volume('C', true).label = "System";
  m.add_startup_volume('D', false).label = "Data";
  // The stick is added after the startup disk, and its volume after C and D. The cache test relies
  // on that order when it unplugs the stick with pop_back(). The disk number 3 returns there too,
  // inside the text from which the volume's id is made.
  m.add_usb_disk(3);
  m.add_usb_volume('E').label = "STICK";
}

const json::Value& member(const json::Value& object, const char* key) {
  // A missing key is reported and answered with this shared Value, so nested lookups can go on
  // without touching a null pointer. It is static because the function returns a reference; a
  // found member is a reference into `object`, which must stay alive while it is used.
  static const json::Value missing;
  const json::Value* v = object.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v != nullptr ? *v : missing;
}

// The replies with a selection key of 32 bytes 0x5a, one element per line.
constexpr const char* kGoldenVolumes =
    "["
    R"golden({"id":"windows:volume:64a7ce7fa7b494b435bca9fb234a04a1","physicalDeviceId":"windows:device:02da493b12691786f313258daa28ba5f","selectionToken":"769f0c65a0d3c9cbda16fa350965dee9772a643b96c22b3018596c09612c1ceb","label":"STICK","mountPoint":"E:\\","mountPoints":["E:\\"],"filesystem":"exFAT","capacityBytes":16008523776,"removable":true,"internal":false,"solidState":null,"systemVolume":false,"readOnly":false,"encrypted":false,"failingMedia":false,"acquisitionSupported":true,"rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,"requiresElevation":true,"permissionDetail":"Holvenmarsh will ask Windows for administrator approval to create a read-only source image","trimRisk":"unknown","scanScopeDescription":"Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a source hint because carved deleted files usually no longer retain a reliable folder path","safetyDetail":"The selected recovery workflow does not request source writes. Save working files and recovered files to a different physical drive"})golden"
    ","
    R"golden({"id":"windows:volume:25134512671841c6df9c10001338012d","physicalDeviceId":"windows:device:4b2f830c0a0c538bb705d3a4e35e4909","selectionToken":"c7c7f6423e3647fa6b8ad1bf476690c4499b1a0bfd40cb0ca96883e71960fdc4","label":"Data","mountPoint":"D:\\","mountPoints":["C:\\","D:\\"],"filesystem":"NTFS","capacityBytes":256055095296,"removable":false,"internal":true,"solidState":true,"systemVolume":true,"readOnly":false,"encrypted":false,"failingMedia":false,"acquisitionSupported":false,"rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,"requiresElevation":false,"permissionDetail":"Attach the startup disk to another computer before creating a recovery image","trimRisk":"likely","scanScopeDescription":"Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a source hint because carved deleted files usually no longer retain a reliable folder path","safetyDetail":"This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to that disk, so recoverable deleted blocks can change even though normal file browsing remains available. For the safest recovery, scan it from another computer or an offline startup environment"})golden"
    ","
    R"golden({"id":"windows:volume:1215e44e8b2937e6638482eeb938fbd4","physicalDeviceId":"windows:device:4b2f830c0a0c538bb705d3a4e35e4909","selectionToken":"343bc7042b1108df568fca49ddcd6a4034f95c63f00486806d2538bf120dea48","label":"System","mountPoint":"C:\\","mountPoints":["C:\\","D:\\"],"filesystem":"NTFS","capacityBytes":256055095296,"removable":false,"internal":true,"solidState":true,"systemVolume":true,"readOnly":false,"encrypted":false,"failingMedia":false,"acquisitionSupported":false,"rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,"requiresElevation":false,"permissionDetail":"Attach the startup disk to another computer before creating a recovery image","trimRisk":"likely","scanScopeDescription":"Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a source hint because carved deleted files usually no longer retain a reliable folder path","safetyDetail":"This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to that disk, so recoverable deleted blocks can change even though normal file browsing remains available. For the safest recovery, scan it from another computer or an offline startup environment"})golden"
    "]";
// The volumes nested in each disk repeat the items of the volume listing, with the same ids and
// tokens. Both startup volumes count as `systemVolume`, Data included, because they share the
// startup disk, and their `mountPoints` name both letters while `mountPoint` names their own. The
// startup disk itself says `requiresElevation` true where its volumes say false. The stick comes
// before the startup disk although it was added last.
constexpr const char* kGoldenDisks =
    "["
    R"golden({"id":"windows:device:02da493b12691786f313258daa28ba5f","selectionToken":"19ec1a95d17b763f788e09a7c2b755467856681aa9deabae1c9f291833a11e8b","label":"SanDisk Ultra","model":null,"capacityBytes":32017047552,"removable":true,"internal":false,"solidState":null,"systemDisk":false,"readOnly":false,"containsEncryptedVolume":false,"encryptionInventoryComplete":true,"encryptionDetail":"Windows reports no BitLocker-encrypted volumes on this disk","failingMedia":false,"acquisitionSupported":true,"unknownEncryptionCarveEligible":false,"connection":null,"availability":"ready","availabilityDetail":"Ready for read-only whole-device recovery and partition analysis","analysisSupported":true,"wholeDeviceCarveSupported":false,"canReadRawDevice":false,"requiresElevation":true,"permissionDetail":"Holvenmarsh will ask Windows for administrator approval to create a read-only source image","mountPoints":["E:\\"],"volumes":[{"id":"windows:volume:64a7ce7fa7b494b435bca9fb234a04a1","physicalDeviceId":"windows:device:02da493b12691786f313258daa28ba5f","selectionToken":"769f0c65a0d3c9cbda16fa350965dee9772a643b96c22b3018596c09612c1ceb","label":"STICK","mountPoint":"E:\\","mountPoints":["E:\\"],"filesystem":"exFAT","capacityBytes":16008523776,"removable":true,"internal":false,"solidState":null,"systemVolume":false,"readOnly":false,"encrypted":false,"failingMedia":false,"acquisitionSupported":true,"rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,"requiresElevation":true,"permissionDetail":"Holvenmarsh will ask Windows for administrator approval to create a read-only source image","trimRisk":"unknown","scanScopeDescription":"Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a source hint because carved deleted files usually no longer retain a reliable folder path","safetyDetail":"The selected recovery workflow does not request source writes. Save working files and recovered files to a different physical drive"}]})golden"
    ","
    R"golden({"id":"windows:device:4b2f830c0a0c538bb705d3a4e35e4909","selectionToken":"a3541e2851de05eb591b552d1b34dea56262972cd37bcff53ae07ba130b8142f","label":"Samsung SSD 970 EVO","model":null,"capacityBytes":512110190592,"removable":false,"internal":true,"solidState":true,"systemDisk":true,"readOnly":false,"containsEncryptedVolume":false,"encryptionInventoryComplete":true,"encryptionDetail":"Windows reports no BitLocker-encrypted volumes on this disk","failingMedia":false,"acquisitionSupported":false,"unknownEncryptionCarveEligible":false,"connection":null,"availability":"ready","availabilityDetail":"Ready for read-only whole-device recovery and partition analysis","analysisSupported":true,"wholeDeviceCarveSupported":false,"canReadRawDevice":false,"requiresElevation":true,"permissionDetail":"Attach the startup disk to another computer before creating a recovery image","mountPoints":["C:\\","D:\\"],"volumes":[{"id":"windows:volume:25134512671841c6df9c10001338012d","physicalDeviceId":"windows:device:4b2f830c0a0c538bb705d3a4e35e4909","selectionToken":"c7c7f6423e3647fa6b8ad1bf476690c4499b1a0bfd40cb0ca96883e71960fdc4","label":"Data","mountPoint":"D:\\","mountPoints":["C:\\","D:\\"],"filesystem":"NTFS","capacityBytes":256055095296,"removable":false,"internal":true,"solidState":true,"systemVolume":true,"readOnly":false,"encrypted":false,"failingMedia":false,"acquisitionSupported":false,"rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,"requiresElevation":false,"permissionDetail":"Attach the startup disk to another computer before creating a recovery image","trimRisk":"likely","scanScopeDescription":"Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a source hint because carved deleted files usually no longer retain a reliable folder path","safetyDetail":"This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to that disk, so recoverable deleted blocks can change even though normal file browsing remains available. For the safest recovery, scan it from another computer or an offline startup environment"},{"id":"windows:volume:1215e44e8b2937e6638482eeb938fbd4","physicalDeviceId":"windows:device:4b2f830c0a0c538bb705d3a4e35e4909","selectionToken":"343bc7042b1108df568fca49ddcd6a4034f95c63f00486806d2538bf120dea48","label":"System","mountPoint":"C:\\","mountPoints":["C:\\","D:\\"],"filesystem":"NTFS","capacityBytes":256055095296,"removable":false,"internal":true,"solidState":true,"systemVolume":true,"readOnly":false,"encrypted":false,"failingMedia":false,"acquisitionSupported":false,"rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,"requiresElevation":false,"permissionDetail":"Attach the startup disk to another computer before creating a recovery image","trimRisk":"likely","scanScopeDescription":"Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a source hint because carved deleted files usually no longer retain a reliable folder path","safetyDetail":"This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to that disk, so recoverable deleted blocks can change even though normal file browsing remains available. For the safest recovery, scan it from another computer or an offline startup environment"}]})golden"
    "]";

TEST(SourceCommands, RepliesOfATwoDiskMachine) {
  Machine m;
  // Fixing the random bytes fixes the selection key and with it the tokens in the expected text.
  // With a freshly drawn key the tokens would differ from run to run and no golden text could
  // match.
  m.env.random_fill = 0x5a;
  two_disks(m);
  SourceHost host(m);
  Answer volumes = host.call("list_source_volumes");
  Answer disks = host.call("list_recovery_sources");
  EXPECT_EQ(volumes.kind, "reply");
  EXPECT_EQ(disks.kind, "reply");
  // The comparison is on text, not on parsed values, so the order of the keys, the order of the
  // items and the spacing are part of what is pinned. Adding or moving a field means updating both
  // golden texts, as volumes appear in each.
  EXPECT_EQ(volumes.json, kGoldenVolumes);
  EXPECT_EQ(disks.json, kGoldenDisks);
}

// Follows the cache through a stick that is unplugged and plugged in again. The sizes are sums of
// disks and volumes: 2 + 3 = 5 at first, 1 + 3 = 4 after the disks are listed without the stick, 1
// + 2 = 3 once the volumes are listed as well.
TEST(SourceCommands, EachListingReplacesOnlyItsOwnKindInTheCache) {
  Machine m;
  two_disks(m);
  SourceHost host(m);
  // The folder lies under `mnt/e`, the path where the fixture mounts volume E, so resolving it
  // later leads to the stick.
  std::string folder = m.dir().mkdir("mnt/e/photos");
  host.reply("list_recovery_sources");
  host.reply("list_source_volumes");
  std::vector<std::string> both = host.cached();
  EXPECT_EQ(std::count_if(both.begin(), both.end(), [](const std::string& s) { return s.rfind("disk:", 0) == 0; }), 2);
  EXPECT_EQ(both.size(), 5u);

  // The stick is gone: the next disk listing drops its disk; its volume stays until volumes are listed.
  m.inventory.devices.pop_back();
  // Device and volume are removed together, yet the cache gives them up one listing at a time, as
  // each command replaces its own kind.
  m.inventory.volumes.pop_back();
  host.reply("list_recovery_sources");
  EXPECT_EQ(host.cached().size(), 4u);
  host.reply("list_source_volumes");
  EXPECT_EQ(host.cached().size(), 3u);

  // A resolved volume joins the cache and survives a disk listing.
  m.add_usb_disk(3);
  // Plugged in again, the stick is put back by two commands: resolving the folder adds its volume
  // (1 + 3 = 4), then the disk listing adds its disk (2 + 3 = 5). A disk listing that cleared the
  // volumes would end with 2.
  m.add_usb_volume('E');
  host.reply("resolve_source_volume", resolve_args(folder));
  host.reply("list_recovery_sources");
  std::vector<std::string> after = host.cached();
  EXPECT_EQ(after.size(), 5u);
  // The id follows from the disk number and the drive letter, so the stick has the same id after
  // it returns, and the test can compute it without reading a reply.
  const std::string stick = logical_volume_attachment_id("windows", "physicaldrive3:e");
  EXPECT_NE(std::find(after.begin(), after.end(), "volume:" + stick), after.end());
  // This guard is held to the end of the test, so the checks below it read the cache directly and
  // send no further command.
  auto guard = host.state().sources->lock();
  ASSERT_TRUE(guard.ok());
  std::optional<ResolvedSource> cached = guard.value()->find(stick);
  ASSERT_TRUE(cached.has_value());
  // The entry as listed, with the names later probes and dismounts need.
  EXPECT_EQ(cached->volume()->platform.mount_path, m.dir().file("mnt/e"));
  // The cached entry says true here, while the volume items in the replies carry
  // `rawScanSupported` false. The elevation requirement shapes what is sent out and leaves the
  // cached copy as it was.
  EXPECT_TRUE(cached->volume()->page.raw_scan_supported);
  EXPECT_FALSE(guard.value()->find("windows:volume:00000000000000000000000000000000").has_value());
}

// Both listings run first so that the cache holds entries of both kinds. A failing command that
// cleared or replaced something would then show up in the final comparison.
TEST(SourceCommands, FailuresAnswerTheirTextAndLeaveTheCache) {
  Machine m;
  two_disks(m);
  SourceHost host(m);
  std::string file = m.dir().write("mnt/e/notes.txt", "x");
  host.reply("list_source_volumes");
  host.reply("list_recovery_sources");
  std::vector<std::string> before = host.cached();

  struct Row {
    std::string command;
    std::string arguments;
    std::string text;
  };
  // The rows fail at different stages: a path that is not absolute, an absolute path to a file, a
  // real folder outside the scripted volumes, and arguments without the `request` key, which are
  // refused before any path is looked at.
  const Row rows[] = {
      {"resolve_source_volume", resolve_args("relative/folder"), "The selected source path must be absolute"},
      {"resolve_source_volume", resolve_args(file), "Select a mounted folder to resolve its recovery volume"},
      {"resolve_source_volume", resolve_args("/proc"),
       "The selected folder is not on a local Windows volume that supports deleted-file scanning"},
      {"resolve_source_volume", "{}",
       "invalid args `request` for command `resolve_source_volume`: command resolve_source_volume missing required "
       "key request"},
  };
  for (const Row& row : rows) {
    Answer a = host.call(row.command, row.arguments);
    EXPECT_EQ(a.kind, "reject");
    // A rejection is a bare JSON string, so the expected text is passed through the same writer to
    // get equal quoting and escaping.
    EXPECT_EQ(a.json, json::to_text(json::Value(row.text)));
  }
  // The disks stay and the volumes go. An empty volume list is answered with a text instead of an
  // empty array, and the volumes cached earlier remain, where a successful listing would have
  // replaced them.
  m.inventory.volumes.clear();
  Answer none = host.call("list_source_volumes");
  EXPECT_EQ(none.json, "\"No mounted local recovery volumes were found\"");
  EXPECT_EQ(host.cached(), before);
}

// Calls the collecting function directly, because SourceHost would save the machine again before a
// command and the damaged file has to be what is read.
TEST(SourceCommands, AListingFailureIsTheInventorysText) {
  Machine m;
  two_disks(m);
  SourceHost host(m);
  host.reply("list_recovery_sources");
  std::vector<std::string> before = host.cached();
  // The access is taken before the file is overwritten, so nothing that the Machine does to
  // prepare it can come after the damage.
  StorageAccess broken = m.access();
  // Valid JSON with one record that lacks `DiskNumber`. The parse gets as far as the record's
  // fields, and the error names the missing one.
  m.dir().write("devices.json", "[{\"FriendlyName\":\"x\"}]");
  auto listed = collect_recovery_sources(broken);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().text(), "Windows physical-device metadata was malformed: missing field `DiskNumber`");
  EXPECT_EQ(host.cached(), before);
}

TEST(SourceCommands, PoisonedCacheLockStillAnswers) {
  Machine m;
  two_disks(m);
  SourceHost host(m);
  std::string folder = m.dir().mkdir("mnt/e/photos");
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding, and that marks the lock as poisoned. Releasing it normally would not, which is why
  // the next check confirms the state before any command is sent.
  try {
    auto guard = host.state().sources->lock();
    throw std::runtime_error("a worker failed while holding the cache");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(host.state().sources->is_poisoned());
  // The replies are built from the inventory, so they are complete, 3 volumes and 2 disks, even
  // though the cache can no longer be locked in the ordinary way.
  EXPECT_EQ(host.reply("list_source_volumes").as_array().size(), 3u);
  EXPECT_EQ(host.reply("list_recovery_sources").as_array().size(), 2u);
  json::Value resolved = host.reply("resolve_source_volume", resolve_args(folder));
  EXPECT_EQ(member(member(resolved, "volume"), "mountPoint").as_string(), "E:\\");
}

// Compares a resolved folder with the volume listing of the same host: the token must be the same,
// so a selection made from either answer names the same volume. It also covers a path that JSON
// cannot carry as it is.
TEST(SourceCommands, ResolvedFolderCarriesItsVolumeTokenAndFreeSpace) {
  Machine m;
  two_disks(m);
  SourceHost host(m);
  // A folder whose name is not valid UTF-8, picked through a link.
  std::string folder = m.dir().mkdir("mnt/e/photos\xff");
  // The link has a plain name, so the argument is valid JSON text; the byte 0xff comes in when the
  // link is followed. The reply shows the target and not the link.
  std::filesystem::create_directory_symlink(folder, m.dir().file("link"));
  // The last byte, 0xff, is cut off and replaced by the three bytes of U+FFFD, the replacement
  // character. That is how the reply has to show the name, while `folder` keeps the real bytes for
  // the free space query below.
  const std::string shown = folder.substr(0, folder.size() - 1) + "\xef\xbf\xbd";

  json::Value listed = host.reply("list_source_volumes");
  std::string listed_token;
  for (const json::Value& item : listed.as_array()) {
    // The stick is found by its drive letter, which does not depend on the order of the listing.
    if (member(item, "mountPoint").as_string() == "E:\\") listed_token = member(item, "selectionToken").as_string();
  }
  json::Value resolved = host.reply("resolve_source_volume", resolve_args(m.dir().file("link")));
  EXPECT_EQ(member(resolved, "selectedPath").as_string(), shown);
  EXPECT_EQ(member(resolved, "folderHint").as_string(), shown);
  EXPECT_FALSE(member(resolved, "pathFilterAvailable").as_bool());
  // Asks the real file system, using the true folder name, for a figure to compare with the reply.
  auto space = platform::Env::real().free_space(folder);
  ASSERT_TRUE(space.ok());
  // Other programs may write between the two measurements, so the figures may differ by up to 64
  // MiB, which is 67,108,864 bytes.
  EXPECT_NEAR(static_cast<double>(member(resolved, "availableBytes").as_number().as_unsigned()),
              static_cast<double>(space.value().free_bytes), 64.0 * 1024 * 1024);
  const json::Value& volume = member(resolved, "volume");
  EXPECT_EQ(member(volume, "selectionToken").as_string(), listed_token);
  // The nested volume has as many fields as an item in the golden volume listing, 24, so a field
  // added there has to be counted here.
  EXPECT_EQ(volume.as_object().size(), 24u);

  // Free space is extra information: when it cannot be read, `availableBytes` is null and the
  // command still replies, with the volume and its token unchanged.
  m.env.free_space_fails = true;
  json::Value without_space = host.reply("resolve_source_volume", resolve_args(m.dir().file("link")));
  EXPECT_TRUE(member(without_space, "availableBytes").is_null());
  EXPECT_EQ(member(member(without_space, "volume"), "selectionToken").as_string(), listed_token);

  // Another run draws another key: the same volume gets another token.
  SourceHost restarted(m);
  // This test leaves `random_fill` alone. With the fixed bytes of the golden test both hosts would
  // draw the same key and the tokens would be equal.
  json::Value again = restarted.reply("resolve_source_volume", resolve_args(m.dir().file("link")));
  EXPECT_NE(member(member(again, "volume"), "selectionToken").as_string(), listed_token);
}

// Volume items reach the caller by three routes: the volume listing, the volumes nested in disks,
// and a resolved folder. The same expectations are applied to each, so a route that skips the
// elevation requirement is caught.
TEST(SourceCommands, VolumeItemsPassTheElevationRequirement) {
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    Machine m;
    two_disks(m);
    m.env.elevated = elevated;
    SourceHost host(m);
    // The array is copied out, because the reply it belongs to is a temporary that ends with this
    // statement.
    std::vector<json::Value> items = host.reply("list_source_volumes").as_array();
    // Kept in a variable since the loop below walks its items by reference.
    json::Value disks = host.reply("list_recovery_sources");
    for (const json::Value& disk : disks.as_array()) {
      for (const json::Value& nested : member(disk, "volumes").as_array()) items.push_back(nested);
    }
    json::Value resolved = host.reply("resolve_source_volume", resolve_args(m.dir().mkdir("mnt/e/x")));
    items.push_back(member(resolved, "volume"));
    // Three listed volumes, three nested ones (one on the stick, two on the startup disk) and one
    // resolved make 7. The assertion stops the test if a route delivers nothing, where the loop
    // would pass over the gap in silence.
    ASSERT_EQ(items.size(), 7u);
    for (const json::Value& item : items) {
      SCOPED_TRACE(member(item, "mountPoint").as_string());
      EXPECT_FALSE(member(item, "rawScanSupported").as_bool());
      EXPECT_FALSE(member(item, "deletedSpaceScanSupported").as_bool());
      bool system = member(item, "systemVolume").as_bool();
      // For the stick, acquisition is possible either way, and elevation turns `canReadRawDevice`
      // on and `requiresElevation` off. For C and D acquisition is false and no elevation is asked
      // for, since it would not help, though `canReadRawDevice` still follows the process.
      EXPECT_EQ(member(item, "acquisitionSupported").as_bool(), !system);
      EXPECT_EQ(member(item, "canReadRawDevice").as_bool(), elevated);
      EXPECT_EQ(member(item, "requiresElevation").as_bool(), !system && !elevated);
      // The startup disk is tested first, so its advice stands even in an elevated process.
      std::string expected = system    ? "Attach the startup disk to another computer before creating a recovery image"
                             : elevated ? "Ready for a raw recovery scan that does not request source writes"
                                        : "Holvenmarsh will ask Windows for administrator approval to create a "
                                          "read-only source image";
      EXPECT_EQ(member(item, "permissionDetail").as_string(), expected);
    }
  }
}

// Starts a host with neither a scripted environment nor a scripted storage access, so the commands
// work on whatever machine runs the test. The checks are limited to what holds on any of them: the
// shape of the listing, and a refusal that depends on the path alone.
TEST(SourceCommands, EveryHostAnswersThemFromThisMachine) {
  holven::testing::TempDir data;
  auto started = shell::CommandHost::start({data.path(), nullptr, {}, std::nullopt});
  ASSERT_TRUE(started.ok()) << started.error();
  // A reference into `started`, which has to stay in scope for as long as the host is used.
  shell::CommandHost& host = *started.value();
  std::uint64_t disks = host.invoke("list_recovery_sources", "{}");
  std::uint64_t relative = host.invoke("resolve_source_volume", resolve_args("relative"));
  std::vector<std::string> lines = host.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Any machine lists its disks, possibly none; a failure would be a plain text.
  auto parsed = json::parse_value(lines[0]);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(member(parsed.value(), "id").as_number().as_unsigned(), disks);
  const json::Value* reply = parsed.value().find("reply");
  ASSERT_NE(reply, nullptr) << lines[0];
  // A failure would arrive under `reject`, so finding an array under `reply` is what proves
  // success; an empty array passes. Disk items have 26 fields, as in the golden disk listing.
  ASSERT_TRUE(reply->is_array());
  for (const json::Value& disk : reply->as_array()) EXPECT_EQ(disk.as_object().size(), 26u);
  EXPECT_EQ(lines[1], "{\"id\":" + std::to_string(relative) +
                          ",\"command\":\"resolve_source_volume\",\"reject\":\"The selected source path must be "
                          "absolute\"}");
}

}  // namespace
}  // namespace holven::storage
