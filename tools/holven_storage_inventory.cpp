// holven-storage-inventory devices|volumes [--fixture <dir>]
//
// Prints the machine's disks ("devices") or mounted volumes ("volumes") as
// one compact JSON array of inventory records on standard output, and exits
// 0. On failure it prints the reason on standard error and exits 1; a wrong
// command line exits 2.
//
// With --fixture <dir>, or with HOLVEN_STORAGE_INVENTORY_FIXTURE set to a
// directory, it prints that directory's devices.json or volumes.json as it
// stands instead of asking the machine (tests and manual runs).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/storage/hidden_command.h"
#include "app/storage/inventory_reader.h"
#include "app/storage/linux_inventory.h"
#include "app/storage/mountinfo.h"
#include "app/storage/storage_error.h"
#include "platform/env.h"

namespace {

// Each helper program run (lsblk, blkid) gets this long.
constexpr std::chrono::milliseconds kHelperDeadline{10'000};

int usage() {
  std::fputs("usage: holven-storage-inventory devices|volumes [--fixture <dir>]\n", stderr);
  return 2;
}

int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int fail(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace holven;
  if (argc != 2 && argc != 4) return usage();
  std::string_view what = argv[1];
  if (what != "devices" && what != "volumes") return usage();
  std::string fixture;
  if (argc == 4) {
    if (std::string_view(argv[2]) != "--fixture") return usage();
    fixture = argv[3];
  } else if (const char* from_env = std::getenv("HOLVEN_STORAGE_INVENTORY_FIXTURE"); from_env != nullptr) {
    fixture = from_env;
  }
  platform::Env& env = platform::Env::real();

  if (!fixture.empty()) {
    std::string path = platform::join_path(fixture, std::string(what) + ".json");
    auto text = storage::read_small_file(env, path);
    if (!text.ok()) return fail("Could not read " + path + ": " + platform::os_error_text(text.error()));
    return print(text.value());
  }

  // The volume records read the probes of mounted members only.
  auto facts = storage::gather_linux_storage_facts(
      env, kHelperDeadline, storage::system_inventory_tools(),
      what == "volumes" ? storage::ProbeScope::MountedMembers : storage::ProbeScope::EveryMember);
  if (!facts.ok()) return fail(facts.error());
  storage::StorageInventory inventory = storage::map_linux_storage(facts.value());
  return print(what == "devices" ? storage::write_device_records(inventory.devices)
                                 : storage::write_volume_records(inventory.volumes));
}
