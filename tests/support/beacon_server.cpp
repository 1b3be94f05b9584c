/*
 * Runs a page server as a child process and collects the beacons it prints, one per output line.
 * start() accepts the process only once it has printed "ready"; from then on a reader thread
 * splits and decodes beacon lines and appends them to a list guarded by one mutex. Tests copy that
 * list or wait on it for a match, while stop() ends the process so that the reader can finish.
 */
#include "tests/support/beacon_server.h"

#include <unistd.h>

#include <cstdlib>

namespace holven::testing {

std::string decode_query_component(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // Reached only when both digits are present: "%41" becomes "A", while a cut-off "%4" at the
      // end is copied as it stands.
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Beacon::get(const std::string& key) const {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::uint64_t> Beacon::seq() const {
  std::string text = get("seq");
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  std::uint64_t value = std::strtoull(text.c_str(), &end, 10);
  // The whole text must be a number: "12" gives 12, "12x" stops at the x and counts as no number.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

Result<std::unique_ptr<BeaconServer>, std::string> BeaconServer::start(Options options) {
  std::vector<std::string> argv;
  if (options.uid) {
    // setpriv replaces itself with the command that follows, so the child's pid is still the
    // server's own. Clearing the groups drops the supplementary ones inherited from the caller.
    argv = {"setpriv", "--reuid=" + std::to_string(*options.uid), "--regid=" + std::to_string(*options.uid),
            "--clear-groups"};
  }
  // -u keeps Python from buffering its output; into a pipe, "ready" and the beacon lines would
  // otherwise be held back.
  for (const char* a : {"/usr/bin/python3", "-u", HOLVEN_BEACON_SERVER_SCRIPT}) argv.emplace_back(a);
  argv.push_back(options.root);
  argv.push_back(std::to_string(options.port));
  auto process = std::make_unique<TestProcess>(ProcessSpec{argv, std::nullopt, true, false, {}, std::nullopt});
  if (!process->ok()) return Err("beacon server: " + process->error());
  auto first = process->read_line(std::chrono::seconds(10));
  const std::string where = "127.0.0.1:" + std::to_string(options.port);
  if (!first) return Err("beacon server on " + where + " did not start within 10 s");
  if (first->rfind("taken", 0) == 0) {
    return Err(where + " is already in use (" + first->substr(6) +
               "); run the tests that serve it under: flock /tmp/holven-port-1420.lock ctest ...");
  }
  if (*first != "ready") return Err("beacon server on " + where + " said: " + *first);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BeaconServer>(new BeaconServer(std::move(process)));
}

BeaconServer::BeaconServer(std::unique_ptr<TestProcess> process) : process_(std::move(process)) {
  // Started only after start() has taken the first line, so two threads never read the process's
  // output at once.
  reader_ = std::thread([this] { read_beacons(); });
}

BeaconServer::~BeaconServer() { stop(); }

void BeaconServer::stop() {
  // Must come before the join: the reader sits in read_line for up to 24 hours and returns early
  // only when the output ends.
  process_->stop();
  if (reader_.joinable()) reader_.join();
}

void BeaconServer::read_beacons() {
  // The loop ends at end of file, when the server has been stopped.
  for (;;) {
    auto line = process_->read_line(std::chrono::hours(24));
    if (!line) return;
    if (line->rfind("beacon ", 0) != 0) continue;
    Beacon beacon;
    beacon.query = line->substr(7);
    std::size_t start = 0;
    // For "seq=3&value=a" the first pass takes positions 0 to 4 and goes on at 6; the last sets
    // start past the size, which ends the loop.
    while (start <= beacon.query.size()) {
      std::size_t end = beacon.query.find('&', start);
      if (end == std::string::npos) end = beacon.query.size();
      std::string pair = beacon.query.substr(start, end - start);
      if (!pair.empty()) {
        std::size_t eq = pair.find('=');
        // Decoding comes after the splitting, so an encoded "%26" or "%3D" stays part of its key
        // or value. Only the first "=" separates, and a pair without one is a key with an empty
        // value.
        std::string key = decode_query_component(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : decode_query_component(pair.substr(eq + 1));
        beacon.params[key] = value;
      }
      start = end + 1;
    }
    std::lock_guard lock(mutex_);
    beacons_.push_back(std::move(beacon));
    changed_.notify_all();
  }
}

std::vector<Beacon> BeaconServer::beacons() const {
  std::lock_guard lock(mutex_);
  return beacons_;
}

std::optional<Beacon> BeaconServer::wait_for(const std::function<bool(const Beacon&)>& match,
                                             std::chrono::milliseconds guard,
                                             const std::function<void()>& pump) const {
  const auto end = std::chrono::steady_clock::now() + guard;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (const auto& b : beacons_) {
      // Runs with the mutex held, so `match` must not call beacons() or wait_for() on this server.
      if (match(b)) return b;
    }
    // Checked after the scan, so even a zero `guard` looks at the list once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    if (pump) {
      // Unlocked so that the reader can add beacons while the pump runs, and the pump may itself
      // call beacons().
      lock.unlock();
      pump();
      lock.lock();
    } else {
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
}

std::optional<Beacon> BeaconServer::wait_for_seq(std::uint64_t seq, std::chrono::milliseconds guard,
                                                 const std::function<void()>& pump) const {
  // A beacon without a readable seq yields nullopt, which equals no number, so it is passed over.
  return wait_for([seq](const Beacon& b) { return b.seq() == seq; }, guard, pump);
}

}  // namespace holven::testing
