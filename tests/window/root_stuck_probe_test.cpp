// A probe of a disk whose reads never finish (a loop device over a FUSE file
// whose daemon is stopped) must not hold the window's thread: the command
// runner answers at its deadline and leaves no child for ever. Whether the
// kernel lets the killed probe go at once (its wait for the page is killable)
// or only once the reads end depends on where in the read it waits, so both
// are accepted; what is not assumed is that the probe waited at all: a probe
// of every disk (udev's at attach, another program's) fills the caches, so
// they are dropped first, and the probe is seen in disk sleep before its
// deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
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

// The state letter (/proc/<pid>/stat) of a child of ours running `comm`,
// zombies included; nothing when there is none.
std::optional<char> child_state(pid_t parent, const std::string& comm) {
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
    if (ppid == parent) return state;
  }
  return std::nullopt;
}

bool child_left(pid_t parent, const std::string& comm) { return child_state(parent, comm).has_value(); }

// Drops the clean cached pages of a file or block device, so that the next
// read goes to what lies beneath.
void drop_cached_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << path;
  ::close(fd);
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
  // udev, or any program probing every disk, may have read this one already
  // and so filled both its cache and the FUSE file's; with those left, the
  // probe below would never reach the daemon.
  testing::run_command("udevadm settle --timeout=10 2>/dev/null");
  drop_cached_pages(fuse.file());
  drop_cached_pages(loop.path());
  fuse.signal_daemon(SIGSTOP);

  const std::vector<std::string> probe{"blkid", "-p", "-o", "export", loop.path()};
  auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] {
    return platform::run_command({probe[0], {probe.begin() + 1, probe.end()}}, 2s);
  });
  // The premise, seen rather than assumed: the probe sleeps on the disk
  // before its deadline comes.
  bool waited_on_disk = false;
  while (running.wait_for(5ms) != std::future_status::ready) {
    if (child_state(::getpid(), "blkid") == 'D') waited_on_disk = true;
    if (waited_on_disk || std::chrono::steady_clock::now() - start > 6s) break;
  }
  if (running.wait_until(start + 6s) != std::future_status::ready) {
    fuse.signal_daemon(SIGCONT);
    running.wait();
    FAIL() << "the runner held its caller until the disk's reads ended";
  }
  ASSERT_TRUE(waited_on_disk) << "the probe never waited on the disk before its deadline, so this test shows nothing";
  EXPECT_TRUE(std::holds_alternative<platform::CommandTimedOut>(running.get()));
  EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
  // Killed in a killable wait, the probe is reaped at once; otherwise it is
  // still a child here, and must be reaped once the reads end (below).
  const bool probe_outlived_its_deadline = child_left(::getpid(), "blkid");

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
  // Two 10 s deadlines, and the rest of the listing's work, which takes a
  // second or more in the sanitizer build on a busy machine; far from the
  // 40 s that would mean the listing waited for the disk.
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(took, 26s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  auto lines = host.value()->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"reply\":["), std::string::npos) << lines[0];

  fuse.signal_daemon(SIGCONT);
  if (probe_outlived_its_deadline) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (child_left(::getpid(), "blkid") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(child_left(::getpid(), "blkid")) << "the probe was not reaped after its reads ended";
  }
}

}  // namespace
}  // namespace holven::window_testing
