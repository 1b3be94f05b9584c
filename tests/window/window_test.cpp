// The window adapter in this process, on a private display, over a test
// command table, showing a page folder of the test's own through the
// window's scheme: its size limits, the bridge's answers and refusals, events
// from two threads in order, modules and the content security policy, paths
// out of the page folder refused, navigation and frames kept on the page's
// origin, and the file dialog.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/records/command_error.h"
#include "app/runtime/invocation.h"
#include "app/shell/gtk/main_window.h"
#include "src/json/value_writer.h"
#include "tests/window/window_fixture.h"

namespace holven::window_testing {
namespace {

using shell::ApplicationHandle;
using shell::Invocation;

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  std::this_thread::sleep_for(5ms);
}

// Replies of "hold" calls, kept until a test answers them (from another
// thread, as a command's worker does), each with its argument "n".
struct HeldReplies {
  std::mutex mutex;
  std::vector<std::pair<std::string, shell::ReplyHandle>> replies;
};
HeldReplies& held() {
  static HeldReplies h;
  return h;
}
std::size_t held_count() {
  std::lock_guard lock(held().mutex);
  return held().replies.size();
}
// Runs the window until `count` replies are held, or a minute has gone.
std::size_t wait_held(std::size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (held_count() < count && std::chrono::steady_clock::now() < end) pump();
  return held_count();
}
// Answers every held reply with {"n":<its n>} from a thread of its own.
void answer_held() {
  std::vector<std::pair<std::string, shell::ReplyHandle>> taken;
  {
    std::lock_guard lock(held().mutex);
    taken.swap(held().replies);
  }
  std::thread([taken = std::move(taken)]() mutable {
    for (auto& [n, reply] : taken) std::move(reply).reply("{\"n\":" + n + "}");
  }).join();
}

// The test table: a few commands that answer in each of the ways a real one can.
bool test_dispatch(Invocation& invocation, const ApplicationHandle& app) {
  const std::string& name = invocation.command;
  if (name == "hold") {
    auto n = shell::read_text_argument(invocation, "n");
    std::lock_guard lock(held().mutex);
    held().replies.emplace_back(n.ok() ? n.value() : "0", std::move(invocation.reply));
    return true;
  }
  if (name == "echo") {
    auto text = shell::read_text_argument(invocation, "text");
    if (!text.ok()) {
      std::move(invocation.reply).reject_text(text.error());
    } else {
      std::move(invocation.reply).reply(json::to_text(json::Value(text.value())));
    }
    return true;
  }
  if (name == "fail_plain") {
    std::move(invocation.reply).reject_text("Recovery catalog is unavailable");
    return true;
  }
  if (name == "fail_coded") {
    std::move(invocation.reply)
        .reject(records::CommandError::make("sourceUnsupported", "The source cannot be read", false).into_value());
    return true;
  }
  if (name == "later") {
    app.runtime().spawn([reply = std::move(invocation.reply)]() mutable {
      std::this_thread::sleep_for(100ms);
      std::move(reply).reply("{\"late\":true}");
    });
    return true;
  }
  if (name == "burst") {
    for (const char* event : {"burst-a", "burst-b"}) {
      std::thread([app, event] {
        for (int i = 0; i < 1000; ++i) {
          (void)shell::emit_ui_event(app, event, "{\"n\":" + std::to_string(i) + "}");
        }
      }).detach();
    }
    std::move(invocation.reply).reply("null");
    return true;
  }
  return false;
}

class PageWindow : public ::testing::Test {
 public:
  XvfbSession& x() { return *x_; }
  BeaconLog& log() { return log_; }

 protected:
  // `prepare` adds to the page folder before the window loads it.
  void open(const std::string& script, const std::function<void(const ProbePage&)>& prepare = {},
            const testing::XvfbOptions& screen = {}) {
    auto x = XvfbSession::start(screen);
    ASSERT_TRUE(x.ok()) << x.error();
    x_ = std::move(x).value();
    x_->export_to_process();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    page_ = std::make_unique<ProbePage>(script);
    if (prepare) prepare(*page_);
    events_ = std::make_shared<shell::gtk::WindowEventSink>();
    auto core = std::make_shared<shell::ApplicationCore>(platform::Env::real(), nullptr, events_,
                                                         shell::ApplicationOptions{});
    window_ = std::make_unique<shell::gtk::MainWindow>(
        shell::generate_context(), ApplicationHandle(core), test_dispatch, events_,
        shell::gtk::PageOptions{page_->path(), testing::beacon_route(log_.path())});
    core_ = core;
  }
  void TearDown() override {
    if (x_) {
      for (int i = 0; i < 20; ++i) pump();
      // A parameterised test's name has a "/" before its case.
      std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::replace(name.begin(), name.end(), '/', '_');
      x_->screenshot("window_" + name);
    }
    {
      std::lock_guard lock(held().mutex);
      held().replies.clear();
    }
    window_.reset();
    if (core_) core_->runtime().shutdown();
    for (int i = 0; i < 20; ++i) pump();
  }

  std::optional<Beacon> beacon(std::uint64_t seq, std::chrono::milliseconds guard = 30s) {
    return log_.wait_for_seq(seq, guard, pump);
  }
  std::string window_id() {
    for (int i = 0; i < 200; ++i) {
      pump();
      auto [status, out] = x_->tool({"xdotool", "search", "--onlyvisible", "--name", "^Holvenmarsh$"});
      if (status == 0 && !out.empty()) return out.substr(0, out.find('\n'));
    }
    return {};
  }

  std::unique_ptr<XvfbSession> x_;
  std::unique_ptr<ProbePage> page_;
  BeaconLog log_;
  std::shared_ptr<shell::gtk::WindowEventSink> events_;
  std::shared_ptr<shell::ApplicationCore> core_;
  std::unique_ptr<shell::gtk::MainWindow> window_;
};

struct PageWindowAccess {
  PageWindow& w;
  XvfbSession& x() { return w.x(); }
  BeaconLog& log() { return w.log(); }
};

TEST_F(PageWindow, OpensAtItsSizeAndKeepsItsMinimum) {
  open("report(1, {});\n");
  ASSERT_TRUE(beacon(1).has_value());
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  auto info = x_->tool({"xwininfo", "-id", id}).second;
  EXPECT_NE(info.find("Width: 1240"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  EXPECT_NE(x_->tool({"xprop", "-id", id, "WM_NAME"}).second.find("\"Holvenmarsh\""), std::string::npos);
  auto hints = x_->tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).second;
  EXPECT_NE(hints.find("program specified minimum size: 980 by 660"), std::string::npos) << hints;
  x_->screenshot("window_size");

  x_->tool({"xdotool", "windowsize", id, "500", "400"});
  for (int i = 0; i < 40; ++i) pump();
  info = x_->tool({"xwininfo", "-id", id}).second;
  EXPECT_NE(info.find("Width: 980"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 660"), std::string::npos) << info;
  x_->screenshot("window_minimum");
}

// A number that xwininfo or xprop prints after `label`, or -1.
int printed_number(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
}

// A screen smaller than the window's size, as a small laptop's or a scaled
// display's: with and without a window manager, and smaller than the
// window's minimum.
struct SmallScreen {
  int width, height;
  bool manager;
};

void PrintTo(const SmallScreen& screen, std::ostream* out) {
  *out << screen.width << "x" << screen.height << (screen.manager ? ", openbox" : ", bare");
}

class PageWindowOnASmallScreen : public PageWindow, public ::testing::WithParamInterface<SmallScreen> {};

// The window, its frame included, opens within the screen and as large as
// the screen lets it; its minimum never asks for more than the screen has.
TEST_P(PageWindowOnASmallScreen, OpensWithinTheScreen) {
  const SmallScreen screen = GetParam();
  open("report(1, {});\n", {}, testing::XvfbOptions{screen.width, screen.height, screen.manager});
  ASSERT_TRUE(beacon(1).has_value());
  std::string id = window_id();
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 40; ++i) pump();
  const std::string info = x_->tool({"xwininfo", "-id", id}).second;
  // The manager's frame around the window: left, right, top, bottom.
  int left = 0, right = 0, top = 0, bottom = 0;
  if (screen.manager) {
    const std::string extents = x_->tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).second;
    ASSERT_EQ(std::sscanf(extents.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left, &right, &top,
                          &bottom), 4) << extents;
  }
  const int x = printed_number(info, "Absolute upper-left X:"), y = printed_number(info, "Absolute upper-left Y:");
  const int width = printed_number(info, "Width:"), height = printed_number(info, "Height:");
  EXPECT_GE(x - left, 0) << info;
  EXPECT_GE(y - top, 0) << info;
  EXPECT_LE(x + width + right, screen.width) << info;
  EXPECT_LE(y + height + bottom, screen.height) << info;
  // As large as fits: the screen's whole width and height, less the frame.
  EXPECT_EQ(width, std::min(1240, screen.width - left - right)) << info;
  EXPECT_EQ(height, std::min(800, screen.height - top - bottom)) << info;
  const std::string hints = x_->tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}).second;
  int min_width = -1, min_height = -1;
  const auto at = hints.find("program specified minimum size:");
  ASSERT_NE(at, std::string::npos) << hints;
  ASSERT_EQ(std::sscanf(hints.c_str() + at, "program specified minimum size: %d by %d", &min_width, &min_height), 2);
  EXPECT_EQ(min_width, std::min(980, screen.width - left - right)) << hints;
  EXPECT_EQ(min_height, std::min(660, screen.height - top - bottom)) << hints;
  x_->screenshot("window_small_" + std::to_string(screen.width) + (screen.manager ? "_managed" : ""));
}

INSTANTIATE_TEST_SUITE_P(Screens, PageWindowOnASmallScreen,
                         ::testing::Values(SmallScreen{980, 660, false}, SmallScreen{980, 660, true},
                                           SmallScreen{800, 560, true}),
                         [](const ::testing::TestParamInfo<SmallScreen>& screen) {
                           return std::to_string(screen.param.width) + "x" + std::to_string(screen.param.height) +
                                  (screen.param.manager ? "Managed" : "Bare");
                         });

TEST_F(PageWindow, BridgeAnswersRefusesAndReportsEachForm) {
  open(R"JS(
call(1, 'echo', { text: 'hello' });
call(2, 'fail_plain', {});
call(3, 'fail_coded', {});
call(4, 'echo', {});
call(5, 'echo', new Uint8Array([1, 2, 3]));
call(6, 'no_such_command', {});
call(7, 'window:set_title', { title: 'x' });
call(8, 'window:inner_size', {});
call(9, 'later', {});
call(10, 'window:theme', {});
call(11, 'app:name', {});
call(12, 'cancel_Scan', {});
)JS");
  struct Row {
    std::uint64_t seq;
    std::string key, value;
  };
  const std::vector<Row> rows = {
      {1, "value", "\"hello\""},
      {2, "error", "\"Recovery catalog is unavailable\""},
      {3, "error", R"({"code":"sourceUnsupported","message":"The source cannot be read","retryable":false})"},
      {4, "error", "\"invalid args `text` for command `echo`: command echo missing required key text\""},
      {5, "error",
       "\"invalid args `text` for command `echo`: command echo expected a value for key text but the IPC call used a "
       "bytes payload\""},
      {6, "error", "\"Command no_such_command not found\""},
      {7, "error", "\"Command window:set_title not allowed by ACL\""},
      {8, "value", R"({"width":1240,"height":800})"},
      {9, "value", R"({"late":true})"},
      {10, "error", "\"Command window:theme not found\""},
      {11, "value", "\"Holvenmarsh\""},
      {12, "error", "\"Command cancel_Scan not found\""},
  };
  for (const auto& row : rows) {
    auto b = beacon(row.seq);
    ASSERT_TRUE(b.has_value()) << "no answer for " << row.seq;
    EXPECT_EQ(b->get(row.key), row.value) << "row " << row.seq << ": " << b->query;
  }
  x_->screenshot("window_bridge");
}

// WebKit reads replies in a JavaScript context of its own that it lets go
// after ten idle seconds and makes anew at the next message. A reply asked
// before that and answered after a later call must still reach its page,
// and the window must live on and answer again.
TEST_F(PageWindow, AnAnswerHeldPastTheEnginesIdleTimeReachesItsPage) {
  // No message for longer than WebKit keeps its idle context (10 to 20 s).
  open(R"JS(
call(1, 'hold', { n: '7' }).then(() => call(4, 'echo', { text: 'again' }));
setTimeout(() => call(3, 'echo', { text: 'later' }), 25000);
)JS");
  ASSERT_EQ(wait_held(1), 1u);
  auto later = beacon(3, 90s);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->get("value"), "\"later\"");
  answer_held();
  auto held_answer = beacon(1);
  auto again = beacon(4);
  ASSERT_TRUE(held_answer && again);
  EXPECT_EQ(held_answer->get("value"), R"({"n":7})");
  EXPECT_EQ(again->get("value"), "\"again\"");
}

// A reload while calls wait: their late answers go nowhere, and the new page
// gets its own answers, also one given after the old ones.
TEST_F(PageWindow, AReloadWithCallsWaitingLeavesTheNewPageItsOwnAnswers) {
  open(R"JS(
const page = location.search === '?second' ? 'second' : 'first';
if (page === 'first') {
  call(1, 'hold', { n: '1' });
  call(2, 'hold', { n: '2' });
  report(3, { page });
} else {
  call(11, 'echo', { text: 'mine' });
  call(12, 'hold', { n: '3' }).then(() => call(14, 'echo', { text: 'after' }));
  report(13, { page });
}
)JS");
  ASSERT_TRUE(beacon(3).has_value());
  ASSERT_EQ(wait_held(2), 2u);
  window_->load("holvenmarsh://app/index.html?second");
  ASSERT_TRUE(beacon(13).has_value());
  ASSERT_EQ(wait_held(3), 3u) << "the first page's calls still wait, and the second page's one";
  auto mine = beacon(11);
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->get("value"), "\"mine\"");
  answer_held();
  auto own = beacon(12);
  auto after = beacon(14);
  ASSERT_TRUE(own && after);
  EXPECT_EQ(own->get("value"), R"({"n":3})");
  EXPECT_EQ(after->get("value"), "\"after\"");
  for (int i = 0; i < 40; ++i) pump();
  for (const auto& b : log_.beacons()) {
    EXPECT_TRUE(b.seq() != 1 && b.seq() != 2) << "an answer reached a page that had gone: " << b.query;
  }
}

TEST_F(PageWindow, EventsFromTwoThreadsArriveWholeAndInOrder) {
  open(R"JS(
const seen = { 'burst-a': [], 'burst-b': [] };
let done = false;
function check() {
  if (done || seen['burst-a'].length < 1000 || seen['burst-b'].length < 1000) return;
  done = true;
  const ordered = (list) => list.every((n, i) => n === i);
  report(2, { a: String(seen['burst-a'].length), b: String(seen['burst-b'].length),
              ordered: String(ordered(seen['burst-a']) && ordered(seen['burst-b'])) });
}
(async () => {
  await window.__HM__.listen('burst-a', (e) => { seen['burst-a'].push(e.payload.n); check(); });
  await window.__HM__.listen('burst-b', (e) => { seen['burst-b'].push(e.payload.n); check(); });
  await call(1, 'burst', {});
})();
)JS");
  ASSERT_TRUE(beacon(1).has_value());
  auto summary = beacon(2, 60s);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->get("a"), "1000");
  EXPECT_EQ(summary->get("b"), "1000");
  EXPECT_EQ(summary->get("ordered"), "true");
}

TEST_F(PageWindow, EventsReachOnlyAPageThatListens) {
  open(R"JS(
const got = [];
(async () => {
  const stop = await window.__HM__.listen('heard', (e) => got.push(e.payload));
  await window.__HM__.invoke('event:emit', { event: 'heard', payload: 1 });
  await window.__HM__.invoke('event:emit', { event: 'unheard', payload: 2 });
  await stop();
  await window.__HM__.invoke('event:emit', { event: 'heard', payload: 3 });
  setTimeout(() => report(1, { got: JSON.stringify(got) }), 500);
})();
)JS");
  auto b = beacon(1);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->get("got"), "[1]");
}

TEST_F(PageWindow, PolicyBlocksInlineScriptAndFetchButLoadsDataImages) {
  open(R"JS(
const where = location.search;
fetch('/x').then(() => report(2, { where, fetch: 'allowed' }), () => report(2, { where, fetch: 'blocked' }));
const img = new Image();
img.onload = () => report(3, { where, image: 'loaded' });
img.onerror = () => report(3, { where, image: 'blocked' });
img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
setTimeout(() => report(4, { where, inline: String(window.inlineRan === true) }), 1000);
)JS");
  page_->add("inline.html",
             "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
             "<script>window.inlineRan = true;</script><script src=\"probe.js\"></script></body></html>");
  ASSERT_TRUE(beacon(2).has_value());  // the first page is up; now the one with an inline script
  window_->load("holvenmarsh://app/inline.html?inline");
  auto of_inline_page = [](std::uint64_t seq) {
    return [seq](const Beacon& b) { return b.seq() == seq && b.get("where") == "?inline"; };
  };
  auto fetched = log_.wait_for(of_inline_page(2), 30s, pump);
  auto image = log_.wait_for(of_inline_page(3), 30s, pump);
  auto inline_run = log_.wait_for(of_inline_page(4), 30s, pump);
  std::string seen;
  for (const auto& b : log_.beacons()) seen += b.query + "\n";
  ASSERT_TRUE(fetched && image && inline_run) << seen;
  EXPECT_EQ(fetched->get("fetch"), "blocked");
  EXPECT_EQ(image->get("image"), "loaded");
  EXPECT_EQ(inline_run->get("inline"), "false");
}

TEST_F(PageWindow, NavigationNewWindowsAndFramesStayOnThePage) {
  open(R"JS(
const loaded = String(Date.now()) + Math.random();
report(1, { doc: loaded });
setTimeout(() => {
  const opened = window.open('holvenmarsh://app/index.html?popup', '_blank');
  report(2, { doc: loaded, opened: String(opened === null) });
  for (const src of ['holvenmarsh://elsewhere/index.html?frame', 'http://127.0.0.1:1421/?frame']) {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.body.appendChild(frame);
  }
  location.href = 'holvenmarsh://app.example/index.html?moved';
  setTimeout(() => { location.href = 'http://127.0.0.1:1421/'; }, 300);
  setTimeout(() => report(3, { doc: loaded }), 1500);
}, 200);
)JS");
  auto first = beacon(1);
  auto after_open = beacon(2);
  auto after_navigation = beacon(3);
  ASSERT_TRUE(first && after_open && after_navigation);
  EXPECT_EQ(after_navigation->get("doc"), first->get("doc"));
  // Only one document ever ran: no popup, no frame and no second page.
  EXPECT_EQ(log_.beacons().size(), 3u);
  auto [status, windows] = x_->tool({"xdotool", "search", "--onlyvisible", "--name", "."});
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;
}

TEST_F(PageWindow, ModulesLoadAndPathsOutOfThePageFolderAreRefused) {
  TempDir outside;  // beside the page folder, in the same parent
  outside.write("secret.js", "window.leaked = (window.leaked || 0) + 1;\n");
  const std::string away = std::filesystem::path(outside.path()).filename().string();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/inner/ok.js", "loaded"},
      {"/inner/../../" + away + "/secret.js", "refused"},
      {"/inner/%2e%2e/%2e%2e/" + away + "/secret.js", "refused"},
      {"/inner/%2E%2E%2F%2E%2E%2F" + away + "%2Fsecret.js", "refused"},
      {"/linked.js", "refused"},
      {"/linkdir/secret.js", "refused"},
  };
  json::Value list = json::Value::array();
  for (const auto& row : rows) list.as_array().push_back(json::Value(row.first));
  open(R"JS(
const paths = JSON.parse(document.getElementById('paths').textContent);
import('/mod.js').then((m) => report(1, { answer: String(m.answer) }), (e) => report(1, { answer: String(e) }));
paths.forEach((path, i) => {
  const script = document.createElement('script');
  script.onload = () => report(10 + i, { path, result: 'loaded' });
  script.onerror = () => report(10 + i, { path, result: 'refused' });
  script.src = path;
  document.head.appendChild(script);
});
)JS",
       [&](const ProbePage& page) {
         ::symlink(outside.file("secret.js").c_str(), (page.path() + "/linked.js").c_str());
         ::symlink(outside.path().c_str(), (page.path() + "/linkdir").c_str());
         page.add("mod.js", "export const answer = 42;\n");
         page.add("inner/ok.js", "window.okRan = true;\n");
         // The page reads its rows from a data block (an inline script would be blocked).
         page.add("index.html",
                  "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title>"
                  "<script type=\"application/json\" id=\"paths\">" + json::to_text(list) +
                  "</script></head><body><script src=\"probe.js\"></script></body></html>");
       });
  auto module = beacon(1);
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(module->get("answer"), "42");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto b = beacon(10 + i);
    ASSERT_TRUE(b.has_value()) << rows[i].first;
    EXPECT_EQ(b->get("result"), rows[i].second) << rows[i].first;
  }
}

// Presses `key` in the dialog titled `title` until answer `seq` arrives.
std::optional<Beacon> answer_dialog(PageWindowAccess& w, const std::string& title, const std::string& key,
                                    std::uint64_t seq, const std::string& shot) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    auto [status, dialogs] = w.x().tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (status == 0 && !dialogs.empty()) {
      if (attempt < 2 || attempt == 5) w.x().screenshot(shot);
      w.x().tool({"xdotool", "windowactivate", "--sync", dialogs.substr(0, dialogs.find('\n')), "key", key});
    }
    if (auto answered = w.log().wait_for_seq(seq, 300ms, pump)) return answered;
  }
  return std::nullopt;
}

TEST_F(PageWindow, FileDialogReturnsThePathOrNull) {
  TempDir files;
  const std::string chosen = files.write("chosen.txt", "x");
  open("call(1, 'dialog:open', { title: 'Pick', defaultPath: " + json::to_text(json::Value(chosen)) +
       " }).then(() => call(2, 'dialog:open', { title: 'Again', multiple: true }));\n");
  // Accepted with Alt+O, repeated until the dialog is gone: typing a path
  // into GTK's dialog is racy.
  PageWindowAccess access{*this};
  auto accepted = answer_dialog(access, "Pick", "alt+o", 1, "dialog_open");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->get("value"), json::to_text(json::Value(chosen)));
  auto cancelled = answer_dialog(access, "Again", "Escape", 2, "dialog_cancel");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->get("value"), "null");
}

}  // namespace
}  // namespace holven::window_testing
