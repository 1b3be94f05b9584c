#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/private_folder.h"

namespace holven::platform {
namespace {

std::string errno_text(std::string_view what, int e) { return std::string(what) + ": " + std::strerror(e); }

Result<sockaddr_un, std::string> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Err("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Writes all of `bytes`; false on any failure (a partial frame is no handover).
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the frame only to a listener of `uid`: the socket file must be ours
// and the peer on its far side too, or a listener of another uid (from when
// the folder was open, or swapped in since) would get our working folder and
// arguments.
bool hand_over(const std::string& socket_file, std::string_view frame, uid_t uid) {
  auto address = socket_address(socket_file);
  if (!address.ok()) return false;
  struct stat st {};
  if (::lstat(socket_file.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof(sockaddr_un));
  } while (r < 0 && errno == EINTR);
  if (r != 0) return false;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != uid) return false;
  if (!write_whole(fd.get(), frame)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  return true;
}

std::string instance_folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Clears the name `path` of a leftover (`what` says whose or what it is):
// removed, or, where that is refused (a folder, maybe with files of another
// uid in it), moved aside beside it. Returns the line that says so (empty
// when it was removed); fails with the reason when it is still there.
Result<std::string, std::string> clear_leftover(const std::string& path, const std::string& what) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::string();
  const std::string removal = errno_text("remove " + path + " (" + what + ")", errno);
  const auto slash = path.rfind('/');
  auto moved = move_aside(instance_folder_of(path), path.substr(slash + 1));
  if (!moved.ok()) return Err(removal + "; " + moved.error().text());
  return path + " (" + what + ") was moved aside to " + moved.value();
}

void add_note(std::string& notes, const std::string& note) {
  if (note.empty()) return;
  if (!notes.empty()) notes += "; ";
  notes += note;
}

// The lock file, a regular file of `uid`. Anything else at its name (a file
// another uid left while the folder was open to others) is removed or moved
// aside, never used: its owner could hold it for ever or read what we write.
// None (with the reason in `notes`) when that leftover stays: the copy then
// runs without the facility rather than not at all.
Result<std::optional<Fd>, std::string> open_own_lock(const std::string& lock_file, uid_t uid, std::string& notes) {
  struct stat named {};
  if (::lstat(lock_file.c_str(), &named) == 0 && (!S_ISREG(named.st_mode) || named.st_uid != uid)) {
    auto cleared = clear_leftover(lock_file, "not a lock file of uid " + std::to_string(uid));
    if (!cleared.ok()) {
      add_note(notes, "single instance is off: " + cleared.error());
      return std::optional<Fd>();
    }
    add_note(notes, cleared.value());
  }
  Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock.valid()) return Err(errno_text("open " + lock_file, errno));
  struct stat held {};
  if (::fstat(lock.get(), &held) != 0) return Err(errno_text("inspect " + lock_file, errno));
  if (!S_ISREG(held.st_mode) || held.st_uid != uid) {
    return Err(lock_file + " is not a lock file of uid " + std::to_string(uid));
  }
  return std::optional<Fd>(std::move(lock));
}

// True while `lock_file` still names the file `lock` holds (a lock on a
// removed or replaced file keeps nobody out).
bool still_named(const Fd& lock, const std::string& lock_file) {
  struct stat held {}, named {};
  return ::fstat(lock.get(), &held) == 0 && ::lstat(lock_file.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}

// The listener at `socket_file`; none (with the reason in `notes`) when a
// leftover there can be neither removed nor moved aside.
Result<std::optional<Fd>, std::string> bind_listener(const std::string& socket_file, std::string& notes) {
  HOLVEN_TRY_ASSIGN(sockaddr_un address, socket_address(socket_file));
  // We hold the lock, so whatever socket file is there is a dead copy's; a
  // folder there (left by another uid while the folder was open) is moved.
  auto cleared = clear_leftover(socket_file, "not a socket of a running copy");
  if (!cleared.ok()) {
    add_note(notes, "single instance is off: " + cleared.error());
    return std::optional<Fd>();
  }
  add_note(notes, cleared.value());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Err(errno_text("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Err(errno_text("bind " + socket_file, errno));
  }
  ::chmod(socket_file.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return Err(errno_text("listen " + socket_file, errno));
  return std::optional<Fd>(std::move(fd));
}

}  // namespace

std::optional<std::string> private_runtime_dir(const std::optional<std::string>& runtime_dir, uid_t uid) {
  if (!runtime_dir || runtime_dir->empty() || runtime_dir->front() != '/') return std::nullopt;
  // A trailing "/" would make the look at the folder follow a link.
  std::string runtime = *runtime_dir;
  while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
  // Every level above it judged too: whoever may change one could swap the
  // folder for another between our check and our use.
  auto levels = judge_levels(runtime, uid, false);
  if (!levels.ok() || !private_folder_of(levels.value().path(), uid)) return std::nullopt;
  return levels.value().path();
}

Result<InstancePaths, std::string> instance_paths(std::string_view identifier,
                                                  const std::optional<std::string>& runtime_dir,
                                                  const std::string& data_dir, uid_t uid) {
  std::string folder;
  std::string note;
  bool in_runtime_dir = false;
  if (runtime_dir && !runtime_dir->empty() && runtime_dir->front() == '/') {
    if (auto runtime = private_runtime_dir(runtime_dir, uid)) {
      folder = std::move(*runtime);
      in_runtime_dir = true;
    } else {
      note = "XDG_RUNTIME_DIR " + *runtime_dir + " is not a private folder of uid " + std::to_string(uid);
    }
  }
  if (folder.empty()) {
    if (data_dir.empty()) return Err(note.empty() ? std::string("no private folder for the single instance") : note);
    // The data folder first, every level above it judged: whoever may write
    // there could swap "instance" for a link.
    auto data = make_private_folder(data_dir, uid);
    if (!data.ok()) return Err(data.error().text());
    auto made = make_private_folder(data.value() + "/instance", uid);
    if (!made.ok()) return Err(made.error().text());
    folder = std::move(made).value();
    if (!note.empty()) note += "; single instance uses " + folder;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return InstancePaths{folder + "/" + std::string(identifier) + "-sim.lock",
                       folder + "/" + std::string(identifier) + "-siw.sock", std::move(note), uid, in_runtime_dir};
}

std::string instance_message(std::string_view working_directory, const std::vector<std::string>& arguments) {
  std::string text(working_directory);
  for (const auto& a : arguments) text += "|" + a;
  if (text.size() > kInstanceFrameMaxText) text.resize(kInstanceFrameMaxText);
  return text;
}

std::string encode_instance_frame(std::string_view text) {
  std::uint32_t header[2] = {kInstanceFrameTag, static_cast<std::uint32_t>(text.size())};
  std::string frame(reinterpret_cast<const char*>(header), sizeof header);
  frame.append(text);
  return frame;
}

InstanceFrameReader::State InstanceFrameReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  buffer_.append(bytes);
  if (buffer_.size() < 8) return state_;
  std::uint32_t header[2];
  std::memcpy(header, buffer_.data(), sizeof header);
  if (header[0] != kInstanceFrameTag || header[1] > kInstanceFrameMaxText) return state_ = State::Invalid;
  if (buffer_.size() < 8 + header[1]) return state_;
  if (buffer_.size() > 8 + header[1]) return state_ = State::Invalid;
  text_ = buffer_.substr(8);
  buffer_.clear();
  return state_ = State::Complete;
}

std::pair<std::string, std::vector<std::string>> split_instance_message(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto bar = text.find('|', start);
    pieces.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::string cwd = std::move(pieces.front());
  pieces.erase(pieces.begin());
  return {std::move(cwd), std::move(pieces)};
}

Result<InstanceClaim, std::string> claim_single_instance(const InstancePaths& paths, std::string_view message,
                                                         ClaimTiming timing) {
  std::string notes;
  HOLVEN_TRY_ASSIGN(std::optional<Fd> opened, open_own_lock(paths.lock_file, paths.uid, notes));
  if (!opened) return InstanceClaim(InstanceFallback{std::move(notes)});
  Fd lock = std::move(*opened);
  const std::string frame = encode_instance_frame(message);
  const auto give_up = std::chrono::steady_clock::now() + timing.give_up_after;
  for (;;) {
    int r;
    do {
      r = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0 && !still_named(lock, paths.lock_file)) {
      HOLVEN_TRY_ASSIGN(opened, open_own_lock(paths.lock_file, paths.uid, notes));
      if (!opened) return InstanceClaim(InstanceFallback{std::move(notes)});
      lock = std::move(*opened);
      continue;
    }
    if (r == 0) {
      HOLVEN_TRY_ASSIGN(std::optional<Fd> listener, bind_listener(paths.socket_file, notes));
      // The lock is let go with the fallback: a copy holding it without a
      // socket would make every later launch wait for nothing.
      if (!listener) return InstanceClaim(InstanceFallback{std::move(notes)});
      return InstanceClaim(InstanceFirst{std::move(lock), std::move(*listener), std::move(notes)});
    }
    if (errno != EWOULDBLOCK) return Err(errno_text("lock " + paths.lock_file, errno));
    if (hand_over(paths.socket_file, frame, paths.uid)) return InstanceClaim(InstanceHandedOver{std::move(notes)});
    if (std::chrono::steady_clock::now() >= give_up) return InstanceClaim(InstanceFallback{std::move(notes)});
    std::this_thread::sleep_for(timing.retry_every);
  }
}

const std::string& claim_note(const InstanceClaim& claim) {
  return std::visit([](const auto& c) -> const std::string& { return c.note; }, claim);
}

std::optional<Fd> accept_instance_peer(const Fd& listener, uid_t uid) {
  Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!peer.valid()) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != uid) {
    return std::nullopt;
  }
  return peer;
}

}  // namespace holven::platform
