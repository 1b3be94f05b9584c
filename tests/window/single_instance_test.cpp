// Single instance between real processes: the second launch's frame reaches
// the first whole ("|" inside arguments included), a killed first copy's
// socket is taken over by the next, a lock held without a socket makes a
// launch retry before it carries on alone, and a first copy that cannot bind
// its socket does not start, while a folder left where the lock or the
// socket goes is moved aside; and, as root, a lock, a socket file, a folder
// or a listener of another uid in our folder never gets a frame or stops a
// launch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "platform/single_instance.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/window/other_user.h"

namespace holven::platform {
namespace {

using namespace std::chrono_literals;

enum ChildExit { kFirst = 10, kHandedOver = 11, kFallback = 12, kFailed = 13 };

int claim_code(const InstancePaths& paths, const std::string& message) {
  auto claim = claim_single_instance(paths, message);
  if (!claim.ok()) return kFailed;
  if (std::holds_alternative<InstanceHandedOver>(claim.value())) return kHandedOver;
  if (std::holds_alternative<InstanceFallback>(claim.value())) return kFallback;
  return kFirst;
}

// A launch in a process of its own; its exit code says how its claim went.
// With `stay`, a first copy keeps running (holding lock and socket) until killed.
pid_t launch(const InstancePaths& paths, const std::string& message, bool stay = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = claim_code(paths, message);
    if (stay && code == kFirst) {
      for (;;) ::pause();
    }
    ::_exit(code);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The frame of the next peer on `listener`, read as the window's watch reads it.
std::optional<std::string> receive(const Fd& listener, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  std::optional<Fd> peer;
  while (!(peer = accept_instance_peer(listener, ::geteuid()))) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pollfd p{listener.get(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  InstanceFrameReader reader;
  for (;;) {
    pollfd p{peer->get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(peer->get(), chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    auto state = reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (state == InstanceFrameReader::State::Complete) return reader.text();
    if (state == InstanceFrameReader::State::Invalid) return std::nullopt;
  }
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = instance_paths("com.holvenmarsh.test", dir_.path(), dir_.file("data"), ::geteuid());
    ASSERT_TRUE(p.ok()) << p.error();
    paths_ = p.value();
  }
  testing::TempDir dir_;
  InstancePaths paths_;
};

TEST_F(SingleInstance, SecondLaunchHandsItsWholeCommandLineToTheFirst) {
  auto first = claim_single_instance(paths_, "unused");
  ASSERT_TRUE(first.ok()) << first.error();
  auto* held = std::get_if<InstanceFirst>(&first.value());
  ASSERT_NE(held, nullptr);

  const std::string message = instance_message("/work dir", {"/usr/bin/holvenmarsh", "--flag", "a|b", "|"});
  pid_t second = launch(paths_, message);
  auto text = receive(held->listener, 10s);
  EXPECT_EQ(exit_code(second), kHandedOver);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "/work dir|/usr/bin/holvenmarsh|--flag|a|b||");
  auto [cwd, arguments] = split_instance_message(*text);
  EXPECT_EQ(cwd, "/work dir");
  EXPECT_EQ(arguments, (std::vector<std::string>{"/usr/bin/holvenmarsh", "--flag", "a", "b", "", ""}));
}

TEST_F(SingleInstance, NextLaunchTakesOverTheSocketOfAKilledFirstCopy) {
  pid_t first = launch(paths_, "first", /*stay=*/true);
  // Wait until the first copy has bound its socket.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(paths_.socket_file) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(paths_.socket_file));
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  ASSERT_TRUE(std::filesystem::exists(paths_.socket_file));  // stale, nobody listens

  auto next = claim_single_instance(paths_, "next");
  ASSERT_TRUE(next.ok()) << next.error();
  auto* held = std::get_if<InstanceFirst>(&next.value());
  ASSERT_NE(held, nullptr) << "the next launch did not become the first copy";

  pid_t third = launch(paths_, "cwd|third");
  EXPECT_EQ(receive(held->listener, 10s), "cwd|third");
  EXPECT_EQ(exit_code(third), kHandedOver);
}

TEST_F(SingleInstance, LockWithoutSocketFallsBackOnlyAfterRetrying) {
  Fd lock(::open(paths_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);  // a copy still starting: lock, no socket yet
  const auto start = std::chrono::steady_clock::now();
  pid_t second = launch(paths_, "second");
  EXPECT_EQ(exit_code(second), kFallback);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(SingleInstance, SocketBoundWithinTheRetriesIsHandedOver) {
  Fd lock(::open(paths_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  pid_t second = launch(paths_, "late");
  std::this_thread::sleep_for(500ms);  // the first copy binds late
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, paths_.socket_file.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  EXPECT_EQ(receive(listener, 10s), "late");
  EXPECT_EQ(exit_code(second), kHandedOver);
}

TEST_F(SingleInstance, FirstCopyThatCannotBindItsSocketDoesNotStart) {
  // Longer than a socket address holds.
  InstancePaths paths = paths_;
  paths.socket_file = dir_.mkdir(std::string(60, 'd')) + "/" + std::string(60, 's') + ".sock";
  auto claim = claim_single_instance(paths, "first");
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error(), "socket path too long: " + paths.socket_file);
}

// A folder (with a file in it) left where the lock or the socket goes is
// moved aside beside it, whole, and the launch becomes the first copy,
// saying what it moved where; the next launch hands over to it.
TEST_F(SingleInstance, AFolderAtTheLockOrSocketNameIsMovedAsideAndTheLaunchGoesOn) {
  for (const std::string* name : {&paths_.lock_file, &paths_.socket_file}) {
    SCOPED_TRACE(*name);
    std::filesystem::remove(*name);  // the socket the row before bound
    std::filesystem::create_directories(*name + "/inside");
    { std::ofstream(*name + "/inside/kept") << "theirs"; }
    auto claim = claim_single_instance(paths_, "first");
    ASSERT_TRUE(claim.ok()) << claim.error();
    auto* held = std::get_if<InstanceFirst>(&claim.value());
    ASSERT_NE(held, nullptr) << claim_note(claim.value());
    const std::string aside = *name + ".set-aside-1";
    EXPECT_EQ(testing::read_file(aside + "/inside/kept"), "theirs");
    EXPECT_NE(held->note.find(*name + " (not a"), std::string::npos) << held->note;
    EXPECT_NE(held->note.find("was moved aside to " + aside), std::string::npos) << held->note;

    pid_t second = launch(paths_, "second");
    EXPECT_EQ(receive(held->listener, 10s), "second");
    EXPECT_EQ(exit_code(second), kHandedOver);
    std::filesystem::remove_all(aside);
  }
}

TEST_F(SingleInstance, FramesAreCheckedWhole) {
  InstanceFrameReader reader;
  std::string frame = encode_instance_frame("cwd|arg");
  EXPECT_EQ(reader.feed(frame.substr(0, 5)), InstanceFrameReader::State::NeedMore);
  EXPECT_EQ(reader.feed(frame.substr(5)), InstanceFrameReader::State::Complete);
  EXPECT_EQ(reader.text(), "cwd|arg");

  InstanceFrameReader wrong_tag;
  std::string bad = frame;
  bad[0] = 0x07;
  EXPECT_EQ(wrong_tag.feed(bad), InstanceFrameReader::State::Invalid);

  InstanceFrameReader too_long;
  std::uint32_t header[2] = {kInstanceFrameTag, static_cast<std::uint32_t>(kInstanceFrameMaxText + 1)};
  EXPECT_EQ(too_long.feed(std::string_view(reinterpret_cast<const char*>(header), sizeof header)),
            InstanceFrameReader::State::Invalid);

  EXPECT_EQ(instance_message("/", {std::string(kInstanceFrameMaxText, 'x')}).size(), kInstanceFrameMaxText);
}

// Only a folder that is ours and closed to others holds the lock and the
// socket: whoever can write there can take the lock first or answer a
// second launch in our place.
TEST(SingleInstancePaths, OnlyAPrivateFolderOfOursIsUsed) {
  testing::TempDir home;
  const uid_t me = ::geteuid();
  const std::string data = home.file("share/com.example.app");
  const std::string fallback = data + "/instance";
  const std::string runtime = home.mkdir("runtime");
  ::chmod(runtime.c_str(), 0700);
  const std::string open_runtime = home.mkdir("open-runtime");
  ::chmod(open_runtime.c_str(), 0755);
  const std::string linked_runtime = home.file("linked-runtime");
  ::symlink(runtime.c_str(), linked_runtime.c_str());
  // Private, but below a folder anybody may rename it in.
  const std::string below_open = home.mkdir("open") + "/runtime";
  ::mkdir(below_open.c_str(), 0700);
  ::chmod(home.file("open").c_str(), 0777);

  struct Row {
    std::optional<std::string> runtime_dir;
    std::string folder;
    bool noted;
  };
  const std::vector<Row> rows = {
      {runtime, runtime, false},
      {runtime + "/", runtime, false},
      {linked_runtime + "/", fallback, true},
      {open_runtime, fallback, true},  // others may enter
      {linked_runtime, fallback, true},
      {below_open, fallback, true},
      {home.file("no-such-runtime"), fallback, true},
      {std::string("relative"), fallback, false},
      {std::nullopt, fallback, false},
  };
  for (const auto& row : rows) {
    const std::string label = row.runtime_dir.value_or("<unset>");
    auto paths = instance_paths("com.example.app", row.runtime_dir, data, me);
    ASSERT_TRUE(paths.ok()) << label << ": " << paths.error();
    EXPECT_EQ(paths.value().lock_file, row.folder + "/com.example.app-sim.lock") << label;
    EXPECT_EQ(paths.value().socket_file, row.folder + "/com.example.app-siw.sock") << label;
    EXPECT_EQ(!paths.value().note.empty(), row.noted) << label << ": " << paths.value().note;
    EXPECT_EQ(paths.value().in_runtime_dir, row.folder == runtime) << label;
  }
  EXPECT_EQ(std::filesystem::status(fallback).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto noted = instance_paths("com.example.app", open_runtime, data, me);
  ASSERT_TRUE(noted.ok());
  EXPECT_EQ(noted.value().note, "XDG_RUNTIME_DIR " + open_runtime + " is not a private folder of uid " +
                                    std::to_string(me) + "; single instance uses " + fallback);

  // A fallback folder of ours left open is closed again.
  ::chmod(fallback.c_str(), 0777);
  ASSERT_TRUE(instance_paths("com.example.app", std::nullopt, data, me).ok());
  EXPECT_EQ(std::filesystem::status(fallback).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // For any other uid, neither our runtime folder nor our data folder will do.
  auto foreign = instance_paths("com.example.app", runtime, data, me + 1);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), data + " is not a private folder of uid " + std::to_string(me + 1) +
                                 ": it belongs to uid " + std::to_string(me));

  // A link planted where the fallback folder goes is refused, not followed.
  std::filesystem::remove(fallback);
  std::filesystem::create_directory_symlink(runtime, fallback);
  auto linked = instance_paths("com.example.app", std::nullopt, data, me);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), fallback + " is not a private folder of uid " + std::to_string(me) + ": it is a link");

  // The data folder above it follows the same rule: open to others, it is
  // closed; as a link it is refused.
  std::filesystem::remove(fallback);
  ::chmod(data.c_str(), 0755);
  ASSERT_TRUE(instance_paths("com.example.app", std::nullopt, data, me).ok());
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  const std::string linked_data = home.file("share/linked");
  std::filesystem::create_directory_symlink(data, linked_data);
  EXPECT_FALSE(instance_paths("com.example.app", std::nullopt, linked_data, me).ok());
}

// Root rows: files of another uid in our instance folder, which was once open.

// Listens on `socket_file`, reporting "r" when listening, "c" per connection
// and "b" per byte received.
void listen_and_report(const std::string& socket_file, int report) {
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  ::unlink(socket_file.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    (void)!::write(report, "f", 1);
    return;
  }
  (void)!::write(report, "r", 1);
  for (;;) {
    Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    (void)!::write(report, "c", 1);
    char chunk[256];
    ssize_t n;
    while ((n = ::read(peer.get(), chunk, sizeof chunk)) > 0) {
      for (ssize_t i = 0; i < n; ++i) (void)!::write(report, "b", 1);
    }
  }
}

class RootSingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLVEN_REQUIRE_ROOT();
    // The instance folder ours (root's) and 0700, as it is now; open to the
    // stranger for the set-up only, as it once was.
    auto p = instance_paths("com.holvenmarsh.test", std::nullopt, dir_.file("data"), ::geteuid());
    ASSERT_TRUE(p.ok()) << p.error();
    paths_ = p.value();
    folder_ = std::filesystem::path(paths_.lock_file).parent_path();
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(dir_.file("data").c_str(), 0755);
    ::chmod(folder_.c_str(), 0777);
  }
  void close_folder() const { ::chmod(folder_.c_str(), 0700); }

  testing::TempDir dir_;
  InstancePaths paths_;
  std::string folder_;
};

TEST_F(RootSingleInstance, ALockAndListenerOfAnotherUidGetNoFrameAndWeBecomeFirst) {
  const std::string lock_file = paths_.lock_file;
  const std::string socket_file = paths_.socket_file;
  window_testing::OtherUser stranger([&](int report) {
    Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
      (void)!::write(report, "f", 1);
      return;
    }
    listen_and_report(socket_file, report);
  });
  ASSERT_EQ(stranger.read(10s), "r");
  close_folder();
  struct stat st {};
  ASSERT_EQ(::lstat(paths_.lock_file.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, window_testing::kOtherUid);

  auto claim = claim_single_instance(paths_, "/home/me|holvenmarsh|--secret");
  ASSERT_TRUE(claim.ok()) << claim.error();
  EXPECT_TRUE(std::holds_alternative<InstanceFirst>(claim.value())) << "the stranger's lock or socket was used";
  ASSERT_EQ(::lstat(paths_.lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the lock file is ours now";
  ASSERT_EQ(::lstat(paths_.socket_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the socket file is ours now";
  EXPECT_EQ(stranger.read(300ms, ""), "") << "the stranger's listener was reached";
}

TEST_F(RootSingleInstance, AListenerOfAnotherUidBehindASocketFileOfOursGetsNoByte) {
  // Our own lock, held by a copy of ours; the socket bound by the stranger
  // and then given to us, so only the peer's credentials tell.
  Fd lock(::open(paths_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const std::string socket_file = paths_.socket_file;
  window_testing::OtherUser stranger([&](int report) { listen_and_report(socket_file, report); });
  ASSERT_EQ(stranger.read(10s), "r");
  close_folder();
  ASSERT_EQ(::chown(paths_.socket_file.c_str(), ::geteuid(), ::getegid()), 0);

  pid_t second = launch(paths_, "/home/me|holvenmarsh|--secret");
  EXPECT_EQ(exit_code(second), kFallback);
  const std::string heard = stranger.read(300ms, "");
  EXPECT_EQ(heard.find('b'), std::string::npos) << "bytes reached the stranger: " << heard;
}

// A folder with a file in it, made by another uid where the lock or the
// socket goes while our folder was open: moved aside (never emptied or
// used), and the launch is the first copy.
TEST_F(RootSingleInstance, FoldersOfAnotherUidAtTheLockOrSocketNameAreMovedAside) {
  for (const std::string& name : {paths_.lock_file, paths_.socket_file}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(name);  // the socket the row before bound
    ::chmod(folder_.c_str(), 0777);
    window_testing::OtherUser stranger([&](int report) {
      const bool made = ::mkdir(name.c_str(), 0755) == 0 &&
                        ::close(::open((name + "/theirs").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) == 0;
      (void)!::write(report, made ? "r" : "f", 1);
    });
    ASSERT_EQ(stranger.read(10s), "r");
    close_folder();

    auto claim = claim_single_instance(paths_, "first");
    ASSERT_TRUE(claim.ok()) << claim.error();
    auto* held = std::get_if<InstanceFirst>(&claim.value());
    ASSERT_NE(held, nullptr) << claim_note(claim.value());
    struct stat st {};
    ASSERT_EQ(::lstat((name + ".set-aside-1/theirs").c_str(), &st), 0) << held->note;
    EXPECT_EQ(st.st_uid, window_testing::kOtherUid);
    EXPECT_NE(held->note.find("was moved aside to " + name + ".set-aside-1"), std::string::npos) << held->note;
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::filesystem::remove_all(name + ".set-aside-1");
  }
}

// Marks a folder immutable (so nobody, root included, may rename or remove
// it) until the end of the scope.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    set_ = fd_.valid() && ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Immutable() {
    int flags = 0;
    if (set_ && ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  bool set() const { return set_; }

 private:
  Fd fd_;
  bool set_ = false;
};

// A leftover at the lock's or the socket's name that can be neither removed
// nor moved: the launch carries on without single instance (no lock held),
// saying why in its note, instead of not starting.
TEST_F(RootSingleInstance, ALeftoverThatStaysLeavesTheCopyWithoutSingleInstance) {
  for (const std::string& name : {paths_.lock_file, paths_.socket_file}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    {
      Immutable stuck(name);
      if (!stuck.set()) GTEST_SKIP() << "this file system keeps no immutable flag";
      auto claim = claim_single_instance(paths_, "first");
      ASSERT_TRUE(claim.ok()) << claim.error();
      ASSERT_TRUE(std::holds_alternative<InstanceFallback>(claim.value()));
      EXPECT_EQ(claim_note(claim.value()).rfind("single instance is off: remove " + name + " (not a", 0), 0u)
          << claim_note(claim.value());
      // The lock was let go: a later launch is not kept waiting for a socket.
      Fd lock(::open(paths_.lock_file.c_str(), O_RDWR | O_CLOEXEC));
      if (lock.valid()) {
        EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
      }
    }
    ::rmdir(name.c_str());
  }
}

}  // namespace
}  // namespace holven::platform
