/*
 * Runs the application against a fixture machine in its own X display and collects the beacons its
 * page reports. Starting goes in a fixed order: display, served page copy, data folder, process,
 * window; a step that fails gives null and an error text. Beacons are consumed in one place,
 * until, which advances next_seq_ and appends to seen_; run and held_click_until both go through
 * it, so a beacon one call has read is not matched again by a later one, yet still appears in
 * run's result. Input is sent with xdotool to the window found at start.
 */
#include "tests/page/page_session.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/shell/setup.h"
#include "src/json/writer.h"

namespace holven::page_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each volume is added right after its disk, which is what puts E: on disk 1 and F: on disk 2.
// Saving comes last, once labels, sizes and measurements are filled in.
PageMachine::PageMachine() {
  machine.add_usb_disk(1, "SanDisk Ultra");
  auto& e = machine.add_usb_volume('E');
  e.label = "PHOTOS";
  volume_e = e.platform.mount_path;
  machine.add_usb_disk(2, "Kingston DataTraveler");
  auto& f = machine.add_usb_volume('F');
  f.label = "RESCUE";
  volume_f = f.platform.mount_path;
  // The presence probes read each node's sysfs size.
  for (const auto& d : machine.inventory.devices) {
    // The size is keyed by node name, the last part of the device path: /dev/sdb would give sdb.
    // Each device in the inventory must have size_bytes set, as it is dereferenced unchecked.
    machine.set_size(fs::path(d.platform.device_path).filename(), *d.size_bytes);
  }
  for (auto& v : machine.inventory.volumes) machine.measure(v);
  machine.save();
}

// The pointer leads into this result's own beacons, so it must not outlive the result or a change
// to that vector.
const testing::Beacon* ScenarioResult::step(const std::string& name) const {
  for (const auto& b : beacons) {
    if (b.get("step") == name) return &b;
  }
  return nullptr;
}

std::vector<const testing::Beacon*> ScenarioResult::steps(const std::string& name) const {
  std::vector<const testing::Beacon*> out;
  for (const auto& b : beacons) {
    if (b.get("step") == name) out.push_back(&b);
  }
  return out;
}

std::string config_json(const std::vector<std::pair<std::string, std::string>>& members) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : members) w.member(key, value);
  w.end_object();
  return w.take();
}

namespace {

// The page as the application shows it, plus the driver: one extra module
// script in index.html, added here, never in the product.
bool build_served_folder(const std::string& root, const std::string& config, std::string& error) {
  // With an error code passed in, the copy steps report failure through `error` instead of
  // throwing.
  std::error_code ec;
  fs::copy(HOLVEN_UI_DIR, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "copy of the page failed: " + ec.message();
    return false;
  }
  // A failure here surfaces in the loop below: copying driver.js into a missing folder fails and
  // is reported.
  fs::create_directories(fs::path(root) / "__driver", ec);
  for (const char* name : {"driver.js", "scenarios.js", "run.js"}) {
    fs::copy_file(fs::path(HOLVEN_PAGE_DRIVER_DIR) / name, fs::path(root) / "__driver" / name,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = std::string("copy of the driver failed: ") + name + ": " + ec.message();
      return false;
    }
  }
  // The JSON object is written as a JavaScript expression, so the driver can import it as a
  // module's default export.
  std::ofstream(fs::path(root) / "__driver" / "config.js") << "export default " << config << ";\n";
  std::string index = testing::read_file((fs::path(root) / "index.html").string());
  // The tag ends with </head> because it replaces that text. Module scripts are deferred, so the
  // driver runs after the document has been parsed.
  const std::string tag = "<script type=\"module\" src=\"/__driver/run.js\"></script>\n</head>";
  auto at = index.find("</head>");
  if (at == std::string::npos) {
    error = "index.html has no </head>";
    return false;
  }
  // 7 is the length of "</head>".
  index.replace(at, 7, tag);
  std::ofstream(fs::path(root) / "index.html", std::ios::trunc) << index;
  return true;
}

}  // namespace

std::unique_ptr<PageSession> PageSession::start(const PageMachine& machine, const std::string& config,
                                                std::string& error,
                                                const std::function<void(const std::string&)>& prepare,
                                                const std::vector<std::string>& environment,
                                                const testing::XvfbOptions& screen) {
  return start_on(machine.machine, machine.machine.sysfs(), machine.volume_f, config, error, prepare, environment,
                  screen);
}

std::unique_ptr<PageSession> PageSession::start_on(const storage::fixture::Machine& machine, const std::string& sysfs,
                                                   const std::string& data_volume, const std::string& config,
                                                   std::string& error,
                                                   const std::function<void(const std::string&)>& prepare,
                                                   const std::vector<std::string>& environment,
                                                   const testing::XvfbOptions& screen) {
  // The constructor is private, so std::make_unique cannot be used. From here on an early return
  // destroys the session, and with it whatever was already started.
  std::unique_ptr<PageSession> s(new PageSession());
  auto x = testing::XvfbSession::start(screen);
  if (!x.ok()) {
    error = x.error();
    return nullptr;
  }
  s->x_ = std::move(x.value());
  std::string root = s->served_.mkdir("page");
  if (!build_served_folder(root, config, error)) return nullptr;
  // The application's data folder (catalog, analysis jobs) lies on a listed
  // volume, as on a person's machine: work folders elsewhere are refused.
  const std::string data_home = (fs::path(data_volume) / "appdata").string();
  const std::string data = (fs::path(data_home) / std::string(shell::kAppIdentifier)).string();
  fs::create_directories(data);
  // The data folder exists by now and the application has not started, so files placed here are
  // there from its first read.
  if (prepare) prepare(data);
  testing::ProcessSpec spec;
  spec.argv = {HOLVEN_PAGE_HOST};
  // Without compositing WebKit paints into the X window itself, so the
  // screenshots show what a person sees (composited frames stay blank there).
  std::vector<std::string> variables = {"HOLVEN_STORAGE_INVENTORY_FIXTURE=" + machine.dir().path(),
                                        "XDG_DATA_HOME=" + data_home, "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                        "HOLVEN_TEST_PAGE_DIR=" + root, "HOLVEN_TEST_BEACON_LOG=" + s->log_.path()};
  // Leaving the variable out, rather than setting it empty, is how an empty `sysfs` selects the
  // machine's own sizes.
  if (!sysfs.empty()) variables.push_back("HOLVEN_STORAGE_SYSFS_FIXTURE=" + sysfs);
  variables.insert(variables.end(), environment.begin(), environment.end());
  spec.environment = s->x_->environment(variables);
  spec.capture_stdout = true;
  spec.capture_stderr = true;
  s->app_ = std::make_unique<testing::TestProcess>(spec);
  if (!s->app_->ok()) {
    error = s->app_->error();
    return nullptr;
  }
  // On a timeout the application's output goes into the error, as it may be the only trace of why
  // no window came.
  auto window = s->x_->wait_for_window("Holvenmarsh", 30s);
  if (!window) {
    error = "the window did not appear: " + s->app_->read_all(1s);
    return nullptr;
  }
  s->window_ = *window;
  return s;
}

// app_ is null when start_on failed before the launch. Stopping it here, ahead of the members' own
// destruction, ends the application while its display, page folder and beacon log still exist.
PageSession::~PageSession() {
  if (app_) app_->stop();
}

void PageSession::screenshot(const std::string& name) const { x_->screenshot(name, "page"); }

// Takes beacons strictly by sequence number: if 1, 3, 2 arrive, 3 is held back until 2 has been
// handled. The deadline is set once, so the guard bounds the whole call and not each wait. On a
// timeout next_seq_ stays put, and the next call resumes at the same beacon.
std::optional<testing::Beacon> PageSession::until(const std::function<bool(const testing::Beacon&)>& match,
                                                  std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + testing::patient(guard);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t seq = next_seq_;
    auto b = log_.wait_until([seq](const testing::Beacon& beacon) { return beacon.seq() == seq; }, deadline);
    if (!b) break;
    ++next_seq_;
    seen_.push_back(*b);
    // The picture is taken before the match is tested, so a "screen" beacon that ends the wait
    // still gets one.
    if (b->get("step") == "screen") screenshot(b->get("name"));
    if (match(*b)) return b;
  }
  return std::nullopt;
}

// A timeout is not reported separately: the result then simply holds neither a "done" nor an
// "error" beacon. Beacons read by earlier until calls are included.
ScenarioResult PageSession::run(std::chrono::seconds guard) {
  until([](const testing::Beacon& b) { return b.get("step") == "done" || b.get("step") == "error"; }, guard);
  ScenarioResult r;
  r.beacons = seen_;
  r.app_output = app_output();
  return r;
}

std::string PageSession::app_output() { return app_->read_all(200ms); }

// Keys go through XTEST to the focused window, as a person's would; events
// sent to a window id are synthetic and may be ignored.
void PageSession::keys(const std::vector<std::string>& names) {
  // Waits until the window is active, since the keys that follow go to whichever window has the
  // focus.
  x_->tool({"xdotool", "windowactivate", "--sync", window_});
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "80"};
  argv.insert(argv.end(), names.begin(), names.end());
  x_->tool(argv);
}

void PageSession::type(const std::string& text) {
  x_->tool({"xdotool", "windowactivate", "--sync", window_});
  x_->tool({"xdotool", "type", "--delay", "25", text});
}

// The page fills the window's client area, so page coordinates are the
// window's own.
void PageSession::held_click(int x, int y, std::chrono::milliseconds held) {
  // With --window the coordinates count from the window's corner, not the screen's.
  x_->tool({"xdotool", "mousemove", "--sync", "--window", window_, std::to_string(x), std::to_string(y)});
  x_->tool({"xdotool", "mousedown", "1"});
  std::this_thread::sleep_for(held);
  x_->tool({"xdotool", "mouseup", "1"});
}

// The wait starts at the first unread beacon. A `step` already consumed by an earlier call is not
// found again, while one reported before the press but still unread ends the hold at once.
void PageSession::held_click_until(int x, int y, std::chrono::milliseconds held, const std::string& step) {
  x_->tool({"xdotool", "mousemove", "--sync", "--window", window_, std::to_string(x), std::to_string(y)});
  x_->tool({"xdotool", "mousedown", "1"});
  std::this_thread::sleep_for(held);
  until([&step](const testing::Beacon& b) {
    // The scenario's end also counts, so a page that stops before reporting `step` does not keep
    // the button down for the full guard.
    return b.get("step") == step || b.get("step") == "done" || b.get("step") == "error";
  }, 120s);
  x_->tool({"xdotool", "mouseup", "1"});
}

}  // namespace holven::page_testing
