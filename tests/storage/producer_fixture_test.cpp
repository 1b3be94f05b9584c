/*
 * Runs the inventory producer as a command and checks its exit code, its output and whether it
 * wrote an error. The fixture folder is given by --fixture or by an environment variable, and the
 * file's text must come back unchanged. A missing folder ends with 1, a bad command line with 2.
 */
#include <gtest/gtest.h>

#include "app/storage/hidden_command.h"
#include "app/storage/storage_inventory.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

using namespace std::chrono_literals;

TEST(InventoryProducer, PrintsFixtureFilesAndRefusesBadCommandLines) {
  holven::testing::TempDir dir;
  dir.write("devices.json", "[{\"DiskNumber\":9}]");
  dir.write("volumes.json", "null");
  const std::string producer = find_inventory_producer(platform::Env::real());
  struct Case {
    std::vector<std::string> command;
    std::uint32_t exit_code;
    std::string out;
    // Just the presence of error text is compared, not its wording.
    bool error_text;
  };
  const Case cases[] = {
      {{producer, "devices", "--fixture", dir.path()}, 0, "[{\"DiskNumber\":9}]", false},
      {{"env", "HOLVEN_STORAGE_INVENTORY_FIXTURE=" + dir.path(), producer, "volumes"}, 0, "null", false},
      {{producer, "devices", "--fixture", dir.file("missing")}, 1, "", true},
      {{producer, "disks"}, 2, "", true},
      {{producer, "devices", "--other", dir.path()}, 2, "", true},
  };
  for (const Case& c : cases) {
    // The first word is the program, the rest its arguments.
    auto r = run_hidden_command({c.command[0], {c.command.begin() + 1, c.command.end()}}, "list Windows volumes", 20s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().exit_code, c.exit_code) << c.command[1];
    EXPECT_EQ(r.value().standard_output, c.out) << c.command[1];
    EXPECT_EQ(!r.value().standard_error.empty(), c.error_text) << c.command[1];
  }
}

}  // namespace
}  // namespace holven::storage
