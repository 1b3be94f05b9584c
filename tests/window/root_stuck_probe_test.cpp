// A probe of a disk whose reads never finish (a loop device over a FUSE file
// whose daemon is stopped) must not hold the window's thread: the command
// runner answers at its deadline and leaves the unkillable child to a reaper,
// which reaps it once the reads end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/shell/command_host.h"
#include "platform/command_runner.h"
#include "tests/support/faulty_device.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"

namespace holven::window_testing {
namespace {

using namespace std::chrono_literals;

// /proc/<pid> of our own children, zombies included.
bool child_left(pid_t parent, const std::string& comm) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    if (line.find("(" + comm + ")") == std::string::npos) continue;
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) return true;
  }
  return false;
}

TEST(RootStuckProbe, ListingAnswersAtTheDeadlineAndTheProbeIsReapedAfterTheReadsEnd) {
  HOLVEN_REQUIRE_ROOT();
  testing::TempDir dir;
  const std::string backing = dir.write("disk.img", std::string(16 << 20, '\0'));
  testing::FaultyFuse fuse(backing, dir.mkdir("fuse"), {});
  ASSERT_TRUE(fuse.ok()) << fuse.error();
  testing::ReadOnlyLoopDevice loop(fuse.file());
  ASSERT_TRUE(loop.ok()) << loop.error();
  struct Resume {
    testing::FaultyFuse& fuse;
    ~Resume() { fuse.signal_daemon(SIGCONT); }
  } resume{fuse};
  fuse.signal_daemon(SIGSTOP);

  const std::vector<std::string> probe{"blkid", "-p", "-o", "export", loop.path()};
  auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    return platform::run_command({probe[0], {probe.begin() + 1, probe.end()}}, 2s);
  });
  if (running.wait_for(6s) != std::future_status::ready) {
    fuse.signal_daemon(SIGCONT);
    running.wait();
    FAIL() << "the runner held its caller until the disk's reads ended";
  }
  EXPECT_TRUE(std::holds_alternative<platform::CommandTimedOut>(running.get()));
  EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_TRUE(child_left(::getpid(), "blkid")) << "the probe did not hang, so this test shows nothing";

  // The real listing, on this thread as on the window's: the producer's probe
  // of this disk hangs; the producer answers at its 10 s deadline, once for
  // the disks and once for the volumes, instead of never.
  auto host = shell::CommandHost::start({dir.file("data"), nullptr, {}, std::nullopt});
  ASSERT_TRUE(host.ok()) << host.error();
  start = std::chrono::steady_clock::now();
  auto listing = std::async(std::launch::async, [&] { host.value()->invoke("list_recovery_sources", "{}"); });
  if (listing.wait_for(40s) != std::future_status::ready) {
    fuse.signal_daemon(SIGCONT);
    listing.wait();
    FAIL() << "the listing waited until the disk's reads ended";
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(took, 21s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  auto lines = host.value()->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"reply\":["), std::string::npos) << lines[0];

  fuse.signal_daemon(SIGCONT);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (child_left(::getpid(), "blkid") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(child_left(::getpid(), "blkid")) << "the probe was not reaped after its reads ended";
}

}  // namespace
}  // namespace holven::window_testing
