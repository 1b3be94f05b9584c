// Window start to the listed drives: the application as shipped (the page
// host: desktop_main over the real command table and the real inventory)
// showing a copy of the real page, from the launch until the page's drive
// list says aria-busy="false" after its first listing. Beside the time: the
// resident memory of the process and of every process below it (WebKit's
// web and network processes) at that moment.
//
//   ours:  this build's page host (HOLVEN_PAGE_HOST).
//   peer:  another page host, HOLVEN_BENCH_WINDOW_PEER (e.g. a build of the
//          commit before a change); without it, ours runs alone.
//
// Each launch gets a private display and a fresh home (so a fresh catalog);
// the two alternate, HOLVEN_BENCH_WINDOW_RUNS each (10), taking turns at going
// first. Pin it with taskset to measure on given cores.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/photorec_bench_support.h"
#include "tests/support/beacon_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/xvfb_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Beacons once the drive list has gone busy and come back: the first listing
// is on screen.
constexpr const char* kReadyProbe = R"JS(
(() => {
  let seen = false;
  const held = [];
  const check = () => {
    const list = document.querySelector('.source-list');
    if (!list) return false;
    const busy = list.getAttribute('aria-busy');
    if (busy === 'true') seen = true;
    if (!seen || busy !== 'false') return false;
    const image = new Image();
    held.push(image);
    image.src = '/report?seq=1&ready=1';
    return true;
  };
  const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-busy'] });
})();
)JS";

// The real page with the probe loaded before its own script.
void copy_page(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  std::ifstream in(to / "index.html");
  std::stringstream text;
  text << in.rdbuf();
  std::string html = text.str();
  const std::string anchor = "<script type=\"module\"";
  html.insert(html.find(anchor), "<script src=\"ready-probe.js\"></script>\n  ");
  std::ofstream(to / "index.html", std::ios::trunc) << html;
  std::ofstream(to / "ready-probe.js") << kReadyProbe;
  for (const auto& entry : fs::recursive_directory_iterator(to)) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  ::chmod(to.c_str(), 0755);
}

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    out[static_cast<pid_t>(std::stol(name))] = parent;
  }
  return out;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The resident memory of `root` and every process below it, in MB.
double tree_rss_mb(pid_t root) {
  auto tree = parents();
  std::uint64_t kib = 0;
  for (const auto& [pid, parent] : tree) {
    for (pid_t up = pid; up > 1;) {
      if (up == root) {
        kib += rss_kib(pid);
        break;
      }
      auto it = tree.find(up);
      if (it == tree.end()) break;
      up = it->second;
    }
  }
  return static_cast<double>(kib) * 1024 / 1e6;
}

struct Launch {
  double seconds = 0;
  double rss_mb = 0;
};

std::optional<Launch> launch(const std::string& host, const std::string& page) {
  auto display = holven::testing::XvfbSession::start();
  if (!display.ok()) {
    std::fprintf(stderr, "display: %s\n", display.error().c_str());
    std::exit(1);
  }
  holven::testing::BeaconLog log;
  std::vector<std::string> env =
      display.value()->environment({"HOLVEN_TEST_PAGE_DIR=" + page, "HOLVEN_TEST_BEACON_LOG=" + log.path()});
  auto start = Clock::now();
  holven::testing::TestProcess app({{host}, env, true, true, {}, std::nullopt});
  if (!app.ok()) {
    std::fprintf(stderr, "launch: %s\n", app.error().c_str());
    std::exit(1);
  }
  std::optional<Launch> out;
  if (log.wait_for_seq(1, 60s, [] { std::this_thread::sleep_for(2ms); })) {
    out = Launch{std::chrono::duration<double>(Clock::now() - start).count(), tree_rss_mb(app.pid())};
  } else {
    std::fprintf(stderr, "%s: the drive list never came ready\n%s\n", host.c_str(), app.read_all(1s).c_str());
  }
  app.stop();
  return out;
}

}  // namespace

int main() {
  const long runs = holven::bench::env_number("HOLVEN_BENCH_WINDOW_RUNS", 10);
  const char* peer_env = std::getenv("HOLVEN_BENCH_WINDOW_PEER");
  const std::string ours = HOLVEN_PAGE_HOST;
  const std::optional<std::string> peer = peer_env != nullptr ? std::optional<std::string>(peer_env) : std::nullopt;
  holven::testing::TempDir dir;
  const std::string page = dir.path() + "/page";
  copy_page(HOLVEN_UI_DIR, page);

  std::vector<double> our_s, our_mb, peer_s, peer_mb;
  auto run = [&](const std::string& host, std::vector<double>& s, std::vector<double>& mb) -> std::optional<Launch> {
    auto got = launch(host, page);
    if (got) {
      s.push_back(got->seconds);
      mb.push_back(got->rss_mb);
    }
    return got;
  };
  for (long i = 0; i < runs; ++i) {
    std::optional<Launch> a, b;
    for (int side = 0; side < 2; ++side) {
      if ((side + i) % 2 == 0) {
        a = run(ours, our_s, our_mb);
      } else if (peer) {
        b = run(*peer, peer_s, peer_mb);
      }
    }
    std::printf("launch %ld: ours %.3f s %.0f MB", i + 1, a ? a->seconds : -1.0, a ? a->rss_mb : -1.0);
    if (peer) std::printf(", peer %.3f s %.0f MB", b ? b->seconds : -1.0, b ? b->rss_mb : -1.0);
    std::printf("\n");
  }
  if (!our_s.empty()) {
    std::printf("ours: median %.3f s to the listed drives, %.0f MB resident\n", holven::bench::median(our_s),
                holven::bench::median(our_mb));
  }
  if (!peer_s.empty()) {
    std::printf("peer: median %.3f s to the listed drives, %.0f MB resident\n", holven::bench::median(peer_s),
                holven::bench::median(peer_mb));
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
